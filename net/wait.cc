// Waiting for a channel's transport, and the deadlines of the socket transport.
#include "net/wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <time.h>

#include "net/tls_transport.h"

namespace kanet {

int64 now_millis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64 deadline_after(uint32 seconds) {
  if (seconds == 0 || seconds >= kUnlimitedSeconds) return 0;
  return now_millis() + static_cast<int64>(seconds) * 1000;
}

bool poll_until(int fd, short events, int64 deadline) {
  struct pollfd fds = {fd, events, 0};
  for (;;) {
    int millis = -1;
    int64 left = 0;
    if (deadline != 0) {
      left = deadline - now_millis();
      if (left < 0) left = 0;
      // poll takes an int: a longer wait is taken in parts.
      millis = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    const int ready = poll(&fds, 1, millis);
    if (ready > 0) return true;
    if (ready < 0) {
      // An interrupted wait starts again with the time left; any other failure is
      // left to the transfer.
      if (errno == EINTR) continue;
      return true;
    }
    if (deadline != 0 && left <= millis) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

bool poll_ready(net_channel *net, Wait what) {
  vio *v = net->vio;
  // No transport, or one without a descriptor to wait on: the transfer decides.
  if (v == nullptr || v->fd < 0) return true;
  // Input TLS already holds is readable now, though the socket may have nothing more.
  if (what == Wait::readable && net::vio_tls_pending(v)) return true;
  if (v->ops.vio_is_blocking(v)) return true;
  if (what == Wait::readable && v->read_ahead_pos < v->read_ahead_end) return true;
  const uint32 seconds = what == Wait::readable ? net->read_timeout : net->write_timeout;
  return poll_until(v->fd, what == Wait::readable ? POLLIN : POLLOUT, deadline_after(seconds));
}

}  // namespace kanet
