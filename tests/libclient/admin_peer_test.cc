// The administrative commands end to end against orvex-peer: statistics, killing
// another connection, refresh, the debug dump, shutting the server down, and a ping
// that reconnects to a server restarted on the same socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/peer_process.h"

namespace {

using namespace std::chrono_literals;

enum class Transport { unix_socket, tcp };

orvex_conn *connect_to(orvex_conn *conn, const orvex_test::PeerProcess &peer,
                       Transport transport = Transport::unix_socket) {
  if (transport == Transport::tcp) {
    return orvex_real_connect(conn, "127.0.0.1", "alice", "", nullptr, peer.port(), nullptr, 0);
  }
  return orvex_real_connect(conn, "localhost", "alice", "", nullptr, 0,
                            peer.socket_path().c_str(), 0);
}

orvex_test::PeerProcess::Options both_transports() {
  orvex_test::PeerProcess::Options options;
  options.tcp = true;
  return options;
}

// True once the process has exited; it is left unreaped so that PeerProcess::stop can
// still collect its exit status.
bool exits_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Waits until the server has closed the connection's socket (it reads as end of file).
bool server_closed(orvex_conn *conn) {
  pollfd p = {conn->net.vio->fd, POLLIN, 0};
  return poll(&p, 1, 10000) == 1;
}

TEST(AdminPeer, StatisticsTextFromTheServer) {
  orvex_test::PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  client_test::Handle conn;
  ASSERT_NE(connect_to(conn.get(), peer), nullptr) << orvex_error(conn.get());

  const char *text = orvex_stat(conn.get());
  EXPECT_EQ(orvex_errno(conn.get()), 0u) << text;
  EXPECT_EQ(std::string(text).rfind("Uptime: ", 0), 0u) << text;
  EXPECT_EQ(std::strlen(text), conn->packet_length);
  EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
}

TEST(AdminPeer, KilledConnectionIsReplacedByItsNextCommands) {
  // Over a Unix socket the killed client's next write already fails, so the command
  // reconnects and goes through; over TCP the write still succeeds and the lost link
  // shows on the read, so only the command after it reconnects.
  struct Case {
    const char *name;
    Transport transport;
    bool first_command_reconnects;
  } cases[] = {
      {"unix socket", Transport::unix_socket, true},
      {"tcp", Transport::tcp, false},
  };
  orvex_test::PeerProcess peer(both_transports());
  ASSERT_TRUE(peer.running()) << peer.error();
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    client_test::Handle killer, victim;
    ASSERT_NE(connect_to(killer.get(), peer), nullptr) << orvex_error(killer.get());
    ASSERT_NE(connect_to(victim.get(), peer, tc.transport), nullptr) << orvex_error(victim.get());
    const uint32 victim_id = orvex_thread_id(victim.get());
    ASSERT_NE(victim_id, orvex_thread_id(killer.get()));
    // One answered command: the server now lists the victim among its connections.
    ASSERT_EQ(orvex_ping(victim.get()), 0) << orvex_error(victim.get());

    ASSERT_EQ(orvex_kill(killer.get(), victim_id), 0) << orvex_error(killer.get());
    ASSERT_TRUE(server_closed(victim.get()));

    if (!tc.first_command_reconnects) {
      EXPECT_EQ(orvex_ping(victim.get()), -1);
      EXPECT_EQ(orvex_errno(victim.get()), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
      EXPECT_STREQ(orvex_error(victim.get()), "Lost connection to Orvex server during query");
      EXPECT_EQ(victim->net.vio, nullptr);
    }
    EXPECT_EQ(orvex_ping(victim.get()), 0) << orvex_error(victim.get());
    EXPECT_NE(orvex_thread_id(victim.get()), victim_id);
    EXPECT_EQ(orvex_ping(victim.get()), 0) << orvex_error(victim.get());
    // The killer was not touched.
    EXPECT_EQ(orvex_ping(killer.get()), 0) << orvex_error(killer.get());
  }
}

TEST(AdminPeer, KillOfAnUnknownIdIsRefusedAndTheConnectionKept) {
  orvex_test::PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  client_test::Handle conn;
  ASSERT_NE(connect_to(conn.get(), peer), nullptr) << orvex_error(conn.get());
  const uint32 own_id = orvex_thread_id(conn.get());

  EXPECT_EQ(orvex_kill(conn.get(), 0x7ffffff0ul), -1);
  // The server read the whole 4-byte number back.
  EXPECT_EQ(orvex_errno(conn.get()), 1094u);
  EXPECT_STREQ(orvex_error(conn.get()), "Unknown thread id: 2147483632");
  EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_EQ(orvex_thread_id(conn.get()), own_id);
}

TEST(AdminPeer, RefreshAndDebugDumpAreAnswered) {
  orvex_test::PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  client_test::Handle conn;
  ASSERT_NE(connect_to(conn.get(), peer), nullptr) << orvex_error(conn.get());
  const uint32 own_id = orvex_thread_id(conn.get());

  for (unsigned options : {0x01u, 0x02u, 0x04u, 0xffu}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(orvex_refresh(conn.get(), options), 0) << orvex_error(conn.get());
  }
  EXPECT_EQ(orvex_dump_debug_info(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_EQ(orvex_thread_id(conn.get()), own_id);
}

TEST(AdminPeer, ShutdownEndsTheServer) {
  orvex_test::PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  client_test::Handle conn;
  ASSERT_NE(connect_to(conn.get(), peer), nullptr) << orvex_error(conn.get());

  EXPECT_EQ(orvex_shutdown(conn.get()), 0) << orvex_error(conn.get());
  ASSERT_TRUE(exits_within(peer.pid(), 10000ms));
  EXPECT_EQ(peer.stop(), 0);  // a clean exit of its own
  // Nothing listens any more: the reconnect of the next command fails.
  EXPECT_EQ(orvex_ping(conn.get()), -1);
  EXPECT_EQ(orvex_errno(conn.get()), static_cast<unsigned>(CLIENT_ERR_LOCAL_CONNECT));
}

TEST(AdminPeer, PingReconnectsToAServerRestartedOnTheSameSocket) {
  orvex_test::PeerProcess first;
  ASSERT_TRUE(first.running()) << first.error();
  const std::string path = first.socket_path();
  // A connection before ours, so that our thread id differs from the one the fresh
  // server hands out first.
  client_test::Handle earlier, conn;
  ASSERT_NE(connect_to(earlier.get(), first), nullptr) << orvex_error(earlier.get());
  ASSERT_NE(connect_to(conn.get(), first), nullptr) << orvex_error(conn.get());
  const uint32 old_id = orvex_thread_id(conn.get());
  ASSERT_EQ(first.stop(), 0);

  orvex_test::PeerProcess::Options options;
  options.unix_socket = false;
  options.args = {"--socket", path};
  orvex_test::PeerProcess second(options);
  ASSERT_TRUE(second.running()) << second.error();
  ASSERT_EQ(second.socket_path(), path);

  EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_NE(orvex_thread_id(conn.get()), old_id);
  EXPECT_STREQ(orvex_get_host_info(conn.get()), "Localhost via UNIX socket");
  EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  const char *text = orvex_stat(conn.get());
  EXPECT_EQ(orvex_errno(conn.get()), 0u) << text;
}

}  // namespace
