// A private temporary directory for fuzz targets that read files, made once per
// process and removed with its files at exit. It is made under $TMPDIR when set, else
// in /dev/shm when that is writable (a target rewrites its files for every input, and
// memory-backed files keep that fast), else under /tmp.
#ifndef TESTS_FUZZ_TEMP_DIR_H
#define TESTS_FUZZ_TEMP_DIR_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fuzz {

// The directory's path, with a trailing '/'.
inline const std::string &TempDir() {
  static const std::string dir = [] {
    const char *base = getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/orvex-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    static std::string made = pattern;
    atexit([] { std::filesystem::remove_all(made); });
    return pattern + "/";
  }();
  return dir;
}

// Replaces the file name (inside TempDir) with bytes, mode 0600; returns its path.
inline std::string WriteTempFile(const std::string &name, const std::string &bytes) {
  std::string path = TempDir() + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) abort();
    at += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

}  // namespace fuzz

#endif  // TESTS_FUZZ_TEMP_DIR_H
