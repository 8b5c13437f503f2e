// Encrypted connections end to end: orvex-peer with a certificate, and a client that
// drives the library's packet layer and TLS transport by hand over a socket (greeting,
// the short request, the handshake, then an ordinary login and statements).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/nonblocking.h"
#include "net/tls_transport.h"
#include "orvex_net.h"
#include "tests/peer/scratch_dir.h"
#include "tests/support/peer_process.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_certs.h"
#include "tools/peer/wire.h"

namespace {

using orvex_test::PeerProcess;
using Bytes = std::string;

constexpr uint32 kCaps = 0x0001 | 0x0004 | 0x2000;  // long flags, status in replies
constexpr uint32 kCapCompress = 0x0020;

// Reads a length-coded number at `at`, advancing it; nullopt when it runs past `end`.
std::optional<uint64_t> lenc(const byte*& at, const byte* end) {
  if (at >= end) return std::nullopt;
  const byte first = *at++;
  int width = first < 251 ? 0 : first == 252 ? 2 : first == 253 ? 3 : first == 254 ? 8 : -1;
  if (width < 0 || end - at < width) return std::nullopt;
  if (width == 0) return first;
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  at += width;
  return v;
}

// One connection as a client makes it, step by step, through the library's channel.
class Client {
 public:
  ~Client() {
    if (net_.vio != nullptr) net_.vio->ops.vio_delete(net_.vio);
    net_end(&net_);
  }

  // Connects to the peer (TCP to 127.0.0.1, or its Unix socket) and reads the greeting.
  bool open(const PeerProcess& peer, bool tcp) {
    const int fd = tcp ? orvex_test::connect_tcp(peer.port()) : orvex_test::connect_unix(peer.socket_path());
    return open_fd(fd, tcp ? VIO_KIND_TCP : VIO_KIND_UNIX);
  }
  bool open_fd(int fd, int kind) {
    if (fd < 0) return false;
    vio* v = vio_new(fd, kind, kind == VIO_KIND_UNIX);
    if (v == nullptr || ka_net_init(&net_, v) != 0) return false;
    const uint32 n = ka_net_read(&net_);
    if (n == NET_PACKET_ERROR || n < 2) return false;
    const byte* zero = static_cast<const byte*>(std::memchr(net_.read_pos + 1, 0, n - 1));
    if (zero == nullptr || zero + 17 > net_.read_pos + n) return false;
    server_caps_ = static_cast<uint32>(zero[14] | (zero[15] << 8));
    thread_id_ = static_cast<uint32>(zero[1] | (zero[2] << 8) | (zero[3] << 16) | (static_cast<uint32>(zero[4]) << 24));
    std::memcpy(challenge_, zero + 5, 8);
    return true;
  }
  uint32 server_caps() const { return server_caps_; }
  uint32 thread_id() const { return thread_id_; }

  // Sends the short request and runs the handshake; false with error() set on failure.
  bool start_tls(const net::TlsSettings& settings, const char* host) {
    byte request[TLS_REQUEST_LENGTH];
    const size_t n = net::build_tls_request(request, kCaps);
    if (ka_net_write(&net_, request, static_cast<uint32>(n)) != 0 || net_flush(&net_) != 0) return false;
    char error[net::kTlsErrorSize] = "";
    vio* tls = net::vio_tls_wrap(net_.vio, settings, host, error, sizeof error);
    if (tls == nullptr) {
      error_ = error;
      return false;
    }
    net_.vio = tls;
    tls_ = true;
    return true;
  }
  const std::string& error() const { return error_; }
  vio* transport() { return net_.vio; }
  net_channel* channel() { return &net_; }

  // Logs in as a user with an empty password: true on a status reply.
  bool login(bool compress = false) {
    const uint32 caps = kCaps | (tls_ ? CAP_TLS : 0) | (compress ? kCapCompress : 0);
    Bytes auth = {static_cast<char>(caps & 0xFF), static_cast<char>(caps >> 8), 0, 0, 0};
    auth += "tester";
    auth.push_back('\0');
    if (ka_net_write(&net_, reinterpret_cast<const byte*>(auth.data()), static_cast<uint32>(auth.size())) != 0 ||
        net_flush(&net_) != 0) {
      return false;
    }
    const uint32 n = ka_net_read(&net_);
    if (n == NET_PACKET_ERROR || n == 0 || net_.read_pos[0] != 0) return false;
    if (compress && (server_caps_ & kCapCompress)) net_.compress = true;
    return true;
  }

  // Runs a statement and returns its rows (NULL as nullopt); nullopt on any failure.
  using Row = std::vector<std::optional<Bytes>>;
  std::optional<std::vector<Row>> query(const Bytes& sql) { return command(3, sql); }
  // Sends a command and reads its reply as a result set (a status reply: no rows).
  std::optional<std::vector<Row>> command(uint8 code, const Bytes& data) {
    net_clear(&net_);
    if (net_write_command(&net_, code, reinterpret_cast<const byte*>(data.data()), static_cast<uint32>(data.size())) != 0) {
      return std::nullopt;
    }
    uint32 n = ka_net_read(&net_);
    if (n == NET_PACKET_ERROR || n == 0 || net_.read_pos[0] == 255) return std::nullopt;
    const byte* at = net_.read_pos;
    const std::optional<uint64_t> columns = lenc(at, at + n);
    if (!columns || *columns == 0) return std::vector<Row>{};
    for (uint64_t i = 0; i <= *columns; ++i) {  // the descriptors and their end marker
      if (ka_net_read(&net_) == NET_PACKET_ERROR) return std::nullopt;
    }
    std::vector<Row> rows;
    for (;;) {
      n = ka_net_read(&net_);
      if (n == NET_PACKET_ERROR) return std::nullopt;
      if (n == 1 && net_.read_pos[0] == 254) return rows;
      at = net_.read_pos;
      const byte* end = at + n;
      Row row;
      for (uint64_t c = 0; c < *columns; ++c) {
        if (at < end && *at == 251) {
          ++at;
          row.emplace_back();
          continue;
        }
        const std::optional<uint64_t> length = lenc(at, end);
        if (!length || static_cast<uint64_t>(end - at) < *length) return std::nullopt;
        row.emplace_back(Bytes(reinterpret_cast<const char*>(at), *length));
        at += *length;
      }
      rows.push_back(std::move(row));
    }
  }

 private:
  net_channel net_{};
  uint32 server_caps_ = 0;
  uint32 thread_id_ = 0;
  char challenge_[9] = {};
  bool tls_ = false;
  std::string error_;
};

// A peer with the test certificates; `extra` adds flags (e.g. the CA for clients).
class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a server that has just refused us must fail, not kill the test, as it
    // does in programs that set the library up.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(scratch_.path.empty());
    ASSERT_TRUE(certs_.ok()) << certs_.error();
  }
  std::unique_ptr<PeerProcess> start(std::vector<std::string> extra = {}) {
    PeerProcess::Options o;
    o.tcp = true;
    o.args = {"--ssl-cert", certs_.server_cert, "--ssl-key", certs_.server_key};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<PeerProcess>(o);
    EXPECT_TRUE(peer->running()) << peer->error();
    return peer;
  }
  net::TlsSettings verifying() const {
    net::TlsSettings s;
    s.ca = certs_.ca.c_str();
    return s;
  }

  orvex_test::ScratchDir scratch_;
  orvex_test::TestCerts certs_{scratch_.path};
};

TEST_F(TlsPeer, AVerifiedConnectionCarriesTheLoginAndStatements) {
  auto peer = start();
  ASSERT_TRUE(peer->running());
  struct Case {
    bool tcp;
    const char* host;  // checked against the certificate's names
    bool ca_dir;       // the CA from a hashed directory instead of a file
  } cases[] = {{true, "127.0.0.1", false}, {true, "localhost", false}, {false, "localhost", false},
               {true, "127.0.0.1", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host + std::string(tc.tcp ? " over TCP" : " over the socket") + (tc.ca_dir ? ", CA directory" : ""));
    Client c;
    ASSERT_TRUE(c.open(*peer, tc.tcp));
    EXPECT_TRUE(c.server_caps() & CAP_TLS) << "a peer with a certificate offers encryption";
    net::TlsSettings s;
    if (tc.ca_dir) s.capath = certs_.ca_dir.c_str();
    else s = verifying();
    ASSERT_TRUE(c.start_tls(s, tc.host)) << c.error();
    EXPECT_TRUE(net::vio_is_tls(c.transport()));
    ASSERT_NE(net::vio_tls_cipher(c.transport()), nullptr);
    EXPECT_NE(std::string(net::vio_tls_version(c.transport())).find("TLS"), std::string::npos);
    ASSERT_TRUE(c.login());
    const auto rows = c.query("select 6 * 7, user()");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0], "42");
    // Commands keep working after a clear of the channel, which reads without blocking.
    EXPECT_TRUE(c.query("select 1"));
  }
}

// The peer's process list tells encrypted connections from clear-text ones; a peer
// without a certificate neither offers encryption nor shows the column.
TEST_F(TlsPeer, TheProcessListShowsWhichConnectionsAreEncrypted) {
  auto peer = start();
  ASSERT_TRUE(peer->running());
  Client plain;
  ASSERT_TRUE(plain.open(*peer, true));
  ASSERT_TRUE(plain.login());
  Client tls;
  ASSERT_TRUE(tls.open(*peer, true));
  ASSERT_TRUE(tls.start_tls({}, "127.0.0.1")) << tls.error();  // encrypted, not verified
  ASSERT_TRUE(tls.login());
  const auto listed = plain.command(10, "");  // the process list
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& row : *listed) {
    ASSERT_EQ(row.size(), 9u);
    const bool is_tls = row[0] == std::to_string(tls.thread_id());
    EXPECT_EQ(row[8].has_value(), is_tls);
    if (is_tls) {
      EXPECT_EQ(*row[8], std::string(net::vio_tls_version(tls.transport())) + " " +
                             net::vio_tls_cipher(tls.transport()));
    }
  }

  PeerProcess clear_peer(PeerProcess::Options{{}, true, true});
  ASSERT_TRUE(clear_peer.running()) << clear_peer.error();
  Client c;
  ASSERT_TRUE(c.open(clear_peer, true));
  EXPECT_FALSE(c.server_caps() & CAP_TLS);
  ASSERT_TRUE(c.login());
  // A client that asks such a peer for encryption all the same gets a plain refusal.
  Client asking;
  ASSERT_TRUE(asking.open(clear_peer, true));
  EXPECT_FALSE(asking.start_tls({}, "127.0.0.1"));
  EXPECT_NE(asking.error().find("TLS handshake failed"), std::string::npos) << asking.error();
  const auto clear_list = c.command(10, "");
  ASSERT_TRUE(clear_list);
  ASSERT_EQ(clear_list->size(), 1u);
  EXPECT_EQ((*clear_list)[0].size(), 8u);
}

// Handshakes that must fail, each with a text that says why.
TEST_F(TlsPeer, AServerThatDoesNotVerifyIsRefusedWithTheReason) {
  auto peer = start();
  ASSERT_TRUE(peer->running());
  const std::string missing = scratch_.path + "/missing.pem";
  struct Case {
    const char* what;
    std::string ca;
    const char* host;
    const char* expected;  // part of the error text
  } cases[] = {
      {"a CA that signed nothing of the server's", certs_.other_ca, "127.0.0.1", "does not verify"},
      {"another host name", certs_.ca, "db.example.org", "hostname mismatch"},
      {"another address", certs_.ca, "127.0.0.2", "IP address mismatch"},
      {"a CA file that does not exist", missing, "127.0.0.1", "cannot use the CA file"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Client c;
    ASSERT_TRUE(c.open(*peer, true));
    net::TlsSettings s;
    s.ca = tc.ca.c_str();
    EXPECT_FALSE(c.start_tls(s, tc.host));
    EXPECT_NE(c.error().find(tc.expected), std::string::npos) << c.error();
  }
  // A client key without its certificate, and a cipher list with nothing in it.
  Client c;
  ASSERT_TRUE(c.open(*peer, true));
  net::TlsSettings s;
  s.key = certs_.client_key.c_str();
  EXPECT_FALSE(c.start_tls(s, "127.0.0.1"));
  EXPECT_NE(c.error().find("needs its certificate"), std::string::npos) << c.error();
  Client d;
  ASSERT_TRUE(d.open(*peer, true));
  net::TlsSettings t;
  t.cipher = "NO-SUCH-CIPHER";
  EXPECT_FALSE(d.start_tls(t, "127.0.0.1"));
  EXPECT_NE(d.error().find("no usable cipher"), std::string::npos) << d.error();
}

// A peer given a CA for clients lets in only clients with a certificate it signed; one
// without a certificate, or without encryption at all, does not get to log in.
TEST_F(TlsPeer, APeerWithAClientCaRequiresClientCertificates) {
  auto peer = start({"--ssl-ca", certs_.ca});
  ASSERT_TRUE(peer->running());
  {
    Client c;
    ASSERT_TRUE(c.open(*peer, true));
    net::TlsSettings s = verifying();
    s.cert = certs_.client_cert.c_str();
    s.key = certs_.client_key.c_str();
    ASSERT_TRUE(c.start_tls(s, "localhost")) << c.error();
    ASSERT_TRUE(c.login());
    EXPECT_TRUE(c.query("select 1"));
  }
  {
    // With TLS 1.3 the refusal may only show once the client reads.
    Client c;
    ASSERT_TRUE(c.open(*peer, true));
    if (c.start_tls(verifying(), "localhost")) {
      EXPECT_STREQ(net::vio_tls_failure(c.transport()), "");
      EXPECT_FALSE(c.login());
      EXPECT_NE(std::string(net::vio_tls_failure(c.transport())).find("certificate required"), std::string::npos)
          << net::vio_tls_failure(c.transport());
    } else {
      EXPECT_NE(c.error().find("certificate required"), std::string::npos) << c.error();
    }
  }
  {
    Client c;
    ASSERT_TRUE(c.open(*peer, true));
    EXPECT_FALSE(c.login()) << "no clear-text login where client certificates are required";
  }
}

// Runs a statement that carries `value` there and back in its row, then a small one,
// over a new encrypted connection, in non-blocking operation when `nonblocking`.
void RoundTripInsideTls(const PeerProcess& peer, const net::TlsSettings& settings,
                        const std::string& value, bool compress, bool nonblocking) {
  Client c;
  ASSERT_TRUE(c.open(peer, true));
  ASSERT_TRUE(c.start_tls(settings, "127.0.0.1")) << c.error();
  ASSERT_TRUE(c.login(compress));
  if (nonblocking) {
    ASSERT_TRUE(kanet::set_nonblocking(c.channel(), true));
  }
  const auto rows = c.query("select '" + value + "', length('" + value + "')");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0][0] == value);
  EXPECT_EQ((*rows)[0][1], std::to_string(value.size()));
  const auto small = c.query("select 'after'");
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)[0][0], "after");
  EXPECT_EQ(c.transport()->ops.vio_is_blocking(c.transport()), !nonblocking);
}

std::string RandomLetters(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string value(size, 'a');
  for (char& ch : value) ch = static_cast<char>('a' + gen() % 26);
  return value;
}

// Packets far larger than a TLS record (a 20 MB statement and the same 20 MB back in
// its row), with and without compression inside TLS.
TEST_F(TlsPeer, LargePacketsAndCompressionTravelInsideTls) {
  auto peer = start();
  ASSERT_TRUE(peer->running());
  const std::string value = RandomLetters(20u << 20, 11);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "not compressed");
    RoundTripInsideTls(*peer, verifying(), value, compress, false);
  }
}

// The same in non-blocking operation: the TLS read slot says when it would wait,
// output the socket cannot take is kept, and the reader waits for each packet itself.
TEST_F(TlsPeer, StatementsRunInNonblockingOperationInsideTls) {
  auto peer = start();
  ASSERT_TRUE(peer->running());
  const std::string value = RandomLetters(3u << 20, 12);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "not compressed");
    RoundTripInsideTls(*peer, verifying(), value, compress, true);
  }
}

// A server that gives up in the middle of the handshake: the client stops with a reason
// instead of hanging or reading garbage as packets.
TEST(TlsHandshake, AServerThatStopsInTheMiddleIsReported) {
  enum class Server { closes, sends_garbage, goes_silent };
  struct Case {
    const char* what;
    Server server;
    const char* expected;
  } cases[] = {
      {"closes after the first bytes", Server::closes, "closed the connection"},
      {"answers with what is not TLS", Server::sends_garbage, "TLS handshake failed"},
      {"never answers", Server::goes_silent, "no answer from the server"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::thread server([&, fd = fds[1]] {
      wire::Channel ch(fd);
      wire::Bytes greeting = "\x0a" "5.0-test";
      greeting.push_back('\0');
      greeting += std::string("\x01\x00\x00\x00", 4) + "abcdefgh" + std::string(1, '\0');
      greeting += std::string("\x04\x08", 2) + std::string(16, '\0');  // capabilities with the TLS bit
      ch.write_packet(greeting, 0);
      wire::Packet request;
      if (ch.read_packet(request, std::chrono::seconds(10)) != wire::IoStatus::ok) return;
      wire::Bytes hello;
      ch.read_raw(hello, 5, std::chrono::seconds(10));  // the start of the client's hello
      if (tc.server == Server::sends_garbage) ch.write_raw("HTTP/1.0 400 Bad Request\r\n\r\n");
      if (tc.server == Server::goes_silent) {
        char b;
        [[maybe_unused]] const ssize_t n = ::read(stop[0], &b, 1);  // until the client gave up
      }
    });
    Client c;
    ASSERT_TRUE(c.open_fd(fds[0], VIO_KIND_UNIX));
    EXPECT_TRUE(c.server_caps() & CAP_TLS);
    net::TlsSettings s;
    s.handshake_timeout = 1;
    EXPECT_FALSE(c.start_tls(s, "localhost"));
    EXPECT_NE(c.error().find(tc.expected), std::string::npos) << c.error();
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    server.join();
    ::close(stop[0]);
    ::close(stop[1]);
  }
}

}  // namespace
