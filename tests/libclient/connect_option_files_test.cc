// Connection options read from option files at connect time: the 27 keys and their
// effects, name spelling (case, underscores, prefixes), values that are missing or
// not numbers, and which groups and files are read.
//
// A handle only keeps what it read while it is connected (a failed connect clears the
// options block), so every case connects to an orvex-peer that takes any user with an
// empty password and holds the databases the cases name. The fixed option directories and the home directory point into a
// temporary tree, so no test reads the machine's own option files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "ka_init.h"
#include "ka_options.h"
#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/peer_process.h"

namespace {

// Runs connects against one shared peer process while the library's search for option files is
// redirected into a fresh temporary tree per test. SetUp saves default_directories, home_dir and
// defaults_extra_file and replaces them, the tests write files with Write and have them read by
// connecting, and TearDown puts the saved values back before it removes the tree. These globals
// belong to the whole process, and the first two point into members of the fixture, so two such
// tests must not run at once in one process, and etc_, data_ and home_buffer_ must not change
// while installed.
class OptionFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new orvex_test::PeerProcess(
        {"--database", "shop", "--database", "given", "--database", "common"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peer_->running()) << peer_->error();
    // The library's set-up reads HOME once; run it before home_dir is pointed away.
    ASSERT_EQ(orvex_once_init(), 0);
    char pattern[] = "/tmp/orvex_option_files.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char *sub : {"/etc", "/data", "/home"})
      ASSERT_EQ(mkdir((root_ + sub).c_str(), 0700), 0);
    etc_ = root_ + "/etc/";
    data_ = root_ + "/data";
    home_ = root_ + "/home/";
    for (int i = 0; i < 5; i++) saved_dirs_[i] = default_directories[i];
    // The array keeps bare pointers, so etc_ and data_ must stay alive and unmodified until
    // TearDown; as members they outlive it.
    default_directories[0] = etc_.c_str();
    default_directories[1] = data_.c_str();
    saved_home_ = home_dir;
    snprintf(home_buffer_, sizeof home_buffer_, "%s", home_.c_str());
    home_dir = home_buffer_;
    saved_extra_ = defaults_extra_file;
    defaults_extra_file = nullptr;
  }
  void TearDown() override {
    // SetUp may have stopped before it saved anything. Restoring in that case would write the null
    // initial values of saved_dirs_ and saved_home_ over the library's globals.
    if (root_.empty()) return;
    for (int i = 0; i < 5; i++) default_directories[i] = saved_dirs_[i];
    home_dir = saved_home_;
    defaults_extra_file = saved_extra_;
    EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
  }

  // Writes an option file that only its owner may change (others' files are ignored).
  std::string Write(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    // fopen creates with 0666 less the umask, so a umask of 0 would leave the file writable by
    // others; the explicit mode makes the result independent of the caller's umask.
    EXPECT_EQ(chmod(path.c_str(), 0644), 0);
    return path;
  }

  // Connects to the peer as an anonymous user with the given database argument; the
  // host, user, password and socket arguments always win over the options.
  static bool Connect(orvex_conn *conn, const char *db = nullptr) {
    const std::string socket_path = peer_->socket_path();
    // The user and password are non-null even where empty, so user= and password= lines end up in
    // the options without affecting the login. Only db may be null, which lets a database= line
    // pick the database. Success is told by getting the same handle back.
    if (orvex_real_connect(conn, "localhost", "tester", "", db, 0, socket_path.c_str(), 0) ==
        conn)
      return true;
    ADD_FAILURE() << "connect failed: " << orvex_errno(conn) << " " << orvex_error(conn);
    return false;
  }

  static orvex_test::PeerProcess *peer_;
  std::string root_, etc_, data_, home_;
  const char *saved_dirs_[5] = {};
  char *saved_home_ = nullptr;
  char home_buffer_[512] = {};
  const char *saved_extra_ = nullptr;
};

orvex_test::PeerProcess *OptionFiles::peer_ = nullptr;

// A null text counts as a mismatch, because strcmp on null is undefined; a key that wasn't read
// then fails the check instead of crashing the test.
bool same(const char *text, const char *expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

TEST_F(OptionFiles, EachKeyHasItsEffect) {
  using Options = orvex_conn_options;
  struct Case {
    const char *name;
    std::string lines;     // the body of group [client]
    uint32 preset_flags;   // options.client_flag before connecting
    // Gets the options block, which holds what the file said, and the connection, which holds what
    // the connect made of it; the two differ where an argument wins.
    std::function<bool(const Options &, const orvex_conn *)> holds;
  } table[] = {
      {"underscores read as dashes", "connect_timeout=5\n", 0,
       [](const Options &o, const orvex_conn *) { return o.connect_timeout == 5; }},
      {"old name of the time-out", "timeout=7\n", 0,
       [](const Options &o, const orvex_conn *) { return o.connect_timeout == 7; }},
      {"unique prefix", "comp\n", 0,
       [](const Options &o, const orvex_conn *c) { return o.compress == 1 && c->net.compress; }},
      {"key in capitals", "PORT=3307\n", 0,
       [](const Options &o, const orvex_conn *c) { return o.port == 3307 && c->port == 3307; }},
      {"ambiguous prefixes, unknown and empty names are ignored",
       "ssl\nssl=1\np=1\nco\nno-such-key=1\n=5\n", 0,
       [](const Options &o, const orvex_conn *) {
         // Byte comparison against a zeroed block shows that no field changed, option_file
         // included, which must be null again by now. It covers padding too, so it needs the
         // handle's block to be zero-filled throughout. In this row ssl could start ssl-key or
         // ssl-cert, p could start port or password, and co could start compress or
         // connect-timeout, so none of them selects a key.
         Options zero;
         std::memset(&zero, 0, sizeof zero);
         return std::memcmp(&o, &zero, sizeof zero) == 0;
       }},
      {"prefix of a text key", "pass=pw\nuse=u\n", 0,
       [](const Options &o, const orvex_conn *) {
         return same(o.password, "pw") && same(o.user, "u");
       }},
      {"local-infile=0 clears only its bit", "local-infile=0\n", CAP_LOCAL_FILES | CAP_FOUND_ROWS,
       [](const Options &o, const orvex_conn *) { return o.client_flag == CAP_FOUND_ROWS; }},
      {"local-infile without a value sets it", "local-infile\n", 0,
       [](const Options &o, const orvex_conn *c) {
         return o.client_flag == CAP_LOCAL_FILES && (c->client_flag & CAP_LOCAL_FILES) != 0;
       }},
      {"local-infile=1 sets it", "local_infile=1\n", CAP_FOUND_ROWS,
       [](const Options &o, const orvex_conn *) {
         return o.client_flag == (CAP_LOCAL_FILES | CAP_FOUND_ROWS);
       }},
      {"local-infile with a value that is not a number clears it", "local-infile=yes\n",
       CAP_LOCAL_FILES,
       [](const Options &o, const orvex_conn *) { return o.client_flag == 0; }},
      {"disable-local-infile leaves the other bits", "disable-local-infile\n",
       CAP_LOCAL_FILES | CAP_FOUND_ROWS | CAP_INTERACTIVE,
       [](const Options &o, const orvex_conn *) {
         return o.client_flag == (CAP_FOUND_ROWS | CAP_INTERACTIVE);
       }},
      {"interactive-timeout keeps no number", "interactive-timeout=100\n", 0,
       [](const Options &o, const orvex_conn *c) {
         // The 100 is dropped: the key only sets the flag, and the zero connect_timeout shows that
         // the number didn't land there.
         return o.client_flag == CAP_INTERACTIVE && o.connect_timeout == 0 &&
                (c->client_flag & CAP_INTERACTIVE) != 0;
       }},
      {"return-found-rows", "return-found-rows\n", 0,
       [](const Options &o, const orvex_conn *c) {
         return o.client_flag == CAP_FOUND_ROWS && (c->client_flag & CAP_FOUND_ROWS) != 0;
       }},
      {"switches that take no value", "pipe\nrepl-parse-query\nreplication-probe=0\n", 0,
       [](const Options &o, const orvex_conn *) {
         // replication-probe=0 still switches on, since the value after a switch is not looked at.
         return o.named_pipe == 1 && o.parse_queries == 1 && o.probe_replication == 1;
       }},
      {"a key that changes nothing", "debug=d:t\n", 0,
       [](const Options &o, const orvex_conn *) {
         return o.client_flag == 0 && o.host == nullptr && o.user == nullptr;
       }},
      {"encryption settings, left unused by a server that offers no encryption",
       "ssl-key=k\nssl_cert=c\nssl-ca=a\nSSL-CAPATH=p\nssl-cipher=x\n", 0,
       [](const Options &o, const orvex_conn *c) {
         // The texts are stored as given and need not name real files here, as ssl_required stays
         // off and no cipher is in use. The cast is needed because the getter takes a non-const
         // handle.
         return same(o.ssl_key, "k") && same(o.ssl_cert, "c") && same(o.ssl_ca, "a") &&
                same(o.ssl_capath, "p") && same(o.ssl_cipher, "x") && !o.ssl_required &&
                orvex_get_ssl_cipher(const_cast<orvex_conn *>(c)) == nullptr;
       }},
      {"numbers read like atoi", "port= +12abc\nmax-allowed-packet=2048k\n", 0,
       [](const Options &o, const orvex_conn *c) {
         // Blanks and a plus sign are skipped and reading stops at the first character that is not
         // a digit: " +12abc" gives 12, and 2048k gives 2048 because k is no multiplier.
         return o.port == 12 && o.max_allowed_packet == 2048 && c->net.max_packet_size == 2048;
       }},
      {"a sign, and numbers past the range of int held at its bounds",
       "port=-1\nmax-allowed-packet=99999999999\n", 0,
       [](const Options &o, const orvex_conn *) {
         // -1 is read as a signed int and turns into 4294967295 in the unsigned field, while
         // 99999999999 is held at the largest int, 2147483647. The odd port doesn't matter because
         // the connect goes through the socket.
         return o.port == 0xffffffffu && o.max_allowed_packet == 2147483647u;
       }},
      {"text without digits reads as 0", "connect-timeout=9\nconnect-timeout=soon\n", 0,
       [](const Options &o, const orvex_conn *) { return o.connect_timeout == 0; }},
      {"a key that needs a value and has none changes nothing",
       "port=7\nport\nuser=kept\nuser\ninit-command\nmax-allowed-packet\ndatabase\n", 0,
       [](const Options &o, const orvex_conn *) {
         return o.port == 7 && same(o.user, "kept") && o.init_command == nullptr &&
                o.max_allowed_packet == 0 && o.db == nullptr;
       }},
      {"statement run after connecting", "init_command=select 1\n", 0,
       [](const Options &o, const orvex_conn *c) {
         return same(o.init_command, "select 1") && c->status == CONN_READY;
       }},
      {"the value read last wins", "user=first\nuser=second\nUSER=third\n", 0,
       [](const Options &o, const orvex_conn *) { return same(o.user, "third"); }},
      {"texts fill in for the arguments",
       "host=elsewhere\nsocket=/nowhere.sock\npassword=pw\ndatabase=shop\n", 0,
       [](const Options &o, const orvex_conn *c) {
         // The host, socket and password arguments win; the database argument was null.
         return same(o.host, "elsewhere") && same(o.unix_socket, "/nowhere.sock") &&
                same(o.password, "pw") && same(o.db, "shop") && same(c->db, "shop") &&
                same(c->host, "localhost");
       }},
      {"empty value is an empty text", "password=\n", 0,
       [](const Options &o, const orvex_conn *) { return same(o.password, ""); }},
      {"character set and its directory", "default-character-set=latin1\n"
                                          "character-sets-dir=" ORVEX_SOURCE_DIR "/charsets/\n",
       0,
       [](const Options &o, const orvex_conn *c) {
         return same(o.charset_name, "latin1") &&
                same(o.charset_dir, ORVEX_SOURCE_DIR "/charsets/") &&
                same(orvex_character_set_name(const_cast<orvex_conn *>(c)), "latin1");
       }},
  };
  const std::string file = root_ + "/case.cnf";
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    Write(file, "[client]\n" + tc.lines);
    client_test::Handle conn;
    conn->options.client_flag = tc.preset_flags;
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, file.c_str()), 0);
    if (!Connect(conn.get())) continue;
    // The files are read once per setting.
    EXPECT_EQ(conn->options.option_file, nullptr);
    EXPECT_EQ(conn->options.option_group, nullptr);
    EXPECT_TRUE(tc.holds(conn->options, conn.get()));
  }
}

// Separate from the table because the rows can preset only client_flag, while this key shows an
// effect only when its field starts at 1.
TEST_F(OptionFiles, EnableReadsFromMasterClearsTheFlag) {
  const std::string file = Write(root_ + "/reads.cnf", "[client]\nenable-reads-from-master\n");
  client_test::Handle conn;
  conn->options.no_reads_from_master = 1;
  ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, file.c_str()), 0);
  ASSERT_TRUE(Connect(conn.get()));
  EXPECT_EQ(conn->options.no_reads_from_master, 0);
}

// Within the groups read, a later line wins over an earlier one, also across files. For appgroup
// the order is port=1, from-etc, port=2, then from-home, which gives port 2 and user from-home;
// with the client group alone, port 1 and from-etc remain. The [other] group is never asked for,
// so its values must not show up.
TEST_F(OptionFiles, ClientGroupAndTheApplicationsGroupFromTheDefaultFiles) {
  // Files in search order: the fixed directory, then the home directory.
  Write(etc_ + "ka.cnf",
        "[client]\nport=1\nuser=from-etc\n"
        "[appgroup]\nport=2\n"
        "[other]\nuser=from-other\ndatabase=other\n");
  Write(home_ + ".ka.cnf", "[appgroup]\nuser=from-home\n[client]\ndatabase=common\n");

  struct Case {
    const char *name;
    const char *file;   // OPT_OPTION_FILE, or null
    const char *group;  // OPT_OPTION_GROUP, or null
    uint32 port;
    const char *user;
  } table[] = {
      {"group alone: base name ka", nullptr, "appgroup", 2, "from-home"},
      {"group in capitals matches", nullptr, "APPGROUP", 2, "from-home"},
      {"base name alone: client only", "ka", nullptr, 1, "from-etc"},
      {"base name of files that do not exist", "absent", "appgroup", 0, nullptr},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    client_test::Handle conn;
    if (tc.file) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, tc.file), 0);
    }
    if (tc.group) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_GROUP, tc.group), 0);
    }
    // The database argument keeps two things apart: options.db shows what the files said, conn->db
    // what was used.
    if (!Connect(conn.get(), "given")) continue;
    EXPECT_EQ(conn->options.port, tc.port);
    if (tc.user == nullptr) {
      EXPECT_EQ(conn->options.user, nullptr);
      EXPECT_EQ(conn->options.db, nullptr);
    } else {
      EXPECT_STREQ(conn->options.user, tc.user);
      EXPECT_STREQ(conn->options.db, "common");
    }
    EXPECT_STREQ(conn->db, "given");  // the argument wins over the option
  }
}

TEST_F(OptionFiles, NamedFileAloneAndMissingFile) {
  // A file named with a path is the only file read; the default files are not.
  Write(etc_ + "ka.cnf", "[client]\nuser=from-etc\nport=1\n");
  // Both groups are read, and port=6 from the later appgroup replaces port=5.
  const std::string named = Write(root_ + "/app.cnf", "[client]\nport=5\n[appgroup]\nport=6\n");
  {
    client_test::Handle conn;
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, named.c_str()), 0);
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_GROUP, "appgroup"), 0);
    ASSERT_TRUE(Connect(conn.get()));
    EXPECT_EQ(conn->options.port, 6u);
    EXPECT_EQ(conn->options.user, nullptr);
  }
  {
    // A missing file leaves the options as they were and the connect goes on.
    client_test::Handle conn;
    const uint32 timeout = 3;
    ASSERT_EQ(orvex_options(conn.get(), OPT_CONNECT_TIMEOUT, &timeout), 0);
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, (root_ + "/missing.cnf").c_str()), 0);
    ASSERT_TRUE(Connect(conn.get()));
    EXPECT_EQ(conn->options.connect_timeout, 3u);
    EXPECT_EQ(conn->options.option_file, nullptr);
  }
}

// A malformed file fails the connect with a text that names the file and the line,
// instead of ending the process; the options stay as they were, so once the file is
// mended the same handle connects and reads it.
TEST_F(OptionFiles, MalformedFileFailsTheConnectAndTheNextAttemptReadsItAgain) {
  const std::string path = etc_ + "ka.cnf";
  struct Case {
    const char *content;
    std::string message;
  } cases[] = {
      {"port=1\n[client]\n",
       "Found option without preceding group in config file: " + path + " at line: 1"},
      {"# settings\n[client]\nport=2\n[appgroup\n",
       "Wrong group definition in config file: " + path + " at line 4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    Write(path, c.content);
    client_test::Handle conn;
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_GROUP, "appgroup"), 0);
    ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, "select 1"), 0);
    const std::string socket_path = peer_->socket_path();
    EXPECT_EQ(orvex_real_connect(conn.get(), "localhost", "tester", "", nullptr, 0,
                                 socket_path.c_str(), 0),
              nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), static_cast<unsigned>(CLIENT_ERR_UNKNOWN));
    EXPECT_EQ(std::string(orvex_error(conn.get())), c.message);
    // The retry below depends on the group still being set, as port=7 stands under [appgroup].
    EXPECT_TRUE(same(conn->options.option_group, "appgroup"));
    EXPECT_TRUE(same(conn->options.init_command, "select 1"));
    // In the second case port=2 is valid and comes before the bad line, yet it must not be
    // applied: a file takes effect as a whole or not at all.
    EXPECT_EQ(conn->options.port, 0u);

    Write(path, "[appgroup]\nport=7\n");
    ASSERT_TRUE(Connect(conn.get()));
    EXPECT_EQ(conn->options.port, 7u);
    EXPECT_EQ(conn->options.option_group, nullptr);
  }
}

// A long path is cut at its front, so the file name and the line number at the end of the text
// survive.
TEST_F(OptionFiles, MalformedFileWithALongPathKeepsTheLineInTheText) {
  std::string dir = root_;
  // Six levels of 31 characters, after a root of 30 and before "/app.cnf", give a path of 224
  // characters. Each level is created before the next, as mkdir makes only one.
  for (int i = 0; i < 6; i++) {
    dir += "/a-rather-long-directory-name-" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  const std::string path = Write(dir + "/app.cnf", "[client]\n\n[client\n");
  client_test::Handle conn;
  ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, path.c_str()), 0);
  EXPECT_EQ(orvex_real_connect(conn.get(), "localhost", "tester", "", nullptr, 0,
                               peer_->socket_path().c_str(), 0),
            nullptr);
  const std::string text = orvex_error(conn.get());
  // The text keeps the last 97 characters behind three dots, 100 in all; for 224 characters the
  // tail starts at offset 127. A path shorter than 97 would make the subtraction wrap.
  const std::string tail = path.substr(path.size() - 97);
  EXPECT_EQ(text, "Wrong group definition in config file: ..." + tail + " at line 3");
}

}  // namespace
