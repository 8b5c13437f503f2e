// Framing of uncompressed packets over a byte range; see packet_frame.h.
#include "net/packet_frame.h"

namespace kanet {

FrameInfo frame_packet(const byte *data, size_t size, byte first, bool check_seq, uint8 seq_nr,
                       uint32 max_packet) {
  FrameInfo info;
  uint64 payload = 0;
  size_t at = 0;
  // The uint8 counter wraps from 255 to 0, so a long packet's numbering continues across the wrap.
  for (uint8 seq = seq_nr;; ++seq) {
    // The subtraction cannot underflow, since `at` only moves past bytes already found to be
    // present.
    if (size - at < NET_HEADER_SIZE) return info;  // need_more
    const byte low = at == 0 ? first : data[at];
    const uint32 chunk = low | (uint32{data[at + 1]} << 8) | (uint32{data[at + 2]} << 16);
    if (check_seq && data[at + 3] != seq) {
      info.status = Frame::bad_sequence;
      return info;
    }
    payload += chunk;
    // Tested before the chunk's body has arrived, so an oversized packet is refused from its
    // header alone; the 64-bit sum cannot wrap below the limit.
    if (payload > max_packet) {
      info.status = Frame::too_large;
      return info;
    }
    at += NET_HEADER_SIZE;
    if (size - at < chunk) return info;  // need_more
    at += chunk;
    // A payload of exactly NET_MAX_CHUNK bytes therefore completes only after a further header
    // announcing 0 bytes.
    if (chunk != NET_MAX_CHUNK) break;
  }
  info.status = Frame::complete;
  info.payload = static_cast<uint32>(payload);
  info.size = at;
  return info;
}

FrameInfo frame_plain(const byte *data, size_t size, uint8 seq_nr, uint32 max_packet) {
  return frame_packet(data, size, size != 0 ? data[0] : 0, true, seq_nr, max_packet);
}

}  // namespace kanet
