// Host-name resolution for the connect code of the client and the manager client;
// not exported.
#ifndef NET_HOST_LOOKUP_H
#define NET_HOST_LOOKUP_H

#include <netinet/in.h>

namespace kanet {

// Resolves host (dotted address or name) into *address (network order). False with
// the resolver's code in *resolver_code when the name is unknown or has no IPv4
// address. Safe from any thread: the lookup runs under the host-lookup lock.
bool resolve_ipv4(const char *host, in_addr *address, int *resolver_code);

}  // namespace kanet

#endif  // NET_HOST_LOOKUP_H
