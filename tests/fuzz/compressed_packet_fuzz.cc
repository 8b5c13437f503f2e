// The compressed-packet reader over a transport that delivers the input in pieces:
// block headers, inflating, packets cut out of (and spanning) decompressed blocks.
#include "tests/fuzz/packet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::CheckPacketStream(data, size, true);
  return 0;
}
