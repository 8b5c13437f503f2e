// The replication probe: building a handle's group from the server's "SHOW SLAVE
// STATUS" and "SHOW SLAVE HOSTS" replies, on request and at connect time, the errors
// of failed or malformed replies, and the group a reconnect brings back.
#include <gtest/gtest.h>

#include <optional>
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
using routing_test::result_set;
using routing_test::ring_after;
using routing_test::Row;
using routing_test::statements_seen;
using Packets = std::vector<Bytes>;
using Strings = std::vector<std::string>;

// The cells in master_at follow this column order. The probe takes a reply of these four columns,
// while one of two columns makes it fail with no error set (see failure_cases).
const std::vector<std::string> kStatusColumns = {"Master_Host", "Master_User", "Master_Port",
                                                 "Connect_retry"};
// In this five-column layout the port is the third cell. In the seven-column layout below, user
// and password come before it, so the port is the fifth. A six-column reply matches neither layout
// and fails the probe without an error.
const std::vector<std::string> kShortHosts = {"Server_id", "Host", "Port", "Rpl_recovery_rank",
                                              "Master_id"};
const std::vector<std::string> kLongHosts = {"Server_id", "Host",  "User",     "Password",
                                             "Port",      "Rank",  "Master_id"};

// Columns but no row: the two end markers follow each other directly. The probe reads this as a
// server that has no master, which is a success and not a failure.
Packets no_master() { return result_set(kStatusColumns, {}); }
// The port is passed as text, so a case can send a value that is no valid port, such as "33a" or
// "65536". A nullopt sends a null cell.
Packets master_at(const char *host, std::optional<std::string> port) {
  return result_set(kStatusColumns, {{host, "repl", port, "60"}});
}
Packets two_short_slaves() {
  return result_set(kShortHosts, {{"1", "10.0.0.1", "3307", "0", "9"},
                                  {"2", "10.0.0.2", "3308", "0", "9"}});
}

// Where a member goes and as whom, read from its options block.
struct Target {
  std::string host;
  uint32 port;
  std::string user;
  std::string password;
  // EXPECT_EQ on single targets and on whole vectors of them compares all four fields through this
  // operator.
  bool operator==(const Target &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Target &t) {
  return out << t.user << ":" << t.password << "@" << t.host << ":" << t.port;
}
// Reads the options block and not the link, so it works for members that were never opened. A null
// pointer becomes "(null)", because a std::string must not be built from null and the mismatch
// should show up in the failure text.
Target target_of(const orvex_conn *m) {
  auto text = [](const char *s) { return std::string(s != nullptr ? s : "(null)"); };
  return {text(m->options.host), m->options.port, text(m->options.user),
          text(m->options.password)};
}
// The strings are copied, so the list stays valid if the members are closed later. Its order is
// that of the ring, starting with the member right behind the head.
std::vector<Target> ring_targets(orvex_conn *head) {
  std::vector<Target> out;
  for (orvex_conn *m : ring_after(head)) out.push_back(target_of(m));
  return out;
}

// A login followed by the answers to the two probe statements (hosts left out when
// the probe is to stop after the first).
Script probe_script(const Packets &status, const std::optional<Packets> &hosts,
                    const orvex_test::Greeting &g = {}) {
  // The script is returned without an ending. Each caller adds its own: wait for the client to
  // close, hang up, or answer a ping first.
  Script s;
  s.login(g);
  answer(s, status);
  if (hosts) answer(s, *hosts);
  return s;
}

// Three replies that name no usable master must give the same outcome: the handle is its own
// master, and the probe still goes on to ask for the slaves.
TEST(ReplicationProbe, MasterServerBecomesItsOwnMasterAndListsItsSlaves) {
  const struct {
    const char *name;
    Packets status;
  } cases[] = {
      {"no row", no_master()},
      {"null host", result_set(kStatusColumns, {{std::nullopt, "repl", "3306", "60"}})},
      {"empty host", result_set(kStatusColumns, {{"", "repl", "3306", "60"}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(probe_script(c.status, two_short_slaves()).wait_for_close());
    client_test::Handle conn;
    ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "pw", "shop"), nullptr)
        << orvex_error(conn.get());
    // A group set up by hand before is replaced by what the server says.
    ASSERT_EQ(orvex_set_master(conn.get(), "old-master", 1, nullptr, nullptr), 0);
    ASSERT_EQ(orvex_add_slave(conn.get(), "old-slave", 2, nullptr, nullptr), 0);

    ASSERT_EQ(orvex_rpl_probe(conn.get()), 0) << orvex_error(conn.get());
    EXPECT_EQ(conn->master_conn, conn.get());
    // The later row comes first, as when each new slave is put directly behind the handle. The
    // rows of the short layout carry no user or password, so both members get those given at
    // connect. The "old-slave" entry must be gone.
    EXPECT_EQ(ring_targets(conn.get()), (std::vector<Target>{{"10.0.0.2", 3308, "alice", "pw"},
                                                             {"10.0.0.1", 3307, "alice", "pw"}}));
    // Probing only records where the members are. None of them is opened yet, and each has taken
    // over the database name the handle was connected with.
    for (orvex_conn *m : ring_after(conn.get())) {
      EXPECT_EQ(m->routing_head, 0);
      EXPECT_EQ(m->net.vio, nullptr);
      EXPECT_STREQ(m->options.db, "shop");
    }
    EXPECT_EQ(statements_seen(peer), (Strings{"SHOW SLAVE STATUS", "SHOW SLAVE HOSTS"}));
  }
}

TEST(ReplicationProbe, ConnectOfASlaveServerFindsItsMasterAndPeers) {
  // The second row has a null user, a null password and port "0". Zero is accepted and stored as
  // it is, unlike the negative or null ports among the failure cases.
  Packets hosts = result_set(kLongHosts, {{"7", "10.0.0.3", "bob", "secret", "3311", "0", "1"},
                                          {"8", "10.0.0.4", std::nullopt, std::nullopt, "0", "0",
                                           "1"}});
  ScriptedPeer peer(probe_script(master_at("192.168.1.5", "3310"), hosts).wait_for_close());
  client_test::Handle conn;
  // Has to be set before connecting, since here the probe runs as part of the connect and the test
  // never calls orvex_rpl_probe itself.
  conn->options.probe_replication = 1;
  ASSERT_EQ(client_test::connect_to(conn.get(), peer, "alice", "pw"), conn.get())
      << orvex_error(conn.get());

  ASSERT_NE(conn->master_conn, conn.get());
  EXPECT_EQ(conn->master_conn->routing_head, 0);
  EXPECT_EQ(target_of(conn->master_conn), (Target{"192.168.1.5", 3310, "alice", "pw"}));
  // A null user or password is taken from the handle.
  EXPECT_EQ(ring_targets(conn.get()), (std::vector<Target>{{"10.0.0.4", 0, "alice", "pw"},
                                                           {"10.0.0.3", 3311, "bob", "secret"}}));
  EXPECT_EQ(conn->last_used_conn, conn.get());
}

// One failing probe: what the peer sends, and the error and master the handle must be left with.
struct FailureCase {
  const char *name;
  Packets status;
  std::optional<Packets> hosts;  // nullopt: the probe stops after the status reply
  bool peer_closes;              // the peer hangs up after its last reply
  unsigned error;                // 0: the probe fails without an error of its own
  std::string message;
  std::optional<Target> master;  // nullopt: the handle stays its own master
};

// A master is expected just in the cases where the status reply was good, naming m.example at
// 3310, and the hosts reply then failed. The two replies with a wrong number of columns expect
// error 0 and an empty message, though the probe still returns 1.
std::vector<FailureCase> failure_cases() {
  const std::string status_text = "Error on SHOW SLAVE STATUS:";
  const std::string hosts_text = "Error on SHOW SLAVE HOSTS:";
  // Long enough to overflow the error text. The prefix takes 27 characters, so of these 300 the
  // expected message keeps 172, which makes 199 in all.
  const std::string long_reason(300, 'x');
  const Target m{"m.example", 3310, "alice", "pw"};
  // Announces three columns but carries a row with a single value, so the reply breaks off where
  // the next cell should start.
  Packets short_row{orvex_test::result_header(3)};
  for (const char *name : {"Master_Host", "Master_User", "Master_Port"}) {
    orvex_test::Column column;
    column.name = name;
    short_row.push_back(orvex_test::column_descriptor(column));
  }
  short_row.push_back(orvex_test::end_marker());
  short_row.push_back(orvex_test::row_packet({"m.example"}));  // one value of three
  short_row.push_back(orvex_test::end_marker());
  // A good row goes ahead of the bad one. As the test expects an empty ring afterwards, this shows
  // that a list with one bad row is dropped as a whole, not kept up to the fault.
  auto hosts5 = [](Row row) { return result_set(kShortHosts, {{"1", "ok.example", "1", "0", "0"}, row}); };
  auto hosts7 = [](Row row) { return result_set(kLongHosts, {row}); };
  const unsigned S = CLIENT_ERR_PROBE_STATUS, H = CLIENT_ERR_PROBE_HOSTS;
  const std::string bad = "Malformed packet";
  return {
      {"status refused", {orvex_test::error_packet(1227, "Access denied")}, std::nullopt, false,
       S, status_text + "Access denied", std::nullopt},
      {"status refused at length", {orvex_test::error_packet(1064, long_reason)}, std::nullopt,
       false, S, (status_text + long_reason).substr(0, 199), std::nullopt},
      {"status answered without rows", {orvex_test::ok_packet()}, std::nullopt, false, S,
       status_text, std::nullopt},
      {"status row shorter than its columns", short_row, std::nullopt, false, S,
       status_text + bad, std::nullopt},
      {"status of two columns", result_set({"Master_Host", "Master_User"}, {{"m.example", "r"}}),
       std::nullopt, false, 0, "", std::nullopt},
      {"status port null", master_at("m.example", std::nullopt), std::nullopt, false, S,
       status_text + bad, std::nullopt},
      {"status port not a number", master_at("m.example", "33a"), std::nullopt, false, S,
       status_text + bad, std::nullopt},
      {"status port out of range", master_at("m.example", "65536"), std::nullopt, false, S,
       status_text + bad, std::nullopt},
      {"hosts refused", master_at("m.example", "3310"),
       Packets{orvex_test::error_packet(1227, "Access denied")}, false, H,
       hosts_text + "Access denied", m},
      {"hosts of six columns", no_master(),
       result_set({"a", "b", "c", "d", "e", "f"}, {{"1", "h", "1", "0", "0", "0"}}), false, 0, "",
       std::nullopt},
      {"hosts with a null host", no_master(), hosts5({"2", std::nullopt, "3307", "0", "0"}), false,
       H, hosts_text + bad, std::nullopt},
      {"hosts with an empty host", master_at("m.example", "3310"),
       hosts5({"2", "", "3307", "0", "0"}), false, H, hosts_text + bad, m},
      {"hosts with a negative port", no_master(), hosts5({"2", "s.example", "-1", "0", "0"}),
       false, H, hosts_text + bad, std::nullopt},
      {"hosts with a null port", no_master(),
       hosts7({"2", "s.example", "u", "p", std::nullopt, "0", "0"}), false, H, hosts_text + bad,
       std::nullopt},
      {"hosts cut off by a lost link", no_master(), Packets{orvex_test::result_header(5)}, true, H,
       hosts_text + "Lost connection to Orvex server during query", std::nullopt},
  };
}

TEST(ReplicationProbe, FailedOrMalformedRepliesGetTheirErrors) {
  for (const FailureCase &c : failure_cases()) {
    SCOPED_TRACE(c.name);
    Script s = probe_script(c.status, c.hosts);
    if (c.peer_closes) {
      s.close();
    } else {
      // The answer to a ping tells whether the probe read its replies to the end. A leftover
      // packet would be taken for the ping's reply.
      answer(s, {orvex_test::ok_packet()}).wait_for_close();  // a ping after the probe
    }
    ScriptedPeer peer(s);
    client_test::Handle conn;
    ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "pw"), nullptr)
        << orvex_error(conn.get());

    // A probe on request that fails leaves the handle connected, in contrast to a failure during
    // connect, which closes it.
    EXPECT_EQ(orvex_rpl_probe(conn.get()), 1);
    EXPECT_EQ(orvex_errno(conn.get()), c.error);
    EXPECT_EQ(std::string(orvex_error(conn.get())), c.message);
    // A master found before the failure stays; a list that could not be read adds
    // nobody.
    if (c.master) {
      EXPECT_EQ(target_of(conn->master_conn), *c.master);
    } else {
      EXPECT_EQ(conn->master_conn, conn.get());
    }
    EXPECT_TRUE(ring_after(conn.get()).empty());
    // Nothing was left unread: the connection is still in step.
    if (!c.peer_closes) {
      EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
    }
  }
}

// The status reply succeeds first, so a master has already been spawned when the hosts reply
// fails. The connect must undo that and yet keep the probe's error readable on the closed handle.
TEST(ReplicationProbe, FailureAtConnectClosesTheHandleAndWhatItSpawned) {
  Script s = probe_script(master_at("m.example", "3310"),
                          Packets{orvex_test::error_packet(1227, "Access denied")});
  ScriptedPeer peer(s.wait_for_close());
  client_test::Handle conn;
  conn->options.probe_replication = 1;
  EXPECT_EQ(client_test::connect_to(conn.get(), peer, "alice", "pw"), nullptr);
  EXPECT_EQ(orvex_errno(conn.get()), static_cast<unsigned>(CLIENT_ERR_PROBE_HOSTS));
  EXPECT_STREQ(orvex_error(conn.get()), "Error on SHOW SLAVE HOSTS:Access denied");
  EXPECT_TRUE(client_test::options_are_empty(conn.get()));
  // The spawned master went with the handle (the sanitizer build sees a leak otherwise).
  EXPECT_EQ(conn->master_conn, conn.get());
  EXPECT_EQ(conn->slave_ring_next, conn.get());
  EXPECT_EQ(conn->net.vio, nullptr);
}

TEST(ReplicationProbe, ReconnectProbesAgainAndPointsTheGroupAtTheHandle) {
  orvex_test::Greeting second_greeting;
  // A different thread id lets the test tell the second connection from the first.
  second_greeting.thread_id = 2;
  // The two probes give different groups: first one slave and no master, then two slaves and a
  // master. A group left over from the first connection would therefore be noticed.
  Script first = probe_script(no_master(), result_set(kShortHosts, {{"1", "10.0.0.1", "3307",
                                                                     "0", "9"}}));
  first.close();
  Script second = probe_script(master_at("192.168.1.5", "3310"), two_short_slaves(),
                               second_greeting);
  answer(second, {orvex_test::ok_packet()}).wait_for_close();
  ScriptedPeer peer({first, second}, {});
  client_test::Handle conn;
  conn->options.probe_replication = 1;
  ASSERT_EQ(client_test::connect_to(conn.get(), peer, "alice", "pw"), conn.get())
      << orvex_error(conn.get());
  ASSERT_EQ(ring_targets(conn.get()), (std::vector<Target>{{"10.0.0.1", 3307, "alice", "pw"}}));
  // Without this wait the ping could be written while the first link is still open, and the test
  // would depend on timing.
  ASSERT_TRUE(peer.wait_finished(0));

  // The ping finds the link gone, reconnects (probing again) and is sent anew.
  ASSERT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_EQ(orvex_thread_id(conn.get()), 2u);
  // Every group pointer names the application's record, none the temporary one.
  EXPECT_EQ(ring_targets(conn.get()), (std::vector<Target>{{"10.0.0.2", 3308, "alice", "pw"},
                                                           {"10.0.0.1", 3307, "alice", "pw"}}));
  std::vector<orvex_conn *> ring = ring_after(conn.get());
  ASSERT_EQ(ring.size(), 2u);
  // The ring has to close on the handle itself. If the last member pointed at another record, a
  // walk that stops at the handle would not end there.
  EXPECT_EQ(ring.back()->slave_ring_next, conn.get());
  EXPECT_EQ(target_of(conn->master_conn), (Target{"192.168.1.5", 3310, "alice", "pw"}));
  EXPECT_EQ(conn->last_used_conn, conn.get());
  EXPECT_EQ(conn->last_slave_conn, nullptr);
  EXPECT_EQ(conn->routing_head, 1);
  // The last entry is the ping: it is a command byte with no text, and statements_seen strips that
  // byte. Its place shows that the new probe finished before the ping was sent again.
  EXPECT_EQ(statements_seen(peer, 1),
            (Strings{"SHOW SLAVE STATUS", "SHOW SLAVE HOSTS", std::string("", 0)}));
}

}  // namespace
