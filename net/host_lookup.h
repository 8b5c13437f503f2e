// Finding and connecting to the addresses of a host, for the connect code of the client
// and of the manager client; not exported.
//
// A host is an IPv4 address in any form inet_addr reads, an IPv6 literal (`::1`, or
// `[::1]` where a following port could be confused with its last group), or a name,
// looked up with getaddrinfo for both families. Every address found is tried in the
// resolver's order until one connects.
#ifndef NET_HOST_LOOKUP_H
#define NET_HOST_LOOKUP_H

#include <netdb.h>
#include <netinet/in.h>

#include "include/ka_global.h"

namespace kanet {

// The addresses of one host with the port set in each, in the order to try them.
// Owns the resolver's list (or the one address of an IPv4 literal, held inside).
class HostAddresses {
 public:
  HostAddresses() = default;
  ~HostAddresses();
  HostAddresses(const HostAddresses &) = delete;
  HostAddresses &operator=(const HostAddresses &) = delete;

  // Resolves `host` for TCP `port`. 0 when at least one address was found; otherwise
  // the resolver's code in the numbering of gethostbyname's h_errno (HOST_NOT_FOUND,
  // TRY_AGAIN, NO_RECOVERY, NO_DATA), so error texts show the numbers they always did.
  // Safe from any thread; takes no lock.
  int resolve(const char *host, uint16 port);

  // The first address, or null; the next one is ai_next.
  const addrinfo *list() const {
    if (list_ != nullptr) return list_;
    return numeric_.ai_addr != nullptr ? &numeric_ : nullptr;
  }

 private:
  addrinfo *list_ = nullptr;  // from getaddrinfo
  addrinfo numeric_{};        // an IPv4 literal, pointing at numeric_address_
  sockaddr_in numeric_address_{};
};

// Why connect_first found no address that connects: the step that failed on the last
// address tried, and its errno.
struct ConnectFailure {
  bool in_socket = false;  // socket() failed (else the connect did)
  int error = 0;
};

// Tries each address of `list` in turn: a stream socket of its family, then ka_connect
// with `timeout_seconds` for that address alone. The connected (blocking) descriptor,
// or -1 with the last address's failure in *failure (also for an empty list).
int connect_first(const addrinfo *list, unsigned timeout_seconds, ConnectFailure *failure);

}  // namespace kanet

#endif  // NET_HOST_LOOKUP_H
