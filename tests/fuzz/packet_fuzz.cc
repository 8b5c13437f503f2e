// The plain packet reader over a transport that delivers the input in pieces:
// headers, sequence numbers, buffer growth, the read limit, end of stream.
#include "tests/fuzz/packet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::CheckPacketStream(data, size, false);
  return 0;
}
