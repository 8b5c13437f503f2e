// The socket transport on real sockets: descriptions, the mirrored blocking mode,
// closing exactly once, end-of-stream, socket options and peer addresses.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "orvex_net.h"

namespace {

// Exercises the socket transport on live descriptors, comparing what the object reports with what
// the kernel says through fcntl, getsockopt and getsockname. Most tests wrap one end of a
// connected pair with vio_new, call operations through the object's own table, and keep the other
// end to act as the peer. Deleting an open transport closes its descriptor, so a wrapped end
// belongs to the transport and the test closes just the other one. Where the number is invented or
// stays with the test, the kind is set to VIO_KIND_CLOSED first, which makes delete free the
// object alone.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A connected loopback TCP pair: client (wrapped by the test) and accepted server end.
struct TcpPair {
  int listener = -1, client = -1, server = -1;
  uint16_t port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then writes back into
  // addr for the connect. One thread can play both ends because the kernel completes the
  // connection from the listen queue before accept is called.
  TcpPair() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 4);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server = accept(listener, nullptr, nullptr);
  }
  // The client end is left out on purpose: a test either hands it to a transport or closes it
  // itself. A test that hands over the server end sets the field to -1, so it is not closed twice.
  ~TcpPair() {
    close(listener);
    if (server >= 0) close(server);
  }
};

TEST(Vio, DescriptionNamesTheKindAndDescriptor) {
  struct Case {
    int kind;
    bool local;
    const char* text;
  };
  const Case cases[] = {{VIO_KIND_UNIX, true, "socket (7)"},
                        {VIO_KIND_TCP, false, "TCP/IP (7)"},
                        {VIO_KIND_PIPE, false, "TCP/IP (7)"}};
  for (const Case& c : cases) {
    vio* v = vio_new(7, c.kind, c.local);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(vio_description(v), c.text);
    EXPECT_EQ(vio_type(v), c.kind);
    EXPECT_EQ(vio_fd(v), 7);
    EXPECT_EQ(v->is_local, c.local);
    EXPECT_EQ(v->extra_handle, 0);
    EXPECT_EQ(v->ops.vio_read, &vio_read);
    // Closed objects are freed without touching the descriptor (7 is not ours).
    v->kind = VIO_KIND_CLOSED;
    vio_delete(v);
  }
  // Deleting null has to be accepted as a call that does nothing.
  vio_delete(nullptr);
}

TEST(Vio, TableHoldsTheThirteenOperationsInOrder) {
  vio v;
  // Filling the object with junk first proves that the zero flags and the empty description are
  // written by vio_reset and were not zero by luck.
  memset(&v, 0x77, sizeof v);
  vio_reset(&v, VIO_KIND_TCP, 9, 42, false);
  EXPECT_EQ(v.fd, 9);
  EXPECT_EQ(v.kind, VIO_KIND_TCP);
  EXPECT_EQ(v.extra_handle, 42);
  EXPECT_EQ(v.file_flags, 0);
  EXPECT_EQ(v.description[0], '\0');
  using slot = void (*)();
  // The operations have different signatures, so they are cast to one plain function pointer type
  // and used only for comparison, never called through it.
  const slot expected[] = {
      reinterpret_cast<slot>(&vio_delete),      reinterpret_cast<slot>(&vio_errno),
      reinterpret_cast<slot>(&vio_read),        reinterpret_cast<slot>(&vio_write),
      reinterpret_cast<slot>(&vio_blocking),    reinterpret_cast<slot>(&vio_is_blocking),
      reinterpret_cast<slot>(&vio_keepalive),   reinterpret_cast<slot>(&vio_fastsend),
      reinterpret_cast<slot>(&vio_peer_addr),   reinterpret_cast<slot>(&vio_in_addr),
      reinterpret_cast<slot>(&vio_should_retry), reinterpret_cast<slot>(&vio_close),
      reinterpret_cast<slot>(&vio_timeout)};
  // Adding or removing an operation stops the build here, which also keeps the 13-slot copy below
  // within bounds.
  static_assert(sizeof(vio_operations) == sizeof expected);
  slot actual[13];
  memcpy(actual, &v.ops, sizeof actual);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(actual[i], expected[i]) << "slot " << i;
}

TEST(Vio, BlockingModeIsMirroredAndChangedOnlyWhenNeeded) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  vio* v = vio_new(fds[0], VIO_KIND_UNIX, true);
  bool old_mode = false;
  EXPECT_TRUE(vio_is_blocking(v));

  // Already blocking: no fcntl call, which shows as the descriptor keeping a flag
  // set behind the object's back.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(vio_blocking(v, true, &old_mode), 0);
  EXPECT_TRUE(old_mode);
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);

  EXPECT_EQ(vio_blocking(v, false, &old_mode), 0);
  EXPECT_TRUE(old_mode);
  EXPECT_FALSE(vio_is_blocking(v));
  // This switch does reach the kernel, since the mirrored mode is now non-blocking, and it clears
  // the flag that was set by hand above.
  EXPECT_EQ(vio_blocking(v, true, &old_mode), 0);
  EXPECT_FALSE(old_mode);
  EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);

  // Without a descriptor nothing changes, but the old mode is still reported.
  v->fd = -1;
  old_mode = false;
  EXPECT_EQ(vio_blocking(v, false, &old_mode), 0);
  EXPECT_TRUE(old_mode);

  // A failed switch leaves the mirrored mode alone, so a retry really tries again.
  v->fd = 1000;
  // The failure case depends on 1000 not being an open descriptor, so that is checked first.
  ASSERT_FALSE(fcntl(1000, F_GETFD) != -1);
  EXPECT_EQ(vio_blocking(v, false, &old_mode), -1);
  EXPECT_TRUE(vio_is_blocking(v));
  // The real descriptor is put back so that delete closes it.
  v->fd = fds[0];
  vio_delete(v);
  close(fds[1]);
}

TEST(Vio, CloseThenDeleteClosesOnce) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  vio* v = vio_new(fds[0], VIO_KIND_UNIX, true);
  EXPECT_EQ(v->ops.vio_close(v), 0);
  EXPECT_EQ(v->fd, -1);
  EXPECT_EQ(v->kind, VIO_KIND_CLOSED);
  EXPECT_FALSE(fd_is_open(fds[0]));
  // Reuse the number: deleting the closed object must not close the new descriptor.
  const int reused = dup2(fds[1], fds[0]);
  ASSERT_EQ(reused, fds[0]);
  v->ops.vio_delete(v);
  EXPECT_TRUE(fd_is_open(reused));
  close(reused);

  // Closing the duplicate left fds[1] itself open, so it can serve for the second half.
  vio* w = vio_new(fds[1], VIO_KIND_UNIX, true);
  w->ops.vio_delete(w);
  EXPECT_FALSE(fd_is_open(fds[1])) << "an open transport is closed by delete";
}

TEST(Vio, EndOfStreamIsNotARetry) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  vio* v = vio_new(fds[0], VIO_KIND_UNIX, true);
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  // The two bytes already sent stay readable after the writer closes: the first read returns 2 and
  // the next one 0, the end of the stream.
  close(fds[1]);
  char buf[8];
  // A successful read of 0 bytes leaves errno as it was, so a stale EINTR would make the end of
  // the stream look like a retry unless the transport resets it.
  errno = EINTR;
  EXPECT_EQ(v->ops.vio_read(v, buf, sizeof buf), 2);
  EXPECT_EQ(v->ops.vio_read(v, buf, sizeof buf), 0);
  EXPECT_EQ(v->ops.vio_errno(v), 0);
  EXPECT_FALSE(v->ops.vio_should_retry(v));

  struct Case {
    int error;
    bool retry;
  };
  for (Case c : {Case{EAGAIN, true}, Case{EWOULDBLOCK, true}, Case{EINTR, true},
                 Case{EPIPE, false}, Case{ECONNRESET, false}}) {
    // No input or output happens here; the retry decision has to follow from errno alone.
    errno = c.error;
    EXPECT_EQ(v->ops.vio_should_retry(v), c.retry) << c.error;
  }
  vio_delete(v);
}

TEST(Vio, PollReadReportsWhetherNothingArrived) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  vio* v = vio_new(fds[0], VIO_KIND_UNIX, true);
  // The result is inverted from what the name suggests: true means that nothing arrived.
  EXPECT_TRUE(vio_poll_read(v, 0)) << "nothing readable";
  ASSERT_EQ(write(fds[1], "g", 1), 1);
  EXPECT_FALSE(vio_poll_read(v, 0));
  // The first poll did not consume the byte, so a second one, now with a timeout, still finds it.
  EXPECT_FALSE(vio_poll_read(v, 5));
  vio_delete(v);
  close(fds[1]);
}

TEST(Vio, SocketOptionsOnTcpAndOtherKinds) {
  TcpPair tcp;
  vio* v = vio_new(tcp.client, VIO_KIND_TCP, false);
  EXPECT_EQ(v->ops.vio_fastsend(v), 0);
  int value = 0;
  socklen_t len = sizeof value;
  getsockopt(tcp.client, IPPROTO_TCP, TCP_NODELAY, &value, &len);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(v->ops.vio_keepalive(v, true), 0);
  getsockopt(tcp.client, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(v->ops.vio_keepalive(v, false), 0);
  getsockopt(tcp.client, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
  EXPECT_EQ(value, 0);
  vio_delete(v);

  // The type-of-service option does not exist on a Unix socket: reported as success,
  // and no-delay is then not attempted.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  vio* u = vio_new(fds[0], VIO_KIND_UNIX, true);
  EXPECT_EQ(u->ops.vio_fastsend(u), 0);
  vio_delete(u);
  close(fds[1]);

  // A pipe kind never touches socket options (a pipe descriptor would refuse them).
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  vio* p = vio_new(pipe_fds[0], VIO_KIND_PIPE, false);
  EXPECT_EQ(p->ops.vio_keepalive(p, true), 0);
  // The counterpart to the pipe kind: the same call on a pipe descriptor labelled TCP does reach
  // setsockopt and fails, so the 0 above came from the kind and not from the descriptor.
  vio* t = vio_new(pipe_fds[1], VIO_KIND_TCP, false);
  EXPECT_EQ(t->ops.vio_keepalive(t, true), -1);
  // Both are marked closed because the test closes the pipe ends itself below.
  p->kind = t->kind = VIO_KIND_CLOSED;
  vio_delete(p);
  vio_delete(t);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Vio, PeerAddressOfTcpAndLocalConnections) {
  TcpPair tcp;
  vio* v = vio_new(tcp.server, VIO_KIND_TCP, false);
  // The transport owns this descriptor now; without the -1 the pair's destructor would close the
  // number a second time.
  tcp.server = -1;
  // Sixteen bytes hold the longest dotted address, 15 characters, and its terminating zero.
  char text[16];
  uint16 port = 0;
  ASSERT_EQ(v->ops.vio_peer_addr(v, text, &port), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(tcp.client, reinterpret_cast<sockaddr*>(&mine), &len);
  // Seen from the server end, the peer is the client's automatically chosen port. The port comes
  // back in host byte order, while the address below stays in network order.
  EXPECT_EQ(port, ntohs(mine.sin_port));
  uint32 addr = 0;
  v->ops.vio_in_addr(v, &addr);
  EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
  vio_delete(v);

  // A local connection answers without asking the socket: an invalid descriptor does
  // not matter.
  vio* local = vio_new(-1, VIO_KIND_UNIX, true);
  // The 99 here and the 5 below are leftovers that must be overwritten with zero.
  port = 99;
  ASSERT_EQ(local->ops.vio_peer_addr(local, text, &port), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(port, 0);
  addr = 5;
  local->ops.vio_in_addr(local, &addr);
  EXPECT_EQ(addr, 0u);
  local->kind = VIO_KIND_CLOSED;
  vio_delete(local);

  vio* bad = vio_new(-1, VIO_KIND_TCP, false);
  // The failure value is 1 here, not the -1 that the option and mode calls return.
  EXPECT_EQ(bad->ops.vio_peer_addr(bad, text, &port), 1);
  bad->kind = VIO_KIND_CLOSED;
  vio_delete(bad);
  close(tcp.client);
}

}  // namespace
