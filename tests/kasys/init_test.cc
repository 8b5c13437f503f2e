// Start-up and shutdown of the system layer. Shutdown and the environment are
// process-wide, so most cases run in a child process and judge its stderr.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ka_error.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "ka_thread.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::child_checks;
using kasys_test::report_capture;

// Cases here begin with the layer already set up. The "fast" death-test style forks the child
// straight from the running test, so it inherits that state, and whatever it does to the
// environment, the masks or the thread key is gone when it exits. A case that needs a fresh start
// calls reset() inside the child.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_FALSE(ka_init());
  }

  // Starts the next ka_init afresh: shut down and forget what the environment gave.
  static void reset() {
    // ka_end comes first because ka_init does nothing while ka_init_done is set. Clearing home_dir
    // matters as much: while it is non-null, the next ka_init leaves HOME and the masks unread.
    // 0664 and 0777 are what remains when UMASK and UMASK_DIR are unset.
    ka_end(0);
    home_dir = nullptr;
    ka_umask = 0664;
    ka_umask_dir = 0777;
  }
  static void set_env(const char *name, const char *value) {
    // Null removes the variable, which differs from setting it empty: an unset UMASK leaves 0664,
    // an empty one gives 0600.
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

TEST_F(InitTest, SecondInitDoesNothing) {
  EXPECT_TRUE(ka_init_done);
#ifdef ORVEX_THREAD_SAFE
  thread_var *record = _ka_thread_var();
  ASSERT_NE(record, nullptr);
  unsigned long id = record->id;
#endif
  EXPECT_FALSE(ka_init());
  EXPECT_TRUE(ka_init_done);
#ifdef ORVEX_THREAD_SAFE
  EXPECT_EQ(_ka_thread_var(), record);
  EXPECT_EQ(_ka_thread_var()->id, id);
#endif
}

TEST_F(InitTest, ReadsHomeAndPermissionMasks) {
  struct environment_case {
    const char *home, *umask, *umask_dir;
    const char *expected_home;
    int expected_umask, expected_umask_dir;
  };
  // A leading 0 makes the text octal, otherwise it is decimal, and the owner's bits are then
  // added: 0600 for files, 0700 for directories. So "640" is decimal 640 = 01200, and 01200 | 0600
  // = 01600. Text without digits, a negative number and one that is too large leave just the
  // owner's bits.
  const environment_case cases[] = {
      {"/home/u", "0640", nullptr, "/home/u", 0640, 0777},
      {"/home/u/", "640", "0", "/home/u/", 01600, 0700},
      {nullptr, "abc", "022", nullptr, 0600, 0722},
      {"/h", " 022", " \t0755", "/h", 0622, 0755},
      {"/h", "", "-1", "/h", 0600, 0700},
      {"/h", "99999999999", "0777777777777", "/h", 0600, 0700},
      {nullptr, nullptr, nullptr, nullptr, 0664, 0777},
  };
  for (const environment_case &c : cases) {
    SCOPED_TRACE(std::string("UMASK=") + (c.umask ? c.umask : "(unset)") + " UMASK_DIR=" +
                 (c.umask_dir ? c.umask_dir : "(unset)"));
    EXPECT_EXIT(
        {
          reset();
          set_env("HOME", c.home);
          set_env("UMASK", c.umask);
          set_env("UMASK_DIR", c.umask_dir);
          child_checks check;
          check.expect(!ka_init(), "ka_init succeeds");
          if (c.expected_home == nullptr) {
            check.expect(home_dir == nullptr, "home_dir stays null");
          } else {
            // The pointer comparison shows that HOME was copied into home_dir_buff, not left
            // pointing into the environment, where a later setenv could change it.
            check.expect(home_dir == home_dir_buff && std::string(home_dir) == c.expected_home,
                         "home_dir holds HOME");
          }
          check.expect(ka_umask == c.expected_umask, "ka_umask " + std::to_string(ka_umask));
          check.expect(ka_umask_dir == c.expected_umask_dir,
                       "ka_umask_dir " + std::to_string(ka_umask_dir));
          check.finish();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The second init reads both variables because the first found no HOME, so UMASK goes from 0600 to
// 0644. By the third init home_dir is set, and that alone also keeps the new UMASK of 0666 from
// being read.
TEST_F(InitTest, EnvironmentIsReadAgainOnlyWhileHomeIsUnknown) {
  EXPECT_EXIT(
      {
        reset();
        child_checks check;
        unsetenv("HOME");
        setenv("UMASK", "0600", 1);
        ka_init();
        check.expect(home_dir == nullptr && ka_umask == 0600, "first read without HOME");

        ka_end(0);
        setenv("HOME", "/home/second", 1);
        setenv("UMASK", "0644", 1);
        ka_init();
        check.expect(home_dir != nullptr && std::string(home_dir) == "/home/second",
                     "HOME read on the next init");
        check.expect(ka_umask == 0644, "UMASK read again");

        ka_end(0);
        setenv("HOME", "/home/third", 1);
        setenv("UMASK", "0666", 1);
        ka_init();
        check.expect(std::string(home_dir) == "/home/second", "HOME not read a third time");
        check.expect(ka_umask == 0644, "UMASK not read a third time");
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// 700 characters exceed the buffer, and the expected length of KA_HOME_DIR_SIZE - 1 leaves one
// byte for the terminating null.
TEST_F(InitTest, LongHomeIsCutToTheBuffer) {
  EXPECT_EXIT(
      {
        reset();
        setenv("HOME", std::string(700, 'h').c_str(), 1);
        ka_init();
        _exit(std::string(home_dir) == std::string(KA_HOME_DIR_SIZE - 1, 'h') ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The counters are set by hand, so no file is really open. Each ka_end needs a ka_init before it,
// since a shutdown of a layer that is already down does nothing. The anchored pattern allows the
// warning exactly once, which also proves the first and last ka_end silent; exit codes 2 and 3
// tell the two inner checks apart.
TEST_F(InitTest, EndWarnsAboutOpenFilesOnlyWhenAsked) {
  EXPECT_EXIT(
      {
        report_capture capture;  // the warning bypasses error_handler_hook
        ka_progname = "prog";
        ka_file_opened = 2;
        ka_stream_opened = 1;
        ka_end(0);  // prints nothing
        ka_init();
        ka_end(KA_CHECK_OPEN_FILES);
        if (!capture.reports().empty()) _exit(2);
        if (std::string(errbuff[0]) != "2 files and 1 streams is left open\n") _exit(3);
        ka_file_opened = 0;
        ka_stream_opened = 0;
        ka_init();
        ka_end(KA_CHECK_OPEN_FILES);  // nothing open: nothing printed
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^\aprog: 2 files and 1 streams is left open\n\n$");
}

TEST_F(InitTest, EndCanReportResourceUsage) {
  EXPECT_EXIT(
      {
        ka_end(KA_GIVE_USAGE);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\nUser time [0-9]+\\.[0-9][0-9], System time [0-9]+\\.[0-9][0-9]\n"
      "Maximum resident set size [0-9]+, Integral resident set size [0-9]+\n"
      "Non-physical pagefaults [0-9]+, Physical pagefaults [0-9]+, Swaps [0-9]+\n"
      "Blocks in [0-9]+ out [0-9]+, Messages in [0-9]+ out [0-9]+, Signals [0-9]+\n"
      "Voluntary context switches [0-9]+, Involuntary context switches [0-9]+\n$");
}

// The small once-allocation gives the shutdown a block to release, so that a null
// ka_once_root_block means something afterwards. In the thread-safe build ka_thread_init must fail
// between ka_end and ka_init, because the thread key it depends on no longer exists.
TEST_F(InitTest, EndTearsDownAndInitBuildsAgain) {
  EXPECT_EXIT(
      {
        child_checks check;
        ka_once_alloc(10, 0);
#ifdef ORVEX_THREAD_SAFE
        unsigned long first_id = _ka_thread_var()->id;
#endif
        ka_end(0);
        check.expect(!ka_init_done, "flag cleared");
        ka_end(0);  // a second shutdown has nothing left to undo
#ifdef ORVEX_THREAD_SAFE
        check.expect(_ka_thread_var() == nullptr, "record and key gone");
        check.expect(ka_once_root_block == nullptr, "once-blocks released");
        check.expect(ka_thread_init(), "no records without the global set-up");
        check.expect(_ka_thread_var() == nullptr, "still no record");
#else
        check.expect(ka_once_root_block != nullptr, "once-blocks stay");
#endif
        check.expect(!ka_init() && ka_init_done, "init again");
#ifdef ORVEX_THREAD_SAFE
        check.expect(_ka_thread_var() != nullptr && _ka_thread_var()->id > first_id,
                     "a new record with the next id");
        ka_errno = 9;
        check.expect(ka_errno == 9, "error number usable again");
#endif
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

#ifdef ORVEX_THREAD_SAFE
// ka_end gives back the layer's own thread key, then the loop uses up the keys of the process, so
// the key creation in ka_init fails with 11, EAGAIN on Linux. The keys are never returned, which
// is harmless only because the child exits.
TEST_F(InitTest, ThreadSetupFailureIsReported) {
  EXPECT_EXIT(
      {
        ka_end(0);
        pthread_key_t key;
        while (pthread_key_create(&key, nullptr) == 0) {
        }
        bool failed = ka_init();
        bool still_done = ka_init_done;
        bool second = ka_init();  // the flag stayed set, so nothing more happens
        _exit(failed && still_done && !second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^Can't initialize threads: error 11\n$");
}
#endif

#ifdef ORVEX_THREAD_SAFE
std::atomic<int> reports_seen{0};
// Runs in eight threads at once, hence the atomic counter. It prints nothing, because the test
// expects an empty stderr.
int count_report(int, const char *, ka_flags) {
  reports_seen++;
  return 0;
}

// The child's body is a function because the commas in its lambda capture and structured binding
// would split the arguments of EXPECT_EXIT.
class InitThreads : public InitTest {
 protected:
  // Runs in the death-test child; the exit status says whether the checks held.
  [[noreturn]] static void first_calls_at_once() {
    reset();
    ka_errmsg[0] = nullptr;
    error_handler_hook = count_report;
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    unsigned long ids[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&waiting, &ids, t] {
        waiting--;
        // Spinning until the last thread has counted itself down releases all eight together;
        // otherwise an early thread could finish the set-up before the others call ka_init.
        while (waiting.load() > 0) {
        }
        ka_init();
        ka_error(KA_ERR_OUT_OF_MEMORY, 0, 1);
        ka_thread_init();
        thread_var *record = _ka_thread_var();
        ids[t] = record != nullptr ? record->id : 0;
        ka_thread_end();
      });
    }
    for (std::thread &thread : threads) thread.join();
    child_checks check;
    for (unsigned long id : ids) check.expect(id != 0, "every thread has a record");
    // Eight consecutive ids, say 2 to 9, span 9 - 2 = 7, which is kThreads - 1.
    auto [lowest, highest] = std::minmax_element(ids, ids + kThreads);
    check.expect(*highest - *lowest == kThreads - 1, "ids without a gap or a repeat");
    check.expect(reports_seen == kThreads, "every report reached the hook");
    check.expect(ka_errmsg[0] == globerrs, "the global table registered");
    check.finish();
  }
};

// Threads that make the first calls at the same moment set the layer up once: one
// thread key, so every thread keeps its record, and the ids run on without a gap.
// The first report of each registers the global table while the others read it.
TEST_F(InitThreads, FirstCallsAtOnceSetUpOnce) {
  EXPECT_EXIT(first_calls_at_once(), ::testing::ExitedWithCode(0), "^$");
}
#endif

}  // namespace
