// The channel's held input in non-blocking operation, fed in pieces: after each piece
// has arrived (the transport then says it would wait), the input cursor must show
// exactly the packets ka_net_read hands out without a transport read, and neither may
// look past the bytes that arrived.
//
// Input: the first byte chooses the mode (bit 0: compressed), the rest is cut as
// fuzz::Pieces cuts it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "net/nonblocking.h"
#include "tests/fuzz/packet_reader.h"

namespace {

// A transport whose read slot hands out only the pieces released so far, and then
// fails with EAGAIN as a non-blocking socket does; end of stream after the last one.
struct ArrivingTransport : fuzz::PieceTransport {
  size_t released = 0;
  int reads = 0;

  explicit ArrivingTransport(const fuzz::Pieces &input) : PieceTransport(input) {
    v.ops.vio_read = arriving_read;
    v.ops.vio_errno = last_errno;
  }
  static ArrivingTransport *of(vio *v) { return reinterpret_cast<ArrivingTransport *>(v); }
  static int arriving_read(vio *v, void *buf, int size) {
    ArrivingTransport *t = of(v);
    t->reads++;
    if (t->next < t->pieces.size() && t->next >= t->released) {
      errno = EAGAIN;
      return -1;
    }
    errno = 0;
    return PieceTransport::read(v, buf, size);
  }
  static int last_errno(vio *) { return errno; }
};

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool compress = (data[0] & 1) != 0;
  ArrivingTransport transport(fuzz::Pieces::of(data + 1, size - 1));
  net_buffer_length = fuzz::kStartBuffer;
  net_channel net;
  if (ka_net_init(&net, &transport.v) != 0) abort();
  net.compress = compress;
  net.max_packet_size = fuzz::kMaxPacket;
  check(kanet::set_nonblocking(&net, true));

  bool failed = false;
  size_t packets = 0;
  while (!failed && transport.released < transport.pieces.size() && packets < fuzz::kMaxElements) {
    transport.released++;
    kanet::Fill filled;
    do {
      filled = kanet::fill_input(&net, static_cast<uint8>(net.seq_nr));
    } while (filled == kanet::Fill::got);
    // Lost (end of stream, a bad block): what is held is still handed out.
    if (filled == kanet::Fill::lost) failed = true;

    // What the cursor shows, before anything is consumed.
    std::vector<std::string> shown;
    kanet::InputCursor cursor(&net, static_cast<uint8>(net.seq_nr));
    kanet::PacketView view;
    const byte *end = net.buffer + net.buf_length;
    while (shown.size() < fuzz::kMaxElements && cursor.next(&view)) {
      check(view.head >= net.buffer && view.payload <= static_cast<size_t>(end - view.head));
      shown.emplace_back(reinterpret_cast<const char *>(view.head),
                         view.payload < 9 ? view.payload : 9);
    }
    const kanet::Frame status = cursor.status();
    check(kanet::packet_at_hand(&net) == (!shown.empty() || status != kanet::Frame::need_more));

    for (const std::string &head : shown) {
      const int reads = transport.reads;
      const uint32 n = ka_net_read(&net);
      check(transport.reads == reads && n != NET_PACKET_ERROR);
      check(n >= head.size() && memcmp(net.read_pos, head.data(), head.size()) == 0);
      check(net.read_pos >= net.buffer && n <= static_cast<size_t>(end - net.read_pos));
      check(net.read_pos[n] == 0);
      packets++;
    }
    if (shown.size() == fuzz::kMaxElements) break;
    if (failed) break;
    if (status == kanet::Frame::bad_sequence || status == kanet::Frame::too_large) {
      // A malformed packet fails at once, without a read.
      const int reads = transport.reads;
      check(ka_net_read(&net) == NET_PACKET_ERROR && transport.reads == reads);
      failed = true;
    } else {
      check(!kanet::packet_at_hand(&net));
    }
  }
  net_end(&net);
  return 0;
}
