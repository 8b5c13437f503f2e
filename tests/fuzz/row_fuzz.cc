// Fuzzes the row decoders on a series of row packets up to an end marker, as a result
// set sends them: the first two bytes of the input give the column count (capped),
// the pieces of the rest are the packets. Each row is decoded both ways, as a stored
// row is (in a copy, its texts moved back to back) and in place as a streamed row is:
// the two must agree, and the stored texts must give the lengths their pointers imply.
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
    // The stored copy: the packet and the spare byte behind it, as the library sizes it.
    byte *text = static_cast<byte *>(malloc(n + 1));
    byte *packet = static_cast<byte *>(malloc(n + 1));
    if (n != 0) {
      memcpy(packet, bytes, n);
      memcpy(text, bytes, n);
    }
    // The spare byte behind a payload holds what would pass for an empty value: a row
    // with fewer values than columns must still be malformed, not end in it.
    packet[n] = 0;
    text[n] = 0;
    const bool copied = libclient::decode_row_stored(text, n, count, stored.data(), fields.data());
    const bool decoded =
        libclient::decode_row_in_place(packet, n, count, streamed.data(), lengths.data());
    if (copied != decoded) abort();
    if (copied) {
      const char *next = nullptr;  // where the next stored text must start
      for (uint32 i = 0; i < count; ++i) {
        if ((stored[i] == nullptr) != (streamed[i] == nullptr)) abort();
        if (stored[i] == nullptr) continue;
        if (next != nullptr && stored[i] != next) abort();
        if (memcmp(stored[i], streamed[i], lengths[i] + 1) != 0) abort();
        if (fields[i].max_value_length < lengths[i]) abort();
        next = stored[i] + lengths[i] + 1;
      }
      if (next != nullptr && stored[count] != next) abort();
      if (stored[count] > reinterpret_cast<char *>(text) + n + 1) abort();
    }
    free(packet);
    free(text);
    return true;
  });
  return 0;
}
