// Listening sockets of orvex-peer.
#ifndef TOOLS_PEER_LISTENER_H
#define TOOLS_PEER_LISTENER_H

#include <string>

namespace peer {

// Listens on the Unix socket `path`. A socket file nobody answers on is replaced; any
// other existing file is left alone and refused. Returns the descriptor, or -1 with
// `error` set.
int listen_unix(const std::string& path, std::string& error);

// Listens on `address` (an IPv4 or IPv6 address, `[v6]` in brackets, or a host name:
// its first address) and `port` (0: any free port); `bound_port` receives the port
// actually used. The IPv6 any-address `::` also takes IPv4 clients where the system
// allows it. Returns the descriptor, or -1 with `error`.
int listen_tcp(const std::string& address, unsigned port, unsigned& bound_port, std::string& error);

}  // namespace peer

#endif  // TOOLS_PEER_LISTENER_H
