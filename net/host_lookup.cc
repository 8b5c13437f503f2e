// Resolving a host into its addresses and connecting to the first that answers.
#include "net/host_lookup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "include/orvex_net.h"

namespace kanet {
namespace {

// Longest text inside brackets taken for an IPv6 literal (the longest literal with a
// zone name fits easily).
constexpr size_t kMaxBracketed = 128;

// getaddrinfo's failure in the numbering of h_errno.
int resolver_code(int gai_error) {
  switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return HOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return NO_DATA;
#endif
    case EAI_AGAIN:
      return TRY_AGAIN;
    default:
      return NO_RECOVERY;
  }
}

// Puts `port` (host order) into every address of the list.
void set_port(addrinfo *list, uint16 port) {
  for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_port = htons(port);
    else if (a->ai_family == AF_INET6)
      reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_port = htons(port);
  }
}

}  // namespace

HostAddresses::~HostAddresses() {
  if (list_ != nullptr) freeaddrinfo(list_);
}

int HostAddresses::resolve(const char *host, uint16 port) {
  // An IPv4 address is read exactly as inet_addr always read it.
  const in_addr_t numeric = inet_addr(host);
  if (numeric != INADDR_NONE) {
    numeric_address_.sin_family = AF_INET;
    numeric_address_.sin_addr.s_addr = numeric;
    numeric_address_.sin_port = htons(port);
    numeric_.ai_family = AF_INET;
    numeric_.ai_socktype = SOCK_STREAM;
    numeric_.ai_protocol = IPPROTO_TCP;
    numeric_.ai_addrlen = sizeof numeric_address_;
    numeric_.ai_addr = reinterpret_cast<sockaddr *>(&numeric_address_);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char inner[kMaxBracketed + 1];
  const size_t length = strlen(host);
  if (length > 2 && host[0] == '[' && host[length - 1] == ']' && length - 2 <= kMaxBracketed) {
    // The bracketed form holds an IPv6 literal and nothing else.
    memcpy(inner, host + 1, length - 2);
    inner[length - 2] = '\0';
    host = inner;
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
  }
  const int error = getaddrinfo(host, nullptr, &hints, &list_);
  if (error != 0) {
    list_ = nullptr;
    return resolver_code(error);
  }
  if (list_ == nullptr) return NO_DATA;
  set_port(list_, port);
  return 0;
}

int connect_first(const addrinfo *list, unsigned timeout_seconds, ConnectFailure *failure) {
  *failure = ConnectFailure{false, ECONNREFUSED};
  for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
      *failure = ConnectFailure{true, errno};
      continue;
    }
    if (ka_connect(fd, a->ai_addr, a->ai_addrlen, timeout_seconds) == 0) return fd;
    *failure = ConnectFailure{false, errno};
    close(fd);
  }
  return -1;
}

}  // namespace kanet
