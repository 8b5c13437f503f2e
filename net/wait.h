// Waiting for a channel's transport to become ready, for the exchanges that are driven
// step by step: each step says what it waits for, and a blocking caller waits here
// before it takes the next one. Not exported.
#ifndef NET_WAIT_H
#define NET_WAIT_H

#include "include/orvex_net.h"

namespace kanet {

// What a step of an exchange waits for before it can go on.
enum class Wait {
  readable,  // input from the peer
  writable,  // room to send
  done,      // nothing: the exchange has ended
};

// True when the channel can hand out input without waiting for the socket: bytes
// the transport read ahead (the rest of a packet they begin is on its way), or
// decompressed data left over from the last block.
inline bool input_pending(const net_channel *net) {
  const vio *v = net->vio;
  if (v != nullptr && v->read_ahead_pos < v->read_ahead_end) return true;
  return net->compress && net->remain_in_buf > 0;
}

// Blocks in poll until the descriptor is ready for `what`; see wait_ready.
bool poll_ready(net_channel *net, Wait what);

// Blocks until the channel's transport is ready for `what`, at most the channel's
// time-out for that direction (read_timeout or write_timeout seconds; 0 waits without
// limit). Input already pending counts as readable at once, without a system call
// (the common case while rows stream); so does a blocking socket whose time-out is no
// limit (0, or a year and more, the default), where the transfer itself waits. True when ready, also when the descriptor
// reports an error or a hang-up (the transfer that follows then reports it); false
// when the time-out passed.
inline bool wait_ready(net_channel *net, Wait what) {
  if (what == Wait::done || (what == Wait::readable && input_pending(net))) return true;
  return poll_ready(net, what);
}

}  // namespace kanet

#endif  // NET_WAIT_H
