// Malformed replies to statements and listings: each gets its error, nothing is read
// past a packet, nothing is left half-built, and where the stream is still framed
// the connection is back in step afterwards (a ping is answered).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/reply_fixture.h"

namespace {

using orvex_test::Bytes;
using orvex_test::Script;
using reply_test::Session;

// How the reply is taken.
enum class Take { query, store, use, field_list, process_list };

// One row of the table: the client call that takes the reply, the packets played after the command
// and the error the call must leave. The error's text is looked up too, so the code must be one
// that client_errors holds.
struct MalformedCase {
  const char *name;
  Take take;
  std::vector<Bytes> reply;  // packets after the command
  // Also picks the end of the script and the last checks: after a hang-up the link must be gone,
  // otherwise the same connection must still answer a ping.
  bool peer_closes;          // the peer hangs up after the reply
  unsigned error;
};

// A well-formed descriptor; with a default value as in the reply to a field list.
Bytes descriptor(bool with_default = false) {
  orvex_test::Column c;
  if (with_default) c.default_value = std::optional<std::string>("0");
  return orvex_test::column_descriptor(c);
}

Bytes lenc_text(const std::string &text) { return orvex_test::lenc_text(text); }

// A descriptor built column by column, for the broken ones.
Bytes descriptor_of(const std::vector<Bytes> &columns) {
  Bytes out;
  for (const Bytes &c : columns) out += c;
  return out;
}

// A first byte below 0xfb is itself a length, 0xfb is a null, and 0xfc, 0xfd and 0xfe announce a
// number in the next 2, 3 or 8 bytes. So 0x05 before "ab" claims five bytes where two follow, and
// 0xfc 0x01 ends one byte short. The header 0xfe 01 00 00 00 01 00 00 00 counts 4294967297
// columns; kept to 32 bits it would read as 1 and match the single descriptor sent.
std::vector<MalformedCase> cases() {
  const Bytes E = orvex_test::end_marker();
  const Bytes D = descriptor();
  // Bytes gets an explicit size wherever the text holds a zero byte, which would otherwise end it.
  // These are the parts of a sound descriptor in order, with the width in three bytes, low byte
  // first (0x0b is 11), and the flags in three; the broken descriptors shorten, empty or drop
  // parts.
  const Bytes table = lenc_text("t"), name = lenc_text("c"), width = lenc_text(Bytes("\x0b\0\0", 3)),
              type = lenc_text("\x03"), flags = lenc_text(Bytes("\0\0\0", 3));
  // Names the parameter type so that the table can pass plain braced lists.
  auto row = [](std::vector<std::optional<std::string>> v) { return orvex_test::row_packet(v); };
  const Bytes H1 = orvex_test::result_header(1), H3 = orvex_test::result_header(3);
  // A row that cannot be decoded is reported as malformed when stored but as unknown when
  // streamed; a peer that hangs up before the end marker gives lost in both.
  const unsigned malformed = CLIENT_ERR_MALFORMED_PACKET, lost = CLIENT_ERR_SERVER_LOST,
                 unknown = CLIENT_ERR_UNKNOWN;
  return {
      // Stored rows.
      {"stored value longer than its packet", Take::store,
       {H1, D, E, row({"a"}), Bytes("\x05" "ab"), row({"z"}), E}, false, malformed},
      {"stored value within the row's room but past the packet", Take::store,
       {H3, D, D, D, E, Bytes("\xfb\xfb\x02"), E}, false, malformed},
      {"stored row whose last length is cut off", Take::store,
       {H3, D, D, D, E, Bytes("\x02" "ab\xfc\x01"), E}, false, malformed},
      {"stored row with fewer values than columns", Take::store,
       {H3, D, D, D, E, row({"a", "b"}), E}, false, malformed},
      {"stored rows without their end marker", Take::store, {H1, D, E, row({"a"}), row({"b"})},
       true, lost},
      // Streamed rows.
      {"streamed value longer than its packet", Take::use,
       {H1, D, E, row({"fine"}), Bytes("\x09" "abc"), row({"x"}), E}, false, unknown},
      {"streamed row whose length is cut off", Take::use, {H1, D, E, Bytes("\xfd\x01\x00", 3), E},
       false, unknown},
      {"streamed row with fewer values than columns", Take::use,
       {H3, D, D, D, E, row({"a", "b"}), E}, false, unknown},
      {"streamed rows without their end marker", Take::use, {H1, D, E, row({"a"})}, true, lost},
      // Column descriptors.
      {"descriptor with only two columns", Take::query, {H1, table + name, E, E}, false, malformed},
      {"descriptor with a two-byte width", Take::query,
       {H1, descriptor_of({table, name, lenc_text(Bytes("\x0b\0", 2)), type, flags}), E, E}, false,
       malformed},
      {"descriptor whose flags are too short", Take::query,
       {H1, descriptor_of({table, name, width, type, lenc_text(Bytes("\0\0", 2))}), E, E}, false,
       malformed},
      {"descriptor without a type", Take::query,
       {H1, descriptor_of({table, name, width, lenc_text(""), flags}), E, E}, false, malformed},
      {"descriptor with a null name", Take::query,
       {H1, descriptor_of({table, orvex_test::lenc_null(), width, type, flags}), E, E}, false,
       malformed},
      {"fewer descriptors than columns", Take::query, {H3, D, D, E, row({"1", "2", "3"}), E}, false,
       malformed},
      {"more descriptors than columns", Take::query, {H1, D, D, E, row({"1"}), E}, false,
       malformed},
      {"descriptors without their end marker", Take::query, {H3, D, D}, true, lost},
      // Only what arrives is held: the announced count is checked at the end marker.
      {"header announcing 4294967295 columns, then one descriptor", Take::query,
       {Bytes("\xfe\xff\xff\xff\xff\0\0\0\0", 9), D, E, row({"1"}), E}, false, malformed},
      // Status replies and result-set headers.
      {"status reply of one byte", Take::query, {Bytes(1, '\0')}, false, malformed},
      {"status reply cut in the affected rows", Take::query, {Bytes("\0\xfc\x10", 3)}, false,
       malformed},
      {"status reply without an insert id", Take::query, {Bytes("\0\x01", 2)}, false, malformed},
      {"status reply cut in the server status", Take::query, {Bytes("\0\x01\x00\x02", 4)}, false,
       malformed},
      {"status reply whose info length is cut off", Take::query,
       {Bytes("\0\x01\x00\x02\x00\xfc\x05", 7)}, false, malformed},
      {"header whose extra info is cut off", Take::query, {Bytes("\x01\xfd\x01"), D, E, E}, false,
       malformed},
      {"header with a column count beyond 32 bits", Take::query,
       {Bytes("\xfe\x01\0\0\0\x01\0\0\0", 9), D, E, E}, false, malformed},
      // Listings.
      {"field list descriptor without its default", Take::field_list, {D, D, E}, false, malformed},
      {"field list without its end marker", Take::field_list, {descriptor(true)}, true, lost},
      {"process list answered by a status reply", Take::process_list, {orvex_test::ok_packet()},
       false, malformed},
      {"process list with fewer descriptors than columns", Take::process_list,
       {orvex_test::result_header(2), D, E, row({"1", "2"}), E}, false, malformed},
  };
}

// The first reply packet of a header whose kind cannot even be read: the client
// drops the link instead of guessing where the reply ends.
TEST(MalformedReplies, UnreadableReplyKindDropsTheLink) {
  Script s;
  // 0xfe calls for eight more bytes and two follow. No second command is scripted, because the
  // link must already be gone after the failed query.
  s.login().expect_packet().send_packet(Bytes("\xfe\x01\x02", 3)).wait_for_close();
  Session session(s);
  ASSERT_TRUE(session.connected());
  EXPECT_EQ(orvex_query(session.conn(), "select 1"), -1);
  EXPECT_EQ(orvex_errno(session.conn()), static_cast<unsigned>(CLIENT_ERR_MALFORMED_PACKET));
  EXPECT_EQ(session.conn()->net.vio, nullptr);
}

// Plays each case on a connection of its own. ASSERT leaves the whole test, so a failed one skips
// the cases after it.
TEST(MalformedReplies, EachGetsItsErrorAndLeavesTheConnectionUsable) {
  for (const MalformedCase &tc : cases()) {
    SCOPED_TRACE(tc.name);
    Script s;
    s.login().expect_packet();
    for (const Bytes &packet : tc.reply) s.send_packet(packet);
    // The ping is scripted only where the connection survives. If the rest of a bad reply were
    // left unread, the client would take those packets for the ping's answer.
    if (tc.peer_closes)
      s.close();
    else
      s.expect_packet().send_packet(orvex_test::ok_packet()).wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();

    switch (tc.take) {
      // The descriptors are read inside orvex_query, so the query itself fails and must leave
      // neither descriptors nor a column count.
      case Take::query:
        EXPECT_EQ(orvex_query(conn, "select c from t"), -1);
        EXPECT_EQ(conn->fields, nullptr);
        EXPECT_EQ(orvex_field_count(conn), 0u);
        break;
      // Header and descriptors are sound here, so the query succeeds and the error comes when the
      // rows are read.
      case Take::store:
        ASSERT_EQ(orvex_query(conn, "select c from t"), 0) << orvex_error(conn);
        EXPECT_EQ(orvex_store_result(conn), nullptr);
        break;
      // A stream opens without trouble and fails in a fetch. A null row ends a good stream as well
      // as a broken one, so the error number decides below; freeing the result must leave that
      // number as it is.
      case Take::use: {
        ASSERT_EQ(orvex_query(conn, "select c from t"), 0) << orvex_error(conn);
        orvex_result *res = orvex_use_result(conn);
        ASSERT_NE(res, nullptr) << orvex_error(conn);
        while (orvex_fetch_row(res) != nullptr) {
        }
        EXPECT_TRUE(orvex_eof(res));
        orvex_free_result(res);
        break;
      }
      case Take::field_list:
        EXPECT_EQ(orvex_list_fields(conn, "t", nullptr), nullptr);
        break;
      case Take::process_list:
        EXPECT_EQ(orvex_list_processes(conn), nullptr);
        break;
    }
    EXPECT_EQ(orvex_errno(conn), tc.error);
    EXPECT_STREQ(orvex_error(conn), client_errors[tc.error - CLIENT_ERR_FIRST]);
    // Ready even after a lost link: the state says that no reply is pending, not that a link
    // exists.
    EXPECT_EQ(conn->status, CONN_READY);
    if (tc.peer_closes) {
      EXPECT_EQ(conn->net.vio, nullptr);
    } else {
      // Whatever was left of the reply has been read: the next command gets its own.
      EXPECT_NE(conn->net.vio, nullptr);
      EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
      orvex_test::Transcript t = session.finish();
      // Authentication, the command and the ping, whose payload is the single byte 0x0e.
      ASSERT_EQ(t.packets.size(), 3u);
      EXPECT_EQ(t.packets[2].payload, Bytes("\x0e"));
    }
  }
}

}  // namespace
