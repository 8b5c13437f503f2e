// Fuzzes the column-descriptor decoder in its four forms (short or long flags, with
// or without a default value as in a field list). Each piece is one descriptor packet.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "libclient/reply_decoder.h"
#include "tests/fuzz/pieces.h"

namespace {

void inside(const libclient::TextView &text, const byte *begin, const byte *end) {
  if (text.data == nullptr) return;
  const byte *b = reinterpret_cast<const byte *>(text.data);
  if (b < begin || b > end || text.length > static_cast<size_t>(end - b)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Pieces::of(data, size).each([](const uint8_t *bytes, size_t n) {
    byte *packet = static_cast<byte *>(malloc(n + 1));
    if (n != 0) memcpy(packet, bytes, n);
    for (bool with_defaults : {false, true}) {
      for (bool long_flags : {false, true}) {
        libclient::Descriptor d;
        if (!libclient::decode_descriptor(packet, n, with_defaults, long_flags, &d)) continue;
        if (d.table.data == nullptr || d.name.data == nullptr) abort();
        if (!with_defaults && d.default_value.data != nullptr) abort();
        inside(d.table, packet, packet + n);
        inside(d.name, packet, packet + n);
        inside(d.default_value, packet, packet + n);
      }
    }
    free(packet);
    return true;
  });
  return 0;
}
