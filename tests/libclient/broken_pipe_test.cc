// Broken-pipe signals while talking to a server that went away. The library ignores
// SIGPIPE from its set-up on; an application that installs its own handler later can
// ask, with CAP_NO_SIGPIPE, that the single-threaded library keep that handler out of
// its calls.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/scripted_peer.h"

namespace {

std::atomic<int> broken_pipes{0};
void count_broken_pipe(int) { ++broken_pipes; }

TEST(BrokenPipe, GuardKeepsTheApplicationsHandlerOutOfTheCall) {
  struct Case {
    const char *name;
    unsigned flags;
    bool handler_runs;
  } table[] = {
#ifdef ORVEX_THREAD_SAFE
      // A process-wide handler can't be swapped per call with other threads around.
      {"guard asked for", CAP_NO_SIGPIPE, true},
#else
      {"guard asked for", CAP_NO_SIGPIPE, false},
#endif
      {"no guard", 0, true},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    orvex_test::ScriptedPeer peer(orvex_test::Script().login().close());
    client_test::Handle conn;
    ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "", nullptr, tc.flags), nullptr);
    conn->auto_reconnect = 0;
    ASSERT_TRUE(peer.wait_finished());

    struct sigaction mine = {}, previous = {};
    mine.sa_handler = count_broken_pipe;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &mine, &previous), 0);
    broken_pipes = 0;
    EXPECT_EQ(orvex_ping(conn.get()), -1);  // the write hits the closed socket
    EXPECT_EQ(orvex_errno(conn.get()), static_cast<unsigned>(CLIENT_ERR_SERVER_GONE));
    struct sigaction after = {};
    sigaction(SIGPIPE, &previous, &after);
    EXPECT_EQ(broken_pipes > 0, tc.handler_runs);
    EXPECT_EQ(after.sa_handler, count_broken_pipe) << "the application's handler was not restored";
  }
}

}  // namespace

namespace {

void siginfo_handler(int, siginfo_t *, void *) { ++broken_pipes; }

TEST(BrokenPipe, GuardPutsTheWholeDispositionBack) {
  orvex_test::ScriptedPeer peer(orvex_test::Script().login().close());
  client_test::Handle conn;
  ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "", nullptr, CAP_NO_SIGPIPE),
            nullptr);
  conn->auto_reconnect = 0;
  ASSERT_TRUE(peer.wait_finished());

  // A handler taking signal information, with flags and a mask of its own.
  struct sigaction mine = {}, previous = {};
  mine.sa_sigaction = siginfo_handler;
  mine.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&mine.sa_mask);
  sigaddset(&mine.sa_mask, SIGUSR2);
  ASSERT_EQ(sigaction(SIGPIPE, &mine, &previous), 0);
  EXPECT_EQ(orvex_ping(conn.get()), -1);
  struct sigaction after = {};
  sigaction(SIGPIPE, &previous, &after);

  EXPECT_EQ(after.sa_sigaction, siginfo_handler);
  EXPECT_EQ(after.sa_flags & (SA_SIGINFO | SA_NODEFER | SA_RESTART), SA_SIGINFO | SA_NODEFER);
  EXPECT_EQ(sigismember(&after.sa_mask, SIGUSR2), 1);
}

}  // namespace
