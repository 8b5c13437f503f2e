// The trace in the thread-safe build: call tracking per thread, whole lines under
// the output lock, blocks held with _db_lock_file, and threads without a record.
#include "tests/dbug/trace_fixture.h"

#ifdef ORVEX_THREAD_SAFE

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ka_thread.h"

namespace {

using dbug_test::frame;
using dbug_test::print;

// Runs threads that drive their own frames inside one traced() block, then compares the text left
// in the trace file with what separate call records and the output lock must produce. A thread
// that is to trace calls ka_thread_init first and ka_thread_end last. Threads are joined inside
// the block, because traced() pops the settings and reads the file as soon as the body returns.
class ThreadTraceTest : public dbug_test::TraceFixture {};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ThreadTraceTest, EachThreadKeepsItsOwnDepthAndLineCount) {
  constexpr int kThreads = 6, kRounds = 20;
  std::string text = traced("d:t:N", [] {
    // Holds the threads until all six have their record, so that their rounds overlap and the
    // lines really compete for the output.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&start, t] {
        ASSERT_FALSE(ka_thread_init());
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; round++) {
          frame worker;
          worker.enter("worker");
          print("info", "thread %d", t);
          worker.leave();
        }
        ka_thread_end();
      });
    }
    for (std::thread &thread : threads) thread.join();
  });

  // Every line is whole and at depth 1 of its own thread. Each thread numbers its
  // lines itself: its k-th print is its line 3k + 2, and every number from 1 to
  // 3 * kRounds appears once per thread.
  std::map<int, std::vector<int>> print_numbers;
  std::map<int, int> numbers;
  for (const std::string &line : lines_of(text)) {
    ASSERT_GE(line.size(), 7u) << line;
    // The N column is five characters wide and ": " follows, so "   12: >worker" splits into
    // number 12 and body ">worker".
    int number = atoi(line.substr(0, 5).c_str());
    std::string body = line.substr(7);
    numbers[number]++;
    int t = -1;
    char rest = 0;
    // The trailing %c detects anything after the number: "| info: thread 3" converts one item,
    // while a line run together with another converts two and fails the check below.
    if (sscanf(body.c_str(), "| info: thread %d%c", &t, &rest) == 1)
      print_numbers[t].push_back(number);
    else
      EXPECT_TRUE(body == ">worker" || body == "<worker") << line;
  }
  ASSERT_EQ(print_numbers.size(), size_t{kThreads});
  for (const auto &[t, seen] : print_numbers) {
    ASSERT_EQ(seen.size(), size_t{kRounds}) << t;
    for (int round = 0; round < kRounds; round++) EXPECT_EQ(seen[round], 3 * round + 2) << t;
  }
  // 60 different numbers, each seen six times, account for all 360 lines.
  ASSERT_EQ(numbers.size(), size_t{3 * kRounds});
  for (const auto &[number, count] : numbers) {
    EXPECT_GE(number, 1);
    EXPECT_EQ(count, kThreads) << number;
  }
}

TEST_F(ThreadTraceTest, LockedBlockIsNotInterrupted) {
  std::string text = traced("d", [] {
    frame main_frame;
    main_frame.enter("main");
    _db_lock_file();
    _db_lock_file();  // does not nest: no deadlock
    print("info", "first");
    std::atomic<bool> other_done{false};
    std::thread other([&] {
      ASSERT_FALSE(ka_thread_init());
      frame side;
      side.enter("side");
      print("info", "other");
      side.leave();
      other_done = true;
      ka_thread_end();
    });
    // Gives the other thread time to reach its print; if the lock did not hold, its line would
    // land between "first" and "second".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    print("info", "second");
    // Must be read before the unlock, after which the other thread may finish at any moment.
    EXPECT_FALSE(other_done.load());
    _db_unlock_file();
    other.join();
    _db_unlock_file();  // not held any more: ignored
    main_frame.leave();
  });
  EXPECT_EQ(text, "main: info: first\nmain: info: second\nside: info: other\n");
}

TEST_F(ThreadTraceTest, ThreadWithoutRecordTracesNothing) {
  // Starts as true so that the false checked below can only come from _db_keyword_.
  bool enabled = true;
  std::string text = traced("d:t", [&] {
    std::thread bare([&] {
      frame lone;
      lone.enter("lone");
      print("info", "unseen");
      _db_dump_(1, "info", reinterpret_cast<const unsigned char *>("x"), 1);
      enabled = _db_keyword_("info");
      lone.leave();
    });
    bare.join();
  });
  EXPECT_EQ(text, "");
  EXPECT_FALSE(enabled);
}

TEST_F(ThreadTraceTest, NewRecordStartsAFreshState) {
  std::string text = traced("t:N:n", [] {
    std::thread worker([] {
      // Both frames are declared outside the two records, so outer's variables outlive the record
      // they were entered under.
      frame outer, f;
      ASSERT_FALSE(ka_thread_init());
      outer.enter("outer");  // left open when the record ends
      ka_thread_end();
      ASSERT_FALSE(ka_thread_init());
      f.enter("again");
      f.leave();
      ka_thread_end();
    });
    worker.join();
  });
  // Line count and depth both restart at 1, so the call left open in the first record does not
  // indent "again".
  EXPECT_EQ(text, "    1:    1: >outer\n    1:    1: >again\n    2:    1: <again\n");
}

}  // namespace

#endif  // ORVEX_THREAD_SAFE
