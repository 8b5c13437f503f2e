// Shared helpers of the trace tests: one instrumented frame driven by hand (so that
// tests choose the source lines), and a fixture that sends the trace of a block of
// code to a file in a private directory and hands back its text.
#ifndef TESTS_DBUG_TRACE_FIXTURE_H
#define TESTS_DBUG_TRACE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ka_dbug.h"
#include "ka_init.h"

namespace dbug_test {

// The saved variables an instrumented function keeps in its frame.
struct frame {
  const char *function = nullptr;
  const char *file = nullptr;
  int level = 0;
  char *link = nullptr;  // the frame variable (used by the single-threaded build's profile)

  void enter(const char *name, unsigned line = 1, const char *source = "/src/lib/alpha.cc") {
    _db_enter_(name, source, line, &function, &file, &level, &link);
  }
  void leave(unsigned line = 1) { _db_return_(line, &function, &file, &level); }
};

// Prints one tagged line, as DBUG_PRINT does.
template <typename... Args>
void print(const char *keyword, const char *format, Args... args) {
  _db_pargs_(7, keyword);
  _db_doprnt_(format, args...);
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Pushes settings below every test once, so that each test's own push can be
// popped again (the bottom element of the stack never is).
inline void push_base_settings() {
  static bool pushed = false;
  if (!pushed) {
    _db_push_("");
    pushed = true;
  }
}

class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ka_init());  // the thread-safe build traces only threads with a record
    push_base_settings();
    std::string pattern = (std::filesystem::temp_directory_path() / "dbug-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    saved_process_ = _db_process_;
  }
  void TearDown() override {
    _db_process_ = saved_process_;
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Runs body with control pushed and the output sent to a new file; pops and
  // returns what was written.
  template <typename Body>
  std::string traced(const std::string &control, Body body) {
    std::string file = path("trace-" + std::to_string(++files_) + ".log");
    std::string full = control.empty() ? "o," + file : control + ":o," + file;
    _db_push_(full.c_str());
    body();
    _db_pop_();
    return read_file(file);
  }

  std::string dir_;
  const char *saved_process_ = nullptr;
  int files_ = 0;
};

}  // namespace dbug_test

#endif  // TESTS_DBUG_TRACE_FIXTURE_H
