// The channel in non-blocking operation: what the calls that must never wait stand on.
//
// A channel switched to non-blocking operation has its socket in non-blocking mode and
// no transfer of the packet layer ever waits:
//  - Output: net_write_command, ka_net_write, net_flush and net_real_write send what
//    the socket takes at once; the rest is kept in the channel, behind which later
//    output queues up in order, and flush_output sends it when the socket has room.
//    The bytes on the wire are exactly those the same calls send in blocking operation.
//    Output is gathered in a buffer of its own, so sending never disturbs input that
//    is still held in the channel (a packet read last, decompressed data not yet read).
//  - Input: fill_input takes what has arrived without waiting. The ordinary reader
//    (ka_net_read) then hands out a packet only once it lies whole in the input at
//    hand; InputCursor tells, without consuming anything, which packets those are.
// In blocking operation (the default) none of this changes anything: the same calls
// wait as they always did.
//
// Not exported; the library's own non-blocking calls are built on it.
#ifndef NET_NONBLOCKING_H
#define NET_NONBLOCKING_H

#include "include/orvex_net.h"
#include "net/packet_frame.h"

namespace kanet {

// Switches the channel (and its socket) into non-blocking operation or back to
// blocking. Switching back with output still kept first sends it, waiting as a
// blocking write does. False when the socket's mode could not be changed.
bool set_nonblocking(net_channel *net, bool on);
// True while the channel is in non-blocking operation.
bool is_nonblocking(const net_channel *net);

// Output kept in the channel that the socket did not take yet.
bool output_pending(const net_channel *net);

enum class Flush {
  done,    // nothing is kept any more
  wait,    // some is still kept: wait until the socket is writable, then flush again
  failed,  // the link is broken (net->error is NET_ERROR_BROKEN)
};
// Sends as much of the kept output as the socket takes now.
Flush flush_output(net_channel *net);

enum class Fill {
  got,      // new input was taken
  nothing,  // nothing has arrived: wait until the socket is readable
  lost,     // end of stream or a read error (net->error is NET_ERROR_BROKEN), or a
            // compressed block that does not decompress or is out of sequence
};
// Takes what has arrived without waiting, however much that is (growing the room for
// it as needed, up to what max_packet_size allows a packet). Uncompressed: the bytes
// are kept as read, ahead of the reader. Compressed: every whole block is decompressed
// into the channel's input straight away, so that the packets inside it can be seen.
// `next_block_seq` is the number a compressed block that begins a new reply carries
// (the sequence the statement's own packets left off at); a block continues either
// the sequence of the block before it or starts at that number.
Fill fill_input(net_channel *net, uint8 next_block_seq = 1);

// One logical packet of the input at hand.
struct PacketView {
  const byte *head = nullptr;  // its first bytes (at least min(payload, 9) of them)
  uint32 payload = 0;          // its payload length
};

// Walks the logical packets that lie whole in the input at hand, from the next one the
// reader will hand out, without consuming anything. Uncompressed, the first packet must
// carry `seq_nr` and each one after it the next number; compressed packets are taken
// in order without a number check. Valid until the channel is read, filled or cleared.
class InputCursor {
 public:
  InputCursor(const net_channel *net, uint8 seq_nr);
  // The next packet: true with `view` set, or false when the input at hand ends inside
  // it (status() need_more) or it is malformed (bad_sequence, too_large).
  bool next(PacketView *view);
  Frame status() const { return status_; }

 private:
  const byte *at_;
  size_t left_;
  uint8 seq_;
  uint32 max_packet_;
  bool compressed_;
  Frame status_ = Frame::complete;
};

// True when the next logical packet lies whole in the input at hand, so ka_net_read
// hands it out without touching the socket. The cheap check a step makes before it
// reads, in either operation.
bool packet_at_hand(const net_channel *net);

// A socket connect that does not wait, for a socket already in non-blocking mode.
// Starts connecting `fd` to `address`: 0 when connected at once, EINPROGRESS when the
// caller is to wait until `fd` is writable and then call connect_finish, or the errno
// of the failure.
int connect_start(int fd, const struct sockaddr *address, unsigned address_length);
// Once `fd` is writable after EINPROGRESS: 0 when connected, else the connect's errno.
int connect_finish(int fd);

}  // namespace kanet

#endif  // NET_NONBLOCKING_H
