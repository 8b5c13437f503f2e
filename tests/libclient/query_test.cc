// Statements and their outcomes, played against a scripted peer: the exact command
// bytes, the status reply in its variants, result-set headers, local-file transfers
// and the reconnect of a statement whose connection was lost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/reply_fixture.h"

namespace {

using orvex_test::Bytes;
using orvex_test::Greeting;
using orvex_test::Script;
using reply_test::Session;

// The explicit length keeps zero bytes inside the reply. Building Bytes from the literal alone
// would stop at the first one, and each reply in the table below starts with a zero byte.
Bytes raw(const char *bytes, size_t n) { return Bytes(bytes, n); }

Greeting greeting_with(uint16_t capabilities, uint16_t status = orvex_test::kStatusAutocommit) {
  Greeting g;
  g.capabilities = capabilities;
  g.status = status;
  return g;
}

// One status reply as raw bytes and what the accessors must report after it. The bytes are written
// out by hand rather than built with ok_packet, so the table pins the encoding itself.
struct StatusCase {
  const char *name;
  uint16_t server_caps;
  Bytes reply;
  uint64 affected_rows;
  uint64 insert_id;
  uint32 server_status;  // after the reply (the greeting announced 0x0002)
  // nullopt means orvex_info must return null, which is not the same as returning an empty text.
  std::optional<std::string> info;
};

// Numbers are little-endian with an optional width prefix. In the first case fc announces two
// bytes, 10 27, which give 0x2710 = 10000 affected rows; 05 stands alone as insert id 5, and 03 00
// is the status 0x0003. The prefix fd announces three bytes and fe eight. The marker fb has no
// bytes after it and is reported as 4294967295, a 32-bit all-ones value although the field has 64
// bits.
TEST(StatusReply, FieldsAreTakenFromEachVariant) {
  const uint16_t with_status = orvex_test::kDefaultServerCaps;
  // With this bit cleared the two status bytes are absent from the reply, so server_status must
  // keep the greeting's 0x0002. In "\0\x02\x00\x04info" the 04 is then the length of the text; a
  // client that still read a status would take 04 and the 'i' for it.
  const uint16_t without_status = orvex_test::kDefaultServerCaps & ~orvex_test::kCapStatusInOk;
  const StatusCase cases[] = {
      {"two-byte affected rows, status, no info", with_status, raw("\0\xfc\x10\x27\x05\x03\x00", 7),
       10000, 5, 0x0003, std::nullopt},
      {"null marker as affected rows", with_status, raw("\0\xfb\x00\x02\x00", 5), 4294967295u, 0,
       0x0002, std::nullopt},
      {"eight-byte insert id and an info text", with_status,
       raw("\0\x01\xfe\x08\x07\x06\x05\x04\x03\x02\x01\x22\x00\x0aRecords: 3", 24), 1,
       0x0102030405060708u, 0x0022, "Records: 3"},
      {"three-byte affected rows", with_status, raw("\0\xfd\x01\x00\x01\x00\x02\x00", 8), 65537,
       0, 0x0002, std::nullopt},
      {"info of length 0 stays null", with_status, raw("\0\x00\x00\x02\x00\x00", 6), 0, 0, 0x0002,
       std::nullopt},
      {"without CAP_STATUS_IN_OK the status is not read", without_status,
       raw("\0\x02\x00\x04info", 8), 2, 0, 0x0002, "info"},
      {"without CAP_STATUS_IN_OK, ending after the insert id", without_status, raw("\0\x07\x09", 3),
       7, 9, 0x0002, std::nullopt},
  };
  for (const StatusCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    Script s;
    s.login(greeting_with(tc.server_caps)).expect_packet().send_packet(tc.reply).wait_for_close();
    Session session(s);
    // A failed ASSERT leaves the whole test, not just this round of the loop, so the later cases
    // are not run. The lines below need a live connection.
    ASSERT_TRUE(session.connected()) << orvex_error(session.conn());
    orvex_conn *conn = session.conn();

    ASSERT_EQ(orvex_real_query(conn, "update t set a=1", 0), 0) << orvex_error(conn);
    EXPECT_EQ(orvex_errno(conn), 0u);
    EXPECT_EQ(orvex_affected_rows(conn), tc.affected_rows);
    EXPECT_EQ(orvex_insert_id(conn), tc.insert_id);
    EXPECT_EQ(conn->server_status, tc.server_status);
    if (tc.info) {
      ASSERT_NE(orvex_info(conn), nullptr);
      EXPECT_EQ(std::string(orvex_info(conn)), *tc.info);
    } else {
      EXPECT_EQ(orvex_info(conn), nullptr);
    }
    // No columns means no result set. orvex_store_result then returns null with errno still 0,
    // which is how a caller tells this outcome from a failed fetch.
    EXPECT_EQ(orvex_field_count(conn), 0u);
    EXPECT_EQ(orvex_store_result(conn), nullptr);
    EXPECT_EQ(orvex_errno(conn), 0u);
    EXPECT_EQ(conn->status, CONN_READY);

    orvex_test::Transcript t = session.finish();
    ASSERT_EQ(t.packets.size(), 2u);
    // A length of 0 sends the whole text, not an empty statement.
    EXPECT_EQ(t.packets[1].payload, Bytes("\x03update t set a=1"));
    // Packet numbering restarts at 0 with the command; it does not continue from the login
    // exchange.
    EXPECT_EQ(t.packets[1].seq, 0);
  }
}

// orvex_send_query and orvex_read_query_result are the two halves of a statement. Splitting them
// exposes the state in between, which orvex_query would hide. The script holds one reply per
// statement, in the order they are sent.
TEST(Statements, SendAndReadSeparatelyAndErrorsFromTheServer) {
  Script s;
  s.login()
      .expect_packet()
      .send_packet(orvex_test::ok_packet({3, 0, orvex_test::kStatusAutocommit, std::nullopt}))
      .expect_packet()
      .send_packet(orvex_test::error_packet(1064, "You have an error in your SQL syntax"))
      .expect_packet()
      .send_packet(orvex_test::ok_packet())
      .wait_for_close();
  Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();

  // The explicit length is honoured: only "delete from t" goes out.
  ASSERT_EQ(orvex_send_query(conn, "delete from t where 0", 13), 0);
  EXPECT_EQ(orvex_affected_rows(conn), ~uint64{0});  // all ones until a status reply
  EXPECT_EQ(orvex_read_query_result(conn), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 3u);

  EXPECT_EQ(orvex_query(conn, "selec 1"), -1);
  EXPECT_EQ(orvex_errno(conn), 1064u);
  EXPECT_STREQ(orvex_error(conn), "You have an error in your SQL syntax");
  // A server error keeps the connection.
  EXPECT_EQ(orvex_query(conn, "select 1"), 0) << orvex_error(conn);
  EXPECT_EQ(orvex_errno(conn), 0u);

  orvex_test::Transcript t = session.finish();
  ASSERT_EQ(t.packets.size(), 4u);
  // The literal is split because 'd' and 'e' are hex digits: written as one piece, the escape
  // would run on into "delete". The statements starting with 's' or 'u' don't need this.
  EXPECT_EQ(t.packets[1].payload, Bytes("\x03" "delete from t"));
  EXPECT_EQ(t.packets[2].payload, Bytes("\x03selec 1"));
  EXPECT_EQ(t.packets[3].payload, Bytes("\x03select 1"));
}

struct HeaderCase {
  const char *name;
  uint16_t greeting_status;
  Bytes header;
  // 0 when the header holds nothing but the column count.
  uint64 extra_info;
  uint32 server_status;
};

// When orvex_query returns, the column names can already be read from conn->fields, while the
// result still waits to be fetched. Until orvex_store_result takes it, the connection must refuse
// further commands, since their replies would be mixed up with the rows.
TEST(ResultSetHeader, LeavesDescriptorsPendingAndRefusesCommandsUntilTaken) {
  const uint16_t autocommit = orvex_test::kStatusAutocommit;
  const HeaderCase cases[] = {
      {"column count only", autocommit, Bytes("\x03"), 0, autocommit},
      {"with extra info", autocommit, orvex_test::result_header(3, 300), 300, autocommit},
      {"autocommit off opens a transaction", 0, Bytes("\x03"), 0, STATUS_IN_TRANSACTION},
  };
  for (const HeaderCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    Script s;
    s.login(greeting_with(orvex_test::kDefaultServerCaps, tc.greeting_status))
        .expect_packet()
        .send_packet(tc.header);
    // The script is extended in place, so the rows appended here follow the header queued above,
    // and the Session below plays the whole sequence.
    reply_test::three_text_columns(s)
        .send_packet(orvex_test::row_packet({"1", "2", "3"}))
        .send_packet(orvex_test::end_marker())
        .wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();

    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    EXPECT_EQ(orvex_field_count(conn), 3u);
    EXPECT_EQ(conn->extra_info, tc.extra_info);
    EXPECT_EQ(conn->status, CONN_RESULT_PENDING);
    // The first and third cases get the same header byte and differ just in the greeting's status.
    // With autocommit off, the result set must leave the transaction flag set on the client side.
    EXPECT_EQ(conn->server_status, tc.server_status);
    ASSERT_NE(conn->fields, nullptr);
    EXPECT_STREQ(conn->fields[2].name, "c");

    // Out of step: refused before anything is sent, the result stays pending.
    EXPECT_EQ(orvex_query(conn, "select 2"), -1);
    EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
    EXPECT_STREQ(orvex_error(conn), "Commands out of sync;  You can't run this command now");
    // Reading a reply is refused as well as sending a command, and neither refusal may disturb the
    // pending result, which the fetch below still has to find.
    EXPECT_EQ(orvex_read_query_result(conn), -1);
    EXPECT_EQ(conn->status, CONN_RESULT_PENDING);

    orvex_result *res = orvex_store_result(conn);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
    EXPECT_EQ(orvex_num_rows(res), 1u);
    orvex_free_result(res);

    orvex_test::Transcript t = session.finish();
    ASSERT_EQ(t.packets.size(), 2u);
    // After the statement only the goodbye went out.
    EXPECT_EQ(t.raw, reply_test::quit_on_wire());
  }
}

using client_test::TempFile;

// A statement whose reply asks for `file`: the script reads `packets` packets from
// the client and then answers the transfer with `answer`.
Script local_file_script(const std::string &file, size_t packets, const Bytes &answer) {
  Script s;
  // A first byte of fb, where a column count would otherwise stand, asks the client for a file;
  // the rest of the packet is its name.
  s.login().expect_packet().send_packet(Bytes("\xfb") + file);
  // The count includes the empty packet that ends the transfer, so a refused file still needs 1.
  for (size_t i = 0; i < packets; ++i) s.expect_packet();
  // After the answer comes a second exchange, for a follow-up statement that shows whether client
  // and server are still in step.
  s.send_packet(answer).expect_packet().send_packet(orvex_test::ok_packet()).wait_for_close();
  return s;
}

TEST(LocalFile, FileGoesOutInBufferSizedPacketsThenAnEmptyOne) {
  std::string content;
  // Running numbers make the text differ from place to place, so a repeated or swapped block would
  // show in the final comparison. The loop may overshoot, and the resize cuts the text to exactly
  // 20000 bytes, on which the packet sizes below depend.
  for (int i = 0; content.size() < 20000; ++i) content += std::to_string(i) + ",";
  content.resize(20000);
  TempFile file(content);
  Session session(local_file_script(file.path(), 4, orvex_test::ok_packet({1234, 0})),
                  CAP_LOCAL_FILES);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();

  // The 'x' in the statement is not what gets opened: the client uses the name in the server's
  // request, here the temporary file.
  ASSERT_EQ(orvex_query(conn, "load data local infile 'x' into table t"), 0)
      << orvex_error(conn);
  EXPECT_EQ(orvex_affected_rows(conn), 1234u);
  // The connection is back in step: the next statement gets its own reply.
  EXPECT_EQ(orvex_query(conn, "select 1"), 0) << orvex_error(conn);

  orvex_test::Transcript t = session.finish();
  ASSERT_EQ(t.packets.size(), 7u);
  // 8192 + 8192 + 3616 = 20000, followed by the empty end packet.
  const size_t sizes[] = {8192, 8192, 3616, 0};
  std::string sent;
  for (size_t i = 0; i < 4; ++i) {
    // Packets 0 and 1 are the login and the statement, so the file starts at index 2.
    const auto &p = t.packets[2 + i];
    EXPECT_EQ(p.payload.size(), sizes[i]) << "packet " << i;
    // The numbering runs on through the exchange: the statement was 0 and the server's request 1,
    // so the file packets carry 2 to 5.
    EXPECT_EQ(p.seq, 2 + i) << "packet " << i;
    sent += p.payload;
  }
  EXPECT_EQ(sent, content);
}

enum class Request { existing_file, missing_file, missing_in_home, directory };

struct RefusedFileCase {
  const char *name;
  unsigned client_flag;
  Request request;
  // The missing-file cases expect 0 here although the query returns -1, so the return value and
  // the text, not the number, report that failure.
  unsigned expected_errno;
  std::string expected_error;  // "%s" stands for the expanded file name
};

// The server waits for the end of the transfer even when the client has nothing to send. The empty
// packet releases it; without that packet the next statement would be taken for file data.
TEST(LocalFile, RefusedMissingOrUnreadableFileSendsOnlyTheEmptyPacket) {
  const char *home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  const RefusedFileCase cases[] = {
      {"local files not allowed", 0, Request::existing_file, CLIENT_ERR_UNKNOWN,
       "Unknown Orvex error"},
      {"file does not exist", CAP_LOCAL_FILES, Request::missing_file, 0,
       "File '%s' not found (Errcode: 2)"},
      {"a leading ~ is the home directory", CAP_LOCAL_FILES, Request::missing_in_home, 0,
       "File '%s' not found (Errcode: 2)"},
      {"a directory opens but cannot be read", CAP_LOCAL_FILES, Request::directory, 2,
       "Error reading file '%s' (Errcode: 21)"},
  };
  for (const RefusedFileCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    // The file exists and is readable in each case, so in the first one the missing client flag is
    // the sole reason for the refusal. Its directory also supplies the paths for two other cases.
    TempFile file("secret contents");
    std::string requested, expanded;
    switch (tc.request) {
      case Request::existing_file: requested = expanded = file.path(); break;
      case Request::missing_file: requested = expanded = file.dir() + "/missing.txt"; break;
      case Request::directory: requested = expanded = file.dir(); break;
      case Request::missing_in_home:
        requested = "~/orvex-no-such-file.txt";
        // Avoids a doubled slash when HOME ends in one: "/" gives "/orvex-no-such-file.txt",
        // "/root" gives "/root/orvex-no-such-file.txt".
        expanded = std::string(home) + (std::string(home).back() == '/' ? "" : "/") +
                   "orvex-no-such-file.txt";
        break;
    }
    Session session(local_file_script(requested, 1, orvex_test::ok_packet()), tc.client_flag);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();

    // The server's reply to the empty transfer is read, but the failure stands.
    EXPECT_EQ(orvex_query(conn, "load data local infile 'x' into table t"), -1);
    EXPECT_EQ(orvex_errno(conn), tc.expected_errno);
    std::string expected = tc.expected_error;
    // The first case has no placeholder and its text is compared unchanged.
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, expanded);
    EXPECT_EQ(std::string(orvex_error(conn)), expected);
    EXPECT_EQ(orvex_query(conn, "select 1"), 0) << orvex_error(conn);

    orvex_test::Transcript t = session.finish();
    ASSERT_EQ(t.packets.size(), 4u);
    EXPECT_EQ(t.packets[2].payload, Bytes());
    EXPECT_EQ(t.packets[3].payload, Bytes("\x03select 1"));
  }
}

// The missing file records a client error first, then the reply to the empty packet is read. An ok
// reply leaves that error standing, as in the test above, but an error reply overwrites both
// number and text.
TEST(LocalFile, ServerErrorAfterTheTransferReplacesTheClientError) {
  TempFile file("x");
  Session session(local_file_script(file.dir() + "/missing.txt", 1,
                                    orvex_test::error_packet(1148, "not allowed")),
                  CAP_LOCAL_FILES);
  ASSERT_TRUE(session.connected());
  EXPECT_EQ(orvex_query(session.conn(), "load data local infile 'x' into table t"), -1);
  EXPECT_EQ(orvex_errno(session.conn()), 1148u);
  EXPECT_STREQ(orvex_error(session.conn()), "not allowed");
}

TEST(Reconnect, StatementIsSentAgainOnAFreshConnection) {
  // The first connection goes away right after the login; the second one answers.
  Script dropped;
  dropped.login().close();
  Script answers;
  answers.login().expect_packet().send_packet(orvex_test::result_header(1));
  orvex_test::Column column;
  answers.send_packet(orvex_test::column_descriptor(column))
      .send_packet(orvex_test::end_marker())
      .send_packet(orvex_test::row_packet({"42"}))
      .send_packet(orvex_test::end_marker())
      .wait_for_close();
  // Scripts are matched to connections in order: the first connect plays index 0, the reconnect
  // index 1.
  Session session(std::vector<Script>{dropped, answers});
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  // Waits until the peer has really closed. Otherwise the statement could still be sent and the
  // loss show up while reading the reply, which is the different outcome tested next.
  ASSERT_TRUE(session.peer().wait_finished(0));

  ASSERT_EQ(orvex_query(conn, "select 42"), 0) << orvex_error(conn);
  orvex_result *res = orvex_store_result(conn);
  ASSERT_NE(res, nullptr) << orvex_error(conn);
  orvex_row row = orvex_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "42");
  orvex_free_result(res);
  EXPECT_EQ(session.peer().connections(), 2u);

  // Picks the second connection's transcript: its login and the repeated statement.
  orvex_test::Transcript t = session.finish(1);
  ASSERT_EQ(t.packets.size(), 2u);
  EXPECT_EQ(t.packets[1].payload, Bytes("\x03select 42"));
}

// Here the statement has reached the server before the link drops, so the client cannot know
// whether it was executed. Sending it again could insert the row twice, so the error goes to the
// caller instead.
TEST(Reconnect, ReplyLostInTransitFailsWith2013AndTheNextStatementReconnects) {
  Script lost;
  lost.login().expect_packet().close();
  Script answers;
  answers.login().expect_packet().send_packet(orvex_test::ok_packet({1, 0})).wait_for_close();
  Session session(std::vector<Script>{lost, answers});
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();

  EXPECT_EQ(orvex_query(conn, "insert into t values (1)"), -1);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
  EXPECT_STREQ(orvex_error(conn), "Lost connection to Orvex server during query");
  // The dead link is released at once; a null vio is the state from which the next statement opens
  // a new connection.
  EXPECT_EQ(conn->net.vio, nullptr);

  EXPECT_EQ(orvex_query(conn, "insert into t values (2)"), 0) << orvex_error(conn);
  EXPECT_EQ(orvex_affected_rows(conn), 1u);
  orvex_test::Transcript t = session.finish(1);
  ASSERT_EQ(t.packets.size(), 2u);
  // The new connection sees just the second insert; the failed one is not replayed.
  EXPECT_EQ(t.packets[1].payload, Bytes("\x03insert into t values (2)"));
}

}  // namespace

namespace {

// Compression needs both sides: the greeting offers it and the Session asks for it with
// CAP_COMPRESS. The script switches over after the login.
TEST(Compressed, StatementOfMoreBlocksThanPacketsIsFollowedByItsReply) {
  // 20000 bytes do not fit the 8192-byte channel buffer: the one statement packet
  // leaves as two blocks, so the block counter runs ahead of the packet counter and
  // the reply's block number follows the blocks, not the packets.
  Greeting g = greeting_with(orvex_test::kDefaultServerCaps | orvex_test::kCapCompress);
  const std::string statement = "select '" + std::string(20000, 'x') + "'";
  Script s;
  s.login(g).compress().expect_packet().send_packet(orvex_test::ok_packet({7, 0}));
  s.expect_packet().send_packet(orvex_test::ok_packet({8, 0})).wait_for_close();
  Session session(s, CAP_COMPRESS);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  ASSERT_TRUE(conn->net.compress);

  ASSERT_EQ(orvex_query(conn, statement.c_str()), 0) << orvex_error(conn);
  EXPECT_EQ(orvex_affected_rows(conn), 7u);
  // Once the reply is read the two counters must agree again, although the statement used one
  // packet and two blocks.
  EXPECT_EQ(conn->net.seq_nr, conn->net.compress_seq_nr);
  ASSERT_EQ(orvex_query(conn, "select 2"), 0) << orvex_error(conn);
  EXPECT_EQ(orvex_affected_rows(conn), 8u);

  orvex_test::Transcript t = session.finish();
  ASSERT_EQ(t.packets.size(), 3u);
  EXPECT_EQ(t.packets[1].payload, Bytes("\x03") + statement);
  // Two blocks for the long statement and at least one for the short one.
  EXPECT_GE(t.blocks.size(), 3u);
}

}  // namespace
