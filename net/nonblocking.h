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
// the sequence of the block before it or starts at that number. Held input may be
// moved to make room, so the packet read last (read_pos) is not valid after a fill.
Fill fill_input(net_channel *net, uint8 next_block_seq = 1);

// One logical packet of the input at hand.
struct PacketView {
  const byte *head = nullptr;  // its first bytes (at least min(payload, 9) of them)
  uint32 payload = 0;          // its payload length
};

// Walks the logical packets that lie whole in the input at hand, from the next one the
// reader will hand out, without consuming anything. Uncompressed, the first packet must
// carry `seq_nr` and each one after it the next number; compressed packets are taken
// in order without a number check. A packet of max_packet_size bytes or more is too
// large, as it is for ka_net_read. Valid until the channel is read, filled or cleared.
class InputCursor {
 public:
  InputCursor(const net_channel *net, uint8 seq_nr);
  // The next packet: true with `view` set, or false when the input at hand ends inside
  // it (status() need_more) or it is malformed (bad_sequence, too_large).
  bool next(PacketView *view);
  Frame status() const { return status_; }

 private:
  const byte *at_;   // the next packet's header
  size_t left_;      // bytes held from at_ on
  uint8 seq_;        // the number the next packet must carry
  uint32 max_packet_;  // the largest payload taken
  bool compressed_;
  byte first_;       // the true value of *at_ (the channel's save_char at the start)
  Frame status_ = Frame::complete;
};

// The limit every payload is checked against: one byte below max_packet_size.
inline uint32 payload_limit(const net_channel *net) {
  return net->max_packet_size == 0 ? 0 : net->max_packet_size - 1;
}

// The first unread byte of the held input.
inline byte *held_start(const net_channel *net) {
  return net->buffer + (net->buf_length - net->remain_in_buf);
}
// The payload length in the header at `at`, the held input's first packet, whose first
// byte save_char holds (a zero may stand in its place). Only with a header held whole.
inline uint32 held_length(const net_channel *net, const byte *at) {
  return net->save_char | (uint32{at[1]} << 8) | (uint32{at[2]} << 16);
}

// Whether a split packet read ahead by the socket transport is whole; the slow half
// of packet_read_ahead.
bool split_packet_read_ahead(const byte *at, uint32 buffered);

// Whether a packet read ahead by the socket transport, nothing being held, is whole:
// ka_net_read then serves it without a transport call, in either operation. Inline,
// as every row asks.
inline bool packet_read_ahead(const net_channel *net) {
  const vio *v = net->vio;
  if (v == nullptr) return false;
  const uint32 buffered = v->read_ahead_end - v->read_ahead_pos;
  if (buffered < NET_HEADER_SIZE) return false;
  const byte *at = v->read_ahead + v->read_ahead_pos;
  const uint32 length = at[0] | (uint32{at[1]} << 8) | (uint32{at[2]} << 16);
  if (length < NET_MAX_CHUNK) return buffered - NET_HEADER_SIZE >= length;
  return split_packet_read_ahead(at, buffered);
}

// packet_at_hand for held input whose first packet is split or unusual.
bool held_packet_whole(const net_channel *net);

// True when the next logical packet lies whole in the input at hand, so ka_net_read
// hands it out without touching the socket (or fails at once on a malformed one). The
// cheap check a step makes before it reads, in either operation. With nothing held, a
// whole packet the socket transport has read ahead counts as well.
inline bool packet_at_hand(const net_channel *net) {
  const uint32 held = net->remain_in_buf;
  if (held >= NET_HEADER_SIZE) {
    const byte *at = held_start(net);
    const uint32 length = held_length(net, at);
    if (length < NET_MAX_CHUNK && length <= payload_limit(net) &&
        (net->compress || at[3] == static_cast<byte>(net->seq_nr)))
      return held - NET_HEADER_SIZE >= length;
    return held_packet_whole(net);
  }
  if ((held | static_cast<uint32>(net->compress)) != 0) return false;
  return packet_read_ahead(net);
}

// A socket connect that does not wait, for a socket already in non-blocking mode.
// Starts connecting `fd` to `address`: 0 when connected at once, EINPROGRESS when the
// caller is to wait until `fd` is writable and then call connect_finish, or the errno
// of the failure.
int connect_start(int fd, const struct sockaddr *address, unsigned address_length);
// Once `fd` is writable after EINPROGRESS: 0 when connected, else the connect's errno.
int connect_finish(int fd);

// ---- The packet layer's own use ----

// Bytes every input buffer has beyond buffer_size: room for a block header placed
// right at buffer_size and for the zero byte after a packet that ends there.
inline constexpr uint32 kBufferSlack = 7;

// Raises buffer_size to the next multiple of 4096 not below `need`, growing the
// allocation behind it if needed and keeping its contents; false, with the buffer
// unchanged, when it cannot.
bool grow_input(net_channel *net, uint64 need);

// Allocates the input buffer of a channel whose buffer_size is set: room for
// buffer_size and for the first blocking read, and the slack. False when it cannot
// (reported by the allocator).
bool init_input(net_channel *net);

// Inflates the compressed payload of a block (`len` bytes at `from`) straight into
// `to`, which has room for `complen` bytes; false unless it gives exactly that many.
// `from` and `to` must not overlap. *stream is the zlib stream it works through,
// made on first use (through the library's allocator) and kept for the next block,
// so a block costs no set-up, window or copy; free it with free_inflater.
bool inflate_block(void **stream, const byte *from, uint32 len, byte *to, uint32 complen);
// Frees a stream made by inflate_block and sets *stream to null; null is ignored.
void free_inflater(void **stream);

// Sends `len` bytes in non-blocking operation: one try when nothing is kept, and what
// the socket does not take is kept behind the output already kept. 0, or 1 when the
// link broke or the memory ran out (error is NET_ERROR_BROKEN).
int send_or_keep(net_channel *net, const byte *data, size_t len);

// True when ka_net_read must take its packet through read_held: in non-blocking
// operation, and whenever input is held that the blocking read would pass by.
inline bool reads_held(const net_channel *net) {
  // One branch in the common case: all three words are 0 while nothing is held.
  if ((static_cast<uint32>(net->nonblocking) | net->packed_length | net->remain_in_buf) == 0)
    return false;
  return net->nonblocking || net->packed_length != 0 || !net->compress;
}

// ka_net_read over the input the channel holds, taking more as it needs: in
// non-blocking operation by sending kept output and then polling and filling until the
// packet is whole or read_timeout has passed; in blocking operation by one read of the
// transport at a time.
uint32 read_held(net_channel *net);

// Discards the input the channel holds.
void drop_held_input(net_channel *net);

}  // namespace kanet

#endif  // NET_NONBLOCKING_H
