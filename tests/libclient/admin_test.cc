// The administrative commands against a scripted peer: the exact command packets, the
// statistics text and its failures, server refusals, and the refusal of every command
// while a result set is pending.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/reply_fixture.h"

namespace {

using orvex_test::Bytes;
using orvex_test::Script;
using reply_test::Session;

// One administrative call, reduced to "did it succeed" so that orvex_stat fits the
// same tables as the int-returning commands.
struct Command {
  const char *name;
  std::function<bool(orvex_conn *)> run;
};

std::vector<Command> every_command() {
  return {
      {"shutdown", [](orvex_conn *c) { return orvex_shutdown(c) == 0; }},
      {"refresh", [](orvex_conn *c) { return orvex_refresh(c, 0x1ff) == 0; }},
      {"kill", [](orvex_conn *c) { return orvex_kill(c, 258) == 0; }},
      {"debug", [](orvex_conn *c) { return orvex_dump_debug_info(c) == 0; }},
      {"statistics",
       [](orvex_conn *c) { return orvex_stat(c) != orvex_error(c) && orvex_errno(c) == 0; }},
  };
}

struct BytesCase {
  const char *name;
  std::function<int(orvex_conn *)> run;
  Bytes payload;  // the command packet the peer must receive
};

TEST(AdminCommand, SendsExactlyItsCodeAndData) {
  const BytesCase cases[] = {
      {"shutdown", [](orvex_conn *c) { return orvex_shutdown(c); }, Bytes("\x08")},
      {"debug dump", [](orvex_conn *c) { return orvex_dump_debug_info(c); }, Bytes("\x0d")},
      {"refresh keeps the low byte", [](orvex_conn *c) { return orvex_refresh(c, 0x1ff); },
       Bytes("\x07\xff")},
      // A zero option byte still travels: the data is not a zero-terminated text.
      {"refresh with no option bits", [](orvex_conn *c) { return orvex_refresh(c, 0x100); },
       Bytes("\x07\x00", 2)},
      {"kill 258", [](orvex_conn *c) { return orvex_kill(c, 258); }, Bytes("\x0c\x02\x01\x00\x00", 5)},
      {"kill 0 sends four zero bytes", [](orvex_conn *c) { return orvex_kill(c, 0); },
       Bytes("\x0c\x00\x00\x00\x00", 5)},
      {"kill of the largest 32-bit id", [](orvex_conn *c) { return orvex_kill(c, 0xfffffffful); },
       Bytes("\x0c\xff\xff\xff\xff", 5)},
      {"statistics",
       [](orvex_conn *c) { return orvex_stat(c) == orvex_error(c) ? -1 : 0; }, Bytes("\x09")},
  };
  for (const BytesCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    Script s;
    // A status reply does for every command; as a statistics text it reads "" after
    // the zero byte, so statistics gets a text of its own.
    const bool stat = tc.payload[0] == orvex_test::kCmdStatistics;
    s.login().expect_packet().send_packet(stat ? Bytes("Uptime: 7") : orvex_test::ok_packet())
        .wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    EXPECT_EQ(tc.run(session.conn()), 0) << orvex_error(session.conn());
    EXPECT_EQ(orvex_errno(session.conn()), 0u);

    orvex_test::Transcript t = session.finish();
    ASSERT_EQ(t.packets.size(), 2u);
    EXPECT_EQ(t.packets[1].payload, tc.payload);
    EXPECT_EQ(t.packets[1].seq, 0);
    EXPECT_EQ(t.raw, reply_test::quit_on_wire());
  }
}

struct StatCase {
  const char *name;
  Bytes reply;
  std::string returned;  // what orvex_stat returns
  unsigned errno_after;
  bool link_kept;
};

TEST(Statistics, ReplyTextOrTheErrorOfEachFailure) {
  const StatCase cases[] = {
      {"a text", Bytes("Uptime: 12  Threads: 1  Questions: 4"),
       "Uptime: 12  Threads: 1  Questions: 4", 0, true},
      {"a text that starts with a zero byte is empty", Bytes("\0Uptime", 7), "Wrong host info",
       CLIENT_ERR_HOST_INFO, true},
      // An empty packet is a lost connection to the reply reader before it is a text.
      {"an empty packet", Bytes(), "Lost connection to Orvex server during query",
       CLIENT_ERR_SERVER_LOST, false},
      {"a server error", orvex_test::error_packet(1227, "Access denied; you need the PROCESS privilege"),
       "Access denied; you need the PROCESS privilege", 1227, true},
  };
  for (const StatCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    Script s;
    s.login().expect_packet().send_packet(tc.reply);
    if (tc.link_kept) s.expect_packet().send_packet(orvex_test::ok_packet());
    s.wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();

    const char *text = orvex_stat(conn);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), tc.returned);
    EXPECT_EQ(orvex_errno(conn), tc.errno_after);
    if (tc.errno_after != 0) {
      EXPECT_EQ(text, orvex_error(conn));
    }
    EXPECT_EQ(conn->net.vio != nullptr, tc.link_kept);
    if (tc.link_kept) {
      EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
    }
    session.finish();
  }
}

TEST(Statistics, TextEndsAtThePacketLengthInsideThePacketBuffer) {
  // A long reply first, then a short one: the second text must not run on into what
  // is left of the first in the buffer.
  const std::string long_text(300, 'x');
  const std::string short_text = "Uptime: 3";
  Script s;
  s.login()
      .expect_packet()
      .send_packet(Bytes(long_text))
      .expect_packet()
      .send_packet(Bytes(short_text))
      .wait_for_close();
  Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();

  EXPECT_EQ(std::string(orvex_stat(conn)), long_text);
  const char *text = orvex_stat(conn);
  EXPECT_EQ(std::string(text), short_text);
  EXPECT_EQ(conn->packet_length, short_text.size());
  EXPECT_EQ(text, reinterpret_cast<const char *>(conn->net.read_pos));
  session.finish();
}

TEST(AdminCommand, ServerRefusalKeepsTheConnection) {
  for (const Command &cmd : every_command()) {
    SCOPED_TRACE(cmd.name);
    Script s;
    s.login()
        .expect_packet()
        .send_packet(orvex_test::error_packet(1094, "Unknown thread id: 258"))
        .expect_packet()
        .send_packet(orvex_test::ok_packet())
        .wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();

    EXPECT_FALSE(cmd.run(conn));
    EXPECT_EQ(orvex_errno(conn), 1094u);
    EXPECT_STREQ(orvex_error(conn), "Unknown thread id: 258");
    EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
    EXPECT_EQ(orvex_errno(conn), 0u);
    session.finish();
  }
}

TEST(AdminCommand, RefusedWhileAResultSetIsPending) {
  for (const Command &cmd : every_command()) {
    SCOPED_TRACE(cmd.name);
    Script s;
    s.login().expect_packet().send_packet(orvex_test::result_header(3));
    reply_test::three_text_columns(s)
        .send_packet(orvex_test::row_packet({"1", "2", "3"}))
        .send_packet(orvex_test::end_marker())
        .wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();
    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    ASSERT_EQ(conn->status, CONN_RESULT_PENDING);

    EXPECT_FALSE(cmd.run(conn));
    EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
    EXPECT_STREQ(orvex_error(conn), "Commands out of sync;  You can't run this command now");
    EXPECT_EQ(conn->status, CONN_RESULT_PENDING);
    // The rows are still there to be taken.
    orvex_result *res = orvex_store_result(conn);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
    EXPECT_EQ(orvex_num_rows(res), 1u);
    orvex_free_result(res);

    orvex_test::Transcript t = session.finish();
    EXPECT_EQ(t.packets.size(), 2u);  // authentication and the statement: nothing more
    EXPECT_EQ(t.raw, reply_test::quit_on_wire());
  }
}

}  // namespace
