// Framing of uncompressed packets over a byte range; see packet_frame.h.
#include "net/packet_frame.h"

#include "net/codec.h"

namespace kanet {

FrameInfo frame_plain(const byte *data, size_t size, uint8 seq_nr, uint32 max_packet) {
  FrameInfo info;
  uint64 payload = 0;
  size_t at = 0;
  for (uint8 seq = seq_nr;; ++seq) {
    if (size - at < NET_HEADER_SIZE) return info;  // need_more
    const uint32 chunk = load_le24(data + at);
    if (data[at + 3] != seq) {
      info.status = Frame::bad_sequence;
      return info;
    }
    payload += chunk;
    if (payload > max_packet) {
      info.status = Frame::too_large;
      return info;
    }
    at += NET_HEADER_SIZE;
    if (size - at < chunk) return info;  // need_more
    at += chunk;
    if (chunk != NET_MAX_CHUNK) break;
  }
  info.status = Frame::complete;
  info.payload = static_cast<uint32>(payload);
  info.size = at;
  return info;
}

}  // namespace kanet
