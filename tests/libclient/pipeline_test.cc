// Statements sent without waiting and their replies taken in order: every cut of a
// reply makes the taking calls wait instead of blocking and ends with what the
// blocking calls give, replies come back in order around an error, a lost link fails
// every statement outstanding, and closing frees everything in every state.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/libclient/pipeline_fixture.h"
#include "tests/libclient/reply_fixture.h"
#include "tests/support/peer_process.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

using namespace std::chrono_literals;
using orvex_test::Bytes;
using orvex_test::Script;
using orvex_test::ScriptedPeer;
using pipeline_test::describe_fields;
using pipeline_test::describe_outcome;
using pipeline_test::describe_row;
using pipeline_test::describe_stored;
using pipeline_test::drive;
using pipeline_test::wait_socket;

// ---- Replies played by a scripted peer ---------------------------------------------

struct ReplyCase {
  const char *name;
  std::vector<Bytes> packets;
  bool rows;  // taken row by row
};

std::vector<Bytes> result_set_packets(bool error_after_first_row) {
  std::vector<Bytes> packets = {orvex_test::result_header(3)};
  for (const char *name : {"a", "b", "c"}) {
    orvex_test::Column column;
    column.name = name;
    column.type = 253;
    column.width = 300;
    packets.push_back(orvex_test::column_descriptor(column));
  }
  packets.push_back(orvex_test::end_marker());
  packets.push_back(orvex_test::row_packet({"one", "", std::nullopt}));
  if (error_after_first_row) {
    packets.push_back(orvex_test::error_packet(1317, "Query execution was interrupted"));
    return packets;
  }
  packets.push_back(orvex_test::row_packet({std::string(300, 'v'), "x", "yz"}));
  packets.push_back(orvex_test::row_packet({std::nullopt, std::nullopt, std::nullopt}));
  packets.push_back(orvex_test::end_marker());
  return packets;
}

std::vector<ReplyCase> reply_cases() {
  orvex_test::Ok ok;
  ok.affected_rows = 3;
  ok.insert_id = 7;
  ok.info = "Records: 3  Duplicates: 0  Warnings: 0";
  // The status reply comes last: its insert id stays in the handle for the replies
  // after it, with the blocking calls as with these.
  return {
      {"error reply", {orvex_test::error_packet(1146, "Table 'db.t' doesn't exist")}, false},
      {"result set stored", result_set_packets(false), false},
      {"result set row by row", result_set_packets(false), true},
      {"error inside the rows, stored", result_set_packets(true), false},
      {"error inside the rows, row by row", result_set_packets(true), true},
      {"status reply", {orvex_test::ok_packet(ok)}, false},
  };
}

// A reply's bytes as the server sends them: packets numbered from 1, or for a
// compressed channel one block numbered 1 around them.
Bytes reply_bytes(const std::vector<Bytes> &packets, bool compressed) {
  Bytes framed;
  uint8_t seq = 1;
  for (const Bytes &p : packets) framed += wire::frame_packet(p, seq);
  return compressed ? wire::frame_block(framed, 1) : framed;
}

orvex_test::Greeting greeting(bool compressed) {
  orvex_test::Greeting g;
  if (compressed) g.capabilities |= orvex_test::kCapCompress;
  return g;
}

Script &open_script(Script &s, bool compressed) {
  s.login(greeting(compressed));
  if (compressed) s.compress();
  return s;
}

unsigned client_flag(bool compressed) { return compressed ? CAP_COMPRESS : 0; }

// A streamed result: descriptors, the rows fetched with `fetch`, their count and the
// outcome after the last fetch; frees it.
std::string describe_streamed(orvex_conn *conn, orvex_result *res,
                              const std::function<orvex_row()> &fetch) {
  std::string text = describe_fields(res);
  while (orvex_row row = fetch()) text += describe_row(res, row);
  text += "rows " + std::to_string(orvex_num_rows(res)) + "\n";
  orvex_free_result(res);
  return text + describe_outcome(conn);
}

// What the blocking calls make of a reply.
std::string blocking_account(const ReplyCase &tc, bool compressed) {
  Script s;
  open_script(s, compressed).expect_packet().send_bytes(reply_bytes(tc.packets, compressed));
  s.wait_for_close();
  reply_test::Session session(s, client_flag(compressed));
  EXPECT_TRUE(session.connected()) << orvex_error(session.conn());
  orvex_conn *conn = session.conn();
  if (orvex_query(conn, "select 1") != 0) return describe_outcome(conn);
  if (!tc.rows) {
    orvex_result *res = orvex_store_result(conn);
    return res != nullptr ? describe_stored(conn, res) : describe_outcome(conn);
  }
  orvex_result *res = orvex_use_result(conn);
  if (res == nullptr) return describe_outcome(conn);
  return describe_streamed(conn, res, [&] { return orvex_fetch_row(res); });
}

// What the non-blocking calls make of the same reply, the oldest of a pipeline of
// two, cut at byte `cut`: the peer holds the rest back until a byte arrives that the
// client writes to the socket only once a wait has gone quiet. A taking call that
// blocked would never write it, and the peer would give up.
struct Cut {
  std::string account;
  bool triggered = false;  // the rest was asked for
  std::string failure;
};

Cut nonblocking_account(const ReplyCase &tc, bool compressed, size_t cut) {
  const Bytes reply = reply_bytes(tc.packets, compressed);
  Script s;
  open_script(s, compressed).expect_packet().expect_packet().send_bytes(reply.substr(0, cut));
  s.read_bytes(1).send_bytes(reply.substr(cut));
  s.send_bytes(reply_bytes({orvex_test::ok_packet({42, 0})}, compressed)).wait_for_close();
  ScriptedPeer::Options options;
  options.step_timeout = 2000ms;
  std::vector<Script> scripts = {s};
  ScriptedPeer peer(scripts, options);
  client_test::Handle handle;
  orvex_conn *conn = handle.get();
  Cut out;
  if (client_test::connect_to(conn, peer, "alice", "", nullptr, client_flag(compressed)) ==
      nullptr) {
    out.failure = std::string("connect: ") + orvex_error(conn);
    return out;
  }
  if (orvex_start_query(conn, "select 1", 0) != ORVEX_NB_DONE ||
      orvex_start_query(conn, "do 2", 0) != ORVEX_NB_DONE) {
    out.failure = std::string("start: ") + orvex_error(conn);
    return out;
  }
  // Waits for what a call asked; once nothing has come for a while, the trigger goes.
  auto wait = [&](int code) {
    if (wait_socket(orvex_socket(conn), code, 5) || out.triggered) {
      if (out.triggered) wait_socket(orvex_socket(conn), code, 1000);
      return;
    }
    out.triggered = true;
    if (write(orvex_socket(conn), "T", 1) != 1) out.failure = "trigger not written";
  };
  orvex_result *res = nullptr;
  int code;
  while ((code = tc.rows ? orvex_take_result_rows(conn, &res) : orvex_take_result(conn, &res)) ==
         ORVEX_NB_READ)
    wait(code);
  if (code == ORVEX_NB_WRITE) {
    out.failure = "take asked to write";
    return out;
  }
  if (code == ORVEX_NB_ERROR || res == nullptr) {
    out.account = describe_outcome(conn);
  } else if (!tc.rows) {
    out.account = describe_stored(conn, res);
  } else {
    out.account = describe_streamed(conn, res, [&]() -> orvex_row {
      orvex_row row = nullptr;
      int fetched;
      while ((fetched = orvex_fetch_row_nonblocking(res, &row)) == ORVEX_NB_READ) wait(fetched);
      return row;
    });
  }
  if (!out.triggered && write(orvex_socket(conn), "T", 1) != 1) out.failure = "trigger not written";
  // The second statement's reply follows in order.
  res = nullptr;
  if (drive(conn, [&] { return orvex_take_result(conn, &res); }) != ORVEX_NB_DONE ||
      orvex_affected_rows(conn) != 42)
    out.failure = std::string("second reply: ") + orvex_error(conn);
  EXPECT_EQ(orvex_queries_outstanding(conn), 0u);
  return out;
}

// Where to cut a reply: every byte of a short one; in a long one every byte around
// each packet's header and start, and every 16th byte between.
std::vector<size_t> cuts_of(const std::vector<Bytes> &packets, bool compressed) {
  const size_t size = reply_bytes(packets, compressed).size();
  std::vector<size_t> cuts;
  if (compressed || size <= 128) {
    for (size_t cut = 0; cut < size; ++cut)
      if (size <= 128 || cut < 24 || cut % 16 == 0 || cut + 8 > size) cuts.push_back(cut);
    return cuts;
  }
  size_t start = 0;
  for (const Bytes &p : packets) {
    for (size_t cut = start; cut < start + 6 && cut < size; ++cut) cuts.push_back(cut);
    for (size_t cut = start + 6 + 16; cut < start + 4 + p.size(); cut += 16) cuts.push_back(cut);
    if (p.size() > 3) cuts.push_back(start + 4 + p.size() - 1);
    start += 4 + p.size();
  }
  return cuts;
}

TEST(PipelineCut, EveryCutOfAReplyWaitsAndEndsAsTheBlockingCall) {
  for (bool compressed : {false, true}) {
    for (const ReplyCase &tc : reply_cases()) {
      SCOPED_TRACE(std::string(tc.name) + (compressed ? ", compressed" : ""));
      const std::string expected = blocking_account(tc, compressed);
      for (size_t cut : cuts_of(tc.packets, compressed)) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        const Cut got = nonblocking_account(tc, compressed, cut);
        ASSERT_EQ(got.failure, "");
        ASSERT_EQ(got.account, expected);
        ASSERT_TRUE(got.triggered);
      }
    }
  }
}

// ---- Replies that arrive a byte at a time or in random pieces ------------------------

TEST(PipelinePieces, PipelinedRepliesInPiecesEqualTheBlockingCalls) {
  struct Delivery {
    const char *name;
    size_t piece;
    bool random;
    uint32_t seed;
  } deliveries[] = {
      {"a byte at a time", 1, false, 1},
      {"random pieces, seed 1", 11, true, 1},
      {"random pieces, seed 2", 5, true, 2},
  };
  const std::vector<ReplyCase> cases = reply_cases();
  for (bool compressed : {false, true}) {
    std::vector<std::string> expected;
    for (const ReplyCase &tc : cases) expected.push_back(blocking_account(tc, compressed));
    for (const Delivery &d : deliveries) {
      SCOPED_TRACE(std::string(d.name) + (compressed ? ", compressed" : ""));
      Script s;
      open_script(s, compressed);
      for (size_t i = 0; i < cases.size(); ++i) s.expect_packet();
      for (const ReplyCase &tc : cases) s.send_bytes(reply_bytes(tc.packets, compressed));
      s.wait_for_close();
      ScriptedPeer::Options options;
      options.write_piece = d.piece;
      options.random_pieces = d.random;
      options.piece_seed = d.seed;
      options.piece_pause = 20us;
      ScriptedPeer peer(std::vector<Script>{s}, options);
      client_test::Handle handle;
      orvex_conn *conn = handle.get();
      ASSERT_NE(client_test::connect_to(conn, peer, "alice", "", nullptr, client_flag(compressed)),
                nullptr)
          << orvex_error(conn);
      for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(orvex_start_query(conn, "select 1", 0), ORVEX_NB_DONE) << orvex_error(conn);
      EXPECT_EQ(orvex_queries_outstanding(conn), cases.size());
      int waits = 0;
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ReplyCase &tc = cases[i];
        orvex_result *res = nullptr;
        const int code = drive(conn, [&] {
          return tc.rows ? orvex_take_result_rows(conn, &res) : orvex_take_result(conn, &res);
        }, &waits);
        ASSERT_NE(code, pipeline_test::kHung);
        std::string account;
        if (code == ORVEX_NB_ERROR || res == nullptr) {
          account = describe_outcome(conn);
        } else if (!tc.rows) {
          account = describe_stored(conn, res);
        } else {
          account = describe_streamed(conn, res, [&]() -> orvex_row {
            orvex_row row = nullptr;
            drive(conn, [&] { return orvex_fetch_row_nonblocking(res, &row); }, &waits);
            return row;
          });
        }
        EXPECT_EQ(account, expected[i]);
        EXPECT_EQ(orvex_queries_outstanding(conn), cases.size() - i - 1);
      }
      EXPECT_GT(waits, 0);
      orvex_result *res = nullptr;
      EXPECT_EQ(orvex_take_result(conn, &res), ORVEX_NB_ERROR);
      EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
    }
  }
}

TEST(PipelinePieces, StatementSentWhileACompressedReplyIsArrivingKeepsItsBlocksInStep) {
  // The first reply's blocks go on numbering from where they left off after the
  // second statement went out with block 0; the second reply starts at 1 again.
  std::vector<Bytes> packets = result_set_packets(false);
  Script s;
  open_script(s, true).expect_packet();
  for (size_t i = 0; i < 5; ++i) s.send_packet(packets[i]);  // header and descriptors
  s.expect_packet();
  uint8_t block = 6;
  for (size_t i = 5; i < packets.size(); ++i) {
    uint8_t seq = static_cast<uint8_t>(i + 1);
    s.send_block(wire::frame_packet(packets[i], seq), block++);
  }
  s.send_block(wire::frame_packet_at(orvex_test::ok_packet({9, 0}), 1), 1).wait_for_close();
  reply_test::Session session(s, CAP_COMPRESS);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  ASSERT_EQ(orvex_start_query(conn, "select a, b, c from t", 0), ORVEX_NB_DONE);
  orvex_result *res = nullptr;
  // Wait until part of the first reply has come, then send the second statement.
  while (orvex_take_result(conn, &res) == ORVEX_NB_READ && conn->net.remain_in_buf == 0)
    ASSERT_TRUE(wait_socket(orvex_socket(conn), ORVEX_NB_READ, 5000));
  ASSERT_EQ(orvex_start_query(conn, "do 1", 0), ORVEX_NB_DONE) << orvex_error(conn);
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE)
      << orvex_error(conn);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(orvex_num_rows(res), 3u);
  orvex_free_result(res);
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE)
      << orvex_error(conn);
  EXPECT_EQ(orvex_affected_rows(conn), 9u);
}

// ---- A lost link, the deadline, and the blocking calls beside a pipeline -------------

TEST(PipelineLost, ServerThatDiesFailsEveryOutstandingStatement) {
  Script s;
  s.login().expect_packet().expect_packet().expect_packet().close();
  reply_test::Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(orvex_start_query(conn, "select 1", 0), ORVEX_NB_DONE);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    orvex_result *res = nullptr;
    EXPECT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_ERROR);
    EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(orvex_queries_outstanding(conn), static_cast<unsigned>(2 - i));
  }
  orvex_result *res = nullptr;
  EXPECT_EQ(orvex_take_result(conn, &res), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
  EXPECT_EQ(orvex_socket(conn), -1);
  // A lost link is not reconnected by the non-blocking calls.
  EXPECT_EQ(orvex_start_query(conn, "select 1", 0), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_GONE));
}

TEST(PipelineLost, WaitingPastTheReadTimeOutLosesTheLink) {
  Script s;
  s.login().expect_packet().expect_packet().silence(3000ms).wait_for_close();
  ScriptedPeer peer(s);
  client_test::Handle handle;
  orvex_conn *conn = handle.get();
  const uint32 one_second = 1;
  ASSERT_EQ(orvex_options(conn, OPT_READ_TIMEOUT, &one_second), 0);
  ASSERT_NE(client_test::connect_to(conn, peer), nullptr) << orvex_error(conn);
  EXPECT_EQ(orvex_time_left(conn), -1);
  ASSERT_EQ(orvex_start_query(conn, "select 1", 0), ORVEX_NB_DONE);
  ASSERT_EQ(orvex_start_query(conn, "select 2", 0), ORVEX_NB_DONE);
  orvex_result *res = nullptr;
  ASSERT_EQ(orvex_take_result(conn, &res), ORVEX_NB_READ);
  const long left = orvex_time_left(conn);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 1000);
  EXPECT_EQ(orvex_is_busy(conn), 1);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(orvex_time_left(conn), 0);
  EXPECT_EQ(orvex_take_result(conn, &res), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
  EXPECT_EQ(orvex_take_result(conn, &res), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
  EXPECT_EQ(orvex_time_left(conn), -1);
  EXPECT_EQ(orvex_queries_outstanding(conn), 0u);
}

TEST(PipelineBlocking, BlockingCallsAreRefusedWhileStatementsAreOutstanding) {
  Script s;
  s.login().expect_packet().send_packet(orvex_test::ok_packet({5, 0}), 1).wait_for_close();
  reply_test::Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  ASSERT_EQ(orvex_start_query(conn, "update t set a = 1", 0), ORVEX_NB_DONE);
  EXPECT_EQ(orvex_query(conn, "select 2"), -1);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
  EXPECT_EQ(orvex_ping(conn), -1);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
  // The pipeline is unharmed: its reply is still taken.
  orvex_result *res = nullptr;
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE)
      << orvex_error(conn);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(orvex_affected_rows(conn), 5u);
  EXPECT_EQ(orvex_queries_outstanding(conn), 0u);
  orvex_test::Transcript t = session.finish();
  ASSERT_EQ(t.packets.size(), 2u);  // the authentication packet and the one statement
  EXPECT_EQ(t.packets[1].payload, Bytes("\x03update t set a = 1"));
}

// ---- Closing in every state ------------------------------------------------------

TEST(PipelineClose, StatementsOutstandingAreDroppedWithoutWaitingForReplies) {
  // Replies held in the input, and statements the server never answers.
  for (bool replies_held : {true, false}) {
    SCOPED_TRACE(replies_held ? "replies held" : "no reply comes");
    Script s;
    s.login().expect_packet().expect_packet().expect_packet();
    // All three in one write, so the first one's arrival means all are there.
    if (replies_held) {
      Bytes replies;
      for (int i = 0; i < 3; ++i) replies += wire::frame_packet_at(orvex_test::ok_packet({1, 0}), 1);
      s.send_bytes(replies);
    }
    s.wait_for_close();
    reply_test::Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(orvex_start_query(conn, "select 1", 0), ORVEX_NB_DONE);
    if (replies_held) {
      while (orvex_is_busy(conn) != 0) {
        ASSERT_TRUE(wait_socket(orvex_socket(conn), ORVEX_NB_READ, 5000));
        ASSERT_EQ(orvex_consume_input(conn), 0);
      }
    }
    orvex_test::Transcript t = session.finish();
    ASSERT_EQ(t.packets.size(), 4u);
    EXPECT_NE(t.raw.find(reply_test::quit_on_wire()), std::string::npos);
  }
}

TEST(PipelineClose, ResultTakenRowByRowHalfwaySurvivesTheClose) {
  Script s;
  // Both replies in one write, so that the client's close cannot cut the peer short.
  s.login().expect_packet().expect_packet();
  s.send_bytes(reply_bytes(result_set_packets(false), false) +
               reply_bytes({orvex_test::ok_packet()}, false));
  s.wait_for_close();
  ScriptedPeer peer(s);
  orvex_conn *conn = orvex_init(nullptr);
  ASSERT_NE(conn, nullptr);
  ASSERT_NE(client_test::connect_to(conn, peer), nullptr) << orvex_error(conn);
  ASSERT_EQ(orvex_start_query(conn, "select a, b, c from t", 0), ORVEX_NB_DONE);
  ASSERT_EQ(orvex_start_query(conn, "do 1", 0), ORVEX_NB_DONE);
  orvex_result *res = nullptr;
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result_rows(conn, &res); }), ORVEX_NB_DONE);
  ASSERT_NE(res, nullptr);
  // Its stream is open: the next reply waits for the last row.
  orvex_result *next = nullptr;
  EXPECT_EQ(orvex_take_result(conn, &next), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
  orvex_row row = nullptr;
  ASSERT_EQ(drive(conn, [&] { return orvex_fetch_row_nonblocking(res, &row); }), ORVEX_NB_DONE);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row[0]), "one");
  EXPECT_EQ(orvex_queries_outstanding(conn), 2u);

  orvex_close(conn);
  // The stream has lost its connection: it ends, touching nothing of the handle.
  EXPECT_EQ(orvex_fetch_row_nonblocking(res, &row), ORVEX_NB_DONE);
  EXPECT_EQ(row, nullptr);
  orvex_free_result(res);
  EXPECT_TRUE(peer.wait_finished());
  EXPECT_TRUE(peer.transcript().client_closed);
}

TEST(PipelineClose, OutputTheSocketHasNotTakenIsDroppedWithoutWaiting) {
  // The peer reads nothing for a while, so a statement larger than the socket takes
  // stays in the handle; closing must neither wait for room nor send a goodbye
  // behind half a packet.
  Script s;
  s.login().silence(2500ms).wait_for_close();
  reply_test::Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  const std::string big = "select '" + std::string(8u << 20, 'x') + "'";
  ASSERT_EQ(orvex_start_query(conn, big.c_str(), big.size()), ORVEX_NB_WRITE) << orvex_error(conn);
  orvex_result *res = nullptr;
  EXPECT_EQ(orvex_take_result(conn, &res), ORVEX_NB_WRITE);
  EXPECT_EQ(orvex_flush(conn), ORVEX_NB_WRITE);
  EXPECT_EQ(orvex_is_busy(conn), 1);
  const auto start = std::chrono::steady_clock::now();
  orvex_close(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << "the close waited for the peer";
  orvex_test::Transcript t = session.finish();
  EXPECT_TRUE(t.client_closed);
}

// ---- Against orvex-peer ------------------------------------------------------------

// Connects to the peer and selects a database of its own, made on first use.
orvex_conn *connect_peer(orvex_conn *conn, const orvex_test::PeerProcess &peer,
                         unsigned flags = 0) {
  if (orvex_real_connect(conn, "localhost", "alice", "", nullptr, 0, peer.socket_path().c_str(),
                         flags | CAP_LOCAL_FILES) == nullptr)
    return nullptr;
  orvex_query(conn, "create database pipeline");
  return orvex_select_db(conn, "pipeline") == 0 ? conn : nullptr;
}

// Sends every statement, flushing whatever the socket did not take at once.
void start_all(orvex_conn *conn, const std::vector<std::string> &statements) {
  for (const std::string &statement : statements) {
    const int code = orvex_start_query(conn, statement.c_str(), statement.size());
    ASSERT_NE(code, ORVEX_NB_ERROR) << statement << ": " << orvex_error(conn);
  }
  ASSERT_EQ(drive(conn, [&] { return orvex_flush(conn); }), ORVEX_NB_DONE);
}

TEST(PipelinePeer, HundredStatementsWithAnErrorInTheMiddle) {
  orvex_test::PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    client_test::Handle handle;
    orvex_conn *conn = handle.get();
    ASSERT_NE(connect_peer(conn, peer, client_flag(compressed)), nullptr) << orvex_error(conn);
    ASSERT_EQ(conn->net.compress, compressed);
    std::vector<std::string> statements;
    for (int i = 0; i < 100; ++i)
      statements.push_back(i == 50 ? "select * from no_such_table" : "select " + std::to_string(i));
    start_all(conn, statements);
    EXPECT_EQ(orvex_queries_outstanding(conn), 100u);
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE(statements[i]);
      orvex_result *res = nullptr;
      const int code = drive(conn, [&] { return orvex_take_result(conn, &res); });
      if (i == 50) {
        EXPECT_EQ(code, ORVEX_NB_ERROR);
        EXPECT_NE(orvex_errno(conn), 0u);
        EXPECT_LT(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_FIRST));
        EXPECT_EQ(res, nullptr);
        continue;
      }
      ASSERT_EQ(code, ORVEX_NB_DONE) << orvex_error(conn);
      ASSERT_NE(res, nullptr);
      orvex_row row = orvex_fetch_row(res);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(std::string(row[0]), std::to_string(i));
      EXPECT_EQ(orvex_fetch_row(res), nullptr);
      orvex_free_result(res);
    }
    EXPECT_EQ(orvex_queries_outstanding(conn), 0u);
    // The handle is back to blocking use.
    EXPECT_EQ(orvex_query(conn, "select 1"), 0) << orvex_error(conn);
    orvex_free_result(orvex_store_result(conn));
  }
}

TEST(PipelinePeer, StatementsMixedWithResultsTakenRowByRow) {
  orvex_test::PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  client_test::Handle handle;
  orvex_conn *conn = handle.get();
  ASSERT_NE(connect_peer(conn, peer), nullptr) << orvex_error(conn);
  ASSERT_EQ(orvex_query(conn, "create table t (id integer, name text)"), 0) << orvex_error(conn);
  std::string insert = "insert into t values ";
  for (int i = 0; i < 2000; ++i)
    insert += (i ? ",(" : "(") + std::to_string(i) + ",'" + std::string(i % 50, 'n') + "')";
  start_all(conn, {insert, "select id, name from t order by id", "update t set name = 'x' where id < 10",
                   "select count(*) from t where name = 'x'", "select id from t where id >= 1990"});

  orvex_result *res = nullptr;
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE)
      << orvex_error(conn);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(orvex_affected_rows(conn), 2000u);

  ASSERT_EQ(drive(conn, [&] { return orvex_take_result_rows(conn, &res); }), ORVEX_NB_DONE)
      << orvex_error(conn);
  ASSERT_NE(res, nullptr);
  int rows = 0;
  for (;;) {
    orvex_row row = nullptr;
    ASSERT_EQ(drive(conn, [&] { return orvex_fetch_row_nonblocking(res, &row); }), ORVEX_NB_DONE)
        << orvex_error(conn);
    if (row == nullptr) break;
    ASSERT_EQ(std::string(row[0]), std::to_string(rows));
    ASSERT_EQ(orvex_fetch_lengths(res)[1], static_cast<uint32>(rows % 50));
    ++rows;
  }
  EXPECT_EQ(rows, 2000);
  orvex_free_result(res);
  EXPECT_EQ(orvex_queries_outstanding(conn), 3u);

  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE);
  EXPECT_EQ(orvex_affected_rows(conn), 10u);
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(std::string(orvex_fetch_row(res)[0]), "10");
  orvex_free_result(res);
  // A stream freed before its end is drained; the statement is then done.
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result_rows(conn, &res); }), ORVEX_NB_DONE);
  ASSERT_NE(res, nullptr);
  orvex_free_result(res);
  EXPECT_EQ(orvex_queries_outstanding(conn), 0u);
  EXPECT_EQ(orvex_query(conn, "select 1"), 0) << orvex_error(conn);
  orvex_free_result(orvex_store_result(conn));
}

TEST(PipelinePeer, LocalFileRequestIsAnsweredOnlyWithNothingSentBehindIt) {
  // Behind the statement, the server would read the statements that follow as the
  // file's content: such a request loses the link instead of sending anything.
  orvex_test::PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  client_test::TempFile file("1\tone\n2\ttwo\n3\tthree\n");
  const std::string load = "load data local infile '" + file.path() + "' into table t";
  client_test::Handle handle;
  orvex_conn *conn = handle.get();
  ASSERT_NE(connect_peer(conn, peer), nullptr) << orvex_error(conn);
  ASSERT_EQ(orvex_query(conn, "create table t (a text, b text)"), 0) << orvex_error(conn);

  start_all(conn, {"select 1", load});
  orvex_result *res = nullptr;
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE);
  orvex_free_result(res);
  ASSERT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_DONE)
      << orvex_error(conn);
  EXPECT_EQ(orvex_affected_rows(conn), 3u);

  start_all(conn, {load, "select count(*) from t"});
  EXPECT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));
  EXPECT_EQ(drive(conn, [&] { return orvex_take_result(conn, &res); }), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));

  // Nothing of the second load reached the table.
  client_test::Handle again;
  ASSERT_NE(connect_peer(again.get(), peer), nullptr) << orvex_error(again.get());
  ASSERT_EQ(orvex_query(again.get(), "select count(*) from t"), 0) << orvex_error(again.get());
  res = orvex_store_result(again.get());
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(std::string(orvex_fetch_row(res)[0]), "3");
  orvex_free_result(res);
}

}  // namespace
