// Connecting with a time-out, host lookup and address text.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ka_thread.h"
#include "orvex_net.h"

namespace {

// A loopback address with a listening socket behind it (or, once closed, a port
// where nothing listens).
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 8);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

int Connect(const Listener& l, unsigned timeout, int* error) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  errno = 0;
  const int result = ka_connect(s, l.sa(), sizeof l.addr, timeout);
  *error = errno;
  if (result == 0) {
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0) << "left blocking";
  }
  close(s);
  return result;
}

// The connection counts as made when the server's first bytes arrive: a server that
// accepts but stays silent makes the connect time out with EINTR.
TEST(ConnectWithTimeout, SilentServerTimesOutWithEintr) {
  Listener silent;  // the kernel accepts into the backlog; nobody ever writes
  int error = 0;
  EXPECT_EQ(Connect(silent, 1, &error), -1);
  EXPECT_EQ(error, EINTR);
}

TEST(ConnectWithTimeout, ServerThatSpeaksFirstConnects) {
  Listener server;
  std::thread greeter([&] {
    const int c = accept(server.fd, nullptr, nullptr);
    ASSERT_EQ(write(c, "hello", 5), 5);
    char buf[1];
    (void)read(c, buf, 1);  // wait for the client to go
    close(c);
  });
  int error = 0;
  EXPECT_EQ(Connect(server, 5, &error), 0);
  greeter.join();
  // No time-out: a plain connect, done as soon as the handshake is.
  EXPECT_EQ(Connect(server, 0, &error), 0);
}

TEST(ConnectWithTimeout, RefusedConnectionReportsTheRefusal) {
  Listener gone;
  gone.Close();
  for (unsigned timeout : {0u, 3u}) {
    int error = 0;
    EXPECT_EQ(Connect(gone, timeout, &error), -1) << timeout;
    EXPECT_EQ(error, ECONNREFUSED) << timeout;
  }
  errno = 0;
  Listener any;
  EXPECT_EQ(ka_connect(-1, any.sa(), sizeof any.addr, 2), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(HostLookup, ResolvesAndReleases) {
  struct hostent entry;
  char work[2048];
  int h_error = -1;
  struct hostent* found = ka_gethostbyname_r("localhost", &entry, work, sizeof work, &h_error);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->h_addrtype, AF_INET);
  in_addr first;
  memcpy(&first, found->h_addr_list[0], sizeof first);
#ifdef ORVEX_THREAD_SAFE
  // The lookup lock stays held until the caller has copied the address.
  int busy = 0;
  std::thread([&] { busy = pthread_mutex_trylock(&LOCK_gethostbyname_r); }).join();
  EXPECT_EQ(busy, EBUSY);
#endif
  ka_gethostbyname_r_free();
  EXPECT_EQ(ntohl(first.s_addr) >> 24, 127u);
#ifdef ORVEX_THREAD_SAFE
  int free_now = -1;
  std::thread([&] {
    free_now = pthread_mutex_trylock(&LOCK_gethostbyname_r);
    if (free_now == 0) pthread_mutex_unlock(&LOCK_gethostbyname_r);
  }).join();
  EXPECT_EQ(free_now, 0);
#endif

  h_error = 0;
  EXPECT_EQ(ka_gethostbyname_r("no-such-host.invalid", &entry, work, sizeof work, &h_error),
            nullptr);
  EXPECT_NE(h_error, 0);
  ka_gethostbyname_r_free();
}

TEST(AddressText, DottedQuads) {
  const char* cases[] = {"0.0.0.0", "127.0.0.1", "192.168.200.7", "255.255.255.255"};
  for (const char* text : cases) {
    in_addr addr;
    ASSERT_EQ(inet_pton(AF_INET, text, &addr), 1);
    char buf[16];
    memset(buf, 'X', sizeof buf);
    ka_inet_ntoa(addr, buf);
    EXPECT_STREQ(buf, text);
  }
}

}  // namespace
