// Flagged allocation: sizes, copies, the carved multi-block, and what each flag makes
// of a real out-of-memory failure.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ka_error.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::child_checks;
using kasys_test::kHugeRequest;
using kasys_test::report_capture;

// Each test runs only once ka_init has succeeded, because the fatal assertion in SetUp skips the
// test body when it reports failure. Successful allocations are checked in the test process
// itself; the failing ones run in child processes, so neither the address-space cap nor the
// replaced error hooks reach the tests that follow.
class AllocTest : public ::testing::Test {
 protected:
  // The thread-safe build keeps ka_errno in the thread's record.
  void SetUp() override { ASSERT_FALSE(ka_init()); }
};

// The blocks are allocated while the table is built, so all of them exist before the first check.
// The loop then compares, overwrites and frees them one by one.
TEST_F(AllocTest, BlocksHaveTheRequestedSizeAndContent) {
  // Every byte of a block is written, so a short block shows under the sanitizer.
  struct sized_case {
    const char *what;
    void *block;
    // Bytes the caller may write, counting the terminating zero for string copies: "text" gives 5.
    // A zero-size request counts as 1, since it must still yield a writable byte.
    size_t usable;
    std::string content;  // expected leading bytes; empty when any content will do
  };
  // Has no terminating zero, so the copy of 2 characters from it must go by the length alone.
  unsigned char source[] = {1, 2, 3, 4, 5};
  sized_case cases[] = {
      {"ka_malloc(0, 0)", ka_malloc(0, 0), 1, ""},
      {"ka_malloc(100, KA_ZERO_FILL)", ka_malloc(100, KA_ZERO_FILL), 100, std::string(100, '\0')},
      {"ka_memdup(p, 0, 0)", ka_memdup(source, 0, 0), 1, ""},
      {"ka_memdup(p, 5, 0)", ka_memdup(source, 5, 0), 5, "\1\2\3\4\5"},
      {"ka_memdup(p, 5, KA_ZERO_FILL)", ka_memdup(source, 5, KA_ZERO_FILL), 5, "\1\2\3\4\5"},
      {"ka_strdup(\"text\")", ka_strdup("text", 0), 5, std::string("text", 5)},
      {"ka_strdup(\"\")", ka_strdup("", 0), 1, std::string(1, '\0')},
      {"ka_strdup_with_length(\"abcdef\", 3)", ka_strdup_with_length("abcdef", 3, 0), 4,
       std::string("abc", 4)},
      {"ka_strdup_with_length(unterminated, 2)",
       ka_strdup_with_length(reinterpret_cast<const char *>(source), 2, 0), 3, "\1\2\0"},
      {"ka_realloc(NULL, 10, KA_ALLOW_NULL)", ka_realloc(nullptr, 10, KA_ALLOW_NULL), 10, ""},
      {"ka_realloc(NULL, 10, KA_ALLOW_NULL | KA_ZERO_FILL)",
       ka_realloc(nullptr, 10, KA_ALLOW_NULL | KA_ZERO_FILL), 10, std::string(10, '\0')},
  };
  for (const sized_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.block, nullptr);
    // Compares only as many bytes as the expected content holds, so an empty expectation passes
    // for uninitialised memory. This has to come before the memset, which destroys the content.
    EXPECT_EQ(std::string(static_cast<char *>(c.block), c.content.size()), c.content);
    memset(c.block, 0x5a, c.usable);
    ka_no_flags_free(c.block);
  }
  // Freeing null must be harmless.
  ka_no_flags_free(nullptr);
}

TEST_F(AllocTest, ReallocKeepsContentAndNeverReleasesOnZeroSize) {
  char *block = static_cast<char *>(ka_malloc(4, 0));
  memcpy(block, "abc", 4);
  block = static_cast<char *>(ka_realloc(block, 4096, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  // Touches the whole grown size, not just the 4 bytes carried over.
  memset(block, 'x', 4096);
  // A zero size still yields a usable block, and the old one is not released twice.
  block = static_cast<char *>(ka_realloc(block, 0, KA_FREE_ON_ERROR));
  ASSERT_NE(block, nullptr);
  block[0] = 'y';
  ka_no_flags_free(block);
}

TEST_F(AllocTest, MultiMallocCarvesAlignedPiecesFromOneBlock) {
  char *a = nullptr, *b = nullptr, *c = nullptr;
  // The arguments are pairs of pointer address and length, ended by null. Each length is rounded
  // up to a multiple of 8: 3, 10 and 1 take 8, 16 and 8 bytes, so the pieces start at 0, 8 and 24
  // and the block is 32 bytes long.
  char *start = static_cast<char *>(ka_multi_malloc(0, &a, 3u, &b, 10u, &c, 1u, nullptr));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(a, start);
  EXPECT_EQ(b, start + 8);
  EXPECT_EQ(c, start + 24);
  memset(start, 0, 32);  // the block holds all 32 rounded bytes
  // The pieces share one block, so only its start is freed.
  ka_no_flags_free(start);

  char *only = nullptr;
  char *zero = static_cast<char *>(ka_multi_malloc(KA_ZERO_FILL, &only, 5u, nullptr));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(only, zero);
  EXPECT_EQ(std::string(zero, 5), std::string(5, '\0'));
  ka_no_flags_free(zero);
}

// Runs in a child whose address space is capped, so each failure is a real one.
void check_failures_by_flag() {
  // Comes before any allocation under test, since the huge request might otherwise succeed.
  kasys_test::limit_address_space();
  child_checks check;
  report_capture capture;
  const std::string oom = "Out of memory (Needed " + std::to_string(kHugeRequest) + " bytes)";

  // Cleared so that the ENOMEM seen below can only come from this call.
  ka_errno = 0;
  check.expect(ka_malloc(kHugeRequest, 0) == nullptr, "quiet malloc fails");
  check.expect(ka_errno == ENOMEM, "quiet malloc sets the error number");
  check.expect(capture.reports().empty(), "quiet malloc reports nothing");

  check.expect(ka_malloc(kHugeRequest, KA_REPORT_ERROR | KA_ZERO_FILL) == nullptr,
               "reporting malloc fails");
  // Exactly one report is expected because the quiet call before it added none.
  check.expect(capture.reports().size() == 1 && capture.reports()[0].error == 5 &&
                   capture.reports()[0].message == oom &&
                   capture.reports()[0].flags == KA_MSG_ERROR,
               "malloc reports global error 5 with the size: " + capture.last_message());

  // The source is only two bytes long, so the copy must not begin once the allocation has failed.
  check.expect(ka_memdup("x", kHugeRequest, KA_REPORT_ERROR) == nullptr &&
                   capture.last_message() == oom,
               "memdup reports like malloc");
  // A length at the top of the range must not wrap round to a tiny block.
  check.expect(ka_strdup_with_length("x", 0xFFFFFFFFu, 0) == nullptr,
               "strdup_with_length of the largest length fails");

  // A non-null starting value tells a pointer left alone from one set to null.
  char sentinel = 0;
  char *a = &sentinel, *b = &sentinel;
  check.expect(ka_multi_malloc(0, &a, 16u, &b, kHugeRequest, nullptr) == nullptr &&
                   a == &sentinel && b == &sentinel,
               "failed multi_malloc leaves every piece pointer untouched");

  void *old = ka_malloc(16, 0);
  // An arbitrary value other than ENOMEM, so any write to the error number shows.
  ka_errno = 1234;
  size_t before = capture.reports().size();
  check.expect(ka_realloc(old, kHugeRequest, KA_KEEP_ON_ERROR | KA_REPORT_ERROR) == old,
               "realloc with KA_KEEP_ON_ERROR returns the old block");
  check.expect(ka_errno == 1234 && capture.reports().size() == before,
               "KA_KEEP_ON_ERROR neither sets the error number nor reports");

  // This call releases the old block on failure, so it is neither used nor freed afterwards.
  check.expect(ka_realloc(old, kHugeRequest, KA_FREE_ON_ERROR | KA_REPORT_ERROR) == nullptr,
               "realloc with KA_FREE_ON_ERROR returns null");
  check.expect(ka_errno == ENOMEM && capture.last_message() == oom,
               "KA_FREE_ON_ERROR | KA_REPORT_ERROR reports: " + capture.last_message());

  // ka_realloc never ends the process and never switches hooks.
  void *kept = ka_malloc(16, 0);
  // Without KA_FREE_ON_ERROR the block still belongs to the caller after the failure, hence the
  // free below.
  check.expect(ka_realloc(kept, kHugeRequest, KA_FAIL_EXIT) == nullptr,
               "realloc with KA_FAIL_EXIT returns");
  check.expect(capture.last_message() == oom, "realloc with KA_FAIL_EXIT reports");
  ka_no_flags_free(kept);
  // Must end the process, with code 0 when every check held: the death test fails if this function
  // simply returns.
  check.finish();
}

TEST_F(AllocTest, FailuresFollowTheFlagWord) {
  kasys_test::use_memory_limited_children();
  EXPECT_EXIT(check_failures_by_flag(), ::testing::ExitedWithCode(0), "");
}

// The two hooks differ only in their prefix, which shows on stderr which of them was called.
int print_as_fatal(int, const char *message, ka_flags) {
  fprintf(stderr, "fatal hook: %s\n", message);
  return 0;
}

int print_as_normal(int, const char *message, ka_flags) {
  fprintf(stderr, "normal hook: %s\n", message);
  return 0;
}

TEST_F(AllocTest, FailExitReportsThroughTheFatalHookAndExits) {
  kasys_test::use_memory_limited_children();
  struct exit_case {
    const char *what;
    // A function rather than a ready block, so that the allocation happens inside the child, after
    // the cap and the hooks are in place.
    void (*allocate)();
  };
  exit_case cases[] = {
      {"ka_malloc", [] { ka_malloc(kHugeRequest, KA_FAIL_EXIT); }},
      {"ka_memdup", [] { ka_memdup("x", kHugeRequest, KA_FAIL_EXIT); }},
      {"ka_multi_malloc",
       [] {
         void *p;
         ka_multi_malloc(KA_FAIL_EXIT, &p, kHugeRequest, nullptr);
       }},
  };
  for (const exit_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A call that wrongly returns is caught twice, by exit code 0 instead of 1 and by the extra
    // "returned" line. The pattern is anchored at both ends, so a message from the normal hook or
    // a second report fails it too.
    EXPECT_EXIT(
        {
          kasys_test::limit_address_space();
          error_handler_hook = print_as_normal;
          fatal_error_handler_hook = print_as_fatal;
          c.allocate();
          fprintf(stderr, "returned\n");
          _exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^fatal hook: Out of memory \\(Needed 1073741824 bytes\\)\n$");
  }
}

}  // namespace
