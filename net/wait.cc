// Waiting for a channel's transport: one poll on its descriptor.
#include "net/wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>

#include "net/tls_transport.h"

namespace kanet {
namespace {

// Waits this long or longer (the library's default time-outs are one year) are no
// limit in practice: on a blocking socket the transfer itself is then the wait, and
// a poll first would only add a system call to every packet not yet read ahead.
constexpr uint32 kUnlimitedSeconds = 31536000;

}  // namespace

bool poll_ready(net_channel *net, Wait what) {
  const vio *v = net->vio;
  // No transport, or one without a descriptor to wait on: the transfer decides.
  if (v == nullptr || v->fd < 0) return true;
  // Input TLS already holds is readable now, though the socket may have nothing more.
  if (what == Wait::readable && net::vio_tls_pending(v)) return true;
  const uint32 seconds = what == Wait::readable ? net->read_timeout : net->write_timeout;
  vio *transport = net->vio;
  if ((seconds == 0 || seconds >= kUnlimitedSeconds) && transport->ops.vio_is_blocking(transport))
    return true;
  const int millis = seconds == 0                  ? -1
                     : seconds > INT_MAX / 1000 ? INT_MAX
                                                  : static_cast<int>(seconds * 1000);
  struct pollfd fds = {v->fd, static_cast<short>(what == Wait::readable ? POLLIN : POLLOUT), 0};
  for (;;) {
    const int ready = poll(&fds, 1, millis);
    if (ready > 0) return true;
    if (ready == 0) return false;
    // An interrupted wait starts again; any other failure is left to the transfer.
    if (errno != EINTR) return true;
  }
}

}  // namespace kanet
