// Opening the listening sockets of orvex-peer; see listener.h.
#include "tools/peer/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace peer {

namespace {

// Opens listening stream sockets, one kind on a Unix path and one on an IP address and port. Both
// openers run socket, bind and listen in that order and return the open descriptor, or -1 with the
// reason in the error string. Failed system calls go through one helper, which takes an errno
// saved beforehand because its own close may change it, and closes the descriptor when given one.
// A Unix path is probed first, so a file is removed only when it is a socket and connecting to it
// fails.
int fail(std::string& error, const std::string& what, int saved_errno, int fd = -1) {
  if (fd >= 0) ::close(fd);
  error = what + ": " + std::strerror(saved_errno);
  return -1;
}

// True when something accepts connections on the socket file at `addr`.
bool socket_answers(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

int listen_unix(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the closing NUL: with a sun_path of 108 bytes, as on Linux, 107
  // characters pass and 108 are refused. The copy below relies on this bound.
  if (path.size() >= sizeof addr.sun_path) {
    error = "socket path too long (at most " + std::to_string(sizeof addr.sun_path - 1) +
            " characters): " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st;
  // lstat looks at a symbolic link itself, so a link is refused as "not a socket" rather than
  // followed. If lstat fails, the code goes on and bind reports any real trouble with the path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = "'" + path + "' exists and is not a socket";
      return -1;
    }
    // This has to come before the unlink, which would cut a running server off from new clients.
    if (socket_answers(addr)) {
      error = "another server is listening on '" + path + "'";
      return -1;
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(error, "bind '" + path + "'", errno, fd);
  }
  if (::listen(fd, 128) != 0) {
    // bind has already created the socket file, so it is removed here; errno is saved first
    // because unlink may overwrite it.
    const int e = errno;
    ::unlink(path.c_str());
    return fail(error, "listen '" + path + "'", e, fd);
  }
  return fd;
}

int listen_tcp(const std::string& address, unsigned port, unsigned& bound_port, std::string& error) {
  // "[::1]" is the bracketed form of "::1".
  std::string host = address;
  // "[::1]" has 5 characters, so substr(1, 3) gives "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // No service is passed, so the address comes back without a port; it is filled in below
  // according to the family.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    error = "unknown bind address '" + address + "'";
    return -1;
  }
  // The first address the name gives; a literal gives just itself.
  sockaddr_storage addr{};
  // The copy lets the list be freed at once, and sockaddr_storage has room for either family.
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  const socklen_t addr_len = found->ai_addrlen;
  const int family = found->ai_family;
  ::freeaddrinfo(found);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    error = "unknown bind address '" + address + "'";
    return -1;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "socket", errno);
  // Set before bind, so that a restart isn't refused while old connections on the port linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // The any-address "::" takes IPv4 clients too where the system allows it; any
    // other IPv6 address only IPv6 ones.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    // IPV6_V6ONLY must also be set before bind.
    const int v6_only = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    return fail(error, "bind " + address + ":" + std::to_string(port), errno, fd);
  }
  if (::listen(fd, 128) != 0) return fail(error, "listen", errno, fd);
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port at bind time, so the real number can only be read back
  // from the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(error, "getsockname", errno, fd);
  }
  bound_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fd;
}

}  // namespace peer
