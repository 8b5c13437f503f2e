// The orvex program end to end against orvex-peer: piped input, statements on the
// command line, every output mode, errors and --force, option files, a wrong password,
// and the terminal loop driven through a pseudo-terminal (also losing its server).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/support/peer_process.h"

namespace orvex_cli_test {
namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own peer process and
// empty home directory, and tables made in one test are not there in the next.
class CliPeerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a peer that did
  // not start.
  void SetUp() override { ASSERT_TRUE(peer_.running()) << peer_.error(); }

  // Arguments that log in to the peer, followed by more.
  std::vector<std::string> login(std::vector<std::string> more = {}) const {
    // --no-defaults keeps option files out of the run, so the socket, user, password and database
    // come from this list alone. Arguments in more follow these and can override them, as "-p"
    // does in the terminal test.
    std::vector<std::string> args = {"--no-defaults", "-S", peer_.socket_path(), "-u", "alice",
                                     "--password=secret", "-D", "test"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  CliRun run(std::vector<std::string> more, std::string input = "") const {
    CliOptions options;
    options.input = std::move(input);
    options.env = {{"HOME", home_.path()}};
    return run_cli(login(std::move(more)), options);
  }

  // Fills table t with rows that need escaping and a null.
  void make_table() const {
    // The tab is made by the server with char(9). The note of carol reaches the server as a
    // backslash and an n, which it turns into a real newline: batch output later shows it with one
    // backslash, where a literal backslash would come out doubled.
    const CliRun r = run({"-e",
                          "create table t (id int primary key, name varchar(10), note text);"
                          "insert into t values (1, 'alice', 'tab' || char(9) || 'here'), (2, 'bob', null),"
                          " (3, 'carol', 'two\\nlines')"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Members are destroyed in reverse order, so the home directory is removed before the peer
  // process goes.
  orvex_test::PeerProcess peer_{{"--user", "alice:secret", "--database", "test"}};
  TempDir home_;
};

TEST_F(CliPeerTest, PipedInputGivesBatchOutputWithColumnNames) {
  make_table();
  // Semicolons inside the comment, the quoted text and the backquoted name must not end a
  // statement. If one did, the pieces would reach the server as broken SQL and the status or the
  // error text would show it.
  const CliRun r = run({}, "select id, name, note from t order by id;\n"
                           "-- a comment; not a statement\n"
                           "select 'a;b' as `x;y`, \"it's\" as q;\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Tabs separate the fields, so a tab or newline within a value is written as a backslash
  // sequence and each row stays on one line. Each result starts with its own line of column names.
  EXPECT_EQ(r.out,
            "id\tname\tnote\n"
            "1\talice\ttab\\there\n"
            "2\tbob\tNULL\n"
            "3\tcarol\ttwo\\nlines\n"
            "x;y\tq\n"
            "a;b\tit's\n");
}

TEST_F(CliPeerTest, StatementsOnTheCommandLineWithStatusReplies) {
  // The semicolon in the comment after (20) must not split the insert. The update has no semicolon
  // at all and is ended by the end of its -e argument; the second -e then runs in the same
  // session.
  const CliRun r = run({"-t", "-e",
                        "create table p (id integer primary key auto_increment, v int);"
                        "insert into p (v) values (10), (20) /* two rows; */;"
                        "update p set v = v + 1",
                        "-e", "select count(*) as n from p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Query OK, 0 rows affected \(\d+\.\d\d sec\))")))
      << r.out;
  // The two new rows take the ids 1 and 2, and the peer reports 2. Times vary from run to run, so
  // the patterns accept any number with two decimals.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(Query OK, 2 rows affected, insert id 2 \(\d+\.\d\d sec\)\nRecords: 2  Duplicates: 0  Warnings: 0)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Rows matched: 2  Changed: 2  Warnings: 0)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\| n \|\n\+---\+\n\| 2 \|\n\+---\+\n1 row in set \(\d+\.\d\d sec\))")))
      << r.out;
}

TEST_F(CliPeerTest, EveryOutputMode) {
  make_table();
  // The condition id < 3 leaves out carol, whose note and name play no part here, so two rows with
  // plain values remain.
  const std::string query = "select id, name from t where id < 3 order by id";
  struct {
    std::vector<std::string> args;
    std::string input;
    std::string expected;  // a regular expression over the whole output
  } cases[] = {
      {{"-B", "-e", query}, "", "id\tname\n1\talice\n2\tbob\n"},
      {{"-N", "-e", query}, "", "1\talice\n2\tbob\n"},
      {{"-t", "-e", query}, "",
       R"(\+----\+-------\+\n\| id \| name  \|\n\+----\+-------\+\n\|  1 \| alice \|\n\|  2 \| bob   \|\n\+----\+-------\+\n2 rows in set \(\d+\.\d\d sec\)\n)"},
      {{"-E", "-e", query}, "",
       R"(\*+ 1\. row \*+\n  id: 1\nname: alice\n\*+ 2\. row \*+\n  id: 2\nname: bob\n2 rows in set \(\d+\.\d\d sec\)\n)"},
      {{}, query + "\\G\n", R"(\*+ 1\. row \*+\n  id: 1\nname: alice\n\*+ 2\. row \*+\n  id: 2\nname: bob\n)"},
      {{"-q", "-B", "-e", query}, "", "id\tname\n1\talice\n2\tbob\n"},
      {{"-q", "-t", "-N", "-e", "select id from t where id = 1"}, "",
       R"(\+-+\+\n\| +1 \|\n\+-+\+\n1 row in set \(\d+\.\d\d sec\)\n)"},
      {{"-t", "-e", "select id from t where id > 10"}, "",
       R"(\+----\+\n\| id \|\n\+----\+\nEmpty set \(\d+\.\d\d sec\)\n)"},
      {{"-t", "-N", "-e", "select id from t where id > 10"}, "", R"(Empty set \(\d+\.\d\d sec\)\n)"},
  };
  // regex_match has to cover the whole output, so a stray summary or blank line fails the case.
  // Batch output has no summary line, and neither has \G in piped input, while -t and -E with -e
  // end with one. In the case with -q, -t and -N the width is left open, because a streamed table
  // is sized from declared widths and not from the value 1.
  for (const auto& c : cases) {
    const CliRun r = run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expected))) << c.expected << "\ngot:\n" << r.out;
  }
}

TEST_F(CliPeerTest, LargeResultStreamsRowByRow) {
  // The recursive query produces 50000 rows without a table being filled first. With -q the client
  // writes rows as they arrive instead of holding the whole result.
  const CliRun r = run({"-q", "-N", "-e",
                        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 50000)"
                        " select i, 'row number ' || i from n"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No value contains a newline and -N drops the header, so the count of newlines equals the count
  // of rows.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 50000);
  // The leading newline in the expected ending makes sure that the last line is exactly row 50000
  // and not the tail of a longer one.
  EXPECT_TRUE(r.out.ends_with("\n50000\trow number 50000\n"));
}

TEST_F(CliPeerTest, FirstErrorStopsUnlessForced) {
  const std::string script = "select 1 as a;\nselect nosuch from nowhere;\nselect 2 as b;\n";
  // The second of three statements fails. The first result is already written by then, and the
  // third statement must not run.
  const CliRun stopped = run({}, script);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "a\n1\n");
  EXPECT_EQ(stopped.err, "ERROR 1146: no such table: nowhere\n");

  // With --force the third statement runs as well, but the exit status stays 1, so a calling
  // script can still see that something failed.
  const CliRun forced = run({"--force"}, script);
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.out, "a\n1\nb\n2\n");
  EXPECT_EQ(forced.err, "ERROR 1146: no such table: nowhere\n");

  // An unknown backslash command is found by the client itself, so the message has no error
  // number, unlike those that come from the server.
  const CliRun unknown = run({"-e", "select 1 \\x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "ERROR: unknown command '\\x'\n");
}

TEST_F(CliPeerTest, OptionFileGroupsAndCommandLineOverride) {
  // Settings are taken from the groups [client] and [orvex]. The quotes around the password are
  // not part of it, and skip-column-names without a value acts as a switch. The peer knows only
  // alice, so a login as bob from the file would fail.
  const std::string file = home_.write("my.cnf",
                                       "[client]\n"
                                       "user = bob\n"
                                       "password = \"secret\"\n"
                                       "socket = " + peer_.socket_path() + "\n"
                                       "[other]\n"
                                       "database = nosuch\n"
                                       "[orvex]\n"
                                       "database = test\n"
                                       "skip-column-names\n"
                                       "ssl-ca = /nowhere\n");
  CliOptions options;
  options.env = {{"HOME", home_.path()}};
  // The -u on the command line wins over the user in the file, while the password, socket and
  // database still come from the file. The output is a bare row because the file turns column
  // names off.
  const CliRun r = run_cli({"--defaults-file=" + file, "-u", "alice", "-e", "select database(), user()"},
                           options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "test\talice@localhost\n");
  // An ssl-ca setting produces a warning and nothing more: the run above still ended with status
  // 0.
  EXPECT_NE(r.err.find("--ssl-ca is ignored"), std::string::npos) << r.err;

  // ~/.ka.cnf is read too, unless --no-defaults.
  home_.write(".ka.cnf", "[client]\nuser=alice\npassword=secret\nsocket=" + peer_.socket_path() +
                             "\ndatabase=test\n");
  EXPECT_EQ(run_cli({"-N", "-e", "select user()"}, options).out, "alice@localhost\n");
  // Without the option file the client has neither the socket path nor the login, so the same
  // command must fail.
  EXPECT_NE(run_cli({"--no-defaults", "-N", "-e", "select user()"}, options).status, 0);

  // What the files gave can be shown, and the help shows the values; never the password.
  const CliRun shown = run_cli({"--defaults-file=" + file, "--print-defaults", "-ppw-on-cmdline"}, options);
  // Showing the defaults must work without a login: the user here is still bob, whom the peer
  // would refuse.
  EXPECT_EQ(shown.status, 0) << shown.err;
  // Both passwords are masked, the one from the file and the one given with -p, but the options
  // themselves stay visible in the list.
  EXPECT_NE(shown.out.find("--user=bob --password=***** --socket="), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" -p***** "), std::string::npos) << shown.out;
  const CliRun help = run_cli({"--defaults-file=" + file, "--port=3333", "--help"}, options);
  EXPECT_EQ(help.status, 0);
  // The pattern allows only spaces between the option and the end of its line, so a value printed
  // beside --password would break the match.
  EXPECT_TRUE(std::regex_search(help.out, std::regex(R"(\n  -p, --password\[=name\] *\n)"))) << help.out;
  EXPECT_TRUE(std::regex_search(help.out, std::regex(R"(\nport +3333\n)"))) << help.out;
  EXPECT_TRUE(std::regex_search(help.out, std::regex(R"(\nuser +bob\n)"))) << help.out;
  // The file holds "secret" and the command line "pw-on-cmdline". Neither may turn up anywhere in
  // the two outputs, whatever the layout around it.
  for (const CliRun* out : {&shown, &help}) {
    EXPECT_EQ(out->out.find("secret"), std::string::npos);
    EXPECT_EQ(out->out.find("pw-on-cmdline"), std::string::npos);
  }
}

TEST_F(CliPeerTest, LoginFailuresAndBadArguments) {
  CliOptions options;
  options.env = {{"HOME", home_.path()}};
  const CliRun wrong = run_cli({"--no-defaults", "-S", peer_.socket_path(), "-u", "alice",
                                "-pwrongpass", "-e", "select 1"},
                               options);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  // The pattern covers the whole of standard error, so exactly one line is allowed. Its wording is
  // left open; only the number is fixed.
  EXPECT_TRUE(std::regex_match(wrong.err, std::regex("ERROR 1045: [^\n]*\n"))) << wrong.err;
  EXPECT_EQ(wrong.err.find("wrongpass"), std::string::npos);

  // Nothing listens at this path in the temporary directory, so the connection fails before any
  // login. rfind with position 0 tests that the text starts with the given prefix.
  const CliRun no_server = run_cli({"--no-defaults", "-S", home_.path() + "/none.sock", "-e", "select 1"},
                                   options);
  EXPECT_EQ(no_server.status, 1);
  EXPECT_EQ(no_server.err.rfind("ERROR 2002: ", 0), 0u) << no_server.err;

  // Asking for the password needs a terminal; the piped statements are not read as one.
  options.new_session = true;
  options.input = "select 1;\n";
  // A bare -p asks for the password. The new session has no controlling terminal, and standard
  // input is a pipe holding SQL, so the client must give up instead of taking "select 1;" as the
  // password.
  const CliRun no_tty = run_cli({"--no-defaults", "-S", peer_.socket_path(), "-u", "alice", "-p"},
                                options);
  EXPECT_EQ(no_tty.status, 1);
  EXPECT_NE(no_tty.err.find("no terminal"), std::string::npos) << no_tty.err;

  const CliRun unknown = run_cli({"--no-defaults", "--nosuch"}, {});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown option '--nosuch'"), std::string::npos) << unknown.err;

  // A file named with --defaults-file has to exist. Running on without it would silently use other
  // settings than the caller asked for.
  const CliRun no_file = run_cli({"--defaults-file=" + home_.path() + "/none.cnf", "-e", "select 1"}, {});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_NE(no_file.err.find("does not exist"), std::string::npos) << no_file.err;

  const CliRun version = run_cli({"--version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("orvex 4.0.17", 0), 0u) << version.out;
}

TEST_F(CliPeerTest, LocalFilesOnlyWhenAllowedAndFailedOutputIsAFailure) {
  const std::string data = home_.write("rows.txt", "1\tone\n2\ttwo\n");
  // The script creates the table, loads two lines from the file and counts them, so a result of 2
  // proves that the load took place.
  const std::string load = "create table f (id int, v text);"
                           "load data local infile '" + data + "' into table f;"
                           "select count(*) from f";
  const CliRun refused = run({"-N", "-e", load});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(std::regex_search(refused.err, std::regex("^ERROR \\d+: "))) << refused.err;
  // The refused run had already created table f before its load failed, and the peer keeps it, so
  // this run has to drop it first or its own create would fail.
  const CliRun allowed = run({"-N", "--local-infile", "-e", "drop table f;" + load});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "2\n");

  CliOptions full;
  // Writes to /dev/full fail with "no space left". Output may be buffered, so the failure can
  // surface as late as the final flush, and it must still change the exit status.
  full.stdout_path = "/dev/full";
  const CliRun unwritable = run_cli(login({"-e", "select 1; select 2"}), full);
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "ERROR: could not write the output\n");
}

TEST(CliTcpTest, TcpPortAndCompression) {
  orvex_test::PeerProcess::Options options;
  options.tcp = true;
  // With no socket file offered, a successful login can only have come over TCP.
  options.unix_socket = false;
  options.args = {"--user", "alice:secret", "--database", "test"};
  orvex_test::PeerProcess peer(options);
  ASSERT_TRUE(peer.running()) << peer.error();
  TempDir home;
  CliOptions env;
  env.env = {{"HOME", home.path()}};
  for (const char* compress : {"--skip-compress", "--compress"}) {
    // hex turns 3000 zero bytes into 6000 zeros, and replace turns each pair into "ab". The long
    // repetitive row gives compression something to work on, and the result must be the same with
    // and without it.
    const CliRun r = run_cli({"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(peer.port()),
                              "-u", "alice", "-psecret", compress, "-N", "-e",
                              "select replace(hex(zeroblob(3000)), '00', 'ab')"},
                             env);
    EXPECT_EQ(r.status, 0) << compress << ": " << r.err;
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += "ab";
    EXPECT_EQ(r.out, expected + "\n") << compress;
  }
}

class CliTerminalTest : public CliPeerTest {
 protected:
  // TERM=dumb describes a terminal without cursor control, which keeps the output plain enough for
  // simple text searches.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()}, {"TERM", "dumb"}};
  }
};

TEST_F(CliTerminalTest, PromptMultiLineStatementsCommandsAndHistory) {
  // The later -p overrides the password given by login(), so the client has to ask for it on the
  // terminal.
  PtySession tty(login({"-p"}), env());
  ASSERT_TRUE(tty.started());
  ASSERT_TRUE(tty.wait_for("Enter password: ")) << tty.output();
  tty.type("secret\r");
  ASSERT_TRUE(tty.wait_for("orvex> ")) << tty.output();

  tty.type("select 40 + 2\r");
  // Without a semicolon the statement is unfinished, and the prompt changes to say so. Each
  // wait_for starts searching after the previous match, so a later wait for "orvex> " needs a new
  // prompt and cannot match an old one.
  ASSERT_TRUE(tty.wait_for("    -> ")) << tty.output();
  tty.type("as answer;\r");
  ASSERT_TRUE(tty.wait_for("| answer |")) << tty.output();
  ASSERT_TRUE(tty.wait_for("|     42 |")) << tty.output();
  ASSERT_TRUE(tty.wait_for("1 row in set")) << tty.output();
  ASSERT_TRUE(tty.wait_for("orvex> ")) << tty.output();

  tty.type("select 'open\r");
  // The quote in the prompt tells which kind of string is still open. The line break typed inside
  // it becomes part of the value.
  ASSERT_TRUE(tty.wait_for("    '> ")) << tty.output();
  tty.type("quote' as q\\G\r");
  // \G ends the statement and selects vertical output, which prints the newline as it is. The
  // terminal turns it into "\r\n", hence the carriage return here.
  ASSERT_TRUE(tty.wait_for("q: open\r\nquote")) << tty.output();
  ASSERT_TRUE(tty.wait_for("orvex> ")) << tty.output();

  tty.type("select 777 as dropped \\c\r");
  ASSERT_TRUE(tty.wait_for("orvex> ")) << tty.output();
  // The end of input (Ctrl-D) quits, dropping a statement left unfinished.
  tty.type("select 888 as unfinished\r");
  ASSERT_TRUE(tty.wait_for("    -> ")) << tty.output();
  tty.type("\x04");
  EXPECT_EQ(tty.wait_exit(), 0) << tty.output();
  // The typed text is echoed, so the bare word is bound to appear. With "| " before it, it could
  // only be the header of a result table, which would mean that the statement ran.
  EXPECT_EQ(tty.output().find("| unfinished"), std::string::npos) << tty.output();
  EXPECT_NE(tty.output().find("Bye"), std::string::npos);
  EXPECT_EQ(tty.output().find("| dropped"), std::string::npos) << tty.output();
  EXPECT_EQ(tty.output().find("secret"), std::string::npos) << tty.output();

  struct stat st {};
  const std::string history = home_.path() + "/.orvex_history";
  // The history file is checked after the program has ended. Typed statements may hold private
  // data, so only the owner may read or write it.
  ASSERT_EQ(::stat(history.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CliTerminalTest, LostServerIsReportedAndTheLoopGoesOn) {
  PtySession tty(login(), env());
  ASSERT_TRUE(tty.wait_for("orvex> ")) << tty.output();
  tty.type("select 1 as one;\r");
  ASSERT_TRUE(tty.wait_for("1 row in set")) << tty.output();
  ASSERT_TRUE(tty.wait_for("orvex> ")) << tty.output();
  // The server goes away while the session is idle, so the client can find out only when it
  // handles the next statement.
  EXPECT_EQ(peer_.stop(), 0);
  tty.type("select 2;\r");
  ASSERT_TRUE(tty.wait_for("ERROR 20")) << tty.output();
  ASSERT_TRUE(tty.wait_for("orvex> ")) << tty.output();
  // Three codes are accepted, since the loss can be noticed at different points of sending the
  // statement, reading the reply or connecting again.
  EXPECT_TRUE(std::regex_search(tty.output(), std::regex("ERROR 20(02|06|13): "))) << tty.output();
  tty.type("\\q\r");
  // The quit itself is orderly, but the failed statement leaves its mark: the status is 1, where
  // the session without errors ended with 0.
  EXPECT_EQ(tty.wait_exit(), 1) << tty.output();
}

}  // namespace
}  // namespace orvex_cli_test
