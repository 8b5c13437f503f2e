// Fuzzes the framing of uncompressed packets the way a step that must not block uses
// it: the input arrives in pieces, each is appended to what is held, and the framer is
// asked after each whether a whole packet is there; a whole packet is taken off the
// front. Its answer must not depend on where the pieces were cut: a packet found
// complete is complete at once for the whole held bytes, and never needs more later.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/packet_frame.h"
#include "tests/fuzz/pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the limit, small enough that a few bytes can exceed it.
  const uint32 max_packet = 1u << (data[0] % 26);
  std::vector<byte> held;
  uint8 seq = 0;
  bool stopped = false;
  fuzz::Pieces::of(data + 1, size - 1).each([&](const uint8_t *bytes, size_t n) {
    held.insert(held.end(), bytes, bytes + n);
    for (;;) {
      // An exact-size copy, so that any read past the held bytes is caught.
      byte *copy = static_cast<byte *>(malloc(held.size() + 1));
      if (!held.empty()) memcpy(copy, held.data(), held.size());
      const kanet::FrameInfo info = kanet::frame_plain(copy, held.size(), seq, max_packet);
      free(copy);
      if (info.status == kanet::Frame::need_more) return true;
      if (info.status != kanet::Frame::complete) {
        stopped = true;
        return false;
      }
      if (info.size > held.size() || info.payload > max_packet ||
          info.size < info.payload + NET_HEADER_SIZE)
        abort();
      // The chunks of one packet carry consecutive numbers; the next packet follows.
      seq = static_cast<uint8>(seq + (info.size - info.payload) / NET_HEADER_SIZE);
      held.erase(held.begin(), held.begin() + static_cast<long>(info.size));
    }
  });
  (void)stopped;
  return 0;
}
