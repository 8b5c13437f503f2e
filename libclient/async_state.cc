// A handle's state for its non-blocking calls, the deadline of the wait they report,
// and the small calls that read it; see async_state.h.
#include "libclient/async_state.h"

#include "libclient/client_internal.h"
#include "libclient/connect_machine.h"
#include "libclient/pipeline.h"

namespace libclient {

orvex_async *async_state(orvex_conn *conn) {
  if (conn->async != nullptr) return conn->async;
  // The zero fill stands in for the member initialisers, which ka_malloc does not run: no connect,
  // no pipeline, and deadline 0 for no limit.
  auto *state = static_cast<orvex_async *>(
      ka_malloc(sizeof(orvex_async), KA_ZERO_FILL | KA_REPORT_ERROR));
  if (state == nullptr) {
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  conn->async = state;
  return state;
}

void free_async(orvex_conn *conn) {
  orvex_async *state = conn->async;
  if (state == nullptr) return;
  abandon_connect(conn);
  free_pipeline(state->pipeline);
  ka_no_flags_free(state);
  // Cleared so that a second free_async returns at once and async_state would build a new state
  // instead of using freed memory.
  conn->async = nullptr;
}

unsigned outstanding_statements(const orvex_conn *conn) {
  if (conn->async == nullptr) return 0;
  return pipeline_outstanding(conn->async->pipeline, conn);
}

void arm_deadline(orvex_conn *conn, uint32 seconds) {
  // An armed deadline is kept, so repeated calls during one wait cannot extend it: armed for 30
  // seconds and called again after 10, it still has 20 left.
  if (conn->async == nullptr || conn->async->deadline != 0) return;
  conn->async->deadline = kanet::deadline_after(seconds);
}

void disarm_deadline(orvex_conn *conn) {
  if (conn->async != nullptr) conn->async->deadline = 0;
}

bool deadline_expired(const orvex_conn *conn) {
  return conn->async != nullptr && conn->async->deadline != 0 &&
         kanet::now_millis() >= conn->async->deadline;
}

}  // namespace libclient

int orvex_socket(const orvex_conn *conn) {
  return conn->net.vio != nullptr ? conn->net.vio->fd : -1;
}

long orvex_time_left(const orvex_conn *conn) {
  // -1 means no limit, while 0 means the time is up: with deadline 5000, time 4200 gives 800, and
  // 5000 or later gives 0, just when deadline_expired turns true.
  if (conn->async == nullptr || conn->async->deadline == 0) return -1;
  const int64 left = conn->async->deadline - kanet::now_millis();
  return left > 0 ? static_cast<long>(left) : 0;
}

unsigned int orvex_queries_outstanding(const orvex_conn *conn) {
  return libclient::outstanding_statements(conn);
}
