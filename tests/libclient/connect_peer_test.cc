// Connecting to a real orvex-peer over a Unix socket and over TCP/IP: the reported
// connection values, ping, select-db and change-user, with and without a password and
// compression, and the connect errors the platform and the server produce.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/peer_process.h"

namespace {

// Drives full sessions and failed connects against one peer process that serves both a Unix socket
// and a TCP port. The peer lives as long as the suite, while each case makes its own handle, so
// state from one case doesn't reach the next through a handle. Accounts and databases are fixed at
// the peer's start, and the cases lean on them: alice needs a password, bob has none, and shop and
// stock are both there to switch between. The one test that changes library globals puts them back
// itself.
class ConnectPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex_test::PeerProcess::Options options;
    options.args = {"--user", "alice:secret", "--user", "bob:", "--database", "shop",
                    "--database", "stock"};
    options.tcp = true;
    peer_ = new orvex_test::PeerProcess(options);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(peer_->running()) << peer_->error(); }

  static orvex_test::PeerProcess *peer_;
};

orvex_test::PeerProcess *ConnectPeer::peer_ = nullptr;

// The steps build on each other: the refused second connect comes before the ping that shows the
// link survived it, and select-db sets the shop that the refused change must leave in place.
TEST_F(ConnectPeer, SessionsOverEachTransport) {
  struct Case {
    const char *name;
    bool tcp;
    const char *user;
    const char *password;
    unsigned flags;
    bool compress_option;
  } table[] = {
      {"unix socket, password", false, "alice", "secret", 0, false},
      {"unix socket, no password, compressed by flag", false, "bob", "", CAP_COMPRESS, false},
      {"tcp, password, compressed by option", true, "alice", "secret", 0, true},
      {"tcp, no password", true, "bob", nullptr, 0, false},
  };
  // Starts at 0 and then holds the previous row's id, so the peer must hand out a non-zero,
  // strictly growing id per connection.
  uint32 last_thread_id = 0;
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    client_test::Handle conn;
    if (tc.compress_option) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_COMPRESS, nullptr), 0);
    }
    const std::string socket_path = peer_->socket_path();
    orvex_conn *result =
        tc.tcp ? orvex_real_connect(conn.get(), "127.0.0.1", tc.user, tc.password, nullptr,
                                    peer_->port(), nullptr, tc.flags)
               : orvex_real_connect(conn.get(), "localhost", tc.user, tc.password, nullptr, 0,
                                    socket_path.c_str(), tc.flags);
    ASSERT_EQ(result, conn.get()) << orvex_error(conn.get());
    // A connected handle can't be connected again on top of its live link.
    EXPECT_EQ(orvex_real_connect(conn.get(), "127.0.0.1", tc.user, tc.password, nullptr,
                                 peer_->port(), nullptr, 0),
              nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), static_cast<unsigned>(CLIENT_ERR_OUT_OF_SYNC));

    EXPECT_STREQ(orvex_get_server_info(conn.get()), "4.0.17-orvex-peer");
    EXPECT_EQ(orvex_get_proto_info(conn.get()), 10u);
    EXPECT_GT(orvex_thread_id(conn.get()), last_thread_id);
    last_thread_id = orvex_thread_id(conn.get());
    EXPECT_STREQ(orvex_character_set_name(conn.get()), "latin1");
    // The flags column holds either 0 or CAP_COMPRESS, so a non-zero value means that compression
    // was asked for; a row with other flags would break this shortcut.
    EXPECT_EQ((conn->client_flag & CAP_COMPRESS) != 0, tc.flags != 0 || tc.compress_option);
    EXPECT_EQ(conn->net.compress, tc.flags != 0 || tc.compress_option);
    if (tc.tcp) {
      EXPECT_STREQ(orvex_get_host_info(conn.get()), "127.0.0.1 via TCP/IP");
      EXPECT_STREQ(conn->host, "127.0.0.1");
      EXPECT_EQ(conn->port, peer_->port());
      EXPECT_EQ(conn->unix_socket, nullptr);
    } else {
      EXPECT_STREQ(orvex_get_host_info(conn.get()), "Localhost via UNIX socket");
      EXPECT_STREQ(conn->host, "localhost");
      EXPECT_EQ(conn->port, 0u);
      // The std::string on one side makes this a comparison of text, not of pointers.
      EXPECT_EQ(conn->unix_socket, socket_path);
    }

    EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
    EXPECT_EQ(orvex_select_db(conn.get(), "shop"), 0) << orvex_error(conn.get());
    EXPECT_STREQ(conn->db, "shop");

    // A refused change keeps the connection and the old identity.
    EXPECT_EQ(orvex_change_user(conn.get(), "alice", "wrong", "stock"), 1);
    EXPECT_EQ(orvex_errno(conn.get()), 1045u);
    EXPECT_STREQ(orvex_error(conn.get()), "Access denied for user 'alice' (using password: YES)");
    EXPECT_STREQ(conn->user, tc.user);
    EXPECT_STREQ(conn->db, "shop");

    // Switches to the other account, so the rows cover both directions: alice to bob without a
    // password, and bob to alice with one.
    const bool to_alice = std::string(tc.user) == "bob";
    EXPECT_EQ(orvex_change_user(conn.get(), to_alice ? "alice" : "bob",
                                to_alice ? "secret" : nullptr, "stock"),
              0)
        << orvex_error(conn.get());
    EXPECT_STREQ(conn->user, to_alice ? "alice" : "bob");
    EXPECT_STREQ(conn->password, to_alice ? "secret" : "");
    EXPECT_STREQ(conn->db, "stock");
    EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
    // The 1045 from the refused change must not linger after later calls succeed.
    EXPECT_EQ(orvex_errno(conn.get()), 0u);
  }
}

TEST_F(ConnectPeer, NoHostAndNoSocketAnywhereMeansTcpToLocalhost) {
  client_test::Handle conn;  // the library's set-up has settled the defaults
  const uint32 saved_port = orvex_port;
  const char *saved_socket = orvex_unix_port;
  // Changed only after the handle exists, as the set-up made along with it would settle these
  // defaults itself. With port 0 and a null socket passed below, the connect falls back to these
  // two globals.
  orvex_port = peer_->port();
  orvex_unix_port = nullptr;
  orvex_conn *result = orvex_real_connect(conn.get(), nullptr, "bob", "", nullptr, 0, nullptr, 0);
  // Restored before the ASSERT, which returns from the test on failure and would leave the changed
  // defaults to later tests.
  orvex_port = saved_port;
  orvex_unix_port = saved_socket;
  ASSERT_EQ(result, conn.get()) << orvex_error(conn.get());
  EXPECT_STREQ(orvex_get_host_info(conn.get()), "localhost via TCP/IP");
  EXPECT_EQ(conn->port, peer_->port());
}

TEST_F(ConnectPeer, ConnectErrorsCarryTheirNumberAndText) {
  // The directory exists but the file doesn't, which makes the system error 2 (ENOENT).
  const std::string missing_socket = peer_->dir() + "/nothing-here.sock";
  const unsigned refused_port = client_test::closed_port();
  // The .invalid top-level domain is reserved never to resolve.
  const char *unknown_host = "no-such-host.invalid";
  int resolver_code = 0;
  {
    // The number in the expected text depends on the machine's resolver, for example 1 for host
    // not found and 2 for a temporary failure, so it is asked for here with the same name. h_errno
    // has to be read before another lookup overwrites it.
    hostent *found = gethostbyname(unknown_host);
    ASSERT_EQ(found, nullptr);
    resolver_code = h_errno;
  }
  // Without a directory option the error names the library's own directory, so the expected text
  // is built from it.
  char charsets[1024];
  get_charsets_dir(charsets);

  struct Case {
    const char *name;
    const char *host;
    const char *user;
    const char *password;
    unsigned port;
    std::string socket;  // "" = none
    const char *charset_name;
    const char *charset_dir;
    // Numbers from 2000 are raised by the client, while 1045 comes from the server's refusal.
    unsigned expected_errno;
    std::string expected_error;
  } table[] = {
      {"nothing at the socket path", "localhost", "bob", "", 0, missing_socket, nullptr, nullptr,
       2002,
       "Can't connect to local Orvex server through socket '" + missing_socket + "' (2)"},
      {"refused port", "127.0.0.1", "bob", "", refused_port, "", nullptr, nullptr, 2003,
       "Can't connect to Orvex server on '127.0.0.1' (111)"},
      {"unknown host", unknown_host, "bob", "", 1, "", nullptr, nullptr, 2005,
       "Unknown Orvex Server Host 'no-such-host.invalid' (" + std::to_string(resolver_code) + ")"},
      {"unknown character set", "localhost", "bob", "", 0, peer_->socket_path(), "no-such-set",
       nullptr, 2019,
       std::string("Can't initialize character set no-such-set (path: ") + charsets + ")"},
      {"unknown character set in a named directory", "localhost", "bob", "", 0,
       peer_->socket_path(), "no-such-set", "/nonexistent/charsets/", 2019,
       "Can't initialize character set no-such-set (path: /nonexistent/charsets/)"},
      {"wrong password", "localhost", "alice", "guess", 0, peer_->socket_path(), nullptr,
       nullptr, 1045, "Access denied for user 'alice' (using password: YES)"},
      {"unknown user over tcp", "127.0.0.1", "mallory", "", peer_->port(), "", nullptr, nullptr,
       1045, "Access denied for user 'mallory' (using password: NO)"},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    client_test::Handle conn;
    if (tc.charset_name) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_CHARSET_NAME, tc.charset_name), 0);
    }
    if (tc.charset_dir) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_CHARSET_DIR, tc.charset_dir), 0);
    }
    EXPECT_EQ(orvex_real_connect(conn.get(), tc.host, tc.user, tc.password, nullptr, tc.port,
                                 tc.socket.empty() ? nullptr : tc.socket.c_str(), 0),
              nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), tc.expected_errno);
    EXPECT_EQ(std::string(orvex_error(conn.get())), tc.expected_error);
    // A failed connect clears the whole block, the character set options set above included.
    EXPECT_TRUE(client_test::options_are_empty(conn.get()));
  }
}

}  // namespace
