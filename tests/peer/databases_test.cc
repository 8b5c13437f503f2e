// orvex-peer's databases: one SQLite file each in the data directory, made and removed
// by CREATE/DROP DATABASE, chosen by select-db, USE or the login; names that could
// reach outside the directory are refused; SHOW DATABASES and SHOW TABLES with LIKE.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "tests/peer/scratch_dir.h"
#include "tests/peer/sql_client.h"

namespace orvex_test {
namespace {

// The names in a directory (without . and ..), sorted; empty when it does not exist.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // A failed opendir of any kind gives the same empty result, so an empty list alone doesn't show
  // that the directory exists.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir returns names in no fixed order; sorting lets the tests compare the result with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Options that differ from the defaults in the database alone, so the client names it in its login
// instead of selecting it afterwards.
SqlClient::Options in_db(std::string db) {
  SqlClient::Options o;
  o.db = std::move(db);
  return o;
}

TEST(PeerDatabases, EachDatabaseIsAFileThatOutlivesThePeer) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string data = scratch.path + "/data";  // made by the peer
  {
    // The inner block ends this peer and its client before a second peer starts on the same
    // directory. The --database flag makes preset before a client has connected, which the listing
    // below shows.
    PeerProcess peer({"--datadir", data, "--database", "preset"});
    ASSERT_TRUE(peer.running()) << peer.error();
    EXPECT_EQ(entries(data), std::vector<std::string>{"preset.sqlite"});

    SqlClient c(peer);
    const Reply made = c.query("create database shop");
    EXPECT_EQ(made.kind, Reply::Kind::ok) << describe(made);
    EXPECT_EQ(made.affected_rows, 1u);
    EXPECT_EQ(column_of(c.query("show databases")), (std::vector<std::string>{"preset", "shop"}));
    EXPECT_EQ(c.command(kCmdSelectDb, "shop").kind, Reply::Kind::ok);
    EXPECT_EQ(column_of(c.query("select database()")), std::vector<std::string>{"shop"});
    EXPECT_EQ(c.query("create table t (v int)").kind, Reply::Kind::ok);
    EXPECT_EQ(c.query("use preset").kind, Reply::Kind::ok);
    EXPECT_EQ(c.query("create table kept (v text)").kind, Reply::Kind::ok);
    EXPECT_EQ(c.query("insert into kept values ('still here')").kind, Reply::Kind::ok);

    // Dropping removes the file and SQLite's side files; the name can be made again.
    EXPECT_EQ(c.query("drop database shop").kind, Reply::Kind::ok);
    // rfind with position 0 matches at the start of the name or not at all, so this covers
    // shop.sqlite as well as side files named after it, such as shop.sqlite-wal.
    for (const std::string& n : entries(data)) EXPECT_EQ(n.rfind("shop", 0), std::string::npos) << n;
    // SQLite can create a file when it opens one, so selecting a dropped database has to fail
    // instead of quietly bringing it back empty.
    EXPECT_EQ(c.command(kCmdSelectDb, "shop").error, 1049);
    EXPECT_EQ(c.query("create database shop").kind, Reply::Kind::ok);
    EXPECT_EQ(c.query("use shop").kind, Reply::Kind::ok);
    // The new shop must not show table t of the dropped one.
    EXPECT_TRUE(c.query("show tables").rows.empty());
    EXPECT_EQ(peer.stop(), 0);
  }
  // The same flags as before: --database with a file that already exists has to keep its contents,
  // so the row in kept is still there.
  PeerProcess again({"--datadir", data, "--database", "preset"});
  ASSERT_TRUE(again.running()) << again.error();
  SqlClient c(again, in_db("preset"));
  ASSERT_TRUE(c.logged_in()) << describe(c.login());
  EXPECT_EQ(column_of(c.query("select v from kept")), std::vector<std::string>{"still here"});
}

TEST(PeerDatabases, WithoutADataDirectoryAPrivateOneIsRemovedAtTheEnd) {
  ScratchDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned. After
  // that, saved serves just to tell an unset variable from an empty one.
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", tmp.path.c_str(), 1);  // the child takes it over
  PeerProcess peer;
  // The old value goes back before the first ASSERT that follows, since a failed ASSERT returns
  // from the test and would leave TMPDIR changed for the tests after it.
  if (saved != nullptr) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(peer.running()) << peer.error();

  SqlClient c(peer);
  ASSERT_EQ(c.query("create database scratch").kind, Reply::Kind::ok);
  // The one entry is the peer's private data directory; its name starts with a fixed prefix, and
  // the rest isn't checked.
  const std::vector<std::string> made = entries(tmp.path);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind("orvex-peer.", 0), 0u) << made[0];
  EXPECT_EQ(entries(tmp.path + "/" + made[0]), std::vector<std::string>{"scratch.sqlite"});
  c.command(kCmdQuit);
  EXPECT_EQ(peer.stop(), 0);
  // Looking in the parent shows that the directory itself went away, not just the database files
  // in it.
  EXPECT_TRUE(entries(tmp.path).empty());
}

TEST(PeerDatabases, NamesThatCouldLeaveTheDirectoryAreRefused) {
  ScratchDir scratch;
  const std::string data = scratch.path + "/data";
  PeerProcess peer({"--datadir", data});
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient c(peer);
  // Bytes("a\0b", 3) needs its length, or the string would end at the zero. The 65 n's are one
  // byte over the longest name accepted below.
  const Bytes bad[] = {"..", "../outside", "a/b", "/tmp/x", "a.b", "a b", "caf\xe9", Bytes("a\0b", 3),
                       Bytes(65, 'n'), "x-y"};
  for (const Bytes& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c.command(kCmdSelectDb, name).error, 1102);
    // The name with a zero byte goes through select-db and the login, which carry it as raw bytes,
    // but not through SQL text.
    if (name.find('\0') == Bytes::npos) {
      const Reply made = c.query("create database `" + name + "`");
      EXPECT_EQ(made.error, 1102) << describe(made);
      // The name comes back cut to 64 bytes, with '?' for bytes that aren't printable.
      Bytes shown = name.substr(0, 64);
      // For example, caf\xe9 comes back as caf?, and 65 n's come back as 64.
      for (char& ch : shown) {
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
      }
      EXPECT_EQ(made.message, "Incorrect database name '" + shown + "'");
      EXPECT_EQ(c.query("drop database `" + name + "`").error, 1102);
    }
    // A bad name in the login ends that connection, while the same name in a command leaves c
    // usable for the next round.
    SqlClient login(peer, in_db(name));
    EXPECT_EQ(login.login().error, 1102);
    EXPECT_TRUE(login.closed_by_peer());
  }
  // Nothing was made anywhere near the directory.
  EXPECT_TRUE(entries(data).empty());
  // Listing the parent as well would reveal a file made by a name like ../outside.
  EXPECT_EQ(entries(scratch.path), std::vector<std::string>{"data"});
  // The widest names that are allowed.
  for (const Bytes& name : {Bytes(64, 'n'), Bytes("$Aa_09")}) {
    // 64 bytes pass where 65 were refused, and the second name has a dollar sign, both letter
    // cases, an underscore and digits.
    EXPECT_EQ(c.query("create database `" + name + "`").kind, Reply::Kind::ok) << name;
    EXPECT_EQ(c.command(kCmdSelectDb, name).kind, Reply::Kind::ok) << name;
  }
}

// Several clients whose first connection names a database that no one has opened yet:
// each must get in, whichever of them opens the file first.
TEST(PeerDatabases, ConcurrentFirstConnectionsToAFreshDatabaseAllGetIn) {
  // Each round starts a new peer, because the race is over the first opening and happens once per
  // database.
  constexpr int kRounds = 12;
  constexpr int kClients = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PeerProcess peer({"--database", "fresh"});
    ASSERT_TRUE(peer.running()) << peer.error();
    // Each thread blocks until all six have arrived, so the connections start as close together as
    // possible.
    std::latch start(kClients);
    std::vector<Reply> logins(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      // i is captured by value because the loop changes it. The rest is captured by reference and
      // outlives the threads, which are joined before the round ends.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        SqlClient c(peer, in_db("fresh"));
        // Each thread writes its own slot, so no lock is needed, and the slots are read after the
        // joins.
        logins[i] = c.login();
        // After a failed login the slot keeps the login's reply, so the check below prints the
        // real cause. IF NOT EXISTS lets all six clients send the same statement.
        if (c.logged_in()) logins[i] = c.query("create table if not exists t (v int)");
      });
    }
    for (std::thread& t : threads) t.join();
    for (const Reply& r : logins) EXPECT_EQ(r.kind, Reply::Kind::ok) << describe(r);
  }
}

// A database file that exists but is no SQLite database is not "unknown": the error says
// what is wrong with it.
TEST(PeerDatabases, AFileSqliteCannotOpenIsReportedAsSuch) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  {
    std::ofstream bad(scratch.path + "/bad.sqlite");
    // A SQLite file begins with a fixed header string, which these bytes don't match. The block
    // closes the stream, so the data is on disk before the peer starts.
    bad << std::string(4096, 'x');
  }
  PeerProcess peer({"--datadir", scratch.path});
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient c(peer);
  const Reply r = c.command(kCmdSelectDb, "bad");
  EXPECT_EQ(r.error, 1105) << describe(r);
  // The prefix alone is compared; the text after the colon is the reason and may vary.
  EXPECT_EQ(r.message.rfind("Cannot open database 'bad': ", 0), 0u) << r.message;
  EXPECT_EQ(c.command(kCmdSelectDb, "missing").error, 1049);
}

TEST(PeerDatabases, UnknownAndDuplicateDatabasesGetTheirErrors) {
  PeerProcess peer({"--database", "home"});
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient c(peer, in_db("home"));
  ASSERT_TRUE(c.logged_in());
  // The rows run in order on one connection and build on each other: other is created in the third
  // and dropped in the sixth. Successful rows expect error 0 and an empty message.
  struct Case {
    const char* statement;
    Reply::Kind kind;
    uint16_t error;
    const char* message;
    uint64_t affected;
  } cases[] = {
      {"create database home", Reply::Kind::error, 1007, "Can't create database 'home'; database exists", 0},
      {"create database if not exists home", Reply::Kind::ok, 0, "", 0},
      {"create schema other", Reply::Kind::ok, 0, "", 1},
      {"drop database nope", Reply::Kind::error, 1008, "Can't drop database 'nope'; database doesn't exist", 0},
      {"drop database if exists nope", Reply::Kind::ok, 0, "", 0},
      {"drop schema other", Reply::Kind::ok, 0, "", 0},
      {"use nope", Reply::Kind::error, 1049, "Unknown database 'nope'", 0},
      {"show tables from nope", Reply::Kind::error, 1049, "Unknown database 'nope'", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.statement);
    const Reply r = c.query(tc.statement);
    EXPECT_EQ(r.kind, tc.kind) << describe(r);
    EXPECT_EQ(r.error, tc.error);
    EXPECT_EQ(r.message, tc.message);
    EXPECT_EQ(r.affected_rows, tc.affected);
  }
  const Reply select = c.command(kCmdSelectDb, "nope");
  EXPECT_EQ(select.error, 1049);
  EXPECT_EQ(select.message, "Unknown database 'nope'");
  // An empty name counts as no database chosen, not as an unknown one.
  EXPECT_EQ(c.command(kCmdSelectDb, "").error, 1046);
  // A change of user to an unknown database is refused and keeps the old one.
  EXPECT_EQ(c.command(kCmdChangeUser, Bytes("v\0\0nope", 7)).error, 1049);
  EXPECT_EQ(column_of(c.query("select database(), user()")), std::vector<std::string>{"home"});
  EXPECT_EQ(column_of(c.query("select user()")), std::vector<std::string>{"u@localhost"});
  // The payload is the user v, a zero, an empty scramble, a zero and an empty database name. This
  // change succeeds and leaves the connection without a database.
  EXPECT_EQ(c.command(kCmdChangeUser, Bytes("v\0\0", 3)).kind, Reply::Kind::ok);
  // The second argument picks the column: 1 is user(), where the calls without it read column 0.
  EXPECT_EQ(column_of(c.query("select database(), user()"), 1), std::vector<std::string>{"v@localhost"});
  EXPECT_EQ(column_of(c.query("select database()")), std::vector<std::string>{"NULL"});

  SqlClient refused(peer, in_db("nope"));
  EXPECT_EQ(refused.login().error, 1049);
  EXPECT_TRUE(refused.closed_by_peer());
}

TEST(PeerDatabases, WithoutADatabaseOnlyTableFreeStatementsRun) {
  PeerProcess peer({"--database", "mine"});
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient c(peer);
  // The peer has a database, but a login that names none doesn't get it as a default.
  EXPECT_EQ(column_of(c.query("select 6 * 7, database()")), std::vector<std::string>{"42"});
  for (const char* s : {"create table t (v int)", "select * from t", "insert into t values (1)", "show tables",
                        "load data local infile 'f' into table t"}) {
    const Reply r = c.query(s);
    EXPECT_EQ(r.error, 1046) << s << ": " << describe(r);
    EXPECT_EQ(r.message, "No database selected") << s;
  }
  EXPECT_EQ(c.field_list("t", "").error, 1046);

  // The connection that drops its own database has none afterwards.
  ASSERT_EQ(c.query("use mine").kind, Reply::Kind::ok);
  // With t in place before the drop, the 1046 below comes from the lost selection and not from a
  // table that never existed.
  ASSERT_EQ(c.query("create table t (v int)").kind, Reply::Kind::ok);
  ASSERT_EQ(c.query("drop database mine").kind, Reply::Kind::ok);
  EXPECT_EQ(column_of(c.query("select database()")), std::vector<std::string>{"NULL"});
  EXPECT_EQ(c.query("select * from t").error, 1046);
}

TEST(PeerDatabases, ShowTablesAndDatabasesFilterWithLike) {
  // The names tell a wildcard from a literal underscore: 's_o%' matches shop and stock, whose
  // third letter is o, while 's\_%' matches s_x alone.
  PeerProcess peer({"--database", "shop", "--database", "stock", "--database", "s_x"});
  ASSERT_TRUE(peer.running()) << peer.error();
  SqlClient c(peer, in_db("shop"));
  ASSERT_TRUE(c.logged_in());
  // The view has to appear in the listing and the index must not. Upper shows both the sort order
  // and that LIKE minds case.
  for (const char* s : {"create table t1 (a int)", "create table t2 (a int)", "create table t_x (a int)",
                        "create table tax (a int)", "create table Upper (a int)", "create view v as select 1",
                        "create index i on t1 (a)"}) {
    ASSERT_EQ(c.query(s).kind, Reply::Kind::ok) << s;
  }
  using Names = std::vector<std::string>;
  // Names are expected in byte order: capitals before small letters, and digits before the
  // underscore, so t2 comes before t_x and t_x before tax. C++ halves the backslashes, so 't\\_%'
  // reaches the peer as 't\_%'.
  struct Case {
    const char* statement;
    Names names;
  } cases[] = {
      {"show tables", {"Upper", "t1", "t2", "t_x", "tax", "v"}},
      {"SHOW TABLES LIKE '%'", {"Upper", "t1", "t2", "t_x", "tax", "v"}},
      {"show tables like 't_'", {"t1", "t2"}},
      {"show tables like 't\\_%'", {"t_x"}},
      {"show tables like \"%x\"", {"t_x", "tax"}},
      {"show tables like 'T%'", {}},  // case matters
      {"show tables like 'u%'", {}},
      {"show tables like 'a\\'b'", {}},
      {"show tables like 'v';", {"v"}},
      {"show tables from stock", {}},
      {"show databases", {"s_x", "shop", "stock"}},
      {"show databases like 's_o%'", {"shop", "stock"}},
      {"show databases like 's\\_%'", {"s_x"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.statement);
    const Reply r = c.query(tc.statement);
    // A listing without matches is still a result set with one column and no rows, not a plain OK.
    ASSERT_EQ(r.kind, Reply::Kind::result) << describe(r);
    ASSERT_EQ(r.columns.size(), 1u);
    EXPECT_EQ(column_of(r), tc.names);
  }
  const Reply tables = c.query("show tables");
  EXPECT_EQ(tables.columns[0].name, "Tables_in_shop");
  EXPECT_EQ(tables.columns[0].type, 253);
  // The heading names the database that is listed, not the current one, which is still shop.
  EXPECT_EQ(c.query("show tables from stock").columns.at(0).name, "Tables_in_stock");
  EXPECT_EQ(c.query("show databases").columns.at(0).name, "Database");
}

}  // namespace
}  // namespace orvex_test
