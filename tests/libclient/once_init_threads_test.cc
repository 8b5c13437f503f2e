// The library's one-time set-up when the first calls come from several threads at
// once (orvexclient_r only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ka_init.h"
#include "orvex.h"
#ifdef ORVEX_THREAD_SAFE
#include "ka_thread.h"
#endif

namespace {

#ifdef ORVEX_THREAD_SAFE
// Runs in a death-test child: threads whose first call is orvex_init, all at the
// same moment. The exit status names the first check that failed.
[[noreturn]] void first_calls_at_once() {
  // Whatever ran before in this process is ended, so the calls below are first calls.
  orvex_server_end();
  if (ka_init_done) ka_end(0);
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  unsigned long ids[kThreads] = {};
  bool handles[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&waiting, &ids, &handles, t] {
      waiting--;
      while (waiting.load() > 0) {
      }
      orvex_conn *conn = orvex_init(nullptr);
      handles[t] = conn != nullptr;
      thread_var *record = _ka_thread_var();
      ids[t] = record != nullptr ? record->id : 0;
      orvex_close(conn);
      orvex_thread_end();
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) {
    if (!handles[t]) _exit(3);
    if (ids[t] == 0) _exit(4);  // a thread left without a record
  }
  std::sort(ids, ids + kThreads);
  for (int t = 1; t < kThreads; t++) {
    if (ids[t] != ids[0] + static_cast<unsigned long>(t)) _exit(5);  // a second set-up
  }
  orvex_server_end();
  _exit(ka_init_done ? 6 : 0);  // the library set the system layer up, so it ends it
}

// The set-up runs once and every thread comes out with its own record. Each round
// is a fresh process, so that every round really makes the first calls.
TEST(OnceInitThreads, FirstCallsAtOnceSetUpOnce) {
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(first_calls_at_once(), ::testing::ExitedWithCode(0), "^$");
  }
}
#endif

}  // namespace
