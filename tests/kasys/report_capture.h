// Test helpers for the runtime core: capturing what reaches the error hook, and
// running a piece of a test in a child process whose large allocations really fail.
#ifndef TESTS_KASYS_REPORT_CAPTURE_H
#define TESTS_KASYS_REPORT_CAPTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ka_error.h"

namespace kasys_test {

struct report {
  int error;
  std::string message;
  ka_flags flags;
};

// Installs a hook on error_handler_hook that records every report; restores the
// previous hook when it goes out of scope.
class report_capture {
 public:
  report_capture() : saved_(error_handler_hook) {
    // Room for the reports a test expects, taken now: a report made when the heap is
    // exhausted must not need it.
    reports_.reserve(8);
    active_ = this;
    error_handler_hook = &record;
  }
  ~report_capture() {
    error_handler_hook = saved_;
    active_ = nullptr;
  }
  report_capture(const report_capture &) = delete;
  report_capture &operator=(const report_capture &) = delete;

  const std::vector<report> &reports() const { return reports_; }
  std::string last_message() const { return reports_.empty() ? "" : reports_.back().message; }

 private:
  static int record(int error, const char *message, ka_flags flags) {
    active_->reports_.push_back({error, message, flags});
    return 0;
  }

  inline static report_capture *active_ = nullptr;
  ka_error_hook saved_;
  std::vector<report> reports_;
};

// A request that cannot be met once limit_address_space has run.
constexpr unsigned kHugeRequest = 1u << 30;

// Caps the address space 256 MB above its current size so that a request of
// kHugeRequest fails in the heap itself rather than being simulated.
inline void limit_address_space() {
  long pages = 0;
  if (FILE *statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
    fclose(statm);
  }
  rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
  rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
}

// Death tests that call limit_address_space run in a freshly executed child, where the
// address sanitizer (when present) is told to return null for a failed allocation
// instead of ending the process, and not to look for leaks at exit.
inline void use_memory_limited_children() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  if (options.find("allocator_may_return_null") == std::string::npos) {
    options += (options.empty() ? "" : ":");
    options += "allocator_may_return_null=1:detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
}

// Checks made inside a death-test child, where gtest assertions do not reach the
// parent: finish() ends the child with status 0 when all held, else with status 1
// and the failed checks on stderr, where the parent's assertion shows them.
class child_checks {
 public:
  void expect(bool holds, const std::string &what) {
    if (!holds) failures_ += "failed: " + what + "\n";
  }
  [[noreturn]] void finish() {
    fputs(failures_.c_str(), stderr);
    fflush(stderr);
    _exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::string failures_;
};

}  // namespace kasys_test

#endif  // TESTS_KASYS_REPORT_CAPTURE_H
