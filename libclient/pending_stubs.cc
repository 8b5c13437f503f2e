// TEMPORARY weak stand-ins for the channel's non-blocking side, until its own
// implementation is merged; removed then.
#include <errno.h>
#include <sys/socket.h>

#include "net/nonblocking.h"

#define WEAK __attribute__((weak))

namespace kanet {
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
WEAK int connect_finish(int fd) {
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return errno;
  return pending;
}
}  // namespace kanet

