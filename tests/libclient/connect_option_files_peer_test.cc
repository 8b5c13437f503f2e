// A connection whose settings come from an option file alone: orvex-peer runs with one
// account, a file names its socket, the account and a database in an application's
// group, and the handle connects with every argument left empty and runs statements.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

#include "orvex.h"
#include "orvex_net.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/peer_process.h"

namespace {

class OptionFilesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.running()) << peer_.error();
    // The databases the files name, made through a connection given every argument.
    client_test::Handle conn;
    ASSERT_EQ(orvex_real_connect(conn.get(), "localhost", "alice", "secret", nullptr, 0,
                                 peer_.socket_path().c_str(), 0),
              conn.get())
        << orvex_error(conn.get());
    for (const char *statement :
         {"create database shop", "create database stock", "create database given"}) {
      ASSERT_EQ(orvex_query(conn.get(), statement), 0) << statement << ": "
                                                       << orvex_error(conn.get());
    }
  }

  // The single value of a one-row, one-column query, or "" when there is none.
  static std::string Value(orvex_conn *conn, const char *statement) {
    if (orvex_query(conn, statement) != 0) {
      ADD_FAILURE() << statement << ": " << orvex_error(conn);
      return "";
    }
    orvex_result *res = orvex_store_result(conn);
    if (res == nullptr) {
      ADD_FAILURE() << statement << ": no result " << orvex_error(conn);
      return "";
    }
    std::string value;
    orvex_row row = orvex_fetch_row(res);
    if (row != nullptr && orvex_num_fields(res) == 1 && row[0] != nullptr) value = row[0];
    EXPECT_EQ(orvex_num_rows(res), 1u) << statement;
    orvex_free_result(res);
    return value;
  }

  // Writes `body` as the option file <peer dir>/<name> and returns its path.
  std::string Write(const char *name, const std::string &body) {
    const std::string path = peer_.dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
      fputs(body.c_str(), f);
      fclose(f);
    }
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
  }

  // Names the file and the group on the handle and connects with no arguments at all.
  static orvex_conn *ConnectFromFile(orvex_conn *conn, const std::string &file) {
    EXPECT_EQ(orvex_options(conn, OPT_OPTION_FILE, file.c_str()), 0);
    EXPECT_EQ(orvex_options(conn, OPT_OPTION_GROUP, "appgroup"), 0);
    return orvex_real_connect(conn, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  }

  std::string Settings(const char *password) {
    return "[client]\nuser=nobody\ndatabase=ignored\n"
           "[appgroup]\n"
           "socket=" + peer_.socket_path() + "\n"
           "user=alice\n"
           "password=" + password + "\n"
           "database=shop\n";
  }

  orvex_test::PeerProcess peer_{{"--user", "alice:secret"}};
};

TEST_F(OptionFilesPeer, EveryConnectSettingFromTheFile) {
  client_test::Handle conn;
  ASSERT_EQ(ConnectFromFile(conn.get(), Write("app.cnf", Settings("secret"))), conn.get())
      << orvex_errno(conn.get()) << " " << orvex_error(conn.get());

  EXPECT_STREQ(orvex_get_host_info(conn.get()), "Localhost via UNIX socket");
  EXPECT_STREQ(conn->host, "localhost");
  EXPECT_EQ(std::string(conn->unix_socket), peer_.socket_path());
  EXPECT_EQ(conn->port, 0u);
  EXPECT_STREQ(conn->user, "alice");
  EXPECT_STREQ(conn->password, "secret");
  EXPECT_STREQ(conn->db, "shop");
  EXPECT_EQ(conn->options.option_file, nullptr);
  EXPECT_EQ(conn->options.option_group, nullptr);

  // Statements run in the database the file named.
  EXPECT_EQ(Value(conn.get(), "select 1"), "1");
  ASSERT_EQ(orvex_query(conn.get(), "create table item (name varchar(20))"), 0)
      << orvex_error(conn.get());
  ASSERT_EQ(orvex_query(conn.get(), "insert into item values ('pear'), ('plum')"), 0)
      << orvex_error(conn.get());
  EXPECT_EQ(orvex_affected_rows(conn.get()), 2u);
  orvex_result *tables = orvex_list_tables(conn.get(), nullptr);
  ASSERT_NE(tables, nullptr) << orvex_error(conn.get());
  orvex_row table = orvex_fetch_row(tables);
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table[0], "item");
  orvex_free_result(tables);

  ASSERT_EQ(orvex_select_db(conn.get(), "stock"), 0) << orvex_error(conn.get());
  EXPECT_STREQ(conn->db, "stock");
  EXPECT_NE(orvex_query(conn.get(), "select count(*) from item"), 0);

  // A lost link is connected again, by the command that failed to be sent, with the
  // values read; the options block moves into the new connection.
  const uint32 first_thread = orvex_thread_id(conn.get());
  ASSERT_EQ(shutdown(conn->net.vio->fd, SHUT_RDWR), 0);
  ASSERT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_NE(orvex_thread_id(conn.get()), first_thread);
  EXPECT_STREQ(conn->user, "alice");
  EXPECT_STREQ(conn->db, "stock");
  EXPECT_STREQ(conn->options.user, "alice");
  EXPECT_STREQ(conn->options.password, "secret");
  EXPECT_EQ(std::string(conn->options.unix_socket), peer_.socket_path());
  ASSERT_EQ(orvex_select_db(conn.get(), "shop"), 0) << orvex_error(conn.get());
  EXPECT_EQ(Value(conn.get(), "select count(*) from item"), "2");
}

TEST_F(OptionFilesPeer, ArgumentsWinOverTheFileAndARefusalClearsWhatWasRead) {
  const std::string wrong = Write("wrong.cnf", Settings("guess"));
  {
    // The password argument takes the place of the wrong one in the file.
    client_test::Handle conn;
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, wrong.c_str()), 0);
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_GROUP, "appgroup"), 0);
    ASSERT_EQ(orvex_real_connect(conn.get(), nullptr, nullptr, "secret", "given", 0, nullptr, 0),
              conn.get())
        << orvex_error(conn.get());
    EXPECT_STREQ(conn->user, "alice");
    EXPECT_STREQ(conn->db, "given");
    EXPECT_STREQ(conn->options.password, "guess");
  }
  {
    client_test::Handle conn;
    EXPECT_EQ(ConnectFromFile(conn.get(), wrong), nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), 1045u);
    EXPECT_STREQ(orvex_error(conn.get()), "Access denied for user 'alice' (using password: YES)");
    EXPECT_TRUE(client_test::options_are_empty(conn.get()));
  }
}

}  // namespace
