// One connection's non-blocking calls driven by poll; see nonblocking_driver.h.
#include "bench/nonblocking_driver.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bench {

bool wait_for(orvex_conn* conn, int status) {
  pollfd p{orvex_socket(conn), static_cast<short>(status == ORVEX_NB_WRITE ? POLLOUT : POLLIN), 0};
  // poll skips an entry with a negative descriptor, so without this check the wait would sleep out
  // its whole time, or never end when there is no limit.
  if (p.fd < 0) return false;
  for (;;) {
    // Read again on each pass, so a wait cut short by a signal resumes with the time still left; a
    // negative value becomes -1, poll's wait without limit.
    const long left = orvex_time_left(conn);
    const int r = ::poll(&p, 1, left < 0 ? -1 : static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // An error or hang-up on the descriptor also counts as ready; only a timeout (0) or a failed
    // poll gives false.
    return r > 0;
  }
}

namespace {

void print_failure(orvex_conn* conn, const char* what) {
  std::fprintf(stderr, "%s failed: %u %s\n", what, orvex_errno(conn), orvex_error(conn));
}

}  // namespace

orvex_conn* connect_nonblocking(const Endpoint& to, const char* user) {
  orvex_conn* conn = orvex_init(nullptr);
  if (conn == nullptr) return nullptr;
  // A path takes precedence: host and port are then ignored in favour of "localhost" and 0.
  int status = orvex_connect_start(conn, to.path != nullptr ? "localhost" : to.host, user, "",
                                   nullptr, to.path != nullptr ? 0 : to.port, to.path, 0);
  while (status == ORVEX_NB_READ || status == ORVEX_NB_WRITE) {
    // A wait that runs out is reported by the next poll.
    wait_for(conn, status);
    status = orvex_connect_poll(conn);
  }
  if (status != ORVEX_NB_DONE) {
    // Printed before the close, because the error number and text are read through the handle.
    print_failure(conn, "non-blocking connect");
    orvex_close(conn);
    return nullptr;
  }
  return conn;
}

orvex_conn* connect_blocking(const Endpoint& to, const char* user) {
  orvex_conn* conn = orvex_init(nullptr);
  if (conn == nullptr) return nullptr;
  if (orvex_real_connect(conn, to.path != nullptr ? "localhost" : to.host, user, "", nullptr,
                         to.path != nullptr ? 0 : to.port, to.path, 0) == nullptr) {
    print_failure(conn, "connect");
    orvex_close(conn);
    return nullptr;
  }
  return conn;
}

bool one_row_of(orvex_result* result, const char* value) {
  if (result == nullptr || orvex_num_rows(result) != 1) return false;
  orvex_row row = orvex_fetch_row(result);
  // The null checks must come before strcmp; a null first value never matches, not even "".
  return row != nullptr && row[0] != nullptr && std::strcmp(row[0], value) == 0;
}

}  // namespace bench
