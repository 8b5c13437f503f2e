// Waiting for a channel's transport to become ready, for the exchanges that are driven
// step by step: each step says what it waits for, and a blocking caller waits here
// before it takes the next one. Also the deadline arithmetic the socket transport uses
// to honour its time-outs. Not exported.
#ifndef NET_WAIT_H
#define NET_WAIT_H

#include "include/orvex_net.h"
#include "net/codec.h"
#include "net/nonblocking.h"

namespace kanet {

// What a step of an exchange waits for before it can go on.
enum class Wait {
  readable,  // input from the peer
  writable,  // room to send
  done,      // nothing: the exchange has ended
};

// Time-outs of this many seconds or more (the library's defaults are one year) are no
// limit: the transfer then waits as long as it takes, without a poll first.
inline constexpr uint32 kUnlimitedSeconds = 31536000;

// The monotonic clock in milliseconds.
int64 now_millis();

// The deadline of a transfer that may take `seconds` from now: a monotonic time in
// milliseconds, or 0 (no limit) for 0 seconds and for kUnlimitedSeconds and more.
int64 deadline_after(uint32 seconds);

// Polls `fd` for `events` until the monotonic `deadline` (0: no limit). True when it is
// ready, also when it reports an error or a hang-up (the transfer that follows reports
// it) or poll itself fails; false with errno ETIMEDOUT when the deadline passed first.
// A deadline already passed still looks once, without waiting.
bool poll_until(int fd, short events, int64 deadline);

// True when the channel can hand out its next packet without waiting for the socket;
// the same answer as packet_at_hand.
inline bool input_pending(const net_channel *net) { return packet_at_hand(net); }

// Blocks in poll until the descriptor is ready for `what`; see wait_ready.
bool poll_ready(net_channel *net, Wait what);

// Blocks until the channel's transport is ready for `what`, at most the channel's
// time-out for that direction (read_timeout or write_timeout seconds; 0 waits without
// limit). A packet at hand counts as readable at once, without a system call (the
// common case while rows stream), and so do bytes in the transport's read-ahead
// buffer. A transport in blocking mode is not polled at all: its transfers wait for
// the socket themselves, with the channel's time-out (the time-out slot hands it
// over), which also covers what a transport holds back that poll cannot see (data
// TLS has already decrypted). True when ready, also when the descriptor reports an
// error or a hang-up (the transfer that follows then reports it); false when the
// time-out passed.
[[gnu::always_inline]] inline bool wait_ready(net_channel *net, Wait what) {
  if (what == Wait::done) return true;
  // Blocking operation over a blocking transport is told first: rows streaming over
  // it pass here for every packet, and the answer is yes whatever is at hand.
  vio *v = net->vio;
  if (!net->nonblocking && v != nullptr && v->ops.vio_is_blocking(v)) return true;
  if (what == Wait::readable && input_pending(net)) return true;
  return poll_ready(net, what);
}

}  // namespace kanet

#endif  // NET_WAIT_H
