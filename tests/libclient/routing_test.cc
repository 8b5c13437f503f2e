// Master/slave routing: the statement classifier, the routing of statements across a
// master and a ring of slaves, the explicit master and slave calls, and the lifetime
// of the connections the library spawns (opened on first use, kept reachable after a
// failure, reopened in place, closed with their head).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/libclient/routing_fixture.h"

namespace {

using orvex_test::Bytes;
using orvex_test::Script;
using orvex_test::ScriptedPeer;
using routing_test::answer;
using routing_test::kLoopback;
using routing_test::member;
using routing_test::ok_with;
using routing_test::statements_seen;
using routing_test::tcp_peer;
using Strings = std::vector<std::string>;

constexpr uint32 kWhole = 0xFFFFFFFFu;  // classify the whole text (strlen)

struct ClassCase {
  const char *text;
  uint32 length;
  int expected;
};

TEST(RplQueryType, ClassifiesByTheFirstLetter) {
  const int M = ORVEX_RPL_TO_MASTER, S = ORVEX_RPL_TO_SLAVE, H = ORVEX_RPL_TO_SELF;
  const ClassCase cases[] = {
      {"", kWhole, M},
      {"123;", kWhole, M},
      {"  \t\n(SELECT 1)", kWhole, S},
      {"/* select */ insert into t values (1)", kWhole, S},
      {"-- drop it\nselect 1", kWhole, M},
      {"Show tables", kWhole, H},
      {"sHOW tables", kWhole, H},
      {"Set autocommit=1", kWhole, S},
      {"check table t", kWhole, H},
      {"CHANGE MASTER TO x", kWhole, H},
      {"commit", kWhole, M},
      {"create table t (a int)", kWhole, M},
      {"s", kWhole, S},
      {"c", kWhole, M},
      {"DELETE FROM t", kWhole, M},
      {"insert into t values (1)", kWhole, M},
      {"update t set a=1", kWhole, M},
      {"load data infile 'x' into table t", kWhole, M},
      {"alter table t add b int", kWhole, M},
      {"FLUSH TABLES", kWhole, H},
      {"grant all on *.* to u", kWhole, H},
      {"revoke all on *.* from u", kWhole, H},
      {"replace into t values (1)", kWhole, H},
      {"reset master", kWhole, H},
      {"begin", kWhole, S},
      {"explain select 1", kWhole, S},
      {"help", kWhole, S},
      {"optimize table t", kWhole, S},
      {"\xc9tat", kWhole, S},          // a latin1 letter outside a to z
      {"show tables", 1, S},           // the h lies past the length
      {"select 1", 0, M},              // nothing to read
      {"12 show", 2, M},               // no letter within the length
      {"\0\0select", 8, S},            // zero bytes are skipped like blanks
  };
  for (const ClassCase &c : cases) {
    SCOPED_TRACE(c.text);
    uint32 length = c.length == kWhole ? static_cast<uint32>(std::strlen(c.text)) : c.length;
    EXPECT_EQ(orvex_rpl_query_type(c.text, length), c.expected);
  }
}

TEST(RoutingSwitches, ReportWhatWasSet) {
  client_test::Handle conn;
  EXPECT_EQ(orvex_rpl_parse_enabled(conn.get()), 0);
  EXPECT_EQ(orvex_reads_from_master_enabled(conn.get()), 1);
  orvex_enable_rpl_parse(conn.get());
  orvex_disable_reads_from_master(conn.get());
  EXPECT_EQ(orvex_rpl_parse_enabled(conn.get()), 1);
  EXPECT_EQ(conn->options.parse_queries, 1);
  EXPECT_EQ(orvex_reads_from_master_enabled(conn.get()), 0);
  EXPECT_EQ(conn->options.no_reads_from_master, 1);
  orvex_disable_rpl_parse(conn.get());
  orvex_enable_reads_from_master(conn.get());
  EXPECT_EQ(orvex_rpl_parse_enabled(conn.get()), 0);
  EXPECT_EQ(orvex_reads_from_master_enabled(conn.get()), 1);
}

// A handle connected to a scripted peer on its Unix socket, the head of the group.
struct Head {
  explicit Head(Script script) : peer(std::move(script)) {
    connected = client_test::connect_to(conn.get(), peer, "alice", "pw") != nullptr;
  }
  ScriptedPeer peer;
  client_test::Handle conn;
  bool connected = false;
};

TEST(Routing, HandleWithoutGroupCarriesEverythingItself) {
  Head head(member({11, 12, 13}));
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  orvex_conn *conn = head.conn.get();
  orvex_enable_rpl_parse(conn);

  ASSERT_EQ(orvex_query(conn, "select 1"), 0) << orvex_error(conn);
  EXPECT_EQ(conn->last_slave_conn, conn);
  EXPECT_EQ(orvex_affected_rows(conn), 11u);
  ASSERT_EQ(orvex_query(conn, "insert into t values (1)"), 0) << orvex_error(conn);
  ASSERT_EQ(orvex_query(conn, "select 2"), 0) << orvex_error(conn);
  EXPECT_EQ(orvex_affected_rows(conn), 13u);
  EXPECT_EQ(conn->last_used_conn, conn);
  EXPECT_EQ(statements_seen(head.peer), (Strings{"select 1", "insert into t values (1)",
                                                 "select 2"}));
}

// One statement of a routing table: where it must go and what it then reports.
struct Step {
  const char *statement;
  bool whole_length_zero;  // sent with length 0 (the whole text)
  int target;              // 0 head, 1 master, 2 slave A, 3 slave B
  uint64 affected_rows;
};

TEST(Routing, ReadsRotateOverTheRingAndWritesGoToTheMaster) {
  const Step steps[] = {
      {"select 1", true, 3, 301},         {"insert into t values (1)", false, 1, 101},
      {"SELECT 2", false, 2, 201},        {"(select 3)", false, 0, 1},
      {"show tables", false, 0, 2},       {"select 4", false, 3, 302},
      {"update t set a=2", true, 1, 102}, {"set @x=1", false, 2, 202},
      {"select 5", false, 0, 3},
  };
  Head head(member({1, 2, 3}));
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  auto master = tcp_peer({member({101, 102})});
  auto slave_a = tcp_peer({member({201, 202})});
  auto slave_b = tcp_peer({member({301, 302})});

  orvex_conn *conn = head.conn.get();
  ASSERT_EQ(orvex_set_master(conn, kLoopback, master->port(), nullptr, nullptr), 0);
  ASSERT_EQ(orvex_add_slave(conn, kLoopback, slave_a->port(), nullptr, nullptr), 0);
  ASSERT_EQ(orvex_add_slave(conn, kLoopback, slave_b->port(), "bob", nullptr), 0);
  orvex_conn *b = conn->slave_ring_next;
  orvex_conn *a = b->slave_ring_next;
  ASSERT_EQ(a->slave_ring_next, conn);
  orvex_conn *members[] = {conn, conn->master_conn, a, b};
  for (orvex_conn *m : {members[1], a, b}) {
    EXPECT_EQ(m->routing_head, 0);
    EXPECT_EQ(m->net.vio, nullptr);  // opened on first use only
  }
  orvex_enable_rpl_parse(conn);

  for (const Step &step : steps) {
    SCOPED_TRACE(step.statement);
    uint32 length = step.whole_length_zero ? 0 : static_cast<uint32>(std::strlen(step.statement));
    ASSERT_EQ(orvex_real_query(conn, step.statement, length), 0)
        << orvex_error(conn->last_used_conn);
    EXPECT_EQ(conn->last_used_conn, members[step.target]);
    EXPECT_EQ(orvex_affected_rows(conn), step.affected_rows);
  }
  EXPECT_EQ(statements_seen(*master), (Strings{"insert into t values (1)", "update t set a=2"}));
  EXPECT_EQ(statements_seen(*slave_a), (Strings{"SELECT 2", "set @x=1"}));
  EXPECT_EQ(statements_seen(*slave_b), (Strings{"select 1", "select 4"}));
  EXPECT_EQ(statements_seen(head.peer), (Strings{"(select 3)", "show tables", "select 5"}));

  // Members log in with the head's user and password unless told otherwise.
  auto auth = [](const ScriptedPeer &p) {
    return orvex_test::parse_auth(p.transcript().packets.at(0).payload).value();
  };
  EXPECT_EQ(auth(*master).user, "alice");
  EXPECT_EQ(auth(*master).scramble.size(), 8u);
  EXPECT_EQ(auth(*slave_b).user, "bob");

  // Closing the head says goodbye on every member.
  orvex_close(conn);
  for (ScriptedPeer *p : {master.get(), slave_a.get(), slave_b.get()}) {
    ASSERT_TRUE(p->wait_finished());
    orvex_test::Transcript t = p->transcript();
    EXPECT_TRUE(t.failures.empty()) << t.failures.front();
    EXPECT_EQ(t.raw, Bytes("\x01\x00\x00\x00\x01", 5));
  }
  EXPECT_EQ(conn->master_conn, conn);
  EXPECT_EQ(conn->slave_ring_next, conn);
}

TEST(Routing, ExplicitCallsRouteWhateverTheSettings) {
  Head head(member({1, 2}));
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  auto master = tcp_peer({member({101, 102})});
  auto slave_a = tcp_peer({member({201})});
  auto slave_b = tcp_peer({member({301, 302})});
  orvex_conn *conn = head.conn.get();
  ASSERT_EQ(orvex_set_master(conn, kLoopback, master->port(), nullptr, nullptr), 0);
  ASSERT_EQ(orvex_add_slave(conn, kLoopback, slave_a->port(), nullptr, nullptr), 0);
  ASSERT_EQ(orvex_add_slave(conn, kLoopback, slave_b->port(), nullptr, nullptr), 0);

  // Routing is off: a plain statement stays on the handle, whatever its class.
  ASSERT_EQ(orvex_query(conn, "insert into t values (0)"), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 1u);

  ASSERT_EQ(orvex_slave_query(conn, "select 1", 8), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 301u);
  ASSERT_EQ(orvex_slave_query(conn, "select 2", 8), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 201u);
  ASSERT_EQ(orvex_slave_query(conn, "select 3", 8), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 2u);  // the handle's own statement
  EXPECT_EQ(conn->last_slave_conn, conn);

  ASSERT_EQ(orvex_master_query(conn, "select 4", 8), 0);  // a read, sent to the master
  EXPECT_EQ(orvex_affected_rows(conn), 101u);
  ASSERT_EQ(orvex_master_send_query(conn, "insert 5", 8), 0);
  ASSERT_EQ(orvex_read_query_result(conn), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 102u);
  ASSERT_EQ(orvex_slave_send_query(conn, "select 6", 8), 0);
  ASSERT_EQ(orvex_read_query_result(conn), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 302u);

  EXPECT_EQ(statements_seen(*master), (Strings{"select 4", "insert 5"}));
  EXPECT_EQ(statements_seen(*slave_a), (Strings{"select 2"}));
  EXPECT_EQ(statements_seen(*slave_b), (Strings{"select 1", "select 6"}));
  EXPECT_EQ(statements_seen(head.peer), (Strings{"insert into t values (0)", "select 3"}));
}

TEST(Routing, SpawnedConnectionDoesNotRouteFurther) {
  Head head(Script().login().wait_for_close());
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  auto master = tcp_peer({member({7})});
  orvex_conn *conn = head.conn.get();
  ASSERT_EQ(orvex_set_master(conn, kLoopback, master->port(), nullptr, nullptr), 0);
  orvex_conn *spawned = conn->master_conn;
  ASSERT_EQ(orvex_real_connect(spawned, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
            spawned)
      << orvex_error(spawned);
  orvex_enable_rpl_parse(spawned);

  ASSERT_EQ(orvex_query(spawned, "select 1"), 0) << orvex_error(spawned);
  EXPECT_EQ(orvex_affected_rows(spawned), 7u);
  EXPECT_EQ(spawned->last_slave_conn, nullptr);  // no slave rotation happened
  EXPECT_EQ(spawned->last_used_conn, spawned);
  EXPECT_EQ(statements_seen(*master), (Strings{"select 1"}));
}

TEST(Routing, NewMasterReplacesTheSpawnedOne) {
  Head head(member({1}));
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  orvex_conn *conn = head.conn.get();
  auto first = tcp_peer({member({101})});
  auto second = tcp_peer({member({201})});

  // The handle is its own master: replacing it closes nothing.
  ASSERT_EQ(orvex_set_master(conn, kLoopback, first->port(), nullptr, nullptr), 0);
  ASSERT_NE(conn->net.vio, nullptr);
  orvex_enable_rpl_parse(conn);
  ASSERT_EQ(orvex_query(conn, "insert 1"), 0) << orvex_error(conn->master_conn);
  EXPECT_EQ(orvex_affected_rows(conn), 101u);

  ASSERT_EQ(orvex_set_master(conn, kLoopback, second->port(), nullptr, nullptr), 0);
  ASSERT_TRUE(first->wait_finished());  // the first master said goodbye and is gone
  EXPECT_EQ(first->transcript().raw, Bytes("\x01\x00\x00\x00\x01", 5));
  EXPECT_EQ(conn->last_used_conn, conn);  // it no longer names the closed master
  EXPECT_EQ(orvex_affected_rows(conn), conn->affected_rows);

  ASSERT_EQ(orvex_query(conn, "insert 2"), 0) << orvex_error(conn->master_conn);
  EXPECT_EQ(orvex_affected_rows(conn), 201u);
  ASSERT_EQ(orvex_query(conn, "show tables"), 0);
  EXPECT_EQ(orvex_affected_rows(conn), 1u);
  EXPECT_EQ(statements_seen(*second), (Strings{"insert 2"}));
}

// A loopback port where nobody listens any more.
unsigned dead_port() {
  auto peer = tcp_peer({Script()});
  return peer->port();
}

TEST(Routing, MemberThatCannotBeReachedFailsTheSendAndKeepsItsSettings) {
  Head head(member({1}));
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  orvex_conn *conn = head.conn.get();
  const unsigned port = dead_port();
  ASSERT_EQ(orvex_add_slave(conn, kLoopback, port, "carol", "secret"), 0);
  ASSERT_EQ(orvex_set_master(conn, kLoopback, port, nullptr, nullptr), 0);
  orvex_conn *slave = conn->slave_ring_next;
  orvex_conn *master = conn->master_conn;
  orvex_enable_rpl_parse(conn);

  // The slave: chosen (and recorded) before it is opened, so its error is found.
  EXPECT_EQ(orvex_send_query(conn, "select 1", 0), 1);
  EXPECT_EQ(conn->last_used_conn, slave);
  EXPECT_EQ(orvex_errno(slave), static_cast<unsigned>(CLIENT_ERR_TCP_CONNECT));
  EXPECT_EQ(orvex_errno(conn), 0u);
  // It still knows where to go and as whom.
  EXPECT_STREQ(slave->options.host, kLoopback);
  EXPECT_EQ(slave->options.port, port);
  EXPECT_STREQ(slave->options.user, "carol");
  EXPECT_STREQ(slave->options.password, "secret");
  EXPECT_STREQ(slave->options.db, nullptr);

  // The master becomes last_used_conn only once it is open.
  ASSERT_EQ(orvex_query(conn, "show tables"), 0);
  EXPECT_EQ(orvex_real_query(conn, "insert 1", 0), -1);
  EXPECT_EQ(conn->last_used_conn, conn);
  EXPECT_EQ(orvex_errno(master), static_cast<unsigned>(CLIENT_ERR_TCP_CONNECT));
  EXPECT_EQ(orvex_master_query(conn, "insert 2", 8), 1);
  EXPECT_EQ(orvex_master_send_query(conn, "insert 3", 8), 1);
  EXPECT_EQ(master->options.port, port);
}

// Sets the default socket path for the length of a test.
class DefaultSocket {
 public:
  explicit DefaultSocket(const std::string &path) : saved_(orvex_unix_port), path_(path) {
    orvex_unix_port = path_.c_str();
  }
  ~DefaultSocket() { orvex_unix_port = saved_; }

 private:
  const char *saved_;
  std::string path_;
};

struct ReopenCase {
  const char *name;
  bool unix_socket;  // the slave is "localhost" on the default socket, else TCP/IP
  // Results of the statements after the link went: 0 sent and answered, else the
  // error left in the slave; -1 marks a statement the rotation gives to the head.
  std::vector<int> after;
};

TEST(Routing, MemberThatLostItsLinkIsReopenedInPlace) {
  const ReopenCase cases[] = {
      // A write to a closed Unix socket fails at once: reopened and sent again.
      {"unix socket", true, {0}},
      // Over TCP/IP the loss shows when the reply is read; the next turn reopens it.
      {"tcp", false, {CLIENT_ERR_SERVER_LOST, -1, 0}},
  };
  for (const ReopenCase &c : cases) {
    SCOPED_TRACE(c.name);
    int head_statements = 1;
    for (int r : c.after) head_statements += r == -1;
    Head head(member(std::vector<uint64_t>(head_statements, 1)));
    ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());

    Script first;
    first.login();
    answer(first, {ok_with(101)}).close();
    std::vector<Script> scripts{first, member({102})};
    std::unique_ptr<ScriptedPeer> slave_peer =
        c.unix_socket ? std::make_unique<ScriptedPeer>(scripts, ScriptedPeer::Options{})
                      : tcp_peer(scripts);
    DefaultSocket socket(slave_peer->socket_path());
    orvex_conn *conn = head.conn.get();
    if (c.unix_socket)
      ASSERT_EQ(orvex_add_slave(conn, "localhost", 0, nullptr, nullptr), 0);
    else
      ASSERT_EQ(orvex_add_slave(conn, kLoopback, slave_peer->port(), nullptr, nullptr), 0);
    orvex_conn *slave = conn->slave_ring_next;
    orvex_enable_rpl_parse(conn);

    ASSERT_EQ(orvex_query(conn, "select 1"), 0) << orvex_error(slave);
    EXPECT_EQ(orvex_affected_rows(conn), 101u);
    ASSERT_EQ(orvex_query(conn, "select 2"), 0) << orvex_error(conn);  // the head's turn
    ASSERT_TRUE(slave_peer->wait_finished(0));                         // the link is gone

    for (int expected : c.after) {
      int result = orvex_query(conn, "select 3");
      if (expected == 0) {
        ASSERT_EQ(result, 0) << orvex_error(slave);
        EXPECT_EQ(conn->last_used_conn, slave);
        EXPECT_EQ(orvex_affected_rows(conn), 102u);
      } else if (expected == -1) {
        ASSERT_EQ(result, 0) << orvex_error(conn);
        EXPECT_EQ(conn->last_used_conn, conn);
      } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(orvex_errno(slave), static_cast<unsigned>(expected));
      }
    }
    // The same record came back, still in the ring.
    EXPECT_EQ(conn->slave_ring_next, slave);
    EXPECT_EQ(slave->slave_ring_next, conn);
    EXPECT_EQ(slave_peer->connections(), 2u);
    EXPECT_EQ(statements_seen(*slave_peer, 1), (Strings{"select 3"}));
  }
}

TEST(Routing, ClosingAHeapHandleFreesItsUnopenedGroup) {
  // Under the sanitizer build a member left behind is reported as a leak.
  orvex_conn *conn = orvex_init(nullptr);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(orvex_options(conn, OPT_INIT_COMMAND, "set names latin1"), 0);
  ASSERT_EQ(orvex_set_master(conn, "master.example", 3306, "u", "p"), 0);
  ASSERT_EQ(orvex_set_master(conn, "master2.example", 3306, nullptr, nullptr), 0);
  ASSERT_EQ(orvex_add_slave(conn, "slave1.example", 3307, nullptr, nullptr), 0);
  ASSERT_EQ(orvex_add_slave(conn, nullptr, 0, nullptr, nullptr), 0);
  // Taken from the unconnected head's options: nothing, as it names no host or user.
  EXPECT_EQ(conn->slave_ring_next->options.host, nullptr);
  EXPECT_STREQ(conn->master_conn->options.host, "master2.example");
  orvex_close(conn);
}

}  // namespace

namespace {

TEST(Routing, MemberThatLostItsLinkInATransactionReportsItOnce) {
  Head head(member({}));
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  orvex_conn *conn = head.conn.get();

  // The master answers one statement inside a transaction, then goes away; its
  // second connection answers one more.
  orvex_test::Ok in_transaction;
  in_transaction.affected_rows = 101;
  in_transaction.status = orvex_test::kStatusAutocommit | orvex_test::kStatusInTransaction;
  Script first;
  first.login();
  answer(first, {orvex_test::ok_packet(in_transaction)}).close();
  ScriptedPeer master_peer({first, member({102})}, ScriptedPeer::Options{});
  DefaultSocket socket(master_peer.socket_path());
  ASSERT_EQ(orvex_set_master(conn, "localhost", 0, nullptr, nullptr), 0);
  orvex_conn *master = conn->master_conn;
  orvex_enable_rpl_parse(conn);

  ASSERT_EQ(orvex_query(conn, "insert into t values (1)"), 0) << orvex_error(master);
  EXPECT_EQ(orvex_affected_rows(conn), 101u);
  EXPECT_NE(master->server_status & STATUS_IN_TRANSACTION, 0u);
  ASSERT_TRUE(master_peer.wait_finished(0));

  // The transaction is gone with the link: that is reported, not papered over.
  EXPECT_EQ(orvex_query(conn, "insert into t values (2)"), -1);
  EXPECT_EQ(orvex_errno(master), static_cast<unsigned>(CLIENT_ERR_SERVER_GONE));
  EXPECT_EQ(master->server_status & STATUS_IN_TRANSACTION, 0u);
  EXPECT_EQ(master_peer.connections(), 1u);

  // Once reported, the next statement opens the member again.
  ASSERT_EQ(orvex_query(conn, "insert into t values (3)"), 0) << orvex_error(master);
  EXPECT_EQ(orvex_affected_rows(conn), 102u);
  EXPECT_EQ(conn->master_conn, master);
  EXPECT_EQ(statements_seen(master_peer, 1), (Strings{"insert into t values (3)"}));
}

}  // namespace

namespace {

TEST(Routing, StreamFromAMasterThatIsReplacedEndsWithAnError) {
  Head head(member({1}));
  ASSERT_TRUE(head.connected) << orvex_error(head.conn.get());
  orvex_conn *conn = head.conn.get();
  std::vector<routing_test::Row> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({std::to_string(i)});
  Script s;
  s.login();
  answer(s, routing_test::result_set({"n"}, rows)).wait_for_close();
  std::unique_ptr<ScriptedPeer> master_peer = tcp_peer({s});
  ASSERT_EQ(orvex_set_master(conn, kLoopback, master_peer->port(), nullptr, nullptr), 0);

  ASSERT_EQ(orvex_master_query(conn, "select n from t", 15), 0) << orvex_error(conn->master_conn);
  orvex_result *res = orvex_use_result(conn);
  ASSERT_NE(res, nullptr);
  orvex_row row = orvex_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "0");

  // The library closes the master it spawned; the stream must not read from it.
  ASSERT_EQ(orvex_set_master(conn, kLoopback, 1, nullptr, nullptr), 0);
  EXPECT_EQ(res->conn, nullptr);
  EXPECT_EQ(orvex_fetch_row(res), nullptr);
  EXPECT_TRUE(orvex_eof(res));
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
  orvex_free_result(res);
  EXPECT_EQ(orvex_ping(conn), 0) << orvex_error(conn);
}

}  // namespace
