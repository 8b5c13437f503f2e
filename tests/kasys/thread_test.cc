// Thread support of the thread-safe build: per-thread records and their ids, the
// per-thread error number, priorities and the sigwait emulation, with real threads
// and real signals.
#include <gtest/gtest.h>

#include "ka_error.h"
#include "ka_init.h"
#include "ka_thread.h"

#ifdef ORVEX_THREAD_SAFE

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

namespace {

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ka_init()); }
};

TEST_F(ThreadTest, SimultaneousThreadsGetDistinctRecordsWithConsecutiveIds) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads), done(kThreads);
  std::vector<thread_var *> records(kThreads);
  std::vector<unsigned long> ids(kThreads);
  std::vector<int> results(kThreads);
  std::vector<char> matches(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = ka_thread_init();
      records[i] = _ka_thread_var();
      ids[i] = ka_thread_id();
      matches[i] = records[i] != nullptr && records[i]->id == ids[i];
      done.arrive_and_wait();  // all records alive at once, so addresses cannot repeat
      ka_thread_end();
    });
  }
  for (std::thread &t : threads) t.join();

  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(results[i], 0);
    EXPECT_TRUE(matches[i]) << "ka_thread_id is the record's id";
  }
  std::sort(records.begin(), records.end());
  EXPECT_EQ(std::adjacent_find(records.begin(), records.end()), records.end());
  std::sort(ids.begin(), ids.end());
  for (int i = 1; i < kThreads; i++) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  EXPECT_GT(ids[0], _ka_thread_var()->id);  // the main thread's record came first
}

TEST_F(ThreadTest, RecordLifecycleInOneThread) {
  std::thread([] {
    EXPECT_EQ(_ka_thread_var(), nullptr);
    EXPECT_EQ(ka_thread_id(), 0u);
    ka_thread_end();  // no record: only the key is cleared
    EXPECT_EQ(_ka_thread_var(), nullptr);

    ASSERT_EQ(ka_thread_init(), 0);
    thread_var *record = _ka_thread_var();
    ASSERT_NE(record, nullptr);
    unsigned long id = record->id;
    EXPECT_EQ(record->initialized, true);
    EXPECT_EQ(record->error_number, 0);
    EXPECT_EQ(record->abort_flag, 0);
    EXPECT_EQ(record->trace_state, nullptr);
    EXPECT_EQ(pthread_mutex_lock(&record->mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&record->mutex), 0);

    ASSERT_EQ(ka_thread_init(), 0);  // keeps the first record and id
    EXPECT_EQ(_ka_thread_var(), record);
    EXPECT_EQ(ka_thread_id(), id);

    ka_thread_end();
    EXPECT_EQ(_ka_thread_var(), nullptr);

    // A record that never became complete is not released, only forgotten.
    thread_var partial{};
    ASSERT_EQ(pthread_setspecific(THR_KEY_kasys, &partial), 0);
    EXPECT_EQ(_ka_thread_var(), &partial);
    ka_thread_end();
    EXPECT_EQ(_ka_thread_var(), nullptr);
  }).join();
}

TEST_F(ThreadTest, ErrorNumberBelongsToEachThread) {
  ka_errno = 11;
  std::barrier both(2);
  auto worker = [&](int mine, int *seen) {
    ASSERT_EQ(ka_thread_init(), 0);
    ka_errno = mine;
    both.arrive_and_wait();  // both have written before either reads
    *seen = ka_errno;
    both.arrive_and_wait();
    ka_thread_end();
  };
  int seen_a = 0, seen_b = 0;
  std::thread a(worker, 21, &seen_a), b(worker, 22, &seen_b);
  a.join();
  b.join();
  EXPECT_EQ(seen_a, 21);
  EXPECT_EQ(seen_b, 22);
  EXPECT_EQ(ka_errno, 11);
}

TEST_F(ThreadTest, SmallWrappers) {
  EXPECT_STREQ(ka_thread_name(), "no_name");
  EXPECT_EQ(pthread_dummy(-7), -7);
  EXPECT_EQ(pthread_no_free(&ka_pthread_create_detached), 0);
  EXPECT_EQ(ka_pthread_create_detached, 1);

  // Ordinary threads run at priority 0, the only one SCHED_OTHER accepts.
  EXPECT_EQ(ka_pthread_getprio(pthread_self()), 0);
  ka_pthread_setprio(pthread_self(), 0);
  EXPECT_EQ(ka_pthread_getprio(pthread_self()), 0);
  ka_pthread_setprio(pthread_self(), 50);  // refused by the platform, ignored
  EXPECT_EQ(ka_pthread_getprio(pthread_self()), 0);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  ka_pthread_attr_setprio(&attributes, 0);
  sched_param parameters{};
  pthread_attr_getschedparam(&attributes, &parameters);
  EXPECT_EQ(parameters.sched_priority, 0);
  pthread_attr_destroy(&attributes);
}

TEST_F(ThreadTest, GlobalMutexesAreUsable) {
  pthread_mutex_t *mutexes[] = {&THR_LOCK_malloc, &THR_LOCK_open,  &THR_LOCK_keycache,
                                &THR_LOCK_lock,   &THR_LOCK_isam,  &THR_LOCK_kaisam,
                                &THR_LOCK_heap,   &THR_LOCK_net,   &THR_LOCK_charset,
                                &LOCK_gethostbyname_r, &THR_LOCK_dbug};
  for (pthread_mutex_t *mutex : mutexes) {
    EXPECT_EQ(pthread_mutex_lock(mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(mutex), 0);
  }
}

// The emulation changes process-wide signal state, so each case runs in a child,
// which ends with status 0 when every check held and with the failed check's number
// otherwise.

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

bool blocked(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

void (*handler_of(int signal_number))(int) {
  struct sigaction action;
  sigaction(signal_number, nullptr, &action);
  return action.sa_handler;
}

void return_a_raised_signal() {
  sigset_t set = set_of({SIGINT});
  sigwait_setup(&set);
  if (!blocked(SIGINT) || handler_of(SIGINT) != px_handle_sig) _exit(3);
  raise(SIGINT);  // stays pending until sigwait suspends
  int caught = 0;
  if (ka_sigwait(&set, &caught) != 0) _exit(4);
  _exit(caught == 2 ? 0 : 5);
}

void return_caught_signals_lowest_first() {
  sigset_t set = set_of({SIGUSR1, SIGUSR2, SIGTERM});
  sigwait_setup(&set);
  // Another thread that does not block them catches both while nobody waits.
  std::thread([&set] {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGUSR2);
    raise(SIGUSR1);
  }).join();
  int first = 0, second = 0;
  ka_sigwait(&set, &first);
  ka_sigwait(&set, &second);
  _exit(first == SIGUSR1 && second == SIGUSR2 ? 0 : 3);
}

void restore_signals_that_left_the_set() {
  sigset_t both = set_of({SIGUSR1, SIGUSR2});
  sigwait_setup(&both);
  if (!blocked(SIGUSR1) || !blocked(SIGUSR2)) _exit(3);
  if (handler_of(SIGUSR2) != px_handle_sig) _exit(4);
  // A SIGUSR2 caught earlier must not be handed out once it left the set.
  std::thread([&both] {
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
    raise(SIGUSR2);
  }).join();

  sigset_t one = set_of({SIGUSR1});
  sigwait_setup(&one);
  if (handler_of(SIGUSR2) != SIG_DFL || blocked(SIGUSR2)) _exit(5);
  if (handler_of(SIGUSR1) != px_handle_sig || !blocked(SIGUSR1)) _exit(6);
  raise(SIGUSR1);
  int caught = 0;
  ka_sigwait(&one, &caught);
  _exit(caught == SIGUSR1 ? 0 : 7);
}

// The library's emulation leaves the platform's sigwait alone: libc's returns a
// pending signal without installing any handler.
void platform_sigwait_is_untouched() {
  sigset_t set = set_of({SIGUSR1});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  raise(SIGUSR1);
  int caught = 0;
  if (sigwait(&set, &caught) != 0) _exit(3);
  if (handler_of(SIGUSR1) != SIG_DFL) _exit(4);
  _exit(caught == SIGUSR1 ? 0 : 5);
}

void wait_with_a_new_set() {
  sigset_t first = set_of({SIGUSR1});
  sigwait_setup(&first);
  sigset_t second = set_of({SIGHUP});
  // Sent to the process and blocked everywhere, it stays pending until the waiting
  // thread suspends with SIGHUP open.
  pthread_sigmask(SIG_BLOCK, &second, nullptr);
  std::thread sender([] { kill(getpid(), SIGHUP); });
  int caught = 0;
  ka_sigwait(&second, &caught);
  sender.join();
  if (handler_of(SIGUSR1) != SIG_DFL || blocked(SIGUSR1)) _exit(3);
  _exit(caught == SIGHUP ? 0 : 4);
}

TEST(SigwaitTest, EmulationCases) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct sigwait_case {
    const char *what;
    void (*run)();
  };
  const sigwait_case cases[] = {
      {"a raised SIGINT is returned as 2", return_a_raised_signal},
      {"caught signals come out lowest first, one per call",
       return_caught_signals_lowest_first},
      {"a new set restores and unblocks signals that left it",
       restore_signals_that_left_the_set},
      {"waiting with a different set sets it up", wait_with_a_new_set},
      {"the platform's sigwait is not replaced", platform_sigwait_is_untouched},
  };
  for (const sigwait_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

#endif  // ORVEX_THREAD_SAFE
