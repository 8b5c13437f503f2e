// orvex-peer running SQL on SQLite: status replies and result sets byte for byte, the
// column types it chooses, error replies, the string-literal dialect (every byte value
// survives a round trip), transactions and the server status, concurrent writers, and
// statements that are nonsense.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "orvex.h"
#include "tests/peer/sql_client.h"

namespace orvex_test {
namespace {

// Drives one shared peer process through real client connections and compares each reply with
// values written out in the tests. The suite starts the process once, and a static pointer hands
// it to every test. Tests stay apart by name: each asks in_new_database for a database no other
// test uses, then sends statements in an order that builds on its own earlier ones. Replies come
// back as parsed fields, with the raw packets beside them for the tests that check bytes or
// sequence numbers. One test goes through the orvex client library instead, and two open further
// connections to a database they have just made.
class PeerSql : public ::testing::Test {
 protected:
  // Runs once before the first test, so state left in the peer by one test is still there for the
  // next.
  static void SetUpTestSuite() { peer_ = new PeerProcess(std::vector<std::string>{}); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a peer that did
  // not start.
  void SetUp() override { ASSERT_TRUE(peer_->running()) << peer_->error(); }

  // A client in a database of its own, made for the test.
  static SqlClient in_new_database(const std::string& db) {
    // Two connections are needed: the first names no database and creates it, the second logs in
    // with it selected. EXPECT is used because the ASSERT macros return without a value, which a
    // function returning a client cannot do.
    SqlClient admin(*peer_);
    EXPECT_EQ(admin.query("create database " + db).kind, Reply::Kind::ok);
    SqlClient::Options o;
    o.db = db;
    SqlClient c(*peer_, o);
    EXPECT_TRUE(c.logged_in()) << describe(c.login());
    return c;
  }

  static PeerProcess* peer_;
};

PeerProcess* PeerSql::peer_ = nullptr;

// Joins length-coded strings into one payload, the shape of both a column description and a row
// without nulls. A null has no text form, so callers append its single byte 0xfb themselves.
Bytes lenc_texts(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out += lenc_text(p);
  return out;
}

TEST_F(PeerSql, StatusReplyAndResultSetByteForByte) {
  SqlClient c = in_new_database("exact");
  ASSERT_EQ(c.query("create table item (id int not null primary key, name varchar(10))").kind, Reply::Kind::ok);

  const Reply insert = c.query("insert into item values (1, 'a'), (2, NULL)");
  ASSERT_EQ(insert.packets.size(), 1u);
  // The command travels as packet 0, so the reply starts at 1.
  EXPECT_EQ(insert.packets[0].seq, 1);
  // The five bytes are the ok marker, 2 affected rows, insert id 2 and the status word 2, low byte
  // first. The explicit length keeps the zero bytes, which would otherwise end the C string.
  EXPECT_EQ(insert.packets[0].payload,
            Bytes("\x00\x02\x02\x02\x00", 5) + lenc_text("Records: 2  Duplicates: 0  Warnings: 0"));

  const Reply select = c.query("select id, name from item order by id");
  // Expected packets in order: the column count, one description per column, an end marker, the
  // rows, and a second end marker. A description holds table, name, a three-byte width (0x0b is 11
  // for the int, 0x0a is 10 for varchar(10)), the type code, then two bytes of flags and one of
  // decimals.
  const std::vector<Bytes> want = {
      "\x02",
      lenc_texts({"item", "id", Bytes("\x0b\x00\x00", 3), "\x03", Bytes("\x03\x00\x00", 3)}),
      lenc_texts({"item", "name", Bytes("\x0a\x00\x00", 3), "\xfd", Bytes("\x00\x00\x00", 3)}),
      "\xfe",
      lenc_texts({"1", "a"}),
      lenc_text("2") + "\xfb",
      "\xfe",
  };
  // Fatal, because the loop below indexes the received packets by the expected count.
  ASSERT_EQ(select.packets.size(), want.size()) << describe(select);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(select.packets[i].payload, want[i]) << "packet " << i;
    EXPECT_EQ(select.packets[i].seq, i + 1) << "packet " << i;
  }

  // A single-row insert carries no information text; an update always does.
  const Reply one = c.query("insert into item values (7, 'x')");
  // The insert id is 3, not 7: a column declared "int primary key" is no alias for SQLite's row
  // number, and this is the third row.
  EXPECT_EQ(one.packets[0].payload, Bytes("\x00\x01\x03\x02\x00", 5));
  // Rows 2 and 7 match, which gives the two affected rows.
  const Reply update = c.query("update item set name = 'y' where id > 1");
  EXPECT_EQ(update.affected_rows, 2u);
  EXPECT_EQ(update.info, "Rows matched: 2  Changed: 2  Warnings: 0");
  const Reply del = c.query("delete from item where id = 7");
  EXPECT_EQ(del.affected_rows, 1u);
  EXPECT_EQ(del.insert_id, 0u);
  // A delete has no information text at all, which differs from an empty one.
  EXPECT_FALSE(del.info);
}

TEST_F(PeerSql, AutoIncrementKeysNumberRowsAndReportTheirId) {
  SqlClient c = in_new_database("numbering");
  // SQLite's own grammar has no auto_increment, inline key, engine or charset clause, so an ok
  // here means the peer deals with them before SQLite sees the statement.
  const Reply made = c.query("create table t (id bigint unsigned not null auto_increment, name char(3), "
                             "primary key (id), key by_name (name)) engine=MyISAM default charset=latin1");
  ASSERT_EQ(made.kind, Reply::Kind::ok) << describe(made);
  for (uint64_t want = 1; want <= 3; ++want) {
    const Reply r = c.query("insert into t (name) values ('n')");
    EXPECT_EQ(r.affected_rows, 1u);
    EXPECT_EQ(r.insert_id, want);
  }
  // last_insert_id() gives the id of the latest insert on this connection, so it is 3 in every row
  // while id runs from 1 to 3.
  const Reply ids = c.query("select id, last_insert_id() from t order by id");
  EXPECT_EQ(column_of(ids, 0), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(column_of(ids, 1), (std::vector<std::string>{"3", "3", "3"}));
  ASSERT_EQ(ids.columns.size(), 2u);
  // Not null (1), primary key (2) and auto-increment (512). The declared "unsigned" adds no 32
  // here, though it does for the smallint in the type test.
  EXPECT_EQ(ids.columns[0].flags, 1 | 2 | 512);
}

TEST_F(PeerSql, TypeCodesFollowTheDeclaredType) {
  SqlClient c = in_new_database("types");
  // One column per entry. A name the peer has no entry of its own for still gets a type: "money"
  // is answered like a plain numeric, while "nvarchar2(7)" and a column without any type are
  // answered as a varchar of 255, the 7 being ignored.
  struct Case {
    const char* declared;
    uint8_t type;
    // Taken from the parentheses where given, as in int(5), otherwise a default for the type.
    // decimal(6,2) gives 8: six digits, a point and a sign. The long types stop at 16777215, the
    // largest number the three-byte width field can carry.
    uint32_t width;
    // 32 marks unsigned, 64 zerofill, 128 binary and 16 a text or blob type, so a blob has 128 +
    // 16 = 144.
    uint16_t flags;
    // The declared scale, 0 for types without one, and 31 for a floating type declared without a
    // scale.
    uint8_t decimals;
  } cases[] = {
      {"tinyint", 1, 4, 0, 0},         {"smallint unsigned", 2, 6, 32, 0},
      {"mediumint", 9, 9, 0, 0},       {"int(5) zerofill", 3, 5, 64, 0},
      {"integer", 3, 11, 0, 0},        {"bigint", 8, 20, 0, 0},
      {"float", 4, 12, 0, 31},         {"double(8,3)", 5, 8, 0, 3},
      {"real", 5, 22, 0, 31},          {"decimal(6,2)", 0, 8, 0, 2},
      {"numeric", 0, 12, 0, 0},        {"date", 10, 10, 0, 0},
      {"time", 11, 8, 0, 0},           {"datetime", 12, 19, 0, 0},
      {"timestamp", 7, 19, 0, 0},      {"year", 13, 4, 0, 0},
      {"char(4)", 254, 4, 0, 0},       {"varchar(30)", 253, 30, 0, 0},
      {"varbinary(9)", 253, 9, 128, 0}, {"tinytext", 252, 255, 16, 0},
      {"text", 252, 65535, 16, 0},     {"longtext", 252, 16777215, 16, 0},
      {"blob", 252, 65535, 144, 0},    {"mediumblob", 252, 16777215, 144, 0},
      {"boolean", 1, 1, 0, 0},         {"nvarchar2(7)", 253, 255, 0, 0},
      {"", 253, 255, 0, 0},        {"money", 0, 12, 0, 0},
  };
  std::string create = "create table t (";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Columns are named c0, c1 and so on, so a failure can be matched to its entry. The entry with
    // an empty type yields a bare "c26 ", which SQLite accepts.
    create += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].declared;
  }
  const Reply made = c.query(create + ")");
  ASSERT_EQ(made.kind, Reply::Kind::ok) << describe(made);
  // The table is empty, so the types can come only from the declarations and not from a value.
  const Reply r = c.query("select * from t");
  ASSERT_EQ(r.kind, Reply::Kind::result) << describe(r);
  ASSERT_EQ(r.columns.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].declared);
    EXPECT_EQ(r.columns[i].table, "t");
    EXPECT_EQ(r.columns[i].name, "c" + std::to_string(i));
    EXPECT_EQ(r.columns[i].type, cases[i].type);
    EXPECT_EQ(r.columns[i].width, cases[i].width);
    EXPECT_EQ(r.columns[i].flags, cases[i].flags);
    EXPECT_EQ(r.columns[i].decimals, cases[i].decimals);
  }

  // Numbers in a column with a scale keep it, whatever SQLite made of them.
  ASSERT_EQ(c.query("create table money (d decimal(6,2), f double(8,3), r real, t text)").kind, Reply::Kind::ok);
  // The three rows mix numbers, a null and text that does not fit its column. 0.60 must come back
  // as "0.60" from decimal(6,2) and 3 as "3.00", while 'abc' passes through without padding. The
  // real column has no scale and shows SQLite's form, so 3 becomes "3.0".
  ASSERT_EQ(c.query("insert into money values (0.60, 1.5, 0.60, '0.60'), (3, -2, 3, 'x'), ('abc', null, 1e300, 7)").kind,
            Reply::Kind::ok);
  const Reply money = c.query("select * from money");
  ASSERT_EQ(money.rows.size(), 3u);
  EXPECT_EQ(money.rows[0], (Row{"0.60", "1.500", "0.6", "0.60"}));
  EXPECT_EQ(money.rows[1], (Row{"3.00", "-2.000", "3.0", "x"}));
  EXPECT_EQ(money.rows[2], (Row{"abc", std::nullopt, "1.0e+300", "7"}));

  // Expressions have no declared type: their first value decides.
  const Reply e = c.query("select 1, 2.5, 'x', null, x'00ff', \"q\" as named");
  ASSERT_EQ(e.kind, Reply::Kind::result) << describe(e);
  // An integer value is sent as type 8, a float as 5, text as 253, a blob as 252 and null as 6.
  // The name is the alias if there is one. Otherwise it is the source text, except that 'x' loses
  // its quotes while x'00ff' keeps them.
  struct Expr {
    const char* name;
    uint8_t type;
    uint32_t width;
    uint16_t flags;
  } exprs[] = {{"1", 8, 21, 0},   {"2.5", 5, 23, 0},  {"x", 253, 255, 0},
               {"null", 6, 0, 0}, {"x'00ff'", 252, 65535, 144}, {"named", 253, 255, 0}};
  ASSERT_EQ(e.columns.size(), std::size(exprs));
  for (size_t i = 0; i < std::size(exprs); ++i) {
    EXPECT_EQ(e.columns[i].name, exprs[i].name);
    // An expression belongs to no table, so the table name is empty, not null.
    EXPECT_EQ(e.columns[i].table, "");
    EXPECT_EQ(e.columns[i].type, exprs[i].type) << exprs[i].name;
    EXPECT_EQ(e.columns[i].width, exprs[i].width) << exprs[i].name;
    EXPECT_EQ(e.columns[i].flags, exprs[i].flags) << exprs[i].name;
  }
  ASSERT_EQ(e.rows.size(), 1u);
  EXPECT_EQ(e.rows[0], (Row{"1", "2.5", "x", std::nullopt, Bytes("\x00\xff", 2), "q"}));
}

TEST_F(PeerSql, KeyAndNullFlagsComeFromTheTable) {
  SqlClient c = in_new_database("flags");
  ASSERT_EQ(c.query("create table t (a integer primary key, b varchar(5) not null unique, c int, d int, "
                    "unique (c, d))")
                .kind,
            Reply::Kind::ok);
  // A plain index on d alone, next to its place in the two-column unique key.
  ASSERT_EQ(c.query("create index by_d on t (d)").kind, Reply::Kind::ok);
  const Reply r = c.query("select a, b, c, d, a + 1 from t");
  ASSERT_EQ(r.columns.size(), 5u);
  EXPECT_EQ(r.columns[0].flags, 1 | 2 | 512);  // the row number: never null, numbered
  // Not null (1) plus a unique key of a single column (4).
  EXPECT_EQ(r.columns[1].flags, 1 | 4);
  EXPECT_EQ(r.columns[2].flags, 8);  // part of a key of two columns
  // The second column of the unique key, and indexed alone by by_d as well. Both amount to the
  // same flag.
  EXPECT_EQ(r.columns[3].flags, 8);
  // Using the key column a in an expression carries none of its flags over.
  EXPECT_EQ(r.columns[4].flags, 0);
}

TEST_F(PeerSql, SqliteErrorsBecomeErrorReplies) {
  SqlClient c = in_new_database("errors");
  ASSERT_EQ(c.query("create table t (id int primary key, v text not null)").kind, Reply::Kind::ok);
  // This row is what the duplicate-key case collides with, and the only one the count at the end
  // may find.
  ASSERT_EQ(c.query("insert into t values (1, 'a')").kind, Reply::Kind::ok);
  struct Case {
    // Held with its length, because one case has a zero byte in the middle. Were that statement
    // cut at the zero, "select 1" would succeed and the case would fail.
    Bytes statement;
    uint16_t error;
    // Null where only the error number is checked.
    const char* message;  // exact when set
  } cases[] = {
      {"select * from nosuch", 1146, "no such table: nosuch"},
      {"selec 1", 1064, "near \"selec\": syntax error"},
      {"select nosuch from t", 1054, "no such column: nosuch"},
      {"create table t (x)", 1050, "table t already exists"},
      {"insert into t values (1, 'b')", 1062, "UNIQUE constraint failed: t.id"},
      {"insert into t values (2, null)", 1048, "NOT NULL constraint failed: t.v"},
      {"select 'unterminated", 1064, nullptr},
      {"select 'ends in a backslash\\'", 1064, nullptr},
      {"select `unterminated", 1064, nullptr},
      {"select 1 /* unterminated", 1064, nullptr},
      {Bytes("select 1\0", 9) + "; drop table t", 1064, nullptr},
      {"", 1065, "Query was empty"},
      {" ; -- nothing\n", 1065, "Query was empty"},
      {"select 1; select 2", 1064, "Only one statement at a time is accepted"},
      {"select ?", 1064, nullptr},
      {"attach 'elsewhere.db' as e", 1142, nullptr},
      {"vacuum into '/tmp/copy.db'", 1142, nullptr},
      {"load data infile '/etc/passwd' into table t", 1148, nullptr},
      {"show tables like", 1064, nullptr},
      {"create database", 1064, nullptr},
      {"set autocommit = maybe", 1064, nullptr},
      {"select zeroblob(100000000)", 1105, "string or blob too big"},  // over the row limit
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.statement);
    const Reply r = c.query(tc.statement);
    // Fatal, since the number and message mean nothing in a reply of another kind.
    ASSERT_EQ(r.kind, Reply::Kind::error) << describe(r);
    EXPECT_EQ(r.error, tc.error) << r.message;
    if (tc.message != nullptr) {
      EXPECT_EQ(r.message, tc.message);
    }
  }
  // Nothing of the refused statements happened, and the connection goes on.
  EXPECT_EQ(column_of(c.query("select count(*) from t")), std::vector<std::string>{"1"});
}

TEST_F(PeerSql, StringLiteralsFollowTheOrvexDialect) {
  SqlClient c = in_new_database("dialect");
  struct Case {
    // Sent exactly as written here, after C++ has undone its own escaping: "'\\0'" reaches the
    // peer as a quote, a backslash, the digit 0 and a quote. Entries with a zero byte give their
    // length explicitly.
    Bytes literal;
    Bytes value;
  } cases[] = {
      {"'plain'", "plain"},
      {"\"double quoted\"", "double quoted"},
      {"'it''s'", "it's"},
      {"\"say \"\"hi\"\"\"", "say \"hi\""},
      {"'\\0\\n\\r\\Z\\\"\\'\\\\'", Bytes("\0\n\r\x1a\"'\\", 7)},
      {"'\\a\\%\\_\\q\\t'", "a%_qt"},  // any other escaped byte stands for itself
      {"'-- not a comment # nor this /* nor this */'", "-- not a comment # nor this /* nor this */"},
      {"'\xe9\xff\x80'", "\xe9\xff\x80"},
      {Bytes("'a\0b'", 5), Bytes("a\0b", 3)},  // a raw zero byte inside a literal
      {"''", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.literal);
    const Reply r = c.query("select " + tc.literal + " as v");
    ASSERT_EQ(r.kind, Reply::Kind::result) << describe(r);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], tc.value);
  }
  // Comments of all three kinds, and "--" without a blank is two minus signs.
  const Reply math = c.query("select 5 --1 # comment\n + 1 -- comment\n /* c */ as v");
  EXPECT_EQ(column_of(math), std::vector<std::string>{"7"}) << describe(math);
  // A default that holds a zero byte survives the schema.
  ASSERT_EQ(c.query("create table d (id int, v text default 'x\\0y')").kind, Reply::Kind::ok);
  ASSERT_EQ(c.query("insert into d (id) values (1)").kind, Reply::Kind::ok);
  // at() throws when the row is absent, so a failed select fails the test instead of reading past
  // the end.
  EXPECT_EQ(c.query("select v from d").rows.at(0).at(0), Bytes("x\0y", 3));
}

TEST_F(PeerSql, EveryByteValueSurvivesAnInsertAndASelect) {
  SqlClient c = in_new_database("bytes");
  ASSERT_EQ(c.query("create table b (k int, v text, w blob)").kind, Reply::Kind::ok);
  // The 256 byte values in order, which includes both quotes, the backslash and, as the very first
  // byte, zero.
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // All bytes in one literal, single- and double-quoted, into a text and a blob column.
  ASSERT_EQ(c.query("insert into b values (-1, '" + escape(all) + "', \"" + escape(all) + "\")").kind,
            Reply::Kind::ok);
  // And each byte in a literal of its own.
  Bytes many = "insert into b (k, v) values ";
  for (int i = 0; i < 256; ++i) {
    // Builds "(0, '...'), (1, '...')" up to 255, so that the key of each row is the byte it holds.
    many += (i ? ", (" : "(") + std::to_string(i) + ", '" + escape(Bytes(1, static_cast<char>(i))) + "')";
  }
  const Reply inserted = c.query(many);
  ASSERT_EQ(inserted.affected_rows, 256u) << describe(inserted);

  const Reply whole = c.query("select v, w from b where k = -1");
  ASSERT_EQ(whole.rows.size(), 1u);
  EXPECT_EQ(whole.rows[0][0], all);
  EXPECT_EQ(whole.rows[0][1], all);
  // Sorting by k puts byte i in row i, which the loop below relies on.
  const Reply each = c.query("select k, v from b where k >= 0 order by k");
  ASSERT_EQ(each.rows.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(each.rows[i][1], Bytes(1, static_cast<char>(i))) << "byte " << i;
  }
  // The bytes also work as a key.
  EXPECT_EQ(column_of(c.query("select k from b where v = '" + escape(Bytes(1, '\0')) + "'")),
            std::vector<std::string>{"0"});
}

TEST_F(PeerSql, TheLibrarysEscapingRoundTripsEveryByte) {
  // Called for the database it creates. The rest of the test uses the library's own connection.
  SqlClient made = in_new_database("library_bytes");
  orvex_conn conn;
  ASSERT_EQ(orvex_init(&conn), &conn);
  ASSERT_EQ(orvex_real_connect(&conn, "localhost", "u", "", "library_bytes", 0, peer_->socket_path().c_str(), 0),
            &conn)
      << orvex_error(&conn);
  ASSERT_EQ(orvex_query(&conn, "create table b (v blob)"), 0) << orvex_error(&conn);
  char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  // Room for each of the 256 bytes to become two, plus a closing zero: 513 bytes.
  char escaped[2 * 256 + 1];
  const unsigned long n = orvex_real_escape_string(&conn, escaped, all, sizeof all);
  // Built from the returned length rather than from a terminator.
  const std::string insert = "insert into b values ('" + std::string(escaped, n) + "')";
  ASSERT_EQ(orvex_real_query(&conn, insert.data(), static_cast<uint32>(insert.size())), 0) << orvex_error(&conn);
  EXPECT_EQ(orvex_affected_rows(&conn), 1u);
  ASSERT_EQ(orvex_query(&conn, "select v from b"), 0) << orvex_error(&conn);
  orvex_result* res = orvex_store_result(&conn);
  ASSERT_NE(res, nullptr) << orvex_error(&conn);
  orvex_row row = orvex_fetch_row(res);
  ASSERT_NE(row, nullptr);
  // The lengths are needed because the value starts with a zero byte. Read as a C string, row[0]
  // would be empty.
  const uint32* lengths = orvex_fetch_lengths(res);
  ASSERT_NE(lengths, nullptr);
  EXPECT_EQ(std::string(row[0], lengths[0]), std::string(all, sizeof all));
  orvex_free_result(res);
  orvex_close(&conn);
}

TEST_F(PeerSql, ServerStatusFollowsTransactionsAndAutocommit) {
  SqlClient c = in_new_database("txn");
  ASSERT_EQ(c.query("create table t (v int)").kind, Reply::Kind::ok);
  // Each step starts from the state the one before it left, so the order is part of the test.
  struct Step {
    const char* statement;
    // Bit 1 means a transaction is open and bit 2 that autocommit is on, so 3 is both. Turning
    // autocommit off gives 0, since a transaction opens only with the next statement.
    uint16_t status;
  } steps[] = {
      {"begin", 3},
      {"insert into t values (1)", 3},
      {"commit", 2},
      {"commit", 2},  // nothing open: still fine
      {"start transaction", 3},
      {"insert into t values (2)", 3},
      {"begin work", 3},  // commits the open transaction and opens the next
      {"rollback", 2},
      {"set autocommit = 0", 0},
      {"insert into t values (3)", 1},  // every statement runs in a transaction now
      {"rollback work", 0},
      {"insert into t values (4)", 1},
      {"set autocommit=1", 2},  // commits
      {"rollback", 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.statement);
    const Reply r = c.query(s.statement);
    ASSERT_EQ(r.kind, Reply::Kind::ok) << describe(r);
    EXPECT_EQ(r.status, s.status);
  }
  // Row 1 was committed, row 2 was committed by "begin work", row 3 was rolled back, and row 4 was
  // committed by turning autocommit on, so the last rollback had nothing to undo.
  EXPECT_EQ(column_of(c.query("select v from t order by v")), (std::vector<std::string>{"1", "2", "4"}));
}

TEST_F(PeerSql, ConcurrentWritersWaitForEachOther) {
  // Only the database is wanted here; the returned client is dropped at once.
  in_new_database("busy");
  {
    SqlClient::Options o;
    o.db = "busy";
    SqlClient setup(*peer_, o);
    ASSERT_EQ(setup.query("create table t (writer int, n int)").kind, Reply::Kind::ok);
  }
  // 6 writers with 40 rows each make the 240 rows counted at the end.
  constexpr int kWriters = 6, kRows = 40;
  // Shared by the threads and read only after they are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run. peer_ is static
    // and needs no capture.
    threads.emplace_back([w, &failures] {
      SqlClient::Options o;
      o.db = "busy";
      SqlClient c(*peer_, o);
      for (int i = 0; i < kRows; ++i) {
        // Half the writers hold a transaction over two statements.
        const bool txn = w % 2 == 0;
        if (txn && c.query("begin").kind != Reply::Kind::ok) ++failures;
        const std::string values = "(" + std::to_string(w) + ", " + std::to_string(i) + ")";
        // Anything but ok counts as a failure, so a writer that is told the database is busy,
        // instead of being made to wait, fails the test.
        if (c.query("insert into t values " + values).kind != Reply::Kind::ok) ++failures;
        if (txn && c.query("commit").kind != Reply::Kind::ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  SqlClient::Options o;
  o.db = "busy";
  SqlClient c(*peer_, o);
  const Reply counts = c.query("select count(*), count(distinct writer) from t");
  EXPECT_EQ(column_of(counts, 0), std::vector<std::string>{std::to_string(kWriters * kRows)});
  EXPECT_EQ(column_of(counts, 1), std::vector<std::string>{std::to_string(kWriters)});
}

TEST_F(PeerSql, LargeResultsTravelTheSameCompressedOrNot) {
  in_new_database("large");
  SqlClient::Options o;
  o.db = "large";
  SqlClient plain(*peer_, o);
  // Changed only after plain was constructed, so just the second client asks for compression.
  o.compress = true;
  SqlClient packed(*peer_, o);
  ASSERT_TRUE(packed.logged_in());
  std::vector<wire::Block> blocks;
  // Attached after the login, so the log begins with the first block of the query's reply.
  packed.channel().set_block_log(&blocks);
  // Makes the 20000 rows by recursion, without a table to fill first. The null column covers nulls
  // in a large result.
  const char* statement =
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
      "select i, 'row ' || i, null from n";
  const Reply a = plain.query(statement);
  const Reply b = packed.query(statement);
  ASSERT_EQ(a.kind, Reply::Kind::result) << describe(a);
  ASSERT_EQ(b.kind, Reply::Kind::result) << describe(b);
  ASSERT_EQ(a.rows.size(), 20000u);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.rows.back(), (Row{"20000", "row 20000", std::nullopt}));
  // The packets of a result share blocks, numbered on from the command's.
  ASSERT_FALSE(blocks.empty());
  // More than 20000 packets in fewer than 100 blocks means over 200 packets to a block on average.
  EXPECT_LT(blocks.size(), 100u);
  // The command's block was number 0, so the reply starts at 1. The number is one byte and goes
  // from 255 back to 0.
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].seq, (i + 1) % 256);
  // A block sent without compression carries 0 in this field.
  EXPECT_GT(blocks[0].uncompressed_length, 0u);
}

TEST_F(PeerSql, NonsenseStatementsGetRepliesAndThePeerStays) {
  SqlClient c = in_new_database("nonsense");
  ASSERT_EQ(c.query("create table t (a int, b text)").kind, Reply::Kind::ok);
  // Words, quotes, comment marks and odd bytes. Joined without blanks unless the " " or newline
  // piece is drawn, they leave literals and comments open as often as not.
  const char* pieces[] = {"select", "insert", "into", "t", "values", "(", ")", ",", "'", "\"", "`", "\\",
                          "--", "#", "/*", "*/", "\n", " ", "1", "x'", "show", "tables", "like", "load",
                          "data", "local", "infile", "create", "database", "drop", ";", "\0", "\xff",
                          "begin", "set", "autocommit", "=", "auto_increment", "key", "table", "use"};
  // A fixed seed draws the same statements on each run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 gen(20240611);
  // Both bounds are included, so a statement can have no pieces at all and be empty.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), length(0, 24);
  for (int round = 0; round < 400; ++round) {
    Bytes statement;
    for (size_t n = length(gen); n > 0; --n) {
      const char* p = pieces[pick(gen)];
      // The "\0" piece looks like an empty C string, and Bytes(p) would add nothing for it. It is
      // therefore added as one explicit zero byte.
      statement += *p == '\0' ? Bytes(1, '\0') : Bytes(p);
    }
    const Reply r = c.query(statement);
    ASSERT_TRUE(r.kind == Reply::Kind::ok || r.kind == Reply::Kind::error || r.kind == Reply::Kind::result ||
                r.kind == Reply::Kind::local_file)
        << describe(r) << " for: " << statement;
    // Here the peer has asked for a file and waits for its contents. Sending the next statement
    // instead would put both sides out of step for the remaining rounds.
    if (r.kind == Reply::Kind::local_file) {
      // Answer a load with an empty transfer, as a client without the file does.
      ASSERT_TRUE(c.channel().write_packet(""));
      const Reply after = c.read_outcome(c.next());
      ASSERT_TRUE(after.kind == Reply::Kind::ok || after.kind == Reply::Kind::error) << describe(after);
    }
  }
  // Deep nesting, too many tokens and a long statement are refused or answered, never fatal.
  Bytes many = "select 1";
  // Gives 1,100,001 result columns in a statement of about 2.2 MB.
  for (int i = 0; i < 1100000; ++i) many += ",1";
  EXPECT_EQ(c.query(many).error, 1064);
  EXPECT_EQ(c.query("select " + Bytes(100000, '(') + "1" + Bytes(100000, ')')).kind, Reply::Kind::error);
  // A literal of 1,048,576 bytes is within the limits and must come back whole.
  EXPECT_EQ(c.query("select '" + Bytes(1 << 20, 'z') + "'").rows.at(0).at(0)->size(), size_t{1} << 20);
  // Run on the connection that sent all of the above, to show that it still answers.
  EXPECT_EQ(column_of(c.query("select 1")), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace orvex_test
