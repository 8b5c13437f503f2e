// The checking allocator: block layout and fill patterns, guard damage, bad frees
// and reallocations, the memory limit, the leak report and concurrent use.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ka_error.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::report_capture;

// Takes an explicit length, so zero bytes and guard bytes compare like any others; a C string
// would end at the first null.
std::string bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// The attribute lets the compiler check the arguments against the format text. It stands on a
// separate declaration because GCC does not accept it there on a definition.
std::string format(const char *text, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off by vsnprintf, so expected messages have to stay shorter
// than that.
std::string format(const char *text, ...) {
  char buffer[512];
  va_list values;
  va_start(values, text);
  vsnprintf(buffer, sizeof buffer, text, values);
  va_end(values);
  return buffer;
}

// Every test leaves the live list as it found it.
class SafeMallocTest : public ::testing::Test {
 protected:
  // The baseline is taken after ka_init(), so blocks allocated there are not held against the
  // test.
  void SetUp() override {
    ASSERT_FALSE(ka_init());
    count_ = sf_malloc_count;
    memory_ = sf_malloc_cur_memory;
  }
  void TearDown() override {
    EXPECT_EQ(sf_malloc_count, count_);
    EXPECT_EQ(sf_malloc_cur_memory, memory_);
  }

 private:
  int count_ = 0;
  uint memory_ = 0;
};

TEST_F(SafeMallocTest, BlockIsFilledGuardedAndTracked) {
  int count = sf_malloc_count;
  uint memory = sf_malloc_cur_memory;
  // The layout checked here is the data, filled with 0xA5, followed at once by a four-byte end
  // guard. For a size of 10 the guard starts at data + 10, with no padding, so an overrun of a
  // single byte is noticed.
  auto *data = static_cast<unsigned char *>(_kamalloc(10, "f", 1, 0));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 0u);
  EXPECT_EQ(bytes(data, 10), std::string(10, '\xA5'));
  EXPECT_EQ(bytes(data + 10, 4), "\x68\x34\x7A\x15");
  EXPECT_EQ(sf_malloc_count, count + 1);
  // The counter grows by the 10 bytes asked for; header and guards are not included.
  EXPECT_EQ(sf_malloc_cur_memory, memory + 10);
  EXPECT_GE(sf_malloc_max_memory, sf_malloc_cur_memory);
  // These bounds are what lets a free reject a pointer outside the range of known blocks, so they
  // must take in each new block.
  EXPECT_LE(sf_min_adress, static_cast<void *>(data));
  EXPECT_GE(sf_max_adress, static_cast<void *>(data));
  // A new block goes to the head of the list, which is why it is the root and has no predecessor.
  ASSERT_NE(sf_malloc_root, nullptr);
  EXPECT_EQ(sf_malloc_root->size, 10u);
  EXPECT_EQ(sf_malloc_root->line, 1u);
  EXPECT_STREQ(sf_malloc_root->file, "f");
  EXPECT_EQ(sf_malloc_root->prev, nullptr);

  auto *zeroed = static_cast<unsigned char *>(_kamalloc(6, "f", 2, KA_ZERO_FILL));
  EXPECT_EQ(bytes(zeroed, 6), std::string(6, '\0'));
  // A request for zero bytes still gets a block of its own, with the guard right at the returned
  // address. It must be freed like any other.
  auto *empty = static_cast<unsigned char *>(_kamalloc(0, "f", 3, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(bytes(empty, 4), "\x68\x34\x7A\x15");

  // Slack before and after the guards leaves the data and guards as they were.
  sf_malloc_prehunc = 3;
  sf_malloc_endhunc = 5;
  auto *slack = static_cast<unsigned char *>(_kamalloc(7, "f", 4, 0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(slack) % 8, 0u);
  EXPECT_EQ(bytes(slack + 7, 4), "\x68\x34\x7A\x15");
  // The settings go back to 0 while the slack block is still live, so the check and the free below
  // work on a block laid out under different values.
  sf_malloc_prehunc = 0;
  sf_malloc_endhunc = 0;
  EXPECT_EQ(_sanity("f", 5), 0);

  for (void *p : {static_cast<void *>(data), static_cast<void *>(zeroed),
                  static_cast<void *>(empty), static_cast<void *>(slack)})
    _kafree(p, "f", 6, 0);
}

TEST_F(SafeMallocTest, SanityReportsDamagedGuards) {
  struct damage_case {
    const char *what;
    int offset;  // byte to change, relative to the data
    std::string expected;
  };
  // For a size of 8 the end guard covers offsets 8 to 11, so the first two rows hit its first and
  // last byte. Offset -1 is the last byte of the guard in front.
  const damage_case cases[] = {
      {"one byte past the end", 8,
       "Error: Memory allocated at f:1 was overrun, discovered at 'g:2'\n"},
      {"last end-guard byte", 11,
       "Error: Memory allocated at f:1 was overrun, discovered at 'g:2'\n"},
      {"byte before the data", -1,
       "Error: Memory allocated at f:1 was underrun, discovered at g:2\n"},
  };
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.what);
    auto *data = static_cast<unsigned char *>(_kamalloc(8, "f", 1, 0));
    unsigned char saved = data[c.offset];
    data[c.offset] ^= 0xFF;
    ::testing::internal::CaptureStderr();
    // The result is the number of damaged blocks, and the messages name both the place of
    // allocation and the place of the check.
    EXPECT_EQ(_sanity("g", 2), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    // The guard is repaired before the free so that the block can be released without a further
    // complaint.
    data[c.offset] = saved;
    EXPECT_EQ(_sanity("g", 3), 0);
    _kafree(data, "f", 4, 0);
  }

  // Two damaged blocks, one of them on both sides, count as two.
  auto *a = static_cast<unsigned char *>(_kamalloc(8, "a", 10, 0));
  auto *b = static_cast<unsigned char *>(_kamalloc(16, "b", 20, 0));
  a[8] ^= 1;
  b[-2] ^= 1;
  b[16] ^= 1;
  ::testing::internal::CaptureStderr();
  // The walk starts at the newest block, so b is listed before a, and for one block the underrun
  // comes before the overrun. That makes three messages but a result of 2.
  EXPECT_EQ(_sanity("s", 30), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Memory allocated at b:20 was underrun, discovered at s:30\n"
            "Error: Memory allocated at b:20 was overrun, discovered at 's:30'\n"
            "Error: Memory allocated at a:10 was overrun, discovered at 's:30'\n");
  a[8] ^= 1;
  b[-2] ^= 1;
  b[16] ^= 1;
  _kafree(a, "a", 11, 0);
  _kafree(b, "b", 21, 0);
}

TEST_F(SafeMallocTest, SanityReportsABrokenList) {
  void *data = _kamalloc(8, "f", 1, 0);
  sf_malloc_count++;  // one block more than the list holds
  ::testing::internal::CaptureStderr();
  // The walk runs out of blocks while one is still expected. The message therefore shows a count
  // of 1 and a null irem, and the result is 1 although no guard is damaged.
  EXPECT_EQ(_sanity("h", 9), 1);
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Corrected before the free and before TearDown, both of which depend on the true count.
  sf_malloc_count--;
  int expected_left = 1;
  EXPECT_EQ(printed, format("Error: Safemalloc link list destroyed, discovered at 'h:9'\n"
                            "root=%p,count=%d,irem=%p\n",
                            static_cast<void *>(sf_malloc_root), expected_left,
                            static_cast<void *>(nullptr)));
  _kafree(data, "f", 2, 0);
}

TEST_F(SafeMallocTest, BadPointersAreReportedAndChangeNothing) {
  // Of two blocks, the lower one: a pointer inside it then lies within the bounds.
  auto *first = static_cast<char *>(_kamalloc(32, "f", 1, 0));
  auto *second = static_cast<char *>(_kamalloc(32, "f", 1, 0));
  char *data = std::min(first, second);
  int count = sf_malloc_count;
  struct pointer_case {
    void *pointer;
    ka_flags flags;
    std::string free_message, realloc_message;
  };
  // Each row passes the checks that the rows above it fail. data + 1 is not null but misaligned;
  // address 8 is aligned but outside the known blocks; data + 8 is aligned and in range but is not
  // the start of a block, which only a search of the list can tell.
  const pointer_case cases[] = {
      {nullptr, 0, "Error: Freeing NULL pointer at line 3, 'f'\n",
       "Error: Reallocating NULL pointer at line 3, 'f'\n"},
      {data + 1, 0, "Error: Freeing wrong aligned pointer at line 3, 'f'\n",
       "Error: Reallocating wrong aligned pointer at line 3, 'f'\n"},
      {reinterpret_cast<void *>(8), 0, "Error: Freeing pointer out of range at line 3, 'f'\n",
       "Error: Reallocating pointer out of range at line 3, 'f'\n"},
      {data + 8, 0, "Error: Freeing unallocated data at line 3, 'f'\n",
       "Error: Reallocating unallocated data at line 3, 'f'\n"},
      {nullptr, KA_ALLOW_NULL, "", ""},
  };
  for (const pointer_case &c : cases) {
    SCOPED_TRACE(c.free_message);
    ::testing::internal::CaptureStderr();
    _kafree(c.pointer, "f", 3, c.flags);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.free_message);
    EXPECT_EQ(sf_malloc_count, count);
    if (c.flags & KA_ALLOW_NULL) continue;  // realloc would allocate
    ::testing::internal::CaptureStderr();
    // A refused reallocation returns null and allocates nothing, so the count stays the same.
    EXPECT_EQ(_karealloc(c.pointer, 64, "f", 3, c.flags), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.realloc_message);
    EXPECT_EQ(sf_malloc_count, count);
  }
  EXPECT_EQ(bytes(data, 32), std::string(32, '\xA5'));

  // A block freed twice is recognised without touching its released memory.
  _kafree(std::max(first, second), "f", 4, 0);
  _kafree(data, "f", 4, 0);
  ::testing::internal::CaptureStderr();
  // The address is still inside the recorded bounds after both frees, so the message says
  // unallocated and not out of range.
  _kafree(data, "f", 5, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Freeing unallocated data at line 5, 'f'\n");
}

TEST_F(SafeMallocTest, ReallocMovesTheData) {
  auto *data = static_cast<char *>(_kamalloc(4, "f", 1, 0));
  memcpy(data, "abcd", 4);
  // The result is a new block: the four old bytes are copied and the other four hold the fill
  // pattern. The old pointer must not be used afterwards.
  auto *bigger = static_cast<char *>(_karealloc(data, 8, "f", 2, 0));
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bytes(bigger, 8), "abcd\xA5\xA5\xA5\xA5");
  // The block is recorded under the line of the reallocation, not that of the first allocation.
  EXPECT_EQ(sf_malloc_root->line, 2u);
  // When shrinking, only the new size is copied, and the guard follows directly after the two
  // bytes.
  auto *smaller = static_cast<char *>(_karealloc(bigger, 2, "f", 3, 0));
  EXPECT_EQ(bytes(smaller, 2), "ab");
  EXPECT_EQ(bytes(smaller + 2, 4), "\x68\x34\x7A\x15");
  // With KA_ALLOW_NULL a null pointer makes this a plain allocation.
  auto *fresh = static_cast<char *>(_karealloc(nullptr, 3, "f", 4, KA_ALLOW_NULL));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(_sanity("f", 5), 0);
  _kafree(smaller, "f", 6, 0);
  _kafree(fresh, "f", 6, 0);
}

TEST_F(SafeMallocTest, CopiesAreGuardedBlocks) {
  char *copy = _ka_strdup("text", "f", 1, 0);
  EXPECT_STREQ(copy, "text");
  // Three characters are copied and a terminator is added, though the source has none at that
  // point.
  char *part = _ka_strdup_with_length("abcdef", 3, "f", 2, 0);
  EXPECT_STREQ(part, "abc");
  // Unlike the string copies, this one adds no terminator, so the guard begins right after the
  // third byte.
  auto *dup = static_cast<char *>(_ka_memdup("\1\2\3", 3, "f", 3, 0));
  EXPECT_EQ(bytes(dup, 3), "\1\2\3");
  EXPECT_EQ(bytes(dup + 3, 4), "\x68\x34\x7A\x15");
  EXPECT_EQ(_sanity("f", 4), 0);
  for (void *p : {static_cast<void *>(copy), static_cast<void *>(part), static_cast<void *>(dup)})
    _kafree(p, "f", 5, 0);
}

TEST_F(SafeMallocTest, LimitRefusesBlocksAndReportsTwice) {
  uint64 saved_limit = sf_malloc_mem_limit;
  // Set relative to current use so that other live blocks do not matter. The 90 bytes taken next
  // leave room for 10, and the request for 20 must fail.
  sf_malloc_mem_limit = sf_malloc_cur_memory + 100;
  void *held = _kamalloc(90, "f", 1, 0);
  ASSERT_NE(held, nullptr);
  uint in_use = sf_malloc_cur_memory;
  report_capture capture;
  ka_errno = 0;
  EXPECT_EQ(_kamalloc(20, "f", 5, 0), nullptr);
  EXPECT_TRUE(capture.reports().empty());
  EXPECT_EQ(ka_errno, 0);  // only set when a report is asked for
  EXPECT_EQ(_kamalloc(20, "f", 5, KA_REPORT_ERROR), nullptr);
  ASSERT_EQ(capture.reports().size(), 2u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_OUT_OF_MEMORY);
  // The hook gets KA_MSG_ERROR and not the flags of the request.
  EXPECT_EQ(capture.reports()[0].flags, KA_MSG_ERROR);
  EXPECT_EQ(capture.reports()[0].message, "Out of memory at line 5, 'f'");
  // Kilobytes are rounded up: (20 + 1023) / 1024 gives the 1k for 20 bytes.
  EXPECT_EQ(capture.reports()[1].message,
            format("needed 20 byte (1k), memory in use: %u bytes (%uk)", in_use,
                   (in_use + 1023) / 1024));
  EXPECT_NE(ka_errno, 0);

  // realloc beyond the limit: keep, release or just fail.
  EXPECT_EQ(_karealloc(held, 200, "f", 6, KA_KEEP_ON_ERROR), held);
  EXPECT_EQ(_karealloc(held, 200, "f", 7, 0), nullptr);
  EXPECT_EQ(sf_malloc_cur_memory, in_use);
  EXPECT_EQ(_karealloc(held, 200, "f", 8, KA_FREE_ON_ERROR), nullptr);
  EXPECT_EQ(sf_malloc_cur_memory, in_use - 90);
  // The limit is a global that the fixture does not restore, and later tests need the room.
  sf_malloc_mem_limit = saved_limit;
}

// The prefix makes it visible on stderr that a message came through the fatal hook, which the
// death test below matches on.
int print_as_fatal(int, const char *message, ka_flags) {
  fprintf(stderr, "fatal: %s\n", message);
  return 0;
}

TEST_F(SafeMallocTest, FailExitEndsTheProcessAfterBothMessages) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The statement runs in a child process, so the limit and the hook remain unchanged in the
  // parent. If the allocation returned, the _exit(0) would give status 0 and fail the check for
  // status 1.
  EXPECT_EXIT(
      {
        sf_malloc_mem_limit = 10;
        fatal_error_handler_hook = print_as_fatal;
        _kamalloc(4096, "big.c", 77, KA_FAIL_EXIT);
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      "^fatal: Out of memory at line 77, 'big.c'\nfatal: needed 4096 byte \\(4k\\)");
}

TEST_F(SafeMallocTest, TerminateListsLiveBlocksNewestFirst) {
  // Only this test's blocks may be live for the exact report.
  ASSERT_EQ(sf_malloc_count, 0);
  void *older = _kamalloc(10, "a.c", 12, 0);
  void *newer = _kamalloc(2000, "b.c", 345, 0);
  FILE *stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  // The report lists the blocks without freeing them, so both are still released further down. Its
  // total is the sum of the requested sizes, 10 + 2000.
  TERMINATE(stream);
  rewind(stream);
  std::string printed;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, stream)) printed += buffer;
  fclose(stream);
  // Addresses and the peak are taken from the running process, since the peak also depends on the
  // tests that ran before this one.
  std::string expected =
      "Warning: Not freed memory segments: 2\n"
      "Warning: Memory that was not free'ed (2010 bytes):\n" +
      format("\t  2000 bytes at 0x%09lx, allocated at line  345 in 'b.c'\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(newer))) +
      format("\t    10 bytes at 0x%09lx, allocated at line   12 in 'a.c'\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(older))) +
      format("Maximum memory usage: %u bytes (%uk)\n", sf_malloc_max_memory,
             (sf_malloc_max_memory + 1023) / 1024);
  EXPECT_EQ(printed, expected);
  TERMINATE(nullptr);  // no stream: nothing to print to
  _kafree(older, "a.c", 13, 0);
  _kafree(newer, "b.c", 346, 0);

  // With no block left, both warnings disappear and only the line with the peak remains.
  stream = tmpfile();
  TERMINATE(stream);
  rewind(stream);
  printed.clear();
  while (fgets(buffer, sizeof buffer, stream)) printed += buffer;
  fclose(stream);
  EXPECT_EQ(printed, format("Maximum memory usage: %u bytes (%uk)\n", sf_malloc_max_memory,
                            (sf_malloc_max_memory + 1023) / 1024));
}

TEST_F(SafeMallocTest, ConcurrentUseKeepsListAndCountersExact) {
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The index is captured by value because the loop goes on changing t while the thread runs.
    threads.emplace_back([t] {
#ifdef ORVEX_THREAD_SAFE
      ka_thread_init();
#endif
      std::vector<void *> live;
      for (int i = 0; i < kRounds; i++) {
        live.push_back(_kamalloc(8 + (i % 40), "thread", t, 0));
        // Every third round frees the oldest block, so frees from inside the list mix with
        // allocations by other threads. Of 300 blocks 100 go this way, and the remaining 200 are
        // freed after the loop.
        if (i % 3 == 2) {
          _kafree(live.front(), "thread", t, 0);
          live.erase(live.begin());
        }
      }
      for (void *p : live) _kafree(p, "thread", t, 0);
#ifdef ORVEX_THREAD_SAFE
      ka_thread_end();
#endif
    });
#ifndef ORVEX_THREAD_SAFE
    threads.back().join();  // the single-threaded build has no lock: one at a time
#endif
  }
  // In the single-threaded build the threads have been joined already, and joining one twice would
  // throw.
  for (std::thread &thread : threads)
    if (thread.joinable()) thread.join();
  // Called once all threads have ended. It shows that list and count agree, while TearDown checks
  // that the counters are back at their starting values, so a lost update would be noticed.
  EXPECT_EQ(_sanity("main", 1), 0);
}

}  // namespace
