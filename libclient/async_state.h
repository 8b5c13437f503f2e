// What a handle keeps for its non-blocking calls (orvex_conn.async): a connect in
// progress, the statements outstanding, and the time the wait it last reported may
// take. Made on first use, freed by orvex_close. Not exported.
#ifndef LIBCLIENT_ASYNC_STATE_H
#define LIBCLIENT_ASYNC_STATE_H

#include "orvex.h"
#include "net/wait.h"

namespace libclient {
class ConnectMachine;  // libclient/connect_machine.h
struct Pipeline;       // libclient/pipeline.h
}  // namespace libclient

struct orvex_async {
  libclient::ConnectMachine *connect = nullptr;  // a connect under way, or null
  libclient::Pipeline *pipeline = nullptr;       // statements outstanding, or null
  // When the wait the last call reported counts as lost: a monotonic time in
  // milliseconds, or 0 for no limit (also while no wait was reported).
  int64 deadline = 0;
};

namespace libclient {

// The handle's state, made on first use; null (2008 in the handle) when out of memory.
orvex_async *async_state(orvex_conn *conn);

// Frees the state: a connect under way is abandoned, outstanding statements are
// dropped with whatever of their replies was held. The link itself is the caller's.
void free_async(orvex_conn *conn);

// Statements started with orvex_start_query whose reply has not been taken; 0 when the
// handle has no state. A blocking command refuses to start (2014) while it is not 0.
unsigned outstanding_statements(const orvex_conn *conn);

// The deadline bookkeeping of every non-blocking call. A call about to return a wait
// arms the deadline (the time-out of what it waits for: `seconds` from now; nothing
// when one is already armed); a call that made progress disarms it; a call finds out
// with expired() that the caller waited too long.
void arm_deadline(orvex_conn *conn, uint32 seconds);
void disarm_deadline(orvex_conn *conn);
bool deadline_expired(const orvex_conn *conn);

}  // namespace libclient

#endif  // LIBCLIENT_ASYNC_STATE_H
