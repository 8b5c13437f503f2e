// TEMPORARY weak stand-ins for the channel's non-blocking side and a handle's
// non-blocking state, until their own implementations are merged; removed then.
#include <errno.h>
#include <sys/socket.h>

#include <new>

#include "libclient/async_state.h"
#include "libclient/client_internal.h"
#include "net/nonblocking.h"

// A weak definition yields at link time to an ordinary one of the same name, so both can be linked
// without a duplicate-symbol error.
#define WEAK __attribute__((weak))

namespace kanet {
// Succeeds only for switching off, in step with is_nonblocking; a failed switch on makes
// ensure_nonblocking in pipeline.cc end the link.
WEAK bool set_nonblocking(net_channel *, bool on) { return !on; }
WEAK bool is_nonblocking(const net_channel *) { return false; }
WEAK bool output_pending(const net_channel *) { return false; }
WEAK Flush flush_output(net_channel *) { return Flush::done; }
WEAK Fill fill_input(net_channel *, uint8) { return Fill::nothing; }
WEAK InputCursor::InputCursor(const net_channel *, uint8 seq_nr)
    : at_(nullptr), left_(0), seq_(seq_nr), max_packet_(0), compressed_(false) {}
WEAK bool InputCursor::next(PacketView *) {
  status_ = Frame::need_more;
  return false;
}
WEAK bool packet_at_hand(const net_channel *) { return false; }
WEAK int connect_start(int fd, const struct sockaddr *address, unsigned address_length) {
  return connect(fd, address, address_length) == 0 ? 0 : errno;
}
// Reading SO_ERROR also clears it, so a pending connect error is returned once; 0 means none.
WEAK int connect_finish(int fd) {
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return errno;
  return pending;
}
}  // namespace kanet

namespace libclient {
WEAK orvex_async *async_state(orvex_conn *conn) {
  if (conn->async == nullptr) {
    void *memory = ka_malloc(sizeof(orvex_async), KA_REPORT_ERROR);
    if (memory == nullptr) {
      set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    // Built in place in memory from ka_malloc, so a plain delete must not release it.
    conn->async = new (memory) orvex_async;
  }
  return conn->async;
}
WEAK unsigned outstanding_statements(const orvex_conn *) { return 0; }
WEAK void arm_deadline(orvex_conn *conn, uint32 seconds) {
  // A deadline already running is kept, so repeated waits do not extend it; 0 stands for none
  // armed.
  if (conn->async != nullptr && conn->async->deadline == 0)
    conn->async->deadline = kanet::deadline_after(seconds);
}
WEAK void disarm_deadline(orvex_conn *conn) {
  if (conn->async != nullptr) conn->async->deadline = 0;
}
WEAK bool deadline_expired(const orvex_conn *conn) {
  return conn->async != nullptr && conn->async->deadline != 0 &&
         kanet::now_millis() >= conn->async->deadline;
}
}  // namespace libclient

WEAK int orvex_socket(const orvex_conn *conn) {
  return conn->net.vio != nullptr ? conn->net.vio->fd : -1;
}
WEAK long orvex_time_left(const orvex_conn *conn) {
  if (conn->async == nullptr || conn->async->deadline == 0) return -1;
  const int64 left = conn->async->deadline - kanet::now_millis();
  // With a deadline of 5000, a clock at 4200 gives 800 and one at 5300 gives 0; -1 is kept for no
  // deadline.
  return left < 0 ? 0 : static_cast<long>(left);
}
