// The C++ layer against orvex-peer, with exceptions: connecting by settings, statuses,
// stored and streamed results with binary-safe values, errors as exceptions, a
// connection that closes itself and hands its stream off safely, connections in
// threads, and escaping.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvex/orvex.hpp"
#include "tests/cpp/peer_session.h"
#include "tests/support/scripted_peer.h"

namespace {

using namespace std::string_view_literals;
using cpp_test::numbers;
using Value = std::optional<std::string_view>;

// The tests share one peer process, so sessions left by an earlier test can still be listed when
// the next one starts.
class CppConnection : public cpp_test::PeerSession {};

// Sessions the peer lists, waiting up to five seconds for the count to become `want`
// (a closed connection leaves the list once the peer has read its goodbye).
size_t session_count(orvex::Connection &observer, size_t want) {
  size_t count = 0;
  // 250 tries with pauses of 20 ms make up the five seconds. On a timeout the last count is
  // returned, so the caller's check shows the real number. The observer's own session is part of
  // the count.
  for (int i = 0; i < 250; ++i) {
    orvex_result *res = orvex_list_processes(observer.handle());
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void;
    // the return below does the stopping.
    EXPECT_NE(res, nullptr) << orvex_error(observer.handle());
    if (res == nullptr) return 0;
    count = orvex_num_rows(res);
    orvex_free_result(res);
    if (count == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return count;
}

TEST_F(CppConnection, SettingsReachEachTransport) {
  orvex::Connection local = orvex::Connection::connect(settings());
  EXPECT_EQ(local.host_info(), "Localhost via UNIX socket");

  orvex::Settings tcp = settings();
  // With the socket path cleared, the host and port decide where the connection goes.
  tcp.unix_socket.clear();
  tcp.host = "127.0.0.1";
  tcp.port = peer_->port();
  tcp.compress = true;
  tcp.connect_timeout = 5;
  tcp.init_command = "create table if not exists made_at_connect (x int)";
  orvex::Connection remote = orvex::Connection::connect(tcp);
  EXPECT_EQ(remote.host_info(), "127.0.0.1 via TCP/IP");
  EXPECT_NE(remote.thread_id(), local.thread_id());
  EXPECT_FALSE(remote.server_version().empty());
  // The query throws if init_command did not create the table, so getting here proves that it ran.
  // count(*) gives one row whatever the table holds.
  EXPECT_EQ(remote.query("select count(*) from made_at_connect").row_count(), 1u);
  remote.ping();
  remote.select_db("test");
}

TEST_F(CppConnection, SettingsFromAnOptionFile) {
  const std::string path = peer_->dir() + "/app.cnf";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "[client]\nuser=nobody\n[app]\nuser=alice\npassword=secret\ndatabase=test\n");
  // Closing flushes the buffered text, which must be on disk before connect() reads the file.
  fclose(f);
  orvex::Settings s;
  s.unix_socket = peer_->socket_path();
  s.option_file = path;
  // Both groups name a user and the test expects alice, so the chosen group must override
  // [client]. User, password and database are not set in the code, so they have to come from the
  // file.
  s.option_group = "app";
  orvex::Connection conn = orvex::Connection::connect(s);
  orvex::Result r = conn.query("select user(), database()");
  for (const orvex::Row &row : r) {
    // Only the first five characters are compared, since user() can add a host after the name.
    EXPECT_EQ(row[0].value_or("").substr(0, 5), "alice");
    EXPECT_EQ(row[1], Value("test"));
  }
}

TEST_F(CppConnection, StatementsReportTheirStatus) {
  orvex::Connection conn = orvex::Connection::connect(settings());
  conn.execute("create table people (id integer primary key auto_increment, name text)");
  orvex::Status many = conn.execute("insert into people (name) values ('a'), ('b'), ('c')");
  EXPECT_EQ(many.affected_rows, 3u);
  EXPECT_EQ(many.info, "Records: 3  Duplicates: 0  Warnings: 0");
  orvex::Status one = conn.execute("insert into people (name) values ('d')");
  EXPECT_EQ(one.affected_rows, 1u);
  // The three rows inserted before took ids 1 to 3.
  EXPECT_EQ(one.insert_id, 4u);
  EXPECT_EQ(one.info, "");
  // Ids 3 and 4 match, hence two rows.
  EXPECT_EQ(conn.execute("update people set name = 'x' where id > 2").info,
            "Rows matched: 2  Changed: 2  Warnings: 0");
  // A statement with rows run for its status: the rows are read and counted.
  EXPECT_EQ(conn.execute("select * from people").affected_rows, 4u);
  // query() on a statement without rows gives its status instead of rows.
  orvex::Result none = conn.query("delete from people where id = 1");
  EXPECT_FALSE(none.has_result_set());
  EXPECT_EQ(none.status().affected_rows, 1u);
  // Equal iterators make a range-for over such a result run zero times.
  EXPECT_EQ(none.begin(), none.end());
}

TEST_F(CppConnection, ValuesAreTheExactBytes) {
  orvex::Connection conn = orvex::Connection::connect(settings());
  conn.execute("create table blobs (id int, data blob)");
  // The explicit lengths matter: built from a plain literal, the strings would stop at the first
  // NUL. The last value doubles in size when quoted, as each of its 3000 NULs becomes the two
  // characters \0.
  const std::vector<std::string> values = {
      std::string("a\0b", 3), "", "quote ' and \" and \\", std::string("\n\r\x1a\0\xff", 5),
      std::string(3000, '\0')};
  for (size_t i = 0; i < values.size(); ++i) {
    conn.execute("insert into blobs values (" + std::to_string(i) + ", " + orvex::quote(values[i]) +
                 ")");
  }
  // Id 99 sorts after 0 to 4, so the null is the last row read. It must come back as nullopt,
  // unlike the empty string in row 1, which is a value.
  conn.execute("insert into blobs values (99, null)");

  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "stored");
    std::vector<std::optional<std::string>> got;
    // Taking the common base lets stored and streamed rows go through the same checks. An ASSERT
    // in here leaves only the lambda, which is why the size of `got` is checked again before it is
    // indexed.
    auto collect = [&](orvex::RowSet &rows) {
      ASSERT_EQ(rows.column_count(), 2u);
      EXPECT_EQ(rows.column_index("data"), std::optional<size_t>(1));
      EXPECT_EQ(rows.column_index("missing"), std::nullopt);
      EXPECT_STREQ(rows.column(1).table, "blobs");
      for (const orvex::Row &row : rows) {
        ASSERT_EQ(row.size(), 2u);
        // The values are views, so they are copied: the result they came from is gone by the time
        // they are compared.
        got.emplace_back(row[1] ? std::optional<std::string>(std::string(*row[1])) : std::nullopt);
      }
    };
    if (streamed) {
      orvex::Stream s = conn.stream("select id, data from blobs order by id");
      collect(s);
      EXPECT_EQ(s.rows_fetched(), values.size() + 1);
      // A null error() tells a complete stream from one that was cut off.
      EXPECT_EQ(s.error(), nullptr);
    } else {
      orvex::Result r = conn.query("select id, data from blobs order by id");
      collect(r);
      EXPECT_EQ(r.row_count(), values.size() + 1);
    }
    ASSERT_EQ(got.size(), values.size() + 1);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(got[i], values[i]) << "row " << i;
    EXPECT_EQ(got.back(), std::nullopt);
  }
}

TEST_F(CppConnection, StoredResultIteratesAgainAndOutlivesItsConnection) {
  // Declared outside the block so that it is still there after the connection has been destroyed.
  orvex::Result r;
  {
    orvex::Connection conn = orvex::Connection::connect(settings());
    r = conn.query(numbers(5));
  }
  // The second pass shows that begin() starts over at the first row and that reading does not use
  // the rows up.
  for (int pass = 0; pass < 2; ++pass) {
    std::string seen;
    for (const orvex::Row &row : r) {
      for (Value v : row) seen += std::string(v.value_or("-"));
    }
    EXPECT_EQ(seen, "12345") << "pass " << pass;
  }
}

TEST_F(CppConnection, StreamHoldsTheConnectionUntilReadOrDropped) {
  orvex::Connection conn = orvex::Connection::connect(settings());
  {
    orvex::Stream s = conn.stream(numbers(1000));
    // begin() fetches the first row, which is why rows_fetched() is 1 further down.
    auto it = s.begin();
    ASSERT_NE(it, s.end());
    EXPECT_EQ((*it)[0], Value("1"));
    // While the stream is unread the connection refuses other statements.
    try {
      conn.execute("select 1");
      ADD_FAILURE() << "a statement ran during a stream";
    } catch (const orvex::Error &e) {
      EXPECT_EQ(e.number(), unsigned{CLIENT_ERR_OUT_OF_SYNC});
    }
    // Moving the stream and the connection keeps them paired.
    orvex::Stream moved = std::move(s);
    orvex::Connection other = std::move(conn);
    EXPECT_EQ(moved.rows_fetched(), 1u);
    // The connection goes back to `conn` because `other` would close it at the end of this block.
    // `other` is destroyed before `moved`, whose destructor still needs an open connection to read
    // the remaining rows.
    conn = std::move(other);
  }
  // Dropping the stream read the other 999 rows away.
  EXPECT_EQ(conn.query("select 7").row_count(), 1u);

  orvex::Stream whole = conn.stream(numbers(300));
  uint64_t sum = 0;
  for (const orvex::Row &row : whole) sum += std::stoul(std::string(*row[0]));
  EXPECT_EQ(sum, 300u * 301u / 2);
  EXPECT_EQ(whole.error(), nullptr);
  // `whole` is still alive here, so reading to the end is enough to free the connection for the
  // next statement.
  EXPECT_EQ(conn.execute("select 1").affected_rows, 1u);
}

TEST_F(CppConnection, ClosingTheConnectionCutsItsStreamOff) {
  // The optional lets the stream outlive the connection and be destroyed at a chosen point.
  std::optional<orvex::Stream> s;
  {
    orvex::Connection conn = orvex::Connection::connect(settings());
    s = conn.stream(numbers(1000));
    // Starts the reading, so that the close falls in the middle of the result.
    ASSERT_NE(s->begin(), s->end());
  }
  // The error is there before any further read, so closing the connection is what records it.
  // begin() then throws instead of posing as an empty result.
  ASSERT_NE(s->error(), nullptr);
  EXPECT_EQ(s->error()->number(), unsigned{CLIENT_ERR_SERVER_LOST});
  EXPECT_THROW(s->begin(), orvex::Error);
  s.reset();  // frees the result without touching the closed connection
}

TEST_F(CppConnection, ErrorsCarryNumberAndMessage) {
  orvex::Connection conn = orvex::Connection::connect(settings());
  struct Case {
    const char *sql;
    unsigned number;
  } cases[] = {
      {"select * from no_such_table", 1146},
      {"select no_such_column from (select 1)", 1054},
      {"selec 1", 1064},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      conn.query(c.sql);
      ADD_FAILURE() << "no error";
    } catch (const orvex::Error &e) {
      EXPECT_EQ(e.number(), c.number);
      EXPECT_FALSE(e.message().empty());
      EXPECT_STREQ(e.what(), e.message().c_str());
    }
    // The connection stays usable after a server error.
    EXPECT_EQ(conn.query("select 1").row_count(), 1u);
  }
  // An empty statement is sent as such, not read up to a NUL that is not there.
  EXPECT_THROW(conn.execute(""), orvex::Error);
  // Unlike "", a default string_view has a null data pointer as well as length zero.
  EXPECT_THROW(conn.execute(std::string_view()), orvex::Error);

  orvex::Settings wrong = settings();
  wrong.password = "not the password";
  try {
    orvex::Connection::connect(wrong);
    ADD_FAILURE() << "connected with a wrong password";
  } catch (const orvex::Error &e) {
    EXPECT_EQ(e.number(), 1045u) << e.what();
  }
  orvex::Settings nowhere = settings();
  nowhere.unix_socket = peer_->dir() + "/no-such.sock";
  try {
    orvex::Connection::connect(nowhere);
    ADD_FAILURE() << "connected to nothing";
  } catch (const orvex::Error &e) {
    EXPECT_EQ(e.number(), unsigned{CLIENT_ERR_LOCAL_CONNECT});
    EXPECT_NE(e.message().find("no-such.sock"), std::string::npos) << e.what();
  }
}

TEST_F(CppConnection, ConnectionClosesItselfOnceAndOnlyOnce) {
  orvex::Connection observer = orvex::Connection::connect(settings());
  // Waits for sessions of earlier tests to leave the list, so that the counts below start from the
  // observer alone.
  ASSERT_EQ(session_count(observer, 1), 1u);
  {
    orvex::Connection a = orvex::Connection::connect(settings());
    EXPECT_EQ(session_count(observer, 2), 2u);
    orvex::Connection b = std::move(a);
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(b.is_open());
    try {
      a.execute("select 1");
      ADD_FAILURE() << "a moved-from connection ran a statement";
    } catch (const orvex::Error &e) {
      // The moved-from object reports a client error of its own, with no session behind it.
      EXPECT_EQ(e.number(), unsigned{CLIENT_ERR_SERVER_GONE});
    }
    // Still the observer plus one: the move neither opened nor closed a session.
    EXPECT_EQ(session_count(observer, 2), 2u);
  }
  // Both `a` and `b` have been destroyed, but just one session was theirs to close.
  EXPECT_EQ(session_count(observer, 1), 1u);
}

TEST_F(CppConnection, ThreadsEachWithTheirOwnConnection) {
  if (!orvex_thread_safe()) GTEST_SKIP() << "orvexclient is for single-threaded programs";
  // The process-wide set-up comes first, in this thread (here by its first connect);
  // each thread then sets up its own.
  orvex::Connection first = orvex::Connection::connect(settings());
  const orvex::Settings s = settings();
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start and are not resized, so each thread
  // can write its own slot without a lock.
  std::vector<uint64_t> sums(4, 0);
  std::vector<std::string> failures(4);
  for (size_t t = 0; t < sums.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      // Declared first so that it is destroyed last, after the connection and results this thread
      // uses.
      orvex::ThreadScope scope;
      if (!scope.ok()) {
        failures[t] = "thread set-up failed";
        return;
      }
      // The try_ calls return their errors, since an exception that left the thread function would
      // end the whole program. Failures are stored as text and checked in the main thread.
      orvex::Expected<orvex::Connection> conn = orvex::Connection::try_connect(s);
      if (!conn) {
        failures[t] = conn.error().message();
        return;
      }
      for (int round = 0; round < 20; ++round) {
        orvex::Expected<orvex::Result> r = conn->try_query(numbers(10));
        if (!r) {
          failures[t] = r.error().message();
          return;
        }
        for (const orvex::Row &row : *r) sums[t] += std::stoul(std::string(*row[0]));
      }
    });
  }
  // Joining makes the threads' writes visible, so sums and failures may be read only after it.
  for (std::thread &th : threads) th.join();
  for (size_t t = 0; t < sums.size(); ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    // The numbers 1 to 10 add up to 55 and are read 20 times, giving 1100.
    EXPECT_EQ(sums[t], 20u * 55u) << "thread " << t;
  }
}

TEST(CppEscape, EscapesTheQuotingBytesOnly) {
  // The sv suffix keeps the NUL inside the third input; from a plain literal the view would end
  // after "a". Its four bytes become seven characters, as all but the "a" gain a backslash.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain %_\t text", "plain %_\t text"},
      {"a\0'\\"sv, "a\\0\\'\\\\"},
      {"\n\r\x1a\"", "\\n\\r\\Z\\\""},
      {"\xe9\xff", "\xe9\xff"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(orvex::escape(c.in), c.out);
    EXPECT_EQ(orvex::quote(c.in), "'" + std::string(c.out) + "'");
    // Escaping works on a connection that was never opened and gives the same text.
    EXPECT_EQ(orvex::Connection().escape(c.in), c.out);
  }
}

// A server that ends the connection in the middle of a result set: the stream throws
// after the rows that arrived instead of ending as if the result were complete.
TEST(CppStream, LostConnectionPartWayThrows) {
  // The script answers one statement with a one-column header and two rows, then closes without
  // the end marker that would complete the result.
  orvex_test::Script script;
  script.login()
      .expect_packet()
      .send_packet(orvex_test::result_header(1))
      .send_packet(orvex_test::column_descriptor({}))
      .send_packet(orvex_test::end_marker())
      .send_packet(orvex_test::row_packet({"1"}))
      .send_packet(orvex_test::row_packet({"2"}))
      .close();
  orvex_test::ScriptedPeer peer(script);
  orvex::Settings s;
  s.unix_socket = peer.socket_path();
  s.user = "alice";
  s.password = "";
  orvex::Connection conn = orvex::Connection::connect(s);
  orvex::Stream stream = conn.stream("select c from t");
  std::vector<std::string> rows;
  try {
    for (const orvex::Row &row : stream) rows.emplace_back(*row[0]);
    ADD_FAILURE() << "the stream ended without an error";
  } catch (const orvex::Error &e) {
    EXPECT_EQ(e.number(), unsigned{CLIENT_ERR_SERVER_LOST});
  }
  // Rows delivered before the failure stay with the caller, and the stream also keeps the error it
  // threw.
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "2"}));
  ASSERT_NE(stream.error(), nullptr);
}

}  // namespace
