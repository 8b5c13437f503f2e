// Helpers for the tests of the non-blocking statement calls: a loop that drives a call
// by waiting on the handle's descriptor, and a printable account of a statement's
// outcome, so that what the non-blocking calls give can be compared with what the
// blocking calls give for the same reply.
#ifndef TESTS_LIBCLIENT_PIPELINE_FIXTURE_H
#define TESTS_LIBCLIENT_PIPELINE_FIXTURE_H

#include <poll.h>

#include <functional>
#include <string>

#include "orvex.h"

namespace pipeline_test {

// Waits up to `millis` for the descriptor to become ready for what a non-blocking
// call asked (ORVEX_NB_READ or ORVEX_NB_WRITE); false when it did not.
inline bool wait_socket(int fd, int what, int millis) {
  if (fd < 0) return true;
  pollfd p = {fd, static_cast<short>(what == ORVEX_NB_WRITE ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, millis) > 0;
}

// The code a driven call ends with when the descriptor stayed silent for 5 seconds.
inline constexpr int kHung = -100;

// Calls `step` until it returns DONE or ERROR, waiting on the descriptor for what it
// asks in between. *waits counts the waits it asked for.
inline int drive(orvex_conn *conn, const std::function<int()> &step, int *waits = nullptr) {
  for (;;) {
    const int code = step();
    if (code != ORVEX_NB_READ && code != ORVEX_NB_WRITE) return code;
    if (waits != nullptr) ++*waits;
    if (!wait_socket(orvex_socket(conn), code, 5000)) return kHung;
  }
}

// The rows of a result, each value with its length (or "NULL"), one line per row.
inline std::string describe_row(orvex_result *res, orvex_row row) {
  std::string text;
  const uint32 *lengths = orvex_fetch_lengths(res);
  for (uint32 i = 0; i < orvex_num_fields(res); ++i) {
    if (row[i] == nullptr)
      text += "NULL";
    else
      text += std::to_string(lengths[i]) + ":" + std::string(row[i], lengths[i]);
    text += "|";
  }
  return text + "\n";
}

// The descriptors of a result: name, table, type, width, flags, decimals.
inline std::string describe_fields(orvex_result *res) {
  std::string text;
  const orvex_field *fields = orvex_fetch_fields(res);
  for (uint32 i = 0; i < orvex_num_fields(res); ++i) {
    const orvex_field &f = fields[i];
    text += std::string("field ") + f.name + " " + f.table + " " + std::to_string(f.type) + " " +
            std::to_string(f.length) + " " + std::to_string(f.flags) + " " +
            std::to_string(f.decimals) + "\n";
  }
  return text;
}

// The handle's outcome fields after a statement.
inline std::string describe_outcome(orvex_conn *conn) {
  if (orvex_errno(conn) != 0)
    return "error " + std::to_string(orvex_errno(conn)) + " " + orvex_error(conn) + "\n";
  const char *info = orvex_info(conn);
  return "affected " + std::to_string(orvex_affected_rows(conn)) + " insert id " +
         std::to_string(orvex_insert_id(conn)) + " info " + (info != nullptr ? info : "(null)") +
         "\n";
}

// A stored result: its descriptors, then its rows, then the outcome fields; frees it.
inline std::string describe_stored(orvex_conn *conn, orvex_result *res) {
  std::string text = describe_fields(res);
  while (orvex_row row = orvex_fetch_row(res)) text += describe_row(res, row);
  text += "rows " + std::to_string(orvex_num_rows(res)) + "\n";
  orvex_free_result(res);
  return text + describe_outcome(conn);
}

}  // namespace pipeline_test

#endif  // TESTS_LIBCLIENT_PIPELINE_FIXTURE_H
