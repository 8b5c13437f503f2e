// The socket transport: one connected stream socket behind a table of operations.
//
// The packet layer and the connect code call only through the table, so another
// transport (a test double) can be put in by filling the slots differently. The
// blocking mode is mirrored in file_flags, so asking for it costs no system call and
// switching to the mode already set makes none.
//
// Reads go through a read-ahead buffer: a reader that asks for a header and then for
// the payload (the compressed packet layer does) would otherwise make two system calls
// per packet, which for short rows cost far more than the rows themselves. A small
// request is served from one large read instead; a large one, with nothing buffered,
// still reads straight into the caller's memory, so big packets are not copied twice.
// The buffer is taken lazily, so a transport that never reads costs nothing.
//
// Time-outs: vio_timeout sets a deadline, and in blocking mode a read or write that
// would have to wait polls the socket only until then, so the time a packet may take
// is counted across all its partial transfers and retries. Without a deadline (the
// default time-outs) nothing polls: the transfer itself blocks, as before.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "include/ka_memory.h"
#include "include/orvex_net.h"
#include "net/wait.h"

namespace {

constexpr vio_operations kSocketOperations = {
    vio_delete,      vio_errno,   vio_read,         vio_write,    vio_blocking,
    vio_is_blocking, vio_keepalive, vio_fastsend,   vio_peer_addr, vio_in_addr,
    vio_should_retry, vio_close,  vio_timeout,
};

// read(2) into buf, with errno cleared first so that end-of-stream shows as 0 with
// errno 0.
// In blocking mode with a deadline, it first waits for input until the deadline: -1
// with errno ETIMEDOUT when none came.
int read_socket(vio *v, void *buf, int size) {
  if (v->deadline != 0 && (v->file_flags & O_NONBLOCK) == 0 &&
      !kanet::poll_until(v->fd, POLLIN, v->deadline))
    return -1;
  errno = 0;
  return static_cast<int>(read(v->fd, buf, static_cast<size_t>(size)));
}

// Forgets the buffered bytes and releases the buffer.
void drop_read_ahead(vio *v) {
  ka_no_flags_free(v->read_ahead);
  v->read_ahead = nullptr;
  v->read_ahead_pos = v->read_ahead_end = 0;
}

}  // namespace

vio *vio_new(int fd, int kind, bool is_local) {
  vio *v = static_cast<vio *>(ka_malloc(sizeof(vio), KA_REPORT_ERROR | KA_ZERO_FILL));
  if (v == nullptr) return nullptr;
  vio_reset(v, kind, fd, 0, is_local);
  snprintf(v->description, sizeof v->description,
           kind == VIO_KIND_UNIX ? "socket (%d)" : "TCP/IP (%d)", fd);
  const int flags = fcntl(fd, F_GETFL);
  // An unusable descriptor has no flags; count it as blocking rather than keep -1.
  v->file_flags = flags < 0 ? 0 : flags;
  return v;
}

void vio_reset(vio *v, int kind, int fd, int extra_handle, bool is_local) {
  memset(v, 0, sizeof *v);
  v->fd = fd;
  v->kind = kind;
  v->extra_handle = extra_handle;
  v->is_local = is_local;
  v->ops = kSocketOperations;
}

void vio_delete(vio *v) {
  if (v == nullptr) return;
  if (v->kind != VIO_KIND_CLOSED) v->ops.vio_close(v);
  // The close slot may be another transport's, or the object was marked closed by hand.
  drop_read_ahead(v);
  ka_no_flags_free(v);
}

int vio_close(vio *v) {
  int result = 0;
  if (shutdown(v->fd, SHUT_RDWR) != 0) result = -1;
  if (close(v->fd) != 0) result = -1;
  v->kind = VIO_KIND_CLOSED;
  v->fd = -1;
  // Bytes of the closed stream must not be handed out as if the socket still had them.
  drop_read_ahead(v);
  return result;
}

int vio_errno(vio *) { return errno; }

namespace {

// Copies n bytes; short copies (a packet header, a short row) are done inline.
inline void copy_bytes(byte *to, const byte *from, uint32 n) {
  if (n >= 4 && n <= 16) {
    // Two overlapping copies of the same width cover every length in range.
    if (n >= 8) {
      memcpy(to, from, 8);
      memcpy(to + n - 8, from + n - 8, 8);
    } else {
      memcpy(to, from, 4);
      memcpy(to + n - 4, from + n - 4, 4);
    }
  } else {
    memcpy(to, from, n);
  }
}

// vio_read when nothing is buffered or size is not positive.
[[gnu::noinline]] int read_unbuffered(vio *v, void *buf, int size) {
  if (size < 0) {
    // As a size_t it would let read(2) write past buf.
    errno = EINVAL;
    return -1;
  }
  if (size == 0 || static_cast<uint32>(size) >= VIO_READ_AHEAD_SIZE)
    return read_socket(v, buf, size);
  if (v->read_ahead == nullptr) {
    v->read_ahead = static_cast<byte *>(ka_malloc(VIO_READ_AHEAD_SIZE, 0));
    // Without a buffer the read still works, only with more system calls.
    if (v->read_ahead == nullptr) return read_socket(v, buf, size);
  }
  const int got = read_socket(v, v->read_ahead, VIO_READ_AHEAD_SIZE);
  if (got <= 0) return got;
  const uint32 n = static_cast<uint32>(size) < static_cast<uint32>(got)
                       ? static_cast<uint32>(size)
                       : static_cast<uint32>(got);
  copy_bytes(static_cast<byte *>(buf), v->read_ahead, n);
  v->read_ahead_pos = n;
  v->read_ahead_end = static_cast<uint32>(got);
  errno = 0;
  return static_cast<int>(n);
}

}  // namespace

int vio_read(vio *v, void *buf, int size) {
  const uint32 pos = v->read_ahead_pos;
  const uint32 buffered = v->read_ahead_end - pos;
  if (buffered == 0 || size <= 0) return read_unbuffered(v, buf, size);
  const uint32 n = static_cast<uint32>(size) < buffered ? static_cast<uint32>(size) : buffered;
  copy_bytes(static_cast<byte *>(buf), v->read_ahead + pos, n);
  v->read_ahead_pos = pos + n;
  errno = 0;
  return static_cast<int>(n);
}

int vio_write(vio *v, const void *buf, int size) {
  if (v->deadline == 0 || (v->file_flags & O_NONBLOCK) != 0)
    return static_cast<int>(write(v->fd, buf, static_cast<size_t>(size)));
  // A blocking write would wait for room for all of it; this one waits only until the
  // deadline and then sends what fits at once.
  for (;;) {
    if (!kanet::poll_until(v->fd, POLLOUT, v->deadline)) return -1;
    ssize_t sent = send(v->fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    if (sent < 0 && errno == ENOTSOCK) sent = write(v->fd, buf, static_cast<size_t>(size));
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return static_cast<int>(sent);
  }
}

int vio_blocking(vio *v, bool set_blocking, bool *old_mode) {
  *old_mode = (v->file_flags & O_NONBLOCK) == 0;
  if (v->fd < 0) return 0;
  const int old_flags = v->file_flags;
  if (set_blocking)
    v->file_flags &= ~O_NONBLOCK;
  else
    v->file_flags |= O_NONBLOCK;
  if (v->file_flags == old_flags) return 0;
  if (fcntl(v->fd, F_SETFL, v->file_flags) != 0) {
    // Keep the mirror true to the descriptor, so a retry really tries again.
    v->file_flags = old_flags;
    return -1;
  }
  return 0;
}

bool vio_is_blocking(vio *v) { return (v->file_flags & O_NONBLOCK) == 0; }

int vio_fastsend(vio *v) {
  int tos = IPTOS_THROUGHPUT;
  if (setsockopt(v->fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return 0;
  int nodelay = 1;
  return setsockopt(v->fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0 ? -1 : 0;
}

int vio_keepalive(vio *v, bool on) {
  if (v->kind == VIO_KIND_PIPE) return 0;
  int value = on ? 1 : 0;
  return setsockopt(v->fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}

bool vio_should_retry(vio *) {
  const int error = errno;
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

const char *vio_description(vio *v) { return v->description; }

int vio_type(vio *v) { return v->kind; }

int vio_fd(vio *v) { return v->fd; }

int vio_peer_addr(vio *v, char *buf, uint16 *port) {
  if (v->is_local) {
    strcpy(buf, "127.0.0.1");
    *port = 0;
    return 0;
  }
  // Room for a peer of either family; only an IPv4 peer (also one an IPv6 socket
  // shows as a mapped address) has the dotted text and the address this reports.
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(v->fd, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0) return 1;
  if (peer.ss_family == AF_INET) {
    memcpy(&v->peer_address, &peer, sizeof v->peer_address);
  } else {
    const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&peer);
    if (peer.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return 1;
    memset(&v->peer_address, 0, sizeof v->peer_address);
    v->peer_address.sin_family = AF_INET;
    v->peer_address.sin_port = in6->sin6_port;
    memcpy(&v->peer_address.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
  }
  ka_inet_ntoa(v->peer_address.sin_addr, buf);
  *port = ntohs(v->peer_address.sin_port);
  return 0;
}

void vio_in_addr(vio *v, uint32 *addr) {
  *addr = v->is_local ? 0 : v->peer_address.sin_addr.s_addr;
}

bool vio_poll_read(vio *v, unsigned seconds) {
  if (v->read_ahead_pos < v->read_ahead_end) return false;
  struct pollfd fds = {v->fd, POLLIN, 0};
  const int millis = seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
  const int ready = poll(&fds, 1, millis);
  if (ready < 0) return false;
  if (ready == 0) return true;
  return (fds.revents & POLLIN) == 0;
}

void vio_timeout(vio *v, unsigned seconds) { v->deadline = kanet::deadline_after(seconds); }
