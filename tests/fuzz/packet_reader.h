// Reading packets from a fuzz input through the public packet layer.
//
// A fake transport stands in for the socket: its read slot hands out the input piece
// by piece (at most one piece per call, cut as fuzz::Pieces cuts it) and reports the
// end of the stream once the input is used up. The channel reads packets until it
// fails, and the result must not depend on how the input was cut.
#ifndef TESTS_FUZZ_PACKET_READER_H
#define TESTS_FUZZ_PACKET_READER_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "orvex_net.h"
#include "tests/fuzz/pieces.h"

namespace fuzz {

// Read limit of the channel: large enough for any input, small enough that a header
// announcing 16 MB or a block claiming to inflate to 16 MB is refused, not allocated.
inline constexpr uint32_t kMaxPacket = 1u << 20;
// Starting buffer size, small so that buffer growth is reached by short inputs.
inline constexpr uint32_t kStartBuffer = 64;

// The transport: vio first, so the slots can get back from the vio to the record.
struct PieceTransport {
  vio v;
  std::vector<std::pair<const uint8_t *, size_t>> pieces;
  size_t next = 0;    // the piece handed out next
  size_t used = 0;    // bytes of that piece already handed out
  bool blocking = true;

  static PieceTransport *of(vio *v) { return reinterpret_cast<PieceTransport *>(v); }

  static int read(vio *v, void *buf, int size) {
    PieceTransport *t = of(v);
    if (size <= 0 || t->next == t->pieces.size()) return 0;  // end of stream
    const auto &piece = t->pieces[t->next];
    size_t n = piece.second - t->used;
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    memcpy(buf, piece.first + t->used, n);
    t->used += n;
    if (t->used == piece.second) {
      t->next++;
      t->used = 0;
    }
    return static_cast<int>(n);
  }
  static int write(vio *, const void *, int) { return -1; }
  static int set_blocking(vio *v, bool set, bool *old_mode) {
    *old_mode = of(v)->blocking;
    of(v)->blocking = set;
    return 0;
  }
  static bool is_blocking(vio *v) { return of(v)->blocking; }
  static void remove(vio *) {}
  static int no_errno(vio *) { return 0; }
  static int zero(vio *) { return 0; }
  static int keepalive(vio *, bool) { return 0; }
  static int peer_addr(vio *, char *buf, uint16 *port) {
    strcpy(buf, "127.0.0.1");
    *port = 0;
    return 0;
  }
  static void in_addr(vio *, uint32 *addr) { *addr = 0; }
  static bool no_retry(vio *) { return false; }
  static void timeout(vio *, unsigned) {}

  PieceTransport(const Pieces &input) {
    memset(&v, 0, sizeof v);
    v.fd = -1;
    v.ops = {remove,  no_errno,  read,      write,    set_blocking, is_blocking, keepalive,
             zero,    peer_addr, in_addr,   no_retry, zero,         timeout};
    input.each([&](const uint8_t *bytes, size_t n) {
      pieces.emplace_back(bytes, n);
      return true;
    });
  }
};

// What one pass over the input produced: every packet read and how the channel ended.
struct ReadOutcome {
  std::vector<std::string> packets;
  uint8_t error = 0;
  uint32_t last_errno = 0;
  bool operator==(const ReadOutcome &) const = default;
};

// Room for payloads the placed read puts outside the channel, kept until the pass ends.
struct PlacedPayloads {
  std::vector<std::vector<byte>> rooms;
  static byte *place(void *context, uint32 length) {
    auto *self = static_cast<PlacedPayloads *>(context);
    self->rooms.emplace_back(size_t{length} + 1);
    return self->rooms.back().data();
  }
};

// Reads packets from input until the channel fails (at most kMaxElements of them),
// with ka_net_read or, when `placed` is set, with ka_net_read_placed for payloads of
// 16 bytes and more.
inline ReadOutcome ReadAll(const Pieces &input, bool compress, bool placed = false) {
  PieceTransport transport(input);
  net_buffer_length = kStartBuffer;
  net_channel net;
  ReadOutcome outcome;
  PlacedPayloads payloads;
  if (ka_net_init(&net, &transport.v) != 0) abort();
  net.compress = compress;
  net.max_packet_size = kMaxPacket;
  for (size_t count = 0; count < kMaxElements; count++) {
    uint32 n = placed ? ka_net_read_placed(&net, 16, PlacedPayloads::place, &payloads)
                      : ka_net_read(&net);
    if (n == NET_PACKET_ERROR) break;
    // The payload lies inside the buffer, or in the room given for it, and is followed
    // by a zero byte.
    const bool in_room = !payloads.rooms.empty() && net.read_pos == payloads.rooms.back().data();
    if (in_room ? payloads.rooms.back().size() != size_t{n} + 1
                : net.read_pos < net.buffer || net.read_pos + n >= net.buffer + net.input_size + 7)
      abort();
    if (net.read_pos[n] != 0) abort();
    outcome.packets.emplace_back(reinterpret_cast<const char *>(net.read_pos), n);
  }
  outcome.error = net.error;
  outcome.last_errno = net.last_errno;
  net_end(&net);
  return outcome;
}

// Reads the input as cut by its first byte and again in one piece, and once more cut
// with the placed read; all must agree.
inline void CheckPacketStream(const uint8_t *data, size_t size, bool compress) {
  Pieces cut = Pieces::of(data, size);
  Pieces whole = cut;
  whole.piece = whole.size;
  const ReadOutcome expected = ReadAll(whole, compress);
  if (!(ReadAll(cut, compress) == expected)) abort();
  if (!(ReadAll(cut, compress, true) == expected)) abort();
}

}  // namespace fuzz

#endif  // TESTS_FUZZ_PACKET_READER_H
