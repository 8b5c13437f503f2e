// LOAD DATA LOCAL INFILE against orvex-peer: the file request, lines and fields split
// across packets, escapes and NULL, the clauses the peer reads, duplicates, an empty
// transfer, protocol faults in the middle of a transfer, and the library's own sender.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "orvex.h"
#include "tests/peer/sql_client.h"

namespace orvex_test {
namespace {

class PeerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"--database", "shop"});
    ASSERT_TRUE(peer_->running()) << peer_->error();
    SqlClient::Options o;
    o.db = "shop";
    c_ = std::make_unique<SqlClient>(*peer_, o);
    ASSERT_TRUE(c_->logged_in());
    ASSERT_EQ(c_->query("create table goods (id integer primary key, name text unique, qty int default 7, note text)")
                  .kind,
              Reply::Kind::ok);
  }

  // Sends `statement`, expects the file request for `file`, sends `pieces` as packets
  // and the closing empty packet, and returns the reply.
  Reply load(const std::string& statement, const std::string& file, const std::vector<Bytes>& pieces) {
    const Reply request = c_->query(statement);
    EXPECT_EQ(request.kind, Reply::Kind::local_file) << describe(request);
    if (request.kind != Reply::Kind::local_file) return request;
    EXPECT_EQ(request.file, file);
    EXPECT_EQ(request.packets.at(0).seq, 1);
    for (const Bytes& p : pieces) c_->channel().write_packet(p);
    c_->channel().write_packet("");
    return c_->read_outcome(c_->next());
  }

  std::unique_ptr<PeerProcess> peer_;
  std::unique_ptr<SqlClient> c_;
};

TEST_F(PeerLoad, InsertsOneRowPerLineWhateverThePacketsCut) {
  const Bytes file =
      "apple\t3\tred\n"
      "pear\t\\N\ttab\\there\n"
      "plum\t5\n"                // too few fields: the rest keep their defaults
      "fig\t1\tx\textra\n"       // too many: the extra one is dropped
      "nul\t0\ta\\0b\\\\c\\\tz\n"  // escapes, an escaped separator too
      "last\t9\tno line feed";
  // Cut in awkward places: inside a line, right after an escape character.
  const std::vector<Bytes> pieces = {file.substr(0, 5), file.substr(5, 14), file.substr(19, 1),
                                     file.substr(20, file.find("\\0") + 1 - 20), file.substr(file.find("\\0") + 1)};
  const Reply r = load("load data local infile 'goods.txt' into table goods (name, qty, note)", "goods.txt", pieces);
  ASSERT_EQ(r.kind, Reply::Kind::ok) << describe(r);
  EXPECT_EQ(r.affected_rows, 6u);
  EXPECT_EQ(r.info, "Records: 6  Deleted: 0  Skipped: 0  Warnings: 2");
  const Reply rows = c_->query("select name, qty, note from goods order by id");
  ASSERT_EQ(rows.rows.size(), 6u);
  EXPECT_EQ(rows.rows[0], (Row{"apple", "3", "red"}));
  EXPECT_EQ(rows.rows[1], (Row{"pear", std::nullopt, "tab\there"}));
  EXPECT_EQ(rows.rows[2], (Row{"plum", "5", std::nullopt}));
  EXPECT_EQ(rows.rows[3], (Row{"fig", "1", "x"}));
  EXPECT_EQ(rows.rows[4], (Row{"nul", "0", Bytes("a\0b\\c\tz", 7)}));
  EXPECT_EQ(rows.rows[5], (Row{"last", "9", "no line feed"}));
}

TEST_F(PeerLoad, ReadsItsClausesAndCountsDuplicates) {
  ASSERT_EQ(c_->query("insert into goods (name) values ('taken')").kind, Reply::Kind::ok);
  const Reply r = load(
      "LOAD DATA LOCAL INFILE \"c:\\\\dir\\\\f.csv\" IGNORE INTO TABLE goods FIELDS TERMINATED BY ',' "
      "ESCAPED BY '' LINES TERMINATED BY '\\r\\n' IGNORE 1 LINES (name, qty)",
      "c:\\dir\\f.csv", {"name,qty\r\nnew,1\r\ntaken,2\r\nback\\slash,3\r\n"});
  ASSERT_EQ(r.kind, Reply::Kind::ok) << describe(r);
  EXPECT_EQ(r.affected_rows, 2u);
  EXPECT_EQ(r.info, "Records: 3  Deleted: 0  Skipped: 1  Warnings: 0");
  EXPECT_EQ(column_of(c_->query("select name from goods order by id")),
            (std::vector<std::string>{"taken", "new", "back\\slash"}));

  // Without IGNORE a duplicate ends the load, and none of its rows stay.
  const Reply dup = load("load data local infile 'f' into table goods (name)", "f", {"fresh\nnew\nlater\n"});
  EXPECT_EQ(dup.error, 1062) << describe(dup);
  EXPECT_EQ(column_of(c_->query("select count(*) from goods")), std::vector<std::string>{"3"});
  // REPLACE takes the new row in place of the old one.
  const Reply rep = load("load data local infile 'f' replace into table goods (name, qty)", "f", {"new\t42\n"});
  EXPECT_EQ(rep.affected_rows, 1u) << describe(rep);
  EXPECT_EQ(column_of(c_->query("select qty from goods where name = 'new'")), std::vector<std::string>{"42"});

  // Inside a transaction the rows wait for its end.
  ASSERT_EQ(c_->query("begin").kind, Reply::Kind::ok);
  const Reply in_txn = load("load data local infile 'f' into table goods (name)", "f", {"maybe\n"});
  EXPECT_EQ(in_txn.status, 3);
  ASSERT_EQ(c_->query("rollback").kind, Reply::Kind::ok);
  EXPECT_TRUE(c_->query("select * from goods where name = 'maybe'").rows.empty());
}

TEST_F(PeerLoad, AnEmptyTransferLoadsNothing) {
  const Reply r = load("load data local infile 'missing.txt' into table goods", "missing.txt", {});
  ASSERT_EQ(r.kind, Reply::Kind::ok) << describe(r);
  EXPECT_EQ(r.affected_rows, 0u);
  EXPECT_EQ(r.info, "Records: 0  Deleted: 0  Skipped: 0  Warnings: 0");
}

TEST_F(PeerLoad, BadStatementsAreRefusedBeforeAnyFileIsAskedFor) {
  struct Case {
    const char* statement;
    uint16_t error;
  } cases[] = {
      {"load data local infile 'f' into table nosuch", 1146},
      {"load data local infile 'f' into table goods (name, nosuch)", 1054},
      {"load data local infile 'f' into table goods fields enclosed by '\"'", 1148},
      {"load data local infile 'f' into table goods lines starting by 'x'", 1148},
      {"load data local infile 'f' into table goods fields terminated by ''", 1148},
      {"load data local infile f into table goods", 1064},
      {"load data local infile 'f' into goods", 1064},
      {"load data local infile 'f' into table goods ignore x lines", 1064},
      {"load data local infile 'f' into table goods (name", 1064},
      {"load data local infile 'f' into table goods extra", 1064},
  };
  for (const Case& tc : cases) {
    const Reply r = c_->query(tc.statement);
    EXPECT_EQ(r.error, tc.error) << tc.statement << ": " << describe(r);
  }
  EXPECT_EQ(c_->command(kCmdPing).kind, Reply::Kind::ok);
}

TEST_F(PeerLoad, AFaultInTheMiddleOfATransferLeavesNoRows) {
  // A packet out of sequence: the peer says so and ends the connection.
  ASSERT_EQ(c_->query("load data local infile 'f' into table goods (name)").kind, Reply::Kind::local_file);
  ASSERT_TRUE(c_->channel().write_packet("one\ntwo\n"));
  ASSERT_TRUE(c_->channel().write_packet("three\n", 9));
  const Reply r = c_->read_outcome(c_->next());
  EXPECT_EQ(r.error, 1156) << describe(r);
  EXPECT_TRUE(c_->closed_by_peer());

  // A client that goes away half-way.
  SqlClient::Options o;
  o.db = "shop";
  {
    SqlClient quitter(*peer_, o);
    ASSERT_EQ(quitter.query("load data local infile 'f' into table goods (name)").kind, Reply::Kind::local_file);
    ASSERT_TRUE(quitter.channel().write_packet("four\nfive\n"));
  }
  SqlClient check(*peer_, o);
  EXPECT_EQ(column_of(check.query("select count(*) from goods")), std::vector<std::string>{"0"});
}

TEST_F(PeerLoad, TheLibrarySendsAFileThePeerLoads) {
  char path[] = "/tmp/orvex-load-test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 3000; ++i) out << "item" << i << '\t' << i << '\n';
  }
  orvex_conn conn;
  ASSERT_EQ(orvex_init(&conn), &conn);
  ASSERT_EQ(orvex_real_connect(&conn, "localhost", "u", "", "shop", 0, peer_->socket_path().c_str(), CAP_LOCAL_FILES),
            &conn)
      << orvex_error(&conn);
  const std::string statement = std::string("load data local infile '") + path + "' into table goods (name, qty)";
  EXPECT_EQ(orvex_query(&conn, statement.c_str()), 0) << orvex_error(&conn);
  EXPECT_EQ(orvex_affected_rows(&conn), 3000u);
  EXPECT_STREQ(orvex_info(&conn), "Records: 3000  Deleted: 0  Skipped: 0  Warnings: 0");
  orvex_close(&conn);
  ::unlink(path);
  EXPECT_EQ(column_of(c_->query("select count(*), sum(qty) from goods")), std::vector<std::string>{"3000"});
}

}  // namespace
}  // namespace orvex_test
