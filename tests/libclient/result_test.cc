// Result sets played by a scripted peer: stored and streamed rows, lengths and nulls,
// draining an unfinished stream, cursors, column descriptors, and the listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/reply_fixture.h"

namespace {

using orvex_test::Bytes;
using orvex_test::Column;
using orvex_test::Greeting;
using orvex_test::Script;
using reply_test::Session;
using Values = std::vector<std::optional<std::string>>;

// A statement answered by a result set of three text columns and `rows`, then one
// ping answered with a status reply (proof that the connection is back in step).
Script three_columns_with(const std::vector<Values> &rows) {
  Script s;
  s.login().expect_packet().send_packet(orvex_test::result_header(3));
  reply_test::three_text_columns(s);
  for (const Values &row : rows) s.send_packet(orvex_test::row_packet(row));
  // The second end marker: three_text_columns has sent the one that closes the descriptors, and
  // this one closes the rows.
  s.send_packet(orvex_test::end_marker())
      .expect_packet()
      .send_packet(orvex_test::ok_packet())
      .wait_for_close();
  return s;
}

// store reads the whole result into client memory at once; use leaves the rows on the connection
// and takes them one fetch at a time.
enum class Mode { store, use };

// Runs the same checks over both ways of reading, so that a difference between them shows up. The
// two rows place a null in the second and in the third column and an empty text in the first.
TEST(Rows, ValuesLengthsAndNullsAreTheSameStoredAndStreamed) {
  for (Mode mode : {Mode::store, Mode::use}) {
    SCOPED_TRACE(mode == Mode::store ? "stored" : "streamed");
    Session session(three_columns_with({{"ab", std::nullopt, "xyz"}, {"", "q", std::nullopt}}));
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();
    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    orvex_result *res = mode == Mode::store ? orvex_store_result(conn) : orvex_use_result(conn);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
    // Storing has read up to the end marker, so the connection is free; a stream keeps it busy
    // until that marker has been read.
    EXPECT_EQ(conn->status, mode == Mode::store ? CONN_READY : CONN_ROWS_STREAMING);
    EXPECT_EQ(conn->fields, nullptr);  // the descriptors moved into the result
    EXPECT_EQ(orvex_num_fields(res), 3u);
    EXPECT_EQ(orvex_eof(res), mode == Mode::store);
    EXPECT_EQ(orvex_fetch_lengths(res), nullptr);

    orvex_row row = orvex_fetch_row(res);
    ASSERT_NE(row, nullptr) << orvex_error(conn);
    EXPECT_STREQ(row[0], "ab");
    EXPECT_EQ(row[1], nullptr);
    EXPECT_STREQ(row[2], "xyz");
    // A row has one pointer more than it has columns, so the last length can be worked out as
    // well: row[3] - row[2] - 1 is 3.
    EXPECT_EQ(row[3], row[2] + 4);  // one past the zero byte after xyz
    uint32 *lengths = orvex_fetch_lengths(res);
    ASSERT_NE(lengths, nullptr);
    // A null reports length 0 like an empty text, so the row pointer has to tell them apart.
    EXPECT_EQ(std::vector<uint32>(lengths, lengths + 3), (std::vector<uint32>{2, 0, 3}));

    row = orvex_fetch_row(res);
    ASSERT_NE(row, nullptr) << orvex_error(conn);
    ASSERT_NE(row[0], nullptr);  // an empty text is not a null
    EXPECT_STREQ(row[0], "");
    EXPECT_STREQ(row[1], "q");
    EXPECT_EQ(row[2], nullptr);
    lengths = orvex_fetch_lengths(res);
    EXPECT_EQ(std::vector<uint32>(lengths, lengths + 3), (std::vector<uint32>{0, 1, 0}));

    // Null means the end or a failure; error number 0 makes it the end. For a stream this fetch
    // also reads the end marker, which frees the connection for the ping.
    EXPECT_EQ(orvex_fetch_row(res), nullptr);
    EXPECT_EQ(orvex_fetch_lengths(res), nullptr);
    EXPECT_EQ(orvex_errno(conn), 0u);
    EXPECT_TRUE(orvex_eof(res));
    EXPECT_EQ(orvex_num_rows(res), 2u);
    EXPECT_EQ(conn->status, CONN_READY);
    // Storing sees each value and so records the longest one of each column: 2 from ab, 1 from q
    // and 3 from xyz. For a stream nothing is checked here.
    if (mode == Mode::store) {
      EXPECT_EQ(orvex_affected_rows(conn), 2u);
      const orvex_field *fields = orvex_fetch_fields(res);
      EXPECT_EQ(fields[0].max_value_length, 2u);
      EXPECT_EQ(fields[1].max_value_length, 1u);
      EXPECT_EQ(fields[2].max_value_length, 3u);
    }
    EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
    orvex_free_result(res);
  }
}

// Values whose length takes more than one byte, and nulls, leave gaps in a row packet;
// stored texts still lie back to back, so lengths follow from the pointers and agree
// with the streamed ones.
TEST(Rows, StoredTextsLieBackToBackWhateverTheirLengthsAndNulls) {
  // The sizes sit around the steps of the length encoding: 250 is the longest that fits in one
  // byte, 251 needs a marker and two bytes, 65536 a marker and three. The rows also put a null
  // first, in the middle, last and in all three columns.
  const std::vector<Values> rows = {{std::string(300, 'x'), std::nullopt, "y"},
                                    {std::nullopt, std::nullopt, std::nullopt},
                                    {"a", std::string(70000, 'b'), "c"},
                                    {std::nullopt, "", std::string(251, 'z')},
                                    {std::string(250, 'p'), std::string(65536, 'q'), std::nullopt},
                                    {"", "", ""},
                                    {"x", std::nullopt, "z"}};
  std::vector<std::vector<uint32>> streamed;
  // Streaming goes first because the stored pass compares with the lengths it collects; the other
  // way round streamed[r] would read an empty vector.
  for (Mode mode : {Mode::use, Mode::store}) {
    SCOPED_TRACE(mode == Mode::store ? "stored" : "streamed");
    Session session(three_columns_with(rows));
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();
    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    orvex_result *res = mode == Mode::store ? orvex_store_result(conn) : orvex_use_result(conn);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      orvex_row row = orvex_fetch_row(res);
      ASSERT_NE(row, nullptr) << orvex_error(conn);
      const uint32 *lengths = orvex_fetch_lengths(res);
      const char *next = nullptr;  // where the next stored text must start
      for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(row[i] == nullptr, !rows[r][i].has_value());
        EXPECT_EQ(lengths[i], rows[r][i] ? rows[r][i]->size() : 0u);
        // A null takes no room among the stored texts, so next stays where it was. In the first
        // row next becomes row[0] + 301, the null is skipped and y must start there; row[3] must
        // then lie 2 further on.
        if (row[i] == nullptr) continue;
        // Takes one byte more than the value on purpose, to check the closing zero byte along with
        // the text.
        EXPECT_EQ(std::string(row[i], lengths[i] + 1), *rows[r][i] + '\0');
        if (mode == Mode::store && next != nullptr) {
          EXPECT_EQ(row[i], next);
        }
        next = row[i] + lengths[i] + 1;
      }
      if (mode == Mode::store && next != nullptr) {
        EXPECT_EQ(row[3], next);
      }
      if (mode == Mode::use) streamed.emplace_back(lengths, lengths + 3);
      else EXPECT_EQ(std::vector<uint32>(lengths, lengths + 3), streamed[r]);
    }
    EXPECT_EQ(orvex_fetch_row(res), nullptr);
    EXPECT_EQ(orvex_errno(conn), 0u);
    orvex_free_result(res);
  }
}

// A script of `results` statements, each answered by the same result set.
Script repeated_result(int results, const std::vector<Values> &rows) {
  Script s;
  s.login();
  for (int r = 0; r < results; ++r) {
    s.expect_packet().send_packet(orvex_test::result_header(3));
    reply_test::three_text_columns(s);
    for (const Values &row : rows) s.send_packet(orvex_test::row_packet(row));
    s.send_packet(orvex_test::end_marker());
  }
  s.wait_for_close();
  return s;
}

// A freed stored result leaves its row blocks with its connection (up to the limit
// set with OPT_RESULT_MEMORY), and the next stored result fills them again.
TEST(RowMemory, FreedRowBlocksServeTheNextStoredResult) {
  std::vector<Values> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back({std::to_string(i), std::nullopt, "value"});
  struct Case {
    uint32 limit;
    bool kept;
  };
  // A limit of 0 selects the default, checked below as 1048576 bytes; 65536 keeps something but at
  // most that much; 1 is smaller than a block, so nothing is kept.
  for (Case c : {Case{0, true}, Case{1u << 16, true}, Case{1, false}}) {
    SCOPED_TRACE(c.limit);
    Session session(repeated_result(3, rows));
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();
    ASSERT_EQ(orvex_options(conn, OPT_RESULT_MEMORY, &c.limit), 0);
    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    orvex_result *res = orvex_store_result(conn);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
    orvex_free_result(res);
    EXPECT_EQ(conn->kept_row_bytes != 0, c.kept);
    std::vector<const mem_block *> kept;
    for (const mem_block *b = conn->kept_row_blocks; b != nullptr; b = b->next) kept.push_back(b);
    EXPECT_LE(conn->kept_row_bytes, c.limit == 0 ? 1u << 20 : c.limit);

    // Two results at once: the first takes the kept blocks, the second starts afresh.
    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    orvex_result *again = orvex_store_result(conn);
    ASSERT_NE(again, nullptr) << orvex_error(conn);
    // The list is empty once the first result has taken it, so the next store, made while that
    // result is still alive, has to get blocks of its own.
    EXPECT_EQ(conn->kept_row_blocks, nullptr);
    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    orvex_result *third = orvex_store_result(conn);
    ASSERT_NE(third, nullptr) << orvex_error(conn);
    std::vector<const mem_block *> used;
    const mem_pool &pool = again->stored->pool;
    // A block in use may hang on either chain of the pool, so both are searched. With a limit of 1
    // there are no kept blocks and the check below has nothing to look for.
    for (const mem_block *chain : {pool.free_chain, pool.full_chain})
      for (const mem_block *b = chain; b != nullptr; b = b->next) used.push_back(b);
    for (const mem_block *b : kept)
      EXPECT_NE(std::find(used.begin(), used.end(), b), used.end()) << "a kept block went unused";
    for (orvex_result *r : {again, third}) {
      EXPECT_EQ(orvex_num_rows(r), rows.size());
      orvex_data_seek(r, 1999);
      orvex_row row = orvex_fetch_row(r);
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row[0], "1999");
      EXPECT_EQ(row[1], nullptr);
      EXPECT_STREQ(row[2], "value");
    }
    orvex_free_result(again);
    orvex_free_result(third);
    // With both results freed the connection lists no stored result, and the blocks kept from the
    // two together must still stay within the limit.
    EXPECT_EQ(conn->stored_rows, nullptr);
    EXPECT_LE(conn->kept_row_bytes, c.limit == 0 ? 1u << 20 : c.limit);
  }
}

// Stored results outlive their connection: freed after it is closed, their blocks
// go to the heap (the sanitizer build sees any use of the closed handle).
TEST(RowMemory, ResultsFreedAfterTheirConnectionCloses) {
  orvex_test::ScriptedPeer peer(repeated_result(2, {{"a", "b", "c"}}));
  orvex_conn *conn = orvex_init(nullptr);  // freed by orvex_close
  ASSERT_NE(client_test::connect_to(conn, peer), nullptr) << orvex_error(conn);
  orvex_result *results[2];
  for (orvex_result *&res : results) {
    ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0) << orvex_error(conn);
    res = orvex_store_result(conn);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
  }
  // From here conn is gone. The rows have to be readable from the results' own memory, and freeing
  // must not hand blocks to a connection that no longer exists.
  orvex_close(conn);
  for (orvex_result *res : results) {
    orvex_row row = orvex_fetch_row(res);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[2], "c");
    orvex_free_result(res);
  }
}

TEST(Rows, StoreWithoutPendingResultReturnsNullWithoutError) {
  Script s;
  s.login().expect_packet().send_packet(orvex_test::ok_packet({1, 0})).expect_packet().send_packet(
      orvex_test::result_header(3));
  reply_test::three_text_columns(s).send_packet(orvex_test::end_marker()).wait_for_close();
  Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();

  // A null result has two meanings, and the error number separates them: it is 0 here, since an
  // update simply has no rows to give.
  ASSERT_EQ(orvex_query(conn, "update t set a=1"), 0);
  EXPECT_EQ(orvex_store_result(conn), nullptr);
  EXPECT_EQ(orvex_use_result(conn), nullptr);
  EXPECT_EQ(orvex_errno(conn), 0u);

  // A select that finds no rows is different: it gives a result with a row count of 0, which has
  // to be freed like another.
  ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0);
  orvex_result *res = orvex_store_result(conn);
  ASSERT_NE(res, nullptr) << orvex_error(conn);
  EXPECT_EQ(orvex_num_rows(res), 0u);
  EXPECT_EQ(orvex_store_result(conn), nullptr);  // taken already
  EXPECT_EQ(orvex_errno(conn), 0u);
  orvex_free_result(res);
  orvex_free_result(nullptr);
}

TEST(Rows, FreeingAnUnfinishedStreamDrainsIt) {
  std::vector<Values> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({std::to_string(i), "v", std::nullopt});
  Session session(three_columns_with(rows));
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0);
  orvex_result *res = orvex_use_result(conn);
  ASSERT_NE(res, nullptr);
  orvex_row row = orvex_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "0");
  // Refused before anything is sent: the transcript below holds authentication, the query and one
  // ping, not two.
  EXPECT_EQ(orvex_ping(conn), -1);  // the stream holds the connection
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));

  // Reads and drops the remaining 999 rows and the end marker; without that the next ping would
  // take a row for its answer.
  orvex_free_result(res);
  EXPECT_EQ(conn->status, CONN_READY);
  EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
  orvex_test::Transcript t = session.finish();
  ASSERT_EQ(t.packets.size(), 3u);
  EXPECT_EQ(t.packets[2].payload, Bytes("\x0e"));
}

TEST(Rows, LinkLostWhileDrainingAStreamIsReported) {
  // Two rows, then the server goes away before the end marker.
  Script s;
  s.login().expect_packet().send_packet(orvex_test::result_header(3));
  reply_test::three_text_columns(s)
      .send_packet(orvex_test::row_packet({"1", "2", "3"}))
      .send_packet(orvex_test::row_packet({"4", "5", "6"}))
      .close();
  Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0);
  orvex_result *res = orvex_use_result(conn);
  ASSERT_NE(res, nullptr);
  // One row is taken, so the second row and the hang-up are left for the drain to run into.
  ASSERT_NE(orvex_fetch_row(res), nullptr);

  // The loss is found while freeing and is left in the connection's error; the state still returns
  // to ready although the link is gone.
  orvex_free_result(res);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
  EXPECT_STREQ(orvex_error(conn), "Lost connection to Orvex server during query");
  EXPECT_EQ(conn->net.vio, nullptr);
  EXPECT_EQ(conn->status, CONN_READY);
}

TEST(Rows, StreamOfAClosedHandleEndsWithoutTouchingIt) {
  std::vector<Values> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({std::to_string(i), "v", std::nullopt});
  orvex_test::ScriptedPeer peer(three_columns_with(rows));
  orvex_conn *conn = orvex_init(nullptr);  // freed by orvex_close
  ASSERT_NE(client_test::connect_to(conn, peer), nullptr) << orvex_error(conn);
  ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0);
  orvex_result *res = orvex_use_result(conn);
  ASSERT_NE(res, nullptr);
  ASSERT_NE(orvex_fetch_row(res), nullptr);

  // Closing cuts the result loose by clearing res->conn, so the calls after it cannot reach the
  // freed handle. The stream then reads as ended, though 99 rows were never fetched, and the
  // result still has to be freed by its holder.
  orvex_close(conn);
  EXPECT_EQ(res->conn, nullptr);
  EXPECT_EQ(orvex_fetch_row(res), nullptr);
  EXPECT_TRUE(orvex_eof(res));
  EXPECT_EQ(orvex_fetch_lengths(res), nullptr);
  orvex_free_result(res);
}

TEST(Rows, SeeksMoveTheStoredCursor) {
  Session session(three_columns_with({{"r0", "", ""}, {"r1", "", ""}, {"r2", "", ""}}));
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  ASSERT_EQ(orvex_query(conn, "select a, b, c from t"), 0);
  orvex_result *res = orvex_store_result(conn);
  ASSERT_NE(res, nullptr);
  auto next_name = [&]() -> std::string {
    orvex_row row = orvex_fetch_row(res);
    return row == nullptr ? "(end)" : row[0];
  };

  EXPECT_EQ(next_name(), "r0");
  EXPECT_EQ(next_name(), "r1");
  orvex_data_seek(res, 0);
  EXPECT_EQ(orvex_fetch_lengths(res), nullptr);  // a seek forgets the row fetched last
  EXPECT_EQ(next_name(), "r0");
  orvex_data_seek(res, 2);
  EXPECT_EQ(next_name(), "r2");
  EXPECT_EQ(next_name(), "(end)");
  // 3 is one past the last index and 1000 far beyond it; both leave the cursor at the end, where
  // its position is null.
  for (uint64 beyond : {3u, 1000u}) {
    orvex_data_seek(res, beyond);
    EXPECT_EQ(orvex_row_tell(res), nullptr);
    EXPECT_EQ(next_name(), "(end)");
  }

  orvex_data_seek(res, 1);
  orvex_rows *second = orvex_row_tell(res);
  EXPECT_EQ(next_name(), "r1");
  // The cursor stands after r1, so the seek returns that place, second->next, and puts the cursor
  // back on r1. A saved position can thus be used after the cursor has moved on.
  EXPECT_EQ(orvex_row_seek(res, second), second->next);
  EXPECT_EQ(next_name(), "r1");
  EXPECT_EQ(orvex_ping(conn), 0);
  orvex_free_result(res);
}

// A type number and width as sent, and whether the client must add FLAG_NUMERIC. Type 7 shows that
// the width can matter: 8 and 14 count as numeric, 19 does not.
struct ColumnCase {
  uint8_t type;
  uint32_t width;
  bool numeric;
};

TEST(Descriptors, FieldsCarryTheirAttributesAndTheNumericFlag) {
  const ColumnCase columns[] = {
      {7, 14, true},  {7, 8, true},   {7, 19, false}, {6, 1, true},   {0, 10, true},
      {9, 9, true},   {10, 10, false}, {13, 4, true}, {253, 20, false}, {8, 20, true},
  };
  for (bool long_flags : {true, false}) {
    SCOPED_TRACE(long_flags ? "two-byte flags" : "one-byte flags");
    Greeting g;
    // Without this capability bit the descriptors carry their flags in one byte, so the columns
    // below have to be built to match.
    if (!long_flags) g.capabilities &= ~orvex_test::kCapLongFlags;
    Script s;
    s.login(g).expect_packet().send_packet(orvex_test::result_header(std::size(columns)));
    int i = 0;
    for (const ColumnCase &c : columns) {
      Column column;
      column.table = "tbl";
      column.name = "col" + std::to_string(i++);
      column.type = c.type;
      column.width = c.width;
      // 0x1203 needs two bytes and 0x03 is its low byte. A client that expected the wrong size
      // would mix up flags and decimals.
      column.flags = long_flags ? 0x1203 : 0x03;
      column.decimals = 2;
      column.long_flags = long_flags;
      s.send_packet(orvex_test::column_descriptor(column));
    }
    s.send_packet(orvex_test::end_marker()).send_packet(orvex_test::end_marker()).wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();
    ASSERT_EQ(orvex_query(conn, "select * from tbl"), 0) << orvex_error(conn);
    orvex_result *res = orvex_store_result(conn);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
    ASSERT_EQ(orvex_num_fields(res), std::size(columns));

    for (uint32 n = 0; n < std::size(columns); ++n) {
      SCOPED_TRACE("column " + std::to_string(n));
      // The field cursor is read before the fetch, which moves it on. Access by index must give
      // the very same field and leave the cursor alone.
      EXPECT_EQ(orvex_field_tell(res), n);
      orvex_field *f = orvex_fetch_field(res);
      ASSERT_EQ(f, orvex_fetch_field_direct(res, n));
      EXPECT_EQ(f, orvex_fetch_fields(res) + n);
      EXPECT_EQ(std::string(f->name), "col" + std::to_string(n));
      EXPECT_STREQ(f->table, "tbl");
      EXPECT_EQ(f->base_table, f->table);
      EXPECT_EQ(f->default_value, nullptr);
      EXPECT_EQ(f->type, columns[n].type);
      EXPECT_EQ(f->length, columns[n].width);
      EXPECT_EQ(f->decimals, 2u);
      EXPECT_EQ(f->max_value_length, 0u);
      const uint32 sent = long_flags ? 0x1203 : 0x03;
      EXPECT_EQ(f->flags, sent | (columns[n].numeric ? FLAG_NUMERIC : 0));
    }
    EXPECT_EQ(orvex_fetch_field(res), nullptr);
    // A seek returns the old position, here 10 after the last field, and the next fetch starts
    // from the new one.
    EXPECT_EQ(orvex_field_seek(res, 3), std::size(columns));
    EXPECT_STREQ(orvex_fetch_field(res)->name, "col3");
    orvex_free_result(res);
  }
}

struct ListingCase {
  const char *name;
  orvex_result *(*list)(orvex_conn *, const char *);
  // Without a value the call gets a null pointer; an empty pattern is a different argument but
  // also gives the statement without a like clause.
  std::optional<std::string> wild;
  std::string statement;
};

// A backslash goes before a quote or a backslash, while % stays as it is. Writing stops once 232
// characters are reached: 300 are cut to 232 and get a %, so that longer names still match,
// whereas exactly 232 fit and get none. An escaped pair is not split, so 231 characters and a
// quote give 233 before the %.
TEST(Listings, PatternsAreEscapedAndCutIntoTheStatement) {
  const std::string cut = "show tables like '" + std::string(232, 'a') + "%'";
  const ListingCase cases[] = {
      {"no pattern", orvex_list_tables, std::nullopt, "show tables"},
      {"empty pattern", orvex_list_dbs, "", "show databases"},
      {"quote", orvex_list_tables, "a'b", "show tables like 'a\\'b'"},
      {"backslash", orvex_list_dbs, "x\\y%", "show databases like 'x\\\\y%'"},
      {"300 characters", orvex_list_tables, std::string(300, 'a'), cut},
      {"escape at the cut", orvex_list_tables, std::string(231, 'a') + "'bc",
       "show tables like '" + std::string(231, 'a') + "\\'%'"},
      {"fits exactly", orvex_list_tables, std::string(232, 'a'),
       "show tables like '" + std::string(232, 'a') + "'"},
  };
  for (const ListingCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    Script s;
    s.login().expect_packet().send_packet(orvex_test::result_header(1));
    Column column;
    column.name = "Tables";
    column.type = 253;
    s.send_packet(orvex_test::column_descriptor(column))
        .send_packet(orvex_test::end_marker())
        .send_packet(orvex_test::row_packet({"orders"}))
        .send_packet(orvex_test::end_marker())
        .wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_result *res = tc.list(session.conn(), tc.wild ? tc.wild->c_str() : nullptr);
    ASSERT_NE(res, nullptr) << orvex_error(session.conn());
    EXPECT_EQ(orvex_num_rows(res), 1u);
    EXPECT_STREQ(orvex_fetch_row(res)[0], "orders");
    orvex_free_result(res);

    orvex_test::Transcript t = session.finish();
    ASSERT_EQ(t.packets.size(), 2u);
    EXPECT_EQ(t.packets[1].payload, "\x03" + tc.statement);
  }
}

// The request is 0x04, the table name, a zero byte and the pattern, with table and pattern each
// cut to 128 characters. Without a pattern nothing follows the zero byte.
TEST(Listings, FieldListSendsTableAndPatternAndReturnsDescriptorsWithDefaults) {
  struct {
    const char *name;
    std::string table;
    const char *wild;
    Bytes payload;
  } cases[] = {
      {"no pattern", "t", nullptr, Bytes("\x04t\0", 3)},
      {"long names are cut", std::string(200, 'T'), "c%",
       "\x04" + std::string(128, 'T') + Bytes(1, '\0') + "c%"},
      {"long pattern is cut", "t", "", Bytes("\x04t\0", 3)},
  };
  // The cases hold plain pointers, so the 130 characters live in a string that lasts as long as
  // the loop; the request must carry 128 of them.
  std::string long_wild(130, 'w');
  cases[2].wild = long_wild.c_str();
  cases[2].payload += std::string(128, 'w');

  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    Script s;
    s.login().expect_packet();
    Column with_default;
    with_default.name = "qty";
    with_default.default_value = std::optional<std::string>("7");
    Column without_default;
    without_default.name = "note";
    without_default.type = 252;
    // An empty optional is still a default, namely null, and must come back as a null pointer;
    // leaving the member unset would build a descriptor without one.
    without_default.default_value = std::optional<std::string>();
    // No header comes first in this reply, so the client learns the number of columns by counting
    // descriptors up to the end marker.
    s.send_packet(orvex_test::column_descriptor(with_default))
        .send_packet(orvex_test::column_descriptor(without_default))
        .send_packet(orvex_test::end_marker())
        .expect_packet()
        .send_packet(orvex_test::ok_packet())
        .wait_for_close();
    Session session(s);
    ASSERT_TRUE(session.connected());
    orvex_conn *conn = session.conn();

    orvex_result *res = orvex_list_fields(conn, tc.table.c_str(), tc.wild);
    ASSERT_NE(res, nullptr) << orvex_error(conn);
    EXPECT_TRUE(orvex_eof(res));
    EXPECT_EQ(orvex_num_rows(res), 0u);
    EXPECT_EQ(orvex_fetch_row(res), nullptr);
    ASSERT_EQ(orvex_num_fields(res), 2u);
    const orvex_field *f = orvex_fetch_fields(res);
    EXPECT_STREQ(f[0].name, "qty");
    EXPECT_STREQ(f[0].default_value, "7");
    EXPECT_EQ(f[0].flags & FLAG_NUMERIC, FLAG_NUMERIC);
    EXPECT_STREQ(f[1].name, "note");
    EXPECT_EQ(f[1].default_value, nullptr);
    EXPECT_EQ(conn->status, CONN_READY);
    EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
    orvex_free_result(res);

    orvex_test::Transcript t = session.finish();
    ASSERT_EQ(t.packets.size(), 3u);
    EXPECT_EQ(t.packets[1].payload, tc.payload);
  }
}

TEST(Listings, ProcessListIsAStoredResult) {
  Script s;
  s.login().expect_packet().send_packet(orvex_test::result_header(2));
  Column id;
  id.name = "Id";
  id.type = 8;
  Column command;
  command.name = "Command";
  command.type = 253;
  s.send_packet(orvex_test::column_descriptor(id))
      .send_packet(orvex_test::column_descriptor(command))
      .send_packet(orvex_test::end_marker())
      .send_packet(orvex_test::row_packet({"1", "Query"}))
      .send_packet(orvex_test::row_packet({"2", "Sleep"}))
      .send_packet(orvex_test::end_marker())
      .expect_packet()
      .send_packet(orvex_test::ok_packet())
      .wait_for_close();
  Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();

  // One call sends the command and stores the reply, so the row count is known at once and the
  // connection is ready for the ping.
  orvex_result *res = orvex_list_processes(conn);
  ASSERT_NE(res, nullptr) << orvex_error(conn);
  EXPECT_EQ(orvex_num_rows(res), 2u);
  EXPECT_STREQ(orvex_fetch_field_direct(res, 1)->name, "Command");
  EXPECT_EQ(orvex_fetch_field_direct(res, 0)->flags & FLAG_NUMERIC, FLAG_NUMERIC);
  orvex_row row = orvex_fetch_row(res);
  EXPECT_STREQ(row[1], "Query");
  row = orvex_fetch_row(res);
  EXPECT_STREQ(row[0], "2");
  EXPECT_EQ(conn->status, CONN_READY);
  EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
  orvex_free_result(res);

  orvex_test::Transcript t = session.finish();
  ASSERT_EQ(t.packets.size(), 3u);
  // The command is the byte 0x0a with nothing after it.
  EXPECT_EQ(t.packets[1].payload, Bytes("\x0a"));
}

}  // namespace
