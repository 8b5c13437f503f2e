// The non-blocking connect (orvex_connect_start / orvex_connect_poll): driven by
// readiness against servers that deliver their bytes in small pieces, it must wait
// instead of blocking at every step and end with the handle (and the bytes on the
// wire) a blocking connect gives; its time-outs and failures are the blocking
// connect's; closing the handle in any state of it frees everything.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/peer_process.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using orvex_test::Bytes;
using orvex_test::Script;
using orvex_test::ScriptedPeer;

// Where a connect goes: a Unix socket path, or a loopback TCP port.
struct Target {
  bool tcp = false;
  std::string socket_path;
  unsigned port = 0;
  const char *host() const { return tcp ? "127.0.0.1" : "localhost"; }
  const char *socket() const { return tcp ? nullptr : socket_path.c_str(); }
};

Target target_of(const ScriptedPeer &peer, bool tcp) {
  return Target{tcp, peer.socket_path(), peer.port()};
}

// How a non-blocking connect went: its last code and how often it asked to wait.
struct Driven {
  int code = ORVEX_NB_ERROR;
  int waits = 0;
};

// Continues a connect that returned `code` until it is done or has failed, waiting in
// poll for what each call asked (at most `limit` in all).
Driven drive(orvex_conn *conn, int code, std::chrono::milliseconds limit = 20s) {
  Driven d;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (code == ORVEX_NB_READ || code == ORVEX_NB_WRITE) {
    ++d.waits;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the connect did not end";
      break;
    }
    struct pollfd fds = {orvex_socket(conn),
                         static_cast<short>(code == ORVEX_NB_READ ? POLLIN : POLLOUT), 0};
    EXPECT_GE(fds.fd, 0);
    poll(&fds, 1, 1000);
    code = orvex_connect_poll(conn);
  }
  d.code = code;
  return d;
}

Driven connect_nonblocking(orvex_conn *conn, const Target &t, const char *user,
                           const char *password, const char *db, unsigned flags) {
  return drive(conn, orvex_connect_start(conn, t.host(), user, password, db, t.port,
                                         t.socket(), flags));
}

orvex_conn *connect_blocking(orvex_conn *conn, const Target &t, const char *user,
                             const char *password, const char *db, unsigned flags) {
  return orvex_real_connect(conn, t.host(), user, password, db, t.port, t.socket(), flags);
}

// What a connected handle says about its connection.
struct Connected {
  std::string server_version, host_info, charset, db, user;
  uint32 thread_id = 0;
  uint32 client_flag = 0;
  uint32 server_capabilities = 0;
  uint32 server_status = 0;
  bool compressed = false;
  bool operator==(const Connected &) const = default;
};

std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

Connected connected(orvex_conn *conn) {
  Connected c;
  c.server_version = text(orvex_get_server_info(conn));
  c.host_info = text(orvex_get_host_info(conn));
  c.charset = text(orvex_character_set_name(conn));
  c.db = text(conn->db);
  c.user = text(conn->user);
  c.thread_id = orvex_thread_id(conn);
  c.client_flag = conn->client_flag;
  c.server_capabilities = conn->server_capabilities;
  c.server_status = conn->server_status;
  c.compressed = conn->net.compress;
  return c;
}

void PrintTo(const Connected &c, std::ostream *os) {
  *os << c.server_version << " | " << c.host_info << " | " << c.charset << " | db " << c.db
      << " | thread " << c.thread_id << " | flags " << c.client_flag;
}

bool in_nonblocking_mode(const orvex_conn *conn) {
  const int flags = fcntl(orvex_socket(conn), F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A greeting without the database in the login, so that the database is selected by
// a command of its own; with compression offered when asked.
orvex_test::Greeting greeting_for(bool compress) {
  orvex_test::Greeting g;
  g.capabilities = orvex_test::kCapLongFlags | orvex_test::kCapStatusInOk;
  if (compress) g.capabilities |= orvex_test::kCapCompress;
  g.thread_id = 77;
  return g;
}

// The login, the database selected, then an init command that returns two rows.
Script full_connect(bool compress) {
  Script s;
  s.login(greeting_for(compress));
  if (compress) s.compress();
  orvex_test::Column column;
  s.expect_packet()
      .send_packet(orvex_test::ok_packet())
      .expect_packet()
      .send_packet(orvex_test::result_header(1))
      .send_packet(orvex_test::column_descriptor(column))
      .send_packet(orvex_test::end_marker())
      .send_packet(orvex_test::row_packet({"first"}))
      .send_packet(orvex_test::row_packet({"second"}))
      .send_packet(orvex_test::end_marker())
      .wait_for_close();
  return s;
}

const char kInitCommand[] = "select c from t";

struct PieceCase {
  const char *name;
  bool tcp;
  bool compress;
  bool random_pieces;
  uint32 connect_timeout = 0;  // also covers the greeting arriving piece by piece
};

TEST(NonblockingConnect, WaitsAtEveryStepAndEndsAsTheBlockingConnect) {
  const PieceCase cases[] = {
      {"unix socket, a byte at a time", false, false, false},
      {"tcp, a byte at a time", true, false, false},
      {"tcp with a connect time-out, a byte at a time", true, false, false, 10},
      {"unix socket with a connect time-out, a byte at a time", false, false, false, 10},
      {"unix socket, compressed, a byte at a time", false, true, false},
      {"tcp, compressed, random pieces", true, true, true},
      {"unix socket, random pieces", false, false, true},
  };
  for (const PieceCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer::Options options;
    options.transport = tc.tcp ? ScriptedPeer::Transport::tcp : ScriptedPeer::Transport::unix_socket;
    options.write_piece = tc.random_pieces ? 7 : 1;
    options.random_pieces = tc.random_pieces;
    options.piece_pause = 100us;
    const unsigned flags = tc.compress ? CAP_COMPRESS : 0;

    ScriptedPeer blocking_peer(full_connect(tc.compress), options);
    Connected expected;
    {
      client_test::Handle blocking;
      ASSERT_EQ(orvex_options(blocking.get(), OPT_INIT_COMMAND, kInitCommand), 0);
      ASSERT_EQ(orvex_options(blocking.get(), OPT_CONNECT_TIMEOUT, &tc.connect_timeout), 0);
      ASSERT_EQ(connect_blocking(blocking.get(), target_of(blocking_peer, tc.tcp), "alice", "pw",
                                 "shop", flags),
                blocking.get())
          << orvex_error(blocking.get());
      expected = connected(blocking.get());
    }

    ScriptedPeer peer(full_connect(tc.compress), options);
    {
      client_test::Handle conn;
      ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, kInitCommand), 0);
      ASSERT_EQ(orvex_options(conn.get(), OPT_CONNECT_TIMEOUT, &tc.connect_timeout), 0);
      const Driven d =
          connect_nonblocking(conn.get(), target_of(peer, tc.tcp), "alice", "pw", "shop", flags);
      ASSERT_EQ(d.code, ORVEX_NB_DONE) << orvex_error(conn.get());
      // Seven server packets arriving in pieces: every one of them is waited for.
      EXPECT_GE(d.waits, 7);
      EXPECT_EQ(connected(conn.get()), expected);
      EXPECT_TRUE(in_nonblocking_mode(conn.get()));
      EXPECT_EQ(orvex_errno(conn.get()), 0u);
      EXPECT_EQ(orvex_time_left(conn.get()), -1);  // nothing is waited for any more
    }

    // The same bytes on the wire, up to the client's goodbye.
    ASSERT_TRUE(blocking_peer.wait_finished(0, 10s));
    ASSERT_TRUE(peer.wait_finished(0, 10s));
    EXPECT_EQ(peer.transcript().wire, blocking_peer.transcript().wire);
    EXPECT_TRUE(peer.transcript().failures.empty());
  }
}

// Starting a connect on a handle that is connected, or connecting, fails as
// orvex_real_connect does on a connected handle, and keeps what is there.
TEST(NonblockingConnect, RefusesASecondConnect) {
  ScriptedPeer peer(full_connect(false));
  client_test::Handle conn;
  const Target t = target_of(peer, false);
  const int first = orvex_connect_start(conn.get(), t.host(), "alice", "", nullptr, 0, t.socket(), 0);
  ASSERT_NE(first, ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_connect_start(conn.get(), t.host(), "alice", "", nullptr, 0, t.socket(), 0),
            ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn.get()), unsigned{CLIENT_ERR_OUT_OF_SYNC});
  EXPECT_EQ(orvex_real_connect(conn.get(), t.host(), "alice", "", nullptr, 0, t.socket(), 0),
            nullptr);
  EXPECT_EQ(orvex_errno(conn.get()), unsigned{CLIENT_ERR_OUT_OF_SYNC});
  // No connect under way: polling has nothing to continue.
  client_test::Handle idle;
  EXPECT_EQ(orvex_connect_poll(idle.get()), ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(idle.get()), unsigned{CLIENT_ERR_OUT_OF_SYNC});
}

class NonblockingConnectPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex_test::PeerProcess::Options options;
    options.args = {"--user", "alice:secret", "--database", "shop"};
    options.tcp = true;
    peer_ = new orvex_test::PeerProcess(options);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(peer_->running()) << peer_->error(); }
  static Target target(bool tcp) { return Target{tcp, peer_->socket_path(), peer_->port()}; }

  static orvex_test::PeerProcess *peer_;
};

orvex_test::PeerProcess *NonblockingConnectPeer::peer_ = nullptr;

TEST_F(NonblockingConnectPeer, ConnectsOverBothTransportsAndRefusesAWrongPassword) {
  for (const bool tcp : {false, true}) {
    for (const unsigned flags : {0u, unsigned{CAP_COMPRESS}}) {
      SCOPED_TRACE(std::string(tcp ? "tcp" : "unix socket") + (flags ? ", compressed" : ""));
      client_test::Handle blocking;
      ASSERT_EQ(orvex_options(blocking.get(), OPT_INIT_COMMAND, "select 1, 'two'"), 0);
      ASSERT_EQ(connect_blocking(blocking.get(), target(tcp), "alice", "secret", "shop", flags),
                blocking.get())
          << orvex_error(blocking.get());

      client_test::Handle conn;
      ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, "select 1, 'two'"), 0);
      const Driven d = connect_nonblocking(conn.get(), target(tcp), "alice", "secret", "shop", flags);
      ASSERT_EQ(d.code, ORVEX_NB_DONE) << orvex_error(conn.get());
      Connected expected = connected(blocking.get());
      Connected got = connected(conn.get());
      EXPECT_NE(got.thread_id, expected.thread_id);  // a connection of its own
      got.thread_id = expected.thread_id;
      EXPECT_EQ(got, expected);
      // The connection works, driven by the blocking calls too.
      EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());

      client_test::Handle refused_blocking, refused;
      EXPECT_EQ(connect_blocking(refused_blocking.get(), target(tcp), "alice", "wrong", nullptr,
                                 flags),
                nullptr);
      const Driven r = connect_nonblocking(refused.get(), target(tcp), "alice", "wrong", nullptr, flags);
      EXPECT_EQ(r.code, ORVEX_NB_ERROR);
      EXPECT_EQ(orvex_errno(refused.get()), orvex_errno(refused_blocking.get()));
      EXPECT_STREQ(orvex_error(refused.get()), orvex_error(refused_blocking.get()));
      EXPECT_EQ(orvex_socket(refused.get()), -1);
      EXPECT_TRUE(client_test::options_are_empty(refused.get()));
    }
  }
}

// Encryption's handshake runs with the socket blocking for its time; before and after
// it the connect waits instead, and the encrypted connection stays non-blocking.
TEST(NonblockingConnect, EncryptsAsTheBlockingConnect) {
  char pattern[] = "/tmp/orvex-nb-tls-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  {
    orvex_test::TestCerts certs(dir);
    ASSERT_TRUE(certs.ok()) << certs.error();
    orvex_test::PeerProcess::Options options;
    options.tcp = true;
    options.args = {"--ssl-cert", certs.server_cert, "--ssl-key", certs.server_key,
                    "--user", "alice:secret"};
    orvex_test::PeerProcess peer(options);
    ASSERT_TRUE(peer.running()) << peer.error();
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(tcp ? "tcp" : "unix socket");
      const Target t{tcp, peer.socket_path(), peer.port()};
      client_test::Handle blocking, conn;
      for (orvex_conn *c : {blocking.get(), conn.get()})
        ASSERT_EQ(orvex_ssl_set(c, nullptr, nullptr, certs.ca.c_str(), nullptr, nullptr), 0);
      ASSERT_EQ(connect_blocking(blocking.get(), t, "alice", "secret", nullptr, CAP_COMPRESS),
                blocking.get())
          << orvex_error(blocking.get());
      const Driven d = connect_nonblocking(conn.get(), t, "alice", "secret", nullptr, CAP_COMPRESS);
      ASSERT_EQ(d.code, ORVEX_NB_DONE) << orvex_error(conn.get());
      ASSERT_NE(orvex_get_ssl_cipher(conn.get()), nullptr);
      EXPECT_STREQ(orvex_get_ssl_cipher(conn.get()), orvex_get_ssl_cipher(blocking.get()));
      EXPECT_EQ(conn->client_flag, blocking->client_flag);
      EXPECT_TRUE(in_nonblocking_mode(conn.get()));
      ASSERT_EQ(orvex_query(conn.get(), "select 6 * 7"), 0) << orvex_error(conn.get());
      orvex_result *result = orvex_store_result(conn.get());
      ASSERT_NE(result, nullptr);
      orvex_row row = orvex_fetch_row(result);
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row[0], "42");
      orvex_free_result(result);
    }
  }
  std::filesystem::remove_all(dir);
}

// A link lost while the init command goes out fails the connect; nothing inside a
// connect opens a second connection to make up for it. The connect is held back
// until the server has answered the login and closed, so the command meets a closed
// socket.
TEST(NonblockingConnect, ALinkLostAtTheInitCommandFailsWithoutASecondConnection) {
  ScriptedPeer peer(Script().login().close());
  client_test::Handle conn;
  ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, kInitCommand), 0);
  const Target t = target_of(peer, false);
  int code = orvex_connect_start(conn.get(), t.host(), "alice", "", nullptr, 0, t.socket(), 0);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (peer.transcript().packets.empty()) {
    ASSERT_TRUE(code == ORVEX_NB_READ || code == ORVEX_NB_WRITE) << orvex_error(conn.get());
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    struct pollfd fds = {orvex_socket(conn.get()),
                         static_cast<short>(code == ORVEX_NB_READ ? POLLIN : POLLOUT), 0};
    poll(&fds, 1, 100);
    code = orvex_connect_poll(conn.get());
    for (int i = 0; i < 50 && peer.transcript().packets.empty(); ++i)
      std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(peer.wait_finished(0, 10s));
  EXPECT_EQ(drive(conn.get(), code).code, ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn.get()), unsigned{CLIENT_ERR_SERVER_GONE});
  EXPECT_EQ(orvex_socket(conn.get()), -1);
  EXPECT_EQ(peer.connections(), 1u);
}

// A blocking call that finds the link gone reconnects; the new connection is in
// non-blocking operation as the lost one was.
TEST(NonblockingConnect, AReconnectStaysNonblocking) {
  Script gone = Script().login().close();
  Script again = Script().login().expect_packet().send_packet(orvex_test::ok_packet()).wait_for_close();
  ScriptedPeer peer({gone, again}, ScriptedPeer::Options{});
  client_test::Handle conn;
  const Target t = target_of(peer, false);
  ASSERT_EQ(connect_nonblocking(conn.get(), t, "alice", "", nullptr, 0).code, ORVEX_NB_DONE);
  ASSERT_TRUE(peer.wait_finished(0, 10s));
  EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
  EXPECT_EQ(peer.connections(), 2u);
  EXPECT_TRUE(in_nonblocking_mode(conn.get()));
}

// A server that accepts and says nothing: the caller is told how long it may wait,
// and the poll after that fails the connect as the blocking connect fails.
TEST(NonblockingConnect, TimesOutAsTheBlockingConnect) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix socket");
    ScriptedPeer::Options options;
    options.transport = tcp ? ScriptedPeer::Transport::tcp : ScriptedPeer::Transport::unix_socket;
    ScriptedPeer peer(Script().silence(2500ms), options);
    const uint32 timeout = 1;

    client_test::Handle blocking;
    ASSERT_EQ(orvex_options(blocking.get(), OPT_CONNECT_TIMEOUT, &timeout), 0);
    EXPECT_EQ(connect_blocking(blocking.get(), target_of(peer, tcp), "alice", "", nullptr, 0),
              nullptr);

    client_test::Handle conn;
    ASSERT_EQ(orvex_options(conn.get(), OPT_CONNECT_TIMEOUT, &timeout), 0);
    const Target t = target_of(peer, tcp);
    int code = orvex_connect_start(conn.get(), t.host(), "alice", "", nullptr, t.port, t.socket(), 0);
    ASSERT_TRUE(code == ORVEX_NB_READ || code == ORVEX_NB_WRITE) << orvex_error(conn.get());
    long left = orvex_time_left(conn.get());
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1000);
    // Nothing arrives; each poll in between keeps waiting and the time left shrinks.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(orvex_connect_poll(conn.get()), code);
    const long later = orvex_time_left(conn.get());
    EXPECT_LT(later, left);
    while ((left = orvex_time_left(conn.get())) > 0) {
      struct pollfd fds = {orvex_socket(conn.get()), POLLIN, 0};
      poll(&fds, 1, static_cast<int>(left));
      if (fds.revents != 0) break;
    }
    EXPECT_EQ(orvex_connect_poll(conn.get()), ORVEX_NB_ERROR);
    EXPECT_EQ(orvex_errno(conn.get()), orvex_errno(blocking.get()));
    EXPECT_STREQ(orvex_error(conn.get()), orvex_error(blocking.get()));
    if (!tcp) {
      EXPECT_EQ(orvex_errno(conn.get()), unsigned{CLIENT_ERR_SERVER_LOST});
    }
    EXPECT_EQ(orvex_socket(conn.get()), -1);
  }
}

TEST(NonblockingConnect, AnAddressThatRefusesFailsAsTheBlockingConnect) {
  const unsigned port = client_test::closed_port();
  const Target t{true, "", port};
  client_test::Handle blocking, conn;
  EXPECT_EQ(connect_blocking(blocking.get(), t, "alice", "", nullptr, 0), nullptr);
  EXPECT_EQ(orvex_errno(blocking.get()), unsigned{CLIENT_ERR_TCP_CONNECT});
  const Driven d = connect_nonblocking(conn.get(), t, "alice", "", nullptr, 0);
  EXPECT_EQ(d.code, ORVEX_NB_ERROR);
  EXPECT_EQ(orvex_errno(conn.get()), orvex_errno(blocking.get()));
  EXPECT_STREQ(orvex_error(conn.get()), orvex_error(blocking.get()));
  EXPECT_EQ(orvex_socket(conn.get()), -1);
}

int open_descriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// orvex_close after any number of polls: after the start, in the greeting, the login,
// the database and the init command's rows. Nothing is left open (the sanitizer run
// checks that nothing is left allocated either).
TEST(NonblockingConnect, CloseInEveryStateFreesEverything) {
  ScriptedPeer::Options options;
  options.write_piece = 5;
  options.piece_pause = 300us;
  ScriptedPeer peer(full_connect(true), options);
  const Target t = target_of(peer, false);
  const int before = open_descriptors();
  bool reached_end = false;
  int polls = 0;
  for (; polls < 400 && !reached_end; ++polls) {
    SCOPED_TRACE(polls);
    orvex_conn *conn = orvex_init(nullptr);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(orvex_options(conn, OPT_INIT_COMMAND, kInitCommand), 0);
    int code = orvex_connect_start(conn, t.host(), "alice", "secret", "shop", 0, t.socket(),
                                   CAP_COMPRESS);
    for (int i = 0; i < polls && (code == ORVEX_NB_READ || code == ORVEX_NB_WRITE); ++i) {
      struct pollfd fds = {orvex_socket(conn),
                           static_cast<short>(code == ORVEX_NB_READ ? POLLIN : POLLOUT), 0};
      poll(&fds, 1, 1000);
      code = orvex_connect_poll(conn);
    }
    ASSERT_NE(code, ORVEX_NB_ERROR) << orvex_error(conn);
    reached_end = code == ORVEX_NB_DONE;
    orvex_close(conn);
  }
  EXPECT_TRUE(reached_end);
  // The greeting, the login, the database and the init command's rows each took polls.
  EXPECT_GT(polls, 8);
  // The peer's ends of the connections live in this process too.
  for (size_t i = 0; i < peer.connections(); ++i) EXPECT_TRUE(peer.wait_finished(i, 10s));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
