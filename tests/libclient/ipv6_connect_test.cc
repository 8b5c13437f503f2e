// IPv6 and every address of a host: IPv6 literals (plain and in brackets) reach a
// server on ::1, a server on :: takes both families, every address of a host is tried
// in turn, and the errors stay those of one address. Skipped where the machine has no
// IPv6 loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_manager.h"
#include "net/host_lookup.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/peer_process.h"
#include "tests/support/scripted_peer.h"
#include "tools/peer/wire.h"

namespace {

// A listening TCP socket on ::1 with a free port; -1 when the machine has none.
int listen_ipv6_loopback(unsigned *port) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin6_port);
  return fd;
}

bool has_ipv6_loopback() {
  unsigned port = 0;
  const int fd = listen_ipv6_loopback(&port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

#define REQUIRE_IPV6_LOOPBACK()                                                   \
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)"

// Connects to an orvex-peer by TCP on `host`, runs one statement and reports the
// connection's description.
std::string connect_and_query(const orvex_test::PeerProcess &peer, const char *host) {
  client_test::Handle conn;
  if (orvex_real_connect(conn.get(), host, "root", "", nullptr, peer.port(), nullptr, 0) ==
      nullptr)
    return std::string("connect failed: ") + orvex_error(conn.get());
  if (orvex_query(conn.get(), "select 41 + 1") != 0)
    return std::string("query failed: ") + orvex_error(conn.get());
  orvex_result *res = orvex_store_result(conn.get());
  if (res == nullptr) return "no result";
  orvex_row row = orvex_fetch_row(res);
  const std::string value = row != nullptr && row[0] != nullptr ? row[0] : "";
  orvex_free_result(res);
  return value + " " + conn->host_info;
}

orvex_test::PeerProcess::Options peer_on(const char *bind_address) {
  orvex_test::PeerProcess::Options options;
  options.unix_socket = false;
  options.tcp = true;
  options.args = {"--bind", bind_address};
  return options;
}

// A peer bound to each form of address, and what each host reaches it by.
TEST(Ipv6Connect, PeersOnIpv6AddressesAreReachedByLiterals) {
  REQUIRE_IPV6_LOOPBACK();
  struct Case {
    const char *bind;
    std::vector<const char *> hosts;
  } cases[] = {
      {"::1", {"::1", "[::1]", "0:0:0:0:0:0:0:1"}},
      {"[::1]", {"::1"}},
      {"::", {"::1", "127.0.0.1"}},  // the any-address takes both families
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bind);
    orvex_test::PeerProcess peer(peer_on(c.bind));
    ASSERT_TRUE(peer.running()) << peer.error();
    for (const char *host : c.hosts)
      EXPECT_EQ(connect_and_query(peer, host), std::string("42 ") + host + " via TCP/IP");
  }
}

// The errors of one address: a refused IPv6 literal is 2003 with the host as given, a
// bracketed text that is no IPv6 literal (and a name nobody knows) is 2005.
TEST(Ipv6Connect, FailuresKeepTheirErrorsAndTexts) {
  REQUIRE_IPV6_LOOPBACK();
  unsigned port = 0;
  const int fd = listen_ipv6_loopback(&port);
  ASSERT_GE(fd, 0);
  close(fd);  // nobody listens there now
  struct Case {
    const char *host;
    unsigned error;
    std::string text;
  } cases[] = {
      {"::1", CLIENT_ERR_TCP_CONNECT, "Can't connect to Orvex server on '::1' (111)"},
      {"[::1]", CLIENT_ERR_TCP_CONNECT, "Can't connect to Orvex server on '[::1]' (111)"},
      {"[127.0.0.1]", CLIENT_ERR_UNKNOWN_HOST, "Unknown Orvex Server Host '[127.0.0.1]'"},
      {"[]", CLIENT_ERR_UNKNOWN_HOST, "Unknown Orvex Server Host '[]'"},
      {"no-such-host.invalid", CLIENT_ERR_UNKNOWN_HOST,
       "Unknown Orvex Server Host 'no-such-host.invalid'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    client_test::Handle conn;
    EXPECT_EQ(orvex_real_connect(conn.get(), c.host, "root", "", nullptr, port, nullptr, 0),
              nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), c.error);
    EXPECT_EQ(std::string(orvex_error(conn.get())).substr(0, c.text.size()), c.text);
  }
}

// A host with two addresses whose first refuses: the second is tried and connects.
// The list is built from two literals, as a resolver would hand it over for a name
// with an IPv6 and an IPv4 address.
TEST(Ipv6Connect, EveryAddressOfAHostIsTriedInTurn) {
  REQUIRE_IPV6_LOOPBACK();
  orvex_test::Script s;
  s.send_packet(orvex_test::greeting(), 0).wait_for_close();
  orvex_test::ScriptedPeer::Options options;
  options.transport = orvex_test::ScriptedPeer::Transport::tcp;
  orvex_test::ScriptedPeer peer(s, options);  // on 127.0.0.1 only
  const uint16 port = static_cast<uint16>(peer.port());

  kanet::HostAddresses v6, v4;
  ASSERT_EQ(v6.resolve("::1", port), 0);
  ASSERT_EQ(v4.resolve("127.0.0.1", port), 0);
  addrinfo first = *v6.list();
  addrinfo second = *v4.list();
  first.ai_next = &second;
  second.ai_next = nullptr;
  ASSERT_EQ(first.ai_family, AF_INET6);

  for (unsigned timeout : {0u, 2u}) {
    SCOPED_TRACE(timeout);
    kanet::ConnectFailure failure;
    const int fd = kanet::connect_first(&first, timeout, &failure);
    ASSERT_GE(fd, 0) << failure.error;
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &length), 0);
    EXPECT_EQ(remote.ss_family, AF_INET) << "the IPv4 address, after ::1 refused";
    close(fd);
  }
  // Only the refusing address: its failure is reported.
  first.ai_next = nullptr;
  kanet::ConnectFailure failure;
  EXPECT_EQ(kanet::connect_first(&first, 0, &failure), -1);
  EXPECT_FALSE(failure.in_socket);
  EXPECT_EQ(failure.error, ECONNREFUSED);
}

// The manager client over ::1: a greeting, the login line, the accepting reply.
TEST(Ipv6Connect, ManagerClientConnectsOverIpv6) {
  REQUIRE_IPV6_LOOPBACK();
  unsigned port = 0;
  const int listener = listen_ipv6_loopback(&port);
  ASSERT_GE(listener, 0);
  std::string login;
  std::thread manager([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const std::string greeting = wire::frame_packet_at("manager", 0);
    if (write(fd, greeting.data(), greeting.size()) < 0) return;
    char header[4];
    if (recv(fd, header, 4, MSG_WAITALL) == 4) {
      std::string line(static_cast<uint8_t>(header[0]), '\0');
      if (recv(fd, line.data(), line.size(), MSG_WAITALL) == static_cast<ssize_t>(line.size()))
        login = line;
    }
    const std::string reply = wire::frame_packet_at("200 OK", 2);
    if (write(fd, reply.data(), reply.size()) < 0) return;
    char rest[64];
    while (read(fd, rest, sizeof rest) > 0) {
    }
    close(fd);
  });
  orvex_manager *m = orvex_manager_init(nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(orvex_manager_connect(m, "[::1]", "root", "pw", port), m) << m->last_error;
  EXPECT_EQ(m->status_code, 200);
  orvex_manager_close(m);
  manager.join();
  close(listener);
  EXPECT_EQ(login, "root pw\n");
}

}  // namespace
