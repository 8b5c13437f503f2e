// Test helpers shared by the file, cache and option tests: reading and writing whole
// files, and running a piece of a test in a child process whose standard output and
// error are captured.
#ifndef TESTS_KASYS_CHILD_FILES_H
#define TESTS_KASYS_CHILD_FILES_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

extern "C" void __lsan_disable(void) __attribute__((weak));

namespace kasys_test {

// The whole content of a file, or "" when it cannot be opened.
inline std::string read_file(const std::string &path) {
  std::string content;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
    fclose(f);
  }
  return content;
}

// Replaces the content of a file (created when missing).
inline void write_file(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

struct child_result {
  int status = -1;  // exit status, -1 when the child did not exit normally
  std::string out, err;
};

// Runs body in a child process whose standard output and error go to temporary
// files; the child exits with body's result unless body ends the process itself.
// Leak checking is off in the child: a body that exits leaves the library's state.
inline child_result run_in_child(const std::function<int()> &body) {
  char out_path[] = "/tmp/ka_child_out.XXXXXX";
  char err_path[] = "/tmp/ka_child_err.XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  EXPECT_GE(out_fd, 0);
  EXPECT_GE(err_fd, 0);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (__lsan_disable != nullptr) __lsan_disable();
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int code = body();
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  close(out_fd);
  close(err_fd);
  child_result result;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}

}  // namespace kasys_test

#endif  // TESTS_KASYS_CHILD_FILES_H
