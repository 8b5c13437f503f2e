// Connecting with a time-out, the exported host-name lookup and address-to-text
// conversion (the connect code finds its addresses in net/host_lookup.h).
//
// The platform's gethostbyname and inet_ntoa return shared static storage; in the
// thread-safe build each is serialised by a global lock (the lookup's lock stays
// held until the caller has copied the address).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>

#include "include/orvex_net.h"
#include "kasys/locks.h"

int ka_connect(int fd, const struct sockaddr *addr, unsigned addrlen, unsigned timeout_seconds) {
  if (timeout_seconds == 0) return connect(fd, addr, addrlen);

  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int result = connect(fd, addr, addrlen);
  const int connect_error = errno;
  fcntl(fd, F_SETFL, flags);  // blocking again before any waiting
  if (result == 0) return 0;
  if (connect_error != EINPROGRESS) {
    errno = connect_error;
    return -1;
  }

  // The connection counts as made when the server's first bytes arrive, so the
  // time-out covers the TCP set-up and the greeting together.
  struct pollfd fds = {fd, POLLIN | POLLPRI, 0};
  const int millis =
      timeout_seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeout_seconds * 1000);
  const int ready = poll(&fds, 1, millis);
  if (ready == 0) {
    errno = EINTR;
    return -1;
  }
  if (ready < 0) return -1;
  // A refused or reset connection also wakes poll with POLLIN (beside POLLERR or
  // POLLHUP); its pending socket error says that it never connected.
  if (fds.revents & (POLLERR | POLLHUP)) {
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) {
      errno = pending;
      return -1;
    }
  }
  return (fds.revents & (POLLIN | POLLPRI)) != 0 ? 0 : -1;
}

struct hostent *ka_gethostbyname_r(const char *name, struct hostent *, char *, int,
                                   int *h_errnop) {
  kasys::lock(kasys::global_lock::gethostbyname);
  struct hostent *entry = gethostbyname(name);
  *h_errnop = h_errno;
  return entry;
}

void ka_gethostbyname_r_free(void) { kasys::unlock(kasys::global_lock::gethostbyname); }

void ka_inet_ntoa(struct in_addr addr, char *buf) {
  kasys::lock_guard guard(kasys::global_lock::net);
  strcpy(buf, inet_ntoa(addr));
}
