// Driving one connection's non-blocking calls to completion by waiting on its
// descriptor, for the benchmarks that measure those calls. A driver over many
// connections keeps its own poll set; these are for one connection at a time.
#ifndef BENCH_NONBLOCKING_DRIVER_H
#define BENCH_NONBLOCKING_DRIVER_H

#include "orvex.h"

namespace bench {

// Where a connection goes: a Unix socket path, or host and port when path is null.
struct Endpoint {
  const char* host = "127.0.0.1";
  unsigned port = 0;
  const char* path = nullptr;
};

// Waits until conn's descriptor is ready for what `status` (ORVEX_NB_READ or
// ORVEX_NB_WRITE) asks, at most for orvex_time_left(conn). False when the wait failed
// or ran out (the next call on conn then reports the loss).
bool wait_for(orvex_conn* conn, int status);

// A new handle connected with orvex_connect_start and orvex_connect_poll as user
// `user` without a password, or null (with the error printed to stderr).
orvex_conn* connect_nonblocking(const Endpoint& to, const char* user);

// A new handle connected with orvex_real_connect, or null (error printed).
orvex_conn* connect_blocking(const Endpoint& to, const char* user);

// True when result holds one row whose first value is `value`.
bool one_row_of(orvex_result* result, const char* value);

}  // namespace bench

#endif  // BENCH_NONBLOCKING_DRIVER_H
