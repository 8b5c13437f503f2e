// The instance-manager client against a manager played by the test: a loopback TCP
// listener whose thread runs a short script with the peers' own packet framing.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvex_manager.h"
#include "tools/peer/wire.h"

namespace {

using namespace std::chrono_literals;

// Every read of the played manager gives up after this long, so no test can hang.
constexpr auto kStepTimeout = 5000ms;
constexpr int kAcceptTimeoutMs = 5000;

// The manager's end of one accepted connection.
class ManagerSession {
 public:
  explicit ManagerSession(int fd) : channel_(fd) {}

  void send(std::string_view line) { channel_.write_packet(line); }
  void send_at(std::string_view line, uint8_t seq) { channel_.write_packet(line, seq); }
  void send_raw(std::string_view bytes) { channel_.write_raw(bytes); }
  uint8_t next_seq() const { return channel_.next_seq(); }

  // Reads one packet from the client into received; false when none came in time.
  bool expect() {
    wire::Packet packet;
    if (channel_.read_packet(packet, kStepTimeout) != wire::IoStatus::ok) return false;
    received.push_back(packet);
    return true;
  }
  // Greets, reads the login line and answers it with reply.
  bool login(std::string_view reply = "200 OK") {
    send("orvex instance manager ready");
    if (!expect()) return false;
    send(reply);
    return true;
  }
  // Waits until the client closes its end; false when it sent more or stayed.
  bool wait_for_close() {
    wire::Packet ignored;
    return channel_.read_packet(ignored, kStepTimeout) == wire::IoStatus::closed;
  }

  std::vector<wire::Packet> received;

 private:
  wire::Channel channel_;
};

// Accepts one connection on a loopback port and plays script on it in a thread; the
// connection is closed when the script returns.
class ManagerPeer {
 public:
  using Script = std::function<void(ManagerSession &)>;

  explicit ManagerPeer(Script script) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { run(script); });
  }
  ~ManagerPeer() { finish(); }
  ManagerPeer(const ManagerPeer &) = delete;
  ManagerPeer &operator=(const ManagerPeer &) = delete;

  unsigned port() const { return port_; }
  // Waits for the script to end; the packets the client sent.
  const std::vector<wire::Packet> &finish() {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return received_;
  }

 private:
  void run(const Script &script) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (poll(&waiting, 1, kAcceptTimeoutMs) != 1) return;
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    ManagerSession session(fd);
    script(session);
    received_ = session.received;
  }

  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
  std::vector<wire::Packet> received_;
};

// A record in the caller's storage, closed when the test ends.
struct CallerRecord {
  orvex_manager record;
  CallerRecord() { EXPECT_EQ(orvex_manager_init(&record), &record); }
  ~CallerRecord() { orvex_manager_close(&record); }
  orvex_manager *get() { return &record; }
};

// A loopback port where nothing listens.
unsigned refused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The resolver's code for a name that does not resolve.
int resolver_code_of(const char *host) {
  hostent entry;
  char work[2048];
  int code = 0;
  EXPECT_EQ(ka_gethostbyname_r(host, &entry, work, sizeof work, &code), nullptr);
  ka_gethostbyname_r_free();
  return code;
}

void expect_closed(const orvex_manager *m) {
  EXPECT_EQ(m->host, nullptr);
  EXPECT_EQ(m->user, nullptr);
  EXPECT_EQ(m->password, nullptr);
  EXPECT_EQ(m->net.vio, nullptr);
  EXPECT_EQ(m->net.buffer, nullptr);
}

// One reply line as the client fetched it.
struct Fetched {
  int rc;
  std::string text;
};

// Fetches into a buffer of size bytes followed by guard bytes that must stay intact.
Fetched fetch(orvex_manager *m, int size) {
  constexpr size_t kGuard = 8;
  std::string buffer(static_cast<size_t>(size > 0 ? size : 0) + kGuard, '#');
  const int rc = orvex_manager_fetch_line(m, buffer.data(), size);
  EXPECT_EQ(buffer.substr(buffer.size() - kGuard), std::string(kGuard, '#'))
      << "wrote past the caller's buffer";
  return {rc, rc == 0 ? std::string(buffer.c_str()) : std::string()};
}

TEST(ManagerRecord, InitPreparesCallerAndAllocatedRecords) {
  orvex_manager caller;
  memset(&caller, 0x5a, sizeof caller);
  ASSERT_EQ(orvex_manager_init(&caller), &caller);
  EXPECT_EQ(caller.free_on_close, 0);
  EXPECT_EQ(caller.reply_done, 0);
  EXPECT_EQ(caller.last_errno, 0);
  EXPECT_EQ(caller.last_error[0], '\0');
  EXPECT_EQ(caller.host, nullptr);
  ASSERT_NE(caller.line_buffer, nullptr);
  EXPECT_EQ(caller.line_buffer_pos, caller.line_buffer);
  EXPECT_EQ(caller.line_data_end, caller.line_buffer);
  EXPECT_EQ(caller.line_buffer_size, ORVEX_MANAGER_LINE_BUFFER_SIZE);
  memset(caller.line_buffer, 0, ORVEX_MANAGER_LINE_BUFFER_SIZE);  // it is all there
  orvex_manager_close(&caller);
  EXPECT_EQ(caller.line_buffer, nullptr);
  orvex_manager_close(&caller);  // closing twice is harmless

  orvex_manager *allocated = orvex_manager_init(nullptr);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(allocated->free_on_close, 1);
  EXPECT_EQ(allocated->line_buffer, reinterpret_cast<char *>(allocated + 1));
  EXPECT_EQ(allocated->line_buffer_size, ORVEX_MANAGER_LINE_BUFFER_SIZE);
  EXPECT_EQ(allocated->net.vio, nullptr);
  orvex_manager_close(allocated);
  orvex_manager_close(nullptr);
}

// The login line is the user, a blank, the password and a line feed, each name cut
// to 16 characters; it is the second packet of the connection.
TEST(ManagerLogin, LoginLineIsSentByteExactly) {
  struct Case {
    const char *host, *user, *password;
    std::string line;
    std::string stored_host, stored_user, stored_password;
  } cases[] = {
      {nullptr, nullptr, nullptr, "root \n", "localhost", "root", ""},
      {"127.0.0.1", "alice", "s3cret", "alice s3cret\n", "127.0.0.1", "alice", "s3cret"},
      {"localhost", "a_user_of_twenty_ch", "a_password_of_21chars",
       "a_user_of_twenty a_password_of_21\n", "localhost", "a_user_of_twenty_ch",
       "a_password_of_21chars"},
      {"127.0.0.1", "", "pw", " pw\n", "127.0.0.1", "", "pw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    ManagerPeer peer([](ManagerSession &s) {
      s.login("200 Welcome");
      s.wait_for_close();
    });
    CallerRecord m;
    ASSERT_EQ(orvex_manager_connect(m.get(), c.host, c.user, c.password, peer.port()), m.get())
        << m.get()->last_error;
    EXPECT_EQ(m.get()->status_code, 200);
    EXPECT_EQ(std::string(m.get()->host), c.stored_host);
    EXPECT_EQ(std::string(m.get()->user), c.stored_user);
    EXPECT_EQ(std::string(m.get()->password), c.stored_password);
    orvex_manager_close(m.get());
    const auto &received = peer.finish();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload, c.line);
    EXPECT_EQ(received[0].seq, 1);  // the greeting was number 0
  }
}

// Only a login reply whose leading number is 200 (as atoi reads it) is accepted; a
// refusal keeps the error number as it was and leaves the record closed.
TEST(ManagerLogin, LoginReplyNumberDecides) {
  struct Case {
    std::string reply;
    bool accepted;
    int status;
  } cases[] = {
      {"200 Welcome", true, 200},
      {"200", true, 200},
      {" \t+200 ok", true, 200},
      {"200abc", true, 200},
      {"201 Not now", false, 201},
      {"2000", false, 2000},
      {"", false, 0},
      {"Welcome", false, 0},
      {"-200", false, -200},
      {"99999999999999999999", false, INT_MAX},
      {"-99999999999999999999", false, INT_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("reply '" + c.reply + "'");
    ManagerPeer peer([&c](ManagerSession &s) {
      s.login(c.reply);
      s.wait_for_close();
    });
    CallerRecord m;
    m.get()->last_errno = 4242;
    orvex_manager *result = orvex_manager_connect(m.get(), "127.0.0.1", "root", "pw", peer.port());
    EXPECT_EQ(m.get()->status_code, c.status);
    if (c.accepted) {
      EXPECT_EQ(result, m.get()) << m.get()->last_error;
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_STREQ(m.get()->last_error, "Access denied");
      EXPECT_EQ(m.get()->last_errno, 4242);
      expect_closed(m.get());
    }
    orvex_manager_close(m.get());
  }
}

// Every way a connect can fail leaves its number and message; the record allocated
// by init is closed but survives, and a later close frees it.
TEST(ManagerConnect, FailuresLeaveErrorAndAClosedRecord) {
  const std::string long_unknown = std::string(300, 'a') + ".invalid";
  // inet_addr reads this as 127.0.0.1; it is longer than the 64 characters shown.
  const std::string long_numeric = "0x" + std::string(70, '0') + "7f.0.0.1";
  const unsigned nobody = refused_port();
  using Script = ManagerPeer::Script;
  struct Case {
    const char *name;
    std::string host;
    Script script;  // null: no manager at all
    int error;
    std::string message;
  } cases[] = {
      {"unknown host", "no-such-host.invalid", nullptr, resolver_code_of("no-such-host.invalid"),
       "Could not resolve host 'no-such-host.invalid'"},
      {"unknown long host", long_unknown, nullptr, resolver_code_of(long_unknown.c_str()),
       ("Could not resolve host '" + long_unknown + "'").substr(0, ORVEX_MANAGER_ERROR_SIZE - 1)},
      {"refused port", "127.0.0.1", nullptr, ECONNREFUSED, "Could not connect to 127.0.0.1"},
      {"refused port, long host", long_numeric, nullptr, ECONNREFUSED,
       "Could not connect to " + long_numeric.substr(0, 64)},
      // A manager that ends the stream gives no system error number.
      {"closed before greeting", "127.0.0.1", [](ManagerSession &) {}, 0, "Read error on socket"},
      {"truncated greeting", "127.0.0.1",
       [](ManagerSession &s) { s.send_raw(std::string("\x20\0\0\0hello", 9)); }, 0,
       "Read error on socket"},
      {"greeting out of sequence", "127.0.0.1", [](ManagerSession &s) { s.send_at("hello", 3); },
       0, "Read error on socket"},
      {"no login reply", "127.0.0.1",
       [](ManagerSession &s) {
         s.send("hello");
         s.expect();
       },
       0, "Read error on socket"},
      {"login reply out of sequence", "127.0.0.1",
       [](ManagerSession &s) {
         s.send("hello");
         s.expect();
         s.send_at("200 OK", 7);
         s.wait_for_close();
       },
       0, "Read error on socket"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ManagerPeer> peer;
    if (c.script) peer.emplace(c.script);
    orvex_manager *m = orvex_manager_init(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(orvex_manager_connect(m, c.host.c_str(), "root", "", peer ? peer->port() : nobody),
              nullptr);
    EXPECT_EQ(m->last_errno, c.error);
    EXPECT_EQ(std::string(m->last_error), c.message);
    EXPECT_EQ(m->free_on_close, 1);
    expect_closed(m);
    orvex_manager_close(m);
  }
}

// With no descriptor left the socket cannot be made: the system's number is kept.
TEST(ManagerConnect, SocketCreationFailureKeepsSystemError) {
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  CallerRecord m;
  orvex_manager *result = orvex_manager_connect(m.get(), "127.0.0.1", "root", "", 1);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(m.get()->last_errno, EMFILE);
  EXPECT_STREQ(m.get()->last_error, "Cannot create socket");
  expect_closed(m.get());
}

// Connecting a record that is still connected drops the earlier connection; names
// that point into the record's own copies stay valid for the new login.
TEST(ManagerConnect, ReconnectReplacesTheEarlierConnection) {
  bool first_saw_close = false;
  ManagerPeer first([&first_saw_close](ManagerSession &s) {
    s.login();
    first_saw_close = s.wait_for_close();
  });
  ManagerPeer second([](ManagerSession &s) {
    s.login();
    s.wait_for_close();
  });
  CallerRecord m;
  ASSERT_NE(orvex_manager_connect(m.get(), "127.0.0.1", "operator", "secret", first.port()),
            nullptr);
  ASSERT_NE(orvex_manager_connect(m.get(), m.get()->host, m.get()->user, m.get()->password,
                                  second.port()),
            nullptr)
      << m.get()->last_error;
  EXPECT_STREQ(m.get()->user, "operator");
  first.finish();
  EXPECT_TRUE(first_saw_close);
  orvex_manager_close(m.get());
  const auto &received = second.finish();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "operator secret\n");
}

// A command goes out unchanged; its reply is fetched line by line until reply_done,
// and the sequence numbers run on across commands.
TEST(ManagerCommand, MultiLineReplyIsFetchedLineByLine) {
  ManagerPeer peer([](ManagerSession &s) {
    if (!s.login() || !s.expect()) return;
    s.send("200-Xinstance one\r\n");
    s.send("200-\tinstance two\r\n");
    s.send("200 2 instances\r\n");
    if (!s.expect()) return;
    s.send("200 stopped\r\n");
    s.wait_for_close();
  });
  CallerRecord m;
  ASSERT_NE(orvex_manager_connect(m.get(), "127.0.0.1", "root", "", peer.port()), nullptr);

  ASSERT_EQ(orvex_manager_command(m.get(), "show instances", 0), 0);
  EXPECT_EQ(m.get()->reply_done, 0);
  std::vector<std::string> lines;
  std::vector<int> done;
  while (m.get()->reply_done == 0 && lines.size() < 10) {
    Fetched f = fetch(m.get(), 64);
    ASSERT_EQ(f.rc, 0) << m.get()->last_error;
    lines.push_back(f.text);
    done.push_back(m.get()->reply_done);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"instance one", "instance two", "2 instances"}));
  EXPECT_EQ(done, (std::vector<int>{0, 0, 1}));

  ASSERT_EQ(orvex_manager_command(m.get(), "stop instance one", 4), 0);
  EXPECT_EQ(m.get()->reply_done, 0);
  Fetched f = fetch(m.get(), 64);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.text, "stopped");
  EXPECT_EQ(m.get()->reply_done, 1);
  orvex_manager_close(m.get());

  const auto &received = peer.finish();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].payload, "show instances");
  EXPECT_EQ(received[1].seq, 3);
  EXPECT_EQ(received[2].payload, "stop");
  EXPECT_EQ(received[2].seq, 7);
}

// Where a line's text starts and ends, how it is cut to the caller's buffer, and that
// a line too short for its status number and marker is refused, never read past.
TEST(ManagerFetch, LineFormatsBufferSizesAndShortLines) {
  struct Case {
    const char *name;
    std::optional<std::string> line;  // none: the fetch must not read
    int size;
    int rc;
    std::string text;
    int reply_done;
    int error;
    std::string message;
  } cases[] = {
      {"more to come", "200-Xfirst line\r\n", 64, 0, "first line", 0},
      {"last line", "200 last line\r\n", 64, 0, "last line", 1},
      {"no carriage return", "250-\tno carriage return", 64, 0, "no carriage return", 0},
      {"text ends at carriage return", "200 a\rb\r\n", 64, 0, "a", 1},
      {"fills the buffer", "200 " + std::string(200, 'X'), 300, 0, std::string(200, 'X'), 1},
      {"marker only, more to come", std::string("200-"), 64, 0, "", 0},
      {"marker and separator only", std::string("200-X"), 64, 0, "", 0},
      {"marker only, last", std::string("200 "), 64, 0, "", 1},
      {"buffer of 4", std::nullopt, 4, 1, "", 1, 12, "Result buffer too small"},
      {"buffer of 5", std::string("200 abcdefgh"), 5, 0, "abcd", 1},
      {"as long as the buffer", "200 " + std::string(16, 'z'), 16, 0, std::string(15, 'z'), 1},
      {"longer than buffer", "200-X" + std::string(100, 'y'), 10, 0, std::string(9, 'y'), 0},
      {"too short", std::string("20"), 64, 1, "", 0, EPROTO, "Malformed reply line"},
      {"empty", std::string(""), 64, 1, "", 0, EPROTO, "Malformed reply line"},
      {"usable afterwards", std::string("200 still here\r\n"), 64, 0, "still here", 1},
  };
  ManagerPeer peer([&cases](ManagerSession &s) {
    if (!s.login() || !s.expect()) return;
    for (const Case &c : cases)
      if (c.line) s.send(*c.line);
    s.wait_for_close();
  });
  CallerRecord m;
  ASSERT_NE(orvex_manager_connect(m.get(), "127.0.0.1", "root", "", peer.port()), nullptr);
  ASSERT_EQ(orvex_manager_command(m.get(), "list", 0), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    m.get()->last_errno = 0;
    m.get()->last_error[0] = '\0';
    Fetched f = fetch(m.get(), c.size);
    EXPECT_EQ(f.rc, c.rc);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(m.get()->reply_done, c.reply_done);
    EXPECT_EQ(m.get()->last_errno, c.error);
    EXPECT_EQ(std::string(m.get()->last_error), c.message);
  }
}

// A reply broken off by the manager fails the fetch at once; the lines before it
// arrive intact. The manager gone, there is no system error number.
TEST(ManagerFetch, BrokenRepliesFailWithoutHanging) {
  using Script = ManagerPeer::Script;
  struct Case {
    const char *name;
    Script reply;
    std::vector<std::string> good_lines;
  } cases[] = {
      {"closed mid-reply", [](ManagerSession &s) { s.send("200-Xone\r\n"); }, {"one"}},
      {"truncated line",
       [](ManagerSession &s) {
         s.send("200-Xone\r\n");
         std::string head;
         wire::put_int(head, 40, 3);
         wire::put_int(head, s.next_seq(), 1);
         s.send_raw(head + "200-Xtw");
       },
       {"one"}},
      {"line out of sequence",
       [](ManagerSession &s) {
         s.send_at("200 two", static_cast<uint8_t>(s.next_seq() + 5));
         s.wait_for_close();
       },
       {}},
      {"header cut short", [](ManagerSession &s) { s.send_raw(std::string("\x09\0", 2)); }, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ManagerPeer peer([&c](ManagerSession &s) {
      if (s.login() && s.expect()) c.reply(s);
    });
    CallerRecord m;
    ASSERT_NE(orvex_manager_connect(m.get(), "127.0.0.1", "root", "", peer.port()), nullptr);
    ASSERT_EQ(orvex_manager_command(m.get(), "list", 0), 0);
    for (const std::string &line : c.good_lines) {
      Fetched f = fetch(m.get(), 64);
      EXPECT_EQ(f.rc, 0);
      EXPECT_EQ(f.text, line);
    }
    Fetched f = fetch(m.get(), 64);
    EXPECT_EQ(f.rc, 1);
    EXPECT_EQ(m.get()->reply_done, 0);
    EXPECT_EQ(m.get()->last_errno, 0);
    EXPECT_STREQ(m.get()->last_error, "socket read failed");
    orvex_manager_close(m.get());
  }

  CallerRecord closed;
  EXPECT_EQ(fetch(closed.get(), 64).rc, 1);
  EXPECT_EQ(closed.get()->last_errno, ENOTCONN);
  EXPECT_STREQ(closed.get()->last_error, "socket read failed");
}

// A command that cannot be written fails with the system's number and leaves the
// rest of the record alone; the broken pipe does not end the process even when the
// application left SIGPIPE at its default action.
TEST(ManagerCommand, WriteFailuresAreReportedNotSignalled) {
  ManagerPeer peer([](ManagerSession &s) {
    if (!s.login() || !s.expect()) return;
    s.send("200 ok\r\n");
    s.wait_for_close();
  });
  CallerRecord m;
  ASSERT_NE(orvex_manager_connect(m.get(), "127.0.0.1", "root", "", peer.port()), nullptr);
  ASSERT_EQ(orvex_manager_command(m.get(), "ping", 0), 0);
  ASSERT_EQ(fetch(m.get(), 64).rc, 0);
  ASSERT_EQ(m.get()->reply_done, 1);

  struct sigaction default_action {}, saved {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &saved), 0);
  shutdown(m.get()->net.fd, SHUT_WR);  // our own end can no longer send
  const int rc = orvex_manager_command(m.get(), "ping", 0);
  sigset_t pending, mask;
  sigpending(&pending);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(m.get()->last_errno, EPIPE);
  EXPECT_STREQ(m.get()->last_error, "Write error on socket");
  EXPECT_EQ(m.get()->reply_done, 1);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "SIGPIPE was left blocked";
  orvex_manager_close(m.get());

  struct Case {
    const char *name;
    const char *cmd;
    int cmd_len;
    int error;
    const char *message;
  } refused[] = {
      {"not connected", "ping", 0, ENOTCONN, "Write error on socket"},
      {"no command", nullptr, 0, EINVAL, "Invalid command"},
      {"negative length", "ping", -1, EINVAL, "Invalid command"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orvex_manager_command(m.get(), c.cmd, c.cmd_len), 1);
    EXPECT_EQ(m.get()->last_errno, c.error);
    EXPECT_STREQ(m.get()->last_error, c.message);
  }
}

}  // namespace
