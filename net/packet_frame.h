// Telling from the bytes at hand whether a whole packet has arrived, without reading
// any more: the packet layer's "need more bytes" answer, for a step that must not
// block. Not exported.
#ifndef NET_PACKET_FRAME_H
#define NET_PACKET_FRAME_H

#include <stddef.h>

#include "include/orvex_net.h"

namespace kanet {

enum class Frame {
  complete,      // a whole logical packet (all its chunks) lies in the bytes
  need_more,     // the bytes end inside it
  bad_sequence,  // a chunk does not carry the sequence number that follows
  too_large,     // its payload exceeds the limit
};

struct FrameInfo {
  Frame status = Frame::need_more;
  uint32 payload = 0;  // complete: the logical packet's payload length
  size_t size = 0;     // complete: the bytes it takes, headers included
};

// Looks at `size` bytes that begin with the header of an uncompressed packet whose
// sequence number should be `seq_nr`: a packet of NET_MAX_CHUNK bytes announces
// another chunk, each with the next number, up to one shorter than that. A payload
// over `max_packet` bytes is too large.
FrameInfo frame_plain(const byte *data, size_t size, uint8 seq_nr, uint32 max_packet);

// frame_plain for bytes whose first byte is taken to be `first` rather than data[0]
// (a channel may keep the zero after the packet read last there), and without the
// sequence check when `check_seq` is false (the packets inside compressed blocks).
FrameInfo frame_packet(const byte *data, size_t size, byte first, bool check_seq, uint8 seq_nr,
                       uint32 max_packet);

}  // namespace kanet

#endif  // NET_PACKET_FRAME_H
