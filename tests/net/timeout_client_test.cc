// Read and write time-outs of a connection, end to end against the scripted peer: a
// server that stops answering mid-result or stops reading costs at most the time-out,
// loses the connection (so it cannot get out of step) and reports it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

using namespace std::chrono_literals;
using orvex_test::Bytes;
using orvex_test::Script;
using Clock = std::chrono::steady_clock;

// Two text columns, then one row; what a result looks like up to where a server stalls.
Script &result_start(Script &s) {
  s.send_packet(orvex_test::result_header(2));
  for (const char *name : {"a", "b"}) {
    orvex_test::Column column;
    column.name = name;
    column.type = 253;
    s.send_packet(orvex_test::column_descriptor(column));
  }
  return s.send_packet(orvex_test::end_marker()).send_packet(orvex_test::row_packet({"1", "x"}));
}

// A handle with a read and a write time-out, connected to `peer`.
class TimedHandle {
 public:
  TimedHandle(const orvex_test::ScriptedPeer &peer, uint32 read_timeout, uint32 write_timeout) {
    orvex_conn *conn = handle_.get();
    // 0 stands for the global default.
    EXPECT_EQ(orvex_options(conn, OPT_READ_TIMEOUT, &read_timeout), 0);
    EXPECT_EQ(orvex_options(conn, OPT_WRITE_TIMEOUT, &write_timeout), 0);
    connected_ = client_test::connect_to(conn, peer) != nullptr;
  }
  bool connected() const { return connected_; }
  orvex_conn *get() { return handle_.get(); }

 private:
  client_test::Handle handle_;
  bool connected_ = false;
};

// How long `act` takes.
template <typename Act>
Clock::duration timed(Act act) {
  const auto start = Clock::now();
  act();
  return Clock::now() - start;
}

// Checks that a call that took `waited` ended at the one-second time-out, not before
// and not much after, and left the connection closed with `error`.
void expect_timed_out(orvex_conn *conn, Clock::duration waited, unsigned error) {
  EXPECT_EQ(orvex_errno(conn), error);
  EXPECT_EQ(conn->net.vio, nullptr) << "the connection is closed";
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3500ms);
}

// The options set the channel at the connect and again at a reconnect; without them
// the channel keeps the global defaults.
TEST(ConnectionTimeout, OptionsSetTheChannelAtConnectAndReconnect) {
  Script first;
  first.login().close();  // the link is lost before the first command
  Script second;
  second.login().expect_packet().send_packet(orvex_test::ok_packet()).wait_for_close();
  orvex_test::ScriptedPeer peer({first, second}, orvex_test::ScriptedPeer::Options{});
  TimedHandle timed_conn(peer, 7, 9);
  ASSERT_TRUE(timed_conn.connected()) << orvex_error(timed_conn.get());
  orvex_conn *conn = timed_conn.get();
  EXPECT_EQ(conn->net.read_timeout, 7u);
  EXPECT_EQ(conn->net.write_timeout, 9u);
  ASSERT_TRUE(peer.wait_finished(0));
  // The link is gone: the ping's send fails and the command goes again on a new
  // connection, or (when the send went into the socket's buffer) the ping reports the
  // lost link and the next one reconnects first.
  if (orvex_ping(conn) != 0) {
    ASSERT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
  }
  EXPECT_EQ(peer.connections(), 2u);
  EXPECT_EQ(conn->net.read_timeout, 7u);
  EXPECT_EQ(conn->net.write_timeout, 9u);

  TimedHandle plain(peer, 0, 0);
  ASSERT_TRUE(plain.connected()) << orvex_error(plain.get());
  EXPECT_EQ(plain.get()->net.read_timeout, net_read_timeout);
  EXPECT_EQ(plain.get()->net.write_timeout, net_write_timeout);
}

// A server that stops in the middle of a result, between rows or inside a row packet.
TEST(ConnectionTimeout, ServerSilentMidResultLosesTheConnection) {
  struct Case {
    const char *name;
    bool inside_packet;
    bool stream;
  };
  for (const Case &c : {Case{"between rows, stored", false, false},
                        Case{"between rows, streamed", false, true},
                        Case{"inside a row, streamed", true, true}}) {
    SCOPED_TRACE(c.name);
    Script s;
    s.login().expect_packet();
    result_start(s);
    if (c.inside_packet) s.send_bytes(Bytes("\x20\x00\x00\x06\x01", 5));  // 32 bytes announced
    s.silence(4000ms).wait_for_close();
    orvex_test::ScriptedPeer peer(s);
    TimedHandle conn(peer, 1, 0);
    ASSERT_TRUE(conn.connected()) << orvex_error(conn.get());
    ASSERT_EQ(orvex_query(conn.get(), "select a, b from t"), 0) << orvex_error(conn.get());
    const auto waited = timed([&] {
      if (c.stream) {
        orvex_result *res = orvex_use_result(conn.get());
        ASSERT_NE(res, nullptr);
        ASSERT_NE(orvex_fetch_row(res), nullptr);
        EXPECT_EQ(orvex_fetch_row(res), nullptr);
        orvex_free_result(res);
      } else {
        EXPECT_EQ(orvex_store_result(conn.get()), nullptr);
      }
    });
    expect_timed_out(conn.get(), waited, CLIENT_ERR_SERVER_LOST);
  }
}

TEST(ConnectionTimeout, PingOnAStalledServerReturnsWithinTheReadTimeOut) {
  Script s;
  s.login().expect_packet().silence(4000ms).wait_for_close();
  orvex_test::ScriptedPeer peer(s);
  TimedHandle conn(peer, 1, 0);
  ASSERT_TRUE(conn.connected()) << orvex_error(conn.get());
  int result = 0;
  const auto waited = timed([&] { result = orvex_ping(conn.get()); });
  EXPECT_NE(result, 0);
  expect_timed_out(conn.get(), waited, CLIENT_ERR_SERVER_LOST);
}

// A statement far larger than the socket buffers, to a server that never reads: the
// write gives up after the write time-out and the link is gone.
TEST(ConnectionTimeout, ServerThatStopsReadingFailsTheStatement) {
  Script s;
  s.login().silence(4000ms).wait_for_close();
  orvex_test::ScriptedPeer peer(s);
  TimedHandle conn(peer, 0, 1);
  ASSERT_TRUE(conn.connected()) << orvex_error(conn.get());
  conn.get()->auto_reconnect = 0;
  std::string statement = "insert into t values ('" + std::string(32 << 20, 'v') + "')";
  int result = 0;
  const auto waited = timed([&] {
    result = orvex_real_query(conn.get(), statement.data(),
                              static_cast<unsigned long>(statement.size()));
  });
  EXPECT_NE(result, 0);
  // The failed send is what the command round trip reports for a link that broke while
  // sending and may not be replaced.
  expect_timed_out(conn.get(), waited, CLIENT_ERR_SERVER_GONE);
}

// The option-file keys: read-timeout in group client sets the handle's read time-out.
TEST(ConnectionTimeout, OptionFileKeysSetTheTimeOuts) {
  client_test::TempFile file("[client]\nread_timeout=1\nwrite-timeout=12\n", "timeouts.cnf");
  Script s;
  s.login().expect_packet().silence(4000ms).wait_for_close();
  orvex_test::ScriptedPeer peer(s);
  client_test::Handle conn;
  ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, file.path().c_str()), 0);
  ASSERT_NE(client_test::connect_to(conn.get(), peer), nullptr) << orvex_error(conn.get());
  EXPECT_EQ(conn->options.read_timeout, 1u);
  EXPECT_EQ(conn->options.write_timeout, 12u);
  EXPECT_EQ(conn->net.write_timeout, 12u);
  const auto waited = timed([&] { EXPECT_NE(orvex_ping(conn.get()), 0); });
  expect_timed_out(conn.get(), waited, CLIENT_ERR_SERVER_LOST);
}

}  // namespace
