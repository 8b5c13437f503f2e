// A private directory for a peer test's files, removed with everything in it when the
// test ends.
#ifndef TESTS_PEER_SCRATCH_DIR_H
#define TESTS_PEER_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvex_test {

struct ScratchDir {
  std::string path;  // empty when the directory could not be made
  ScratchDir() {
    std::string templ = "/tmp/orvex-peer-test.XXXXXX";
    path = ::mkdtemp(templ.data()) != nullptr ? templ : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace orvex_test

#endif  // TESTS_PEER_SCRATCH_DIR_H
