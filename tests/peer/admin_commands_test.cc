// orvex-peer's commands around the statements: the field list (descriptors with
// defaults, no header, no rows), the process list, kill (of an idle connection and of a
// running statement), refresh, debug, statistics, the replication statements and
// shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tests/peer/sql_client.h"

namespace orvex_test {
namespace {

// Drives a running peer through several client connections at once and checks its replies to
// administrative commands, in places down to payload bytes and sequence numbers. One connection
// acts while another watches it through the process list, because a connection busy with a
// statement cannot report on itself. Effects that may lag behind a reply are polled with a time
// limit. A bare send leaves its reply unread, so the reply has to be collected before that
// connection is used for another command. in_db builds the options for a client that logs in to a
// given database.
SqlClient::Options in_db(std::string db, bool tcp = false) {
  SqlClient::Options o;
  o.db = std::move(db);
  o.tcp = tcp;
  return o;
}

// Appends the encoded parts in order, so an expected descriptor can be written field by field; an
// empty list gives an empty payload.
Bytes lenc_texts(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out += lenc_text(p);
  return out;
}

// Waits until `done` holds, up to 10 seconds.
template <typename F>
bool eventually(F done) {
  // The steady clock keeps the limit independent of changes to the system time. The limit is
  // checked only between calls, so a slow condition can overrun it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The process-list row of connection `id`, or a row of nulls when it is not listed.
Row process_row(SqlClient& c, uint32_t id) {
  const Reply r = c.command(kCmdProcessInfo);
  for (const Row& row : r.rows) {
    // Only rows of eight columns are accepted. A peer with a certificate adds a ninth, so this
    // helper would find nothing there.
    if (row.size() == 8 && row[0] == std::to_string(id)) return row;
  }
  // Eight nulls let callers index any column without a check: comparing a null with "Query" is
  // simply false.
  return Row(8);
}
// The Id column is null only in the fallback row, since a match requires it to equal the number
// asked for.
bool listed(SqlClient& c, uint32_t id) { return process_row(c, id)[0].has_value(); }

// A statement that runs until it is interrupted.
constexpr const char* kEndless =
    "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c";

TEST(PeerFieldList, DescribesColumnsWithTheirDefaults) {
  PeerProcess peer({"--database", "shop"});
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient c(peer, in_db("shop"));
  ASSERT_EQ(c.query("create table goods (id integer primary key, name varchar(12) not null default 'none', "
                    "note text, price decimal(8,2) default 0, maybe int default null, odd text default 'x\\0y')")
                .kind,
            Reply::Kind::ok);

  const Reply all = c.field_list("goods", "");
  ASSERT_EQ(all.kind, Reply::Kind::result) << describe(all);
  ASSERT_EQ(all.columns.size(), 6u);
  // No header and no rows: descriptors numbered from 1, then the end marker.
  ASSERT_EQ(all.packets.size(), 7u);
  for (size_t i = 0; i < all.packets.size(); ++i) EXPECT_EQ(all.packets[i].seq, i + 1);
  // The three-byte length has its low byte first, so 0c 00 00 is the 12 of varchar(12), and fd is
  // the type 253 expected in the table below. The declared default comes last as ordinary text.
  EXPECT_EQ(all.packets[1].payload,
            lenc_texts({"goods", "name", Bytes("\x0c\x00\x00", 3), "\xfd", Bytes("\x01\x00\x00", 3), "none"}));
  // A null default is the single byte 0xfb, not a text, so it is appended outside lenc_texts,
  // which would put a length in front of it.
  EXPECT_EQ(all.packets[0].payload,
            lenc_texts({"goods", "id", Bytes("\x0b\x00\x00", 3), "\x03", Bytes("\x03\x02\x00", 3)}) + "\xfb");
  // The default of "odd" contains a zero byte, so its expected value needs an explicit length of
  // 3; a plain literal would end after the x. The default of "price" is expected as declared, 0,
  // and not padded to its two decimals.
  struct Want {
    const char* name;
    uint8_t type;
    Value default_value;
  } want[] = {{"id", 3, std::nullopt},       {"name", 253, "none"},   {"note", 252, std::nullopt},
              {"price", 0, "0"},             {"maybe", 3, std::nullopt}, {"odd", 252, Bytes("x\0y", 3)}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(all.columns[i].name, want[i].name);
    EXPECT_EQ(all.columns[i].table, "goods");
    EXPECT_EQ(all.columns[i].type, want[i].type) << want[i].name;
    // The outer optional says that the descriptor carried a default at all, the inner one whether
    // that default is null. A column without a default must therefore hold a null, not lack the
    // field.
    EXPECT_EQ(all.columns[i].default_value, std::optional<Value>(want[i].default_value)) << want[i].name;
  }
  EXPECT_EQ(all.columns[3].decimals, 2);

  // The percent sign matches any run of characters and the underscore exactly one: "_d%" finds id
  // and odd, whose second letter is d. "ID" finds nothing because the match is case-sensitive.
  struct Wild {
    const char* wild;
    std::vector<std::string> names;
  } wilds[] = {{"n%", {"name", "note"}}, {"%e", {"name", "note", "price", "maybe"}}, {"_d%", {"id", "odd"}},
               {"ID", {}}, {"id", {"id"}}};
  for (const Wild& w : wilds) {
    const Reply r = c.field_list("goods", w.wild);
    std::vector<std::string> names;
    for (const ColumnInfo& col : r.columns) names.push_back(col.name);
    EXPECT_EQ(names, w.names) << w.wild;
  }
  // Nothing stray follows the end marker.
  const Reply ping = c.command(kCmdPing);
  EXPECT_EQ(ping.kind, Reply::Kind::ok);
  EXPECT_EQ(ping.packets.at(0).seq, 1);

  // The message names the table with its database, although the client sent the bare name.
  const Reply missing = c.field_list("nosuch", "");
  EXPECT_EQ(missing.error, 1146);
  EXPECT_EQ(missing.message, "Table 'shop.nosuch' doesn't exist");
  // Without the zero the whole data is the table name.
  c.send(kCmdFieldList, "goods");
  EXPECT_EQ(c.read_field_list().columns.size(), 6u);
}

TEST(PeerProcessList, ListsEveryConnectionAndWhatItDoes) {
  PeerProcess::Options options;
  options.args = {"--database", "work"};
  options.tcp = true;
  PeerProcess peer(options);
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient worker(peer, in_db("work"));
  SqlClient::Options remote_options;
  remote_options.user = "remote";
  remote_options.tcp = true;
  SqlClient remote(peer, remote_options);
  SqlClient asker(peer);
  ASSERT_TRUE(worker.logged_in() && remote.logged_in() && asker.logged_in());

  const Reply list = asker.command(kCmdProcessInfo);
  ASSERT_EQ(list.kind, Reply::Kind::result) << describe(list);
  std::vector<std::string> names;
  for (const ColumnInfo& col : list.columns) names.push_back(col.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Id", "User", "Host", "db", "Command", "Time", "State", "Info"}));
  // The asking connection counts too, which makes three.
  ASSERT_EQ(list.rows.size(), 3u);
  // The idle time varies from run to run, so it is checked against a bound and then replaced by a
  // fixed word, which lets the rest of the row be compared exactly.
  Row first = list.rows[0];
  ASSERT_TRUE(first[5]);
  EXPECT_LT(std::stoi(*first[5]), 5);  // seconds idle
  first[5] = "idle";
  EXPECT_EQ(first, (Row{std::to_string(worker.thread_id()), "u", "localhost", "work", "Sleep", "idle",
                        std::nullopt, std::nullopt}));
  const Row& r = list.rows[1];
  EXPECT_EQ(r[0], std::to_string(remote.thread_id()));
  EXPECT_EQ(r[1], "remote");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // client's port after the colon varies.
  EXPECT_EQ(r[2]->rfind("127.0.0.1:", 0), 0u) << *r[2];
  EXPECT_EQ(r[3], std::nullopt);
  EXPECT_EQ(list.rows[2][4], "Processlist");

  // A statement waiting for another connection's lock shows as a running query.
  ASSERT_EQ(worker.query("create table t (v int)").kind, Reply::Kind::ok);
  SqlClient holder(peer, in_db("work"));
  // The open transaction holds the lock that the insert needs, so the worker stays inside its
  // statement until the commit below.
  ASSERT_EQ(holder.query("begin immediate").kind, Reply::Kind::ok);
  // The statement is sent without waiting for its reply, which cannot come before the commit;
  // query would block here.
  worker.send(kCmdQuery, "insert into t values (1)");
  EXPECT_TRUE(eventually([&] { return process_row(asker, worker.thread_id())[4] == "Query"; }));
  // Fetching the row again is free of a race, because the statement cannot finish while the lock
  // is held.
  const Row busy = process_row(asker, worker.thread_id());
  EXPECT_EQ(busy[6], "executing");
  EXPECT_EQ(busy[7], "insert into t values (1)");
  ASSERT_EQ(holder.query("commit").kind, Reply::Kind::ok);
  EXPECT_EQ(worker.read_outcome(worker.next()).affected_rows, 1u);
  // It goes back to sleep once its reply is out.
  EXPECT_TRUE(eventually([&] { return process_row(asker, worker.thread_id())[4] == "Sleep"; }));
}

// A client that has its answer is idle: the process list never shows the statement
// it just finished, however soon it is asked.
TEST(PeerProcessList, AnAnsweredConnectionIsListedIdle) {
  PeerProcess peer({"--database", "work"});
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient worker(peer, in_db("work"));
  SqlClient asker(peer);
  ASSERT_TRUE(worker.logged_in() && asker.logged_in());
  // Even rounds end with a result set and odd ones with a status reply, so both ways of finishing
  // a reply are covered. The many rounds give a late state change a chance to show.
  for (int i = 0; i < 2000; ++i) {
    const bool result_set = i % 2 == 0;
    const Reply r =
        worker.query(result_set ? "select " + std::to_string(i) : std::string("create table if not exists t (v)"));
    ASSERT_EQ(r.kind, result_set ? Reply::Kind::result : Reply::Kind::ok) << describe(r);
    // The row is read once and not polled: waiting for "Sleep" would hide the very delay this test
    // looks for.
    const Row row = process_row(asker, worker.thread_id());
    ASSERT_EQ(row[4], "Sleep") << "after statement " << i;
    ASSERT_EQ(row[7], std::nullopt) << "after statement " << i;
  }
}

TEST(PeerKill, EndsTheConnectionNamed) {
  PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient victim(peer), killer(peer);
  ASSERT_TRUE(victim.logged_in() && killer.logged_in());

  // The id travels as four bytes, low byte first: 00 28 6b ee is 0xee6b2800, or 4000000000. It is
  // above 2147483647, so treating it as signed would print a negative number in the message.
  const Reply unknown = killer.command(kCmdProcessKill, Bytes("\x00\x28\x6b\xee", 4));  // 4000000000
  EXPECT_EQ(unknown.error, 1094);
  EXPECT_EQ(unknown.message, "Unknown thread id: 4000000000");
  // Data of 0 to 3 bytes is too short for an id and must be refused, not padded.
  for (size_t n = 0; n < 4; ++n) EXPECT_EQ(killer.command(kCmdProcessKill, Bytes(n, '\x01')).kind, Reply::Kind::error);

  Bytes id;
  wire::put_int(id, victim.thread_id(), 4);
  EXPECT_EQ(killer.command(kCmdProcessKill, id).kind, Reply::Kind::ok);
  EXPECT_TRUE(victim.closed_by_peer());
  // The row may outlive the closed socket for a moment. The second kill has to wait for it to go,
  // or the id might still be known.
  EXPECT_TRUE(eventually([&] { return !listed(killer, victim.thread_id()); }));
  EXPECT_EQ(killer.command(kCmdProcessKill, id).error, 1094);

  // Killing oneself: the reply comes, then the connection ends.
  Bytes own;
  wire::put_int(own, killer.thread_id(), 4);
  EXPECT_EQ(killer.command(kCmdProcessKill, own).kind, Reply::Kind::ok);
  EXPECT_TRUE(killer.closed_by_peer());
}

TEST(PeerKill, StopsARunningStatement) {
  PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient runner(peer), killer(peer);
  runner.send(kCmdQuery, kEndless);
  // The statement must be seen running before the kill; otherwise the test could end up killing an
  // idle connection.
  ASSERT_TRUE(eventually([&] { return process_row(killer, runner.thread_id())[4] == "Query"; }));
  Bytes id;
  wire::put_int(id, runner.thread_id(), 4);
  EXPECT_EQ(killer.command(kCmdProcessKill, id).kind, Reply::Kind::ok);
  EXPECT_TRUE(eventually([&] { return !listed(killer, runner.thread_id()); }));
  wire::Packet p;
  // Whatever was sent before the connection ended is read and dropped, as the test does not
  // prescribe it; the loop ends at the first read that does not succeed.
  while (runner.channel().read_packet(p, kReplyWait) == wire::IoStatus::ok) {
  }
  // The connection that issued the kill must be unaffected, and the peer must still stop with exit
  // status 0.
  EXPECT_EQ(killer.command(kCmdPing).kind, Reply::Kind::ok);
  EXPECT_EQ(peer.stop(), 0);
}

TEST(PeerAdmin, RefreshDebugAndStatisticsAnswer) {
  PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  // The second client is never used; it is there so that the statistics report two threads.
  SqlClient c(peer), other(peer);
  for (const Bytes& options : {Bytes(), Bytes("\x01"), Bytes("\xff")}) {
    const Reply r = c.command(kCmdRefresh, options);
    // The length is given because the payload starts with a zero byte, at which a plain literal
    // would end.
    EXPECT_EQ(r.packets.at(0).payload, Bytes("\x00\x00\x00\x02\x00", 5));
  }
  EXPECT_EQ(c.command(kCmdDebug).packets.at(0).payload, Bytes("\x00\x00\x00\x02\x00", 5));
  // The answer is bare text and not a status or result reply, so the packet is taken directly
  // instead of through command.
  c.send(kCmdStatistics);
  const wire::Packet stat = c.next();
  EXPECT_EQ(stat.seq, 1);
  EXPECT_EQ(stat.payload.rfind("Uptime: ", 0), 0u) << stat.payload;
  EXPECT_NE(stat.payload.find("  Threads: 2  Questions: "), std::string::npos) << stat.payload;
}

TEST(PeerAdmin, ReplicationStatementsDescribeAServerOnItsOwn) {
  PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient c(peer);
  const Reply status = c.query("SHOW SLAVE STATUS");
  ASSERT_EQ(status.kind, Reply::Kind::result) << describe(status);
  EXPECT_GT(status.columns.size(), 2u);
  EXPECT_EQ(status.columns.at(0).name, "Master_Host");
  EXPECT_EQ(status.columns.at(2).name, "Master_Port");
  EXPECT_TRUE(status.rows.empty());
  // Lower case and a closing semicolon are accepted here, as upper case without one was above.
  const Reply hosts = c.query("show slave hosts;");
  ASSERT_EQ(hosts.kind, Reply::Kind::result) << describe(hosts);
  std::vector<std::string> names;
  for (const ColumnInfo& col : hosts.columns) names.push_back(col.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Server_id", "Host", "Port", "Rpl_recovery_rank", "Master_id"}));
  EXPECT_TRUE(hosts.rows.empty());
  // The whole statement has to match: one extra word makes it a syntax error.
  EXPECT_EQ(c.query("show slave status now").error, 1064);
}

TEST(PeerAdmin, ShutdownAnswersThenStopsThePeer) {
  PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient idle(peer), busy(peer), admin(peer);
  busy.send(kCmdQuery, kEndless);  // a running statement does not hold the shutdown up
  ASSERT_TRUE(eventually([&] { return process_row(admin, busy.thread_id())[4] == "Query"; }));
  EXPECT_EQ(admin.command(kCmdShutdown).packets.at(0).payload, Bytes("\x00\x00\x00\x02\x00", 5));
  // The reply was read first, so the closing must come after the answer and not in place of it.
  EXPECT_TRUE(admin.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  struct stat st;
  // stat starts to fail once the socket file is gone, which shows from outside that the peer has
  // cleaned up without being told to by stop.
  EXPECT_TRUE(eventually([&] { return ::stat(peer.socket_path().c_str(), &st) != 0; }));
  EXPECT_EQ(peer.stop(), 0);  // it had already ended by itself, cleanly
}

}  // namespace
}  // namespace orvex_test
