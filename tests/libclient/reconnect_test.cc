// The automatic reconnect of the command round trip: a lost link is replaced by a new
// connection with the same parameters, except while a transaction is open, when
// reconnecting is switched off, or when the handle never connected.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

using namespace std::chrono_literals;
using orvex_test::Bytes;
using orvex_test::Greeting;
using orvex_test::Script;

const char kGone[] = "Orvex server has gone away";

Greeting greeting_with(uint32_t thread_id, uint16_t status = orvex_test::kStatusAutocommit) {
  Greeting g;
  g.thread_id = thread_id;
  g.status = status;
  return g;
}

// A second connection that logs in and answers one ping.
Script answers_ping(uint32_t thread_id) {
  return Script()
      .login(greeting_with(thread_id))
      .expect_packet()
      .send_packet(orvex_test::ok_packet())
      .wait_for_close();
}

TEST(Reconnect, LostLinkIsReplacedAndTheCommandSentAgain) {
  // Both connections run the init command first; the first then goes away.
  Script first = Script().login(greeting_with(1)).expect_packet().send_packet(
      orvex_test::ok_packet());
  first.close();
  Script second = Script().login(greeting_with(2)).expect_packet().send_packet(
      orvex_test::ok_packet());
  second.expect_packet().send_packet(orvex_test::ok_packet()).wait_for_close();
  orvex_test::ScriptedPeer peer({first, second}, {});
  client_test::Handle conn;
  ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, "set autocommit=1"), 0);
  ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "pw", "shop"), nullptr)
      << orvex_error(conn.get());
  ASSERT_TRUE(peer.wait_finished(0));

  EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_EQ(orvex_thread_id(conn.get()), 2u);
  EXPECT_EQ(peer.connections(), 2u);
  // The new connection lives in the application's record, and so does its group.
  EXPECT_EQ(conn->master_conn, conn.get());
  EXPECT_EQ(conn->slave_ring_next, conn.get());
  EXPECT_EQ(conn->last_used_conn, conn.get());
  EXPECT_EQ(conn->auto_reconnect, 1);
  EXPECT_STREQ(conn->db, "shop");
  EXPECT_STREQ(conn->options.init_command, "set autocommit=1");
  orvex_close(conn.get());

  ASSERT_TRUE(peer.wait_finished(1));
  orvex_test::Transcript t = peer.transcript(1);
  ASSERT_EQ(t.packets.size(), 3u);
  std::optional<orvex_test::AuthPacket> auth = orvex_test::parse_auth(t.packets[0].payload);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->user, "alice");
  EXPECT_EQ(auth->scramble.size(), 8u);
  EXPECT_EQ(auth->db, std::optional<std::string>("shop"));
  EXPECT_EQ(t.packets[1].payload, Bytes("\x03set autocommit=1"));
  EXPECT_EQ(t.packets[2].payload, Bytes("\x0e", 1));
}

struct RefusalCase {
  const char *name;
  uint16_t first_status;        // server status announced by the first greeting
  bool auto_reconnect;          // the handle's setting after connecting
  Script second;                // what the second connection plays
  unsigned first_errno;         // the error of the first ping
  std::string first_error;
  std::optional<int> second_ping;  // result of a second ping, when one is made
};

std::vector<RefusalCase> refusal_cases() {
  const uint16_t in_transaction = orvex_test::kStatusAutocommit | orvex_test::kStatusInTransaction;
  const std::string denied = "Access denied for user 'alice' (using password: NO)";
  return {
      {"open transaction: refused once, then the flag is clear", in_transaction, true,
       answers_ping(2), CLIENT_ERR_SERVER_GONE, kGone, 0},
      {"reconnect switched off", orvex_test::kStatusAutocommit, false, answers_ping(2),
       CLIENT_ERR_SERVER_GONE, kGone, -1},
      {"new connection refused by the server", orvex_test::kStatusAutocommit, true,
       Script()
           .send_packet(orvex_test::greeting(greeting_with(2)), 0)
           .expect_packet()
           .send_packet(orvex_test::error_packet(1045, denied))
           .wait_for_close(),
       1045, denied, std::nullopt},
  };
}

TEST(Reconnect, RefusedReconnectsReportTheirReason) {
  for (RefusalCase &tc : refusal_cases()) {
    SCOPED_TRACE(tc.name);
    orvex_test::ScriptedPeer peer(
        {Script().login(greeting_with(1, tc.first_status)).close(), tc.second}, {});
    client_test::Handle conn;
    uint32 timeout = 7;
    ASSERT_EQ(orvex_options(conn.get(), OPT_CONNECT_TIMEOUT, &timeout), 0);
    ASSERT_NE(client_test::connect_to(conn.get(), peer), nullptr) << orvex_error(conn.get());
    conn->auto_reconnect = tc.auto_reconnect;
    ASSERT_TRUE(peer.wait_finished(0));

    EXPECT_EQ(orvex_ping(conn.get()), -1);
    EXPECT_EQ(orvex_errno(conn.get()), tc.first_errno);
    EXPECT_EQ(std::string(orvex_error(conn.get())), tc.first_error);
    EXPECT_EQ(conn->server_status & STATUS_IN_TRANSACTION, 0u);
    EXPECT_EQ(conn->net.vio, nullptr);
    // Neither a refusal nor a failed attempt costs the handle its options.
    EXPECT_EQ(conn->options.connect_timeout, 7u);
    if (tc.second_ping) {
      EXPECT_EQ(orvex_ping(conn.get()), *tc.second_ping) << orvex_error(conn.get());
      EXPECT_EQ(conn->options.connect_timeout, 7u);
    }
  }
}

TEST(Reconnect, FailedAttemptKeepsTheSettingsForTheNextOne) {
  // Connection 0 runs the init command and goes away; connection 1 refuses the
  // login; connection 2 must see the init command again before the ping.
  const Bytes init("\x03set autocommit=0");
  Script first = Script().login(greeting_with(1)).expect_packet().send_packet(
      orvex_test::ok_packet());
  first.close();
  Script refuses = Script()
                       .send_packet(orvex_test::greeting(greeting_with(2)), 0)
                       .expect_packet()
                       .send_packet(orvex_test::error_packet(1040, "Too many connections"))
                       .wait_for_close();
  Script third = Script().login(greeting_with(3)).expect_packet().send_packet(
      orvex_test::ok_packet());
  third.expect_packet().send_packet(orvex_test::ok_packet()).wait_for_close();
  orvex_test::ScriptedPeer peer({first, refuses, third}, {});
  client_test::Handle conn;
  ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, "set autocommit=0"), 0);
  ASSERT_EQ(orvex_options(conn.get(), OPT_CHARSET_NAME, "latin1"), 0);
  ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "pw"), nullptr)
      << orvex_error(conn.get());
  ASSERT_TRUE(peer.wait_finished(0));

  EXPECT_EQ(orvex_ping(conn.get()), -1);
  EXPECT_EQ(orvex_errno(conn.get()), 1040u);
  EXPECT_STREQ(conn->options.init_command, "set autocommit=0");
  EXPECT_STREQ(conn->options.charset_name, "latin1");

  ASSERT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_EQ(orvex_thread_id(conn.get()), 3u);
  orvex_close(conn.get());
  ASSERT_TRUE(peer.wait_finished(2));
  orvex_test::Transcript t = peer.transcript(2);
  ASSERT_EQ(t.packets.size(), 3u);
  EXPECT_EQ(t.packets[1].payload, init);
  EXPECT_EQ(t.packets[2].payload, Bytes("\x0e", 1));
}

TEST(Reconnect, NothingInsideAConnectReconnects) {
  // The server accepts the login and drops the link before the probe's statement.
  // The probe fails, and with it the connect: no nested connect is started.
  Script dropped = Script().login(greeting_with(1)).close();
  Script never = Script().close();
  orvex_test::ScriptedPeer peer({dropped, never}, {});
  client_test::Handle conn;
  conn->options.probe_replication = 1;
  EXPECT_EQ(client_test::connect_to(conn.get(), peer), nullptr);
  EXPECT_EQ(orvex_errno(conn.get()), static_cast<unsigned>(CLIENT_ERR_PROBE_STATUS));
  // Whether the loss shows when the statement is sent or when its reply is read
  // depends on how soon the peer closes; either way it fails the probe.
  const std::string error = orvex_error(conn.get());
  EXPECT_TRUE(error == std::string("Error on SHOW SLAVE STATUS:") + kGone ||
              error == "Error on SHOW SLAVE STATUS:Lost connection to Orvex server during query")
      << error;
  EXPECT_EQ(peer.connections(), 1u);
}

TEST(Reconnect, HandleThatNeverConnectedIsNotConnectedByACommand) {
  client_test::Handle conn;
  EXPECT_EQ(orvex_ping(conn.get()), -1);
  EXPECT_EQ(orvex_errno(conn.get()), static_cast<unsigned>(CLIENT_ERR_SERVER_GONE));
  EXPECT_STREQ(orvex_error(conn.get()), kGone);
}

}  // namespace
