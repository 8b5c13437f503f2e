// Fuzzes the row decoders on a series of row packets up to an end marker, as a result
// set sends them: the first two bytes of the input give the column count (capped),
// the pieces of the rest are the packets. Each row is decoded both ways, copied into a
// piece as a stored row is and in place as a streamed row is, and the two must agree.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libclient/reply_decoder.h"
#include "tests/fuzz/pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32 count = (data[0] | (uint32{data[1]} << 8)) % fuzz::kMaxElements;
  std::vector<orvex_field> fields(count);
  std::vector<char *> stored(count + 1);
  std::vector<char *> streamed(count + 1);
  std::vector<uint32> lengths(count);
  fuzz::Pieces::of(data + 2, size - 2).each([&](const uint8_t *bytes, size_t n) {
    if (libclient::is_end_marker(bytes, n)) return false;
    // The stored copy's piece: as long as the packet, as the library sizes it.
    char *text = static_cast<char *>(malloc(n + 1));
    byte *packet = static_cast<byte *>(malloc(n + 1));
    if (n != 0) memcpy(packet, bytes, n);
    packet[n] = 0xA5;  // the spare byte behind a payload; its value is not read
    const bool copied = libclient::decode_row_into(packet, n, count, stored.data(), text,
                                                   text + n, fields.data());
    const bool decoded =
        libclient::decode_row_in_place(packet, n, count, streamed.data(), lengths.data());
    if (copied && !decoded) abort();
    if (copied) {
      for (uint32 i = 0; i < count; ++i) {
        if ((stored[i] == nullptr) != (streamed[i] == nullptr)) abort();
        if (stored[i] == nullptr) continue;
        if (memcmp(stored[i], streamed[i], lengths[i] + 1) != 0) abort();
        if (fields[i].max_value_length < lengths[i]) abort();
      }
    }
    free(packet);
    free(text);
    return true;
  });
  return 0;
}
