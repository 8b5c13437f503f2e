// Listening sockets of orvex-peer.
#ifndef TOOLS_PEER_LISTENER_H
#define TOOLS_PEER_LISTENER_H

#include <string>

namespace peer {

// Listens on the Unix socket `path`. A socket file nobody answers on is replaced; any
// other existing file is left alone and refused. Returns the descriptor, or -1 with
// `error` set.
int listen_unix(const std::string& path, std::string& error);

// Listens on `address` (IPv4 dotted form or a host name) and `port` (0: any free port);
// `bound_port` receives the port actually used. Returns the descriptor, or -1 with `error`.
int listen_tcp(const std::string& address, unsigned port, unsigned& bound_port, std::string& error);

}  // namespace peer

#endif  // TOOLS_PEER_LISTENER_H
