// Fuzzes the instance manager's reply decoders: each piece is one reply line (and,
// for the first, the login reply whose status number is read).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libclient/reply_decoder.h"
#include "tests/fuzz/pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Pieces::of(data, size).each([](const uint8_t *bytes, size_t n) {
    byte *packet = static_cast<byte *>(malloc(n + 1));
    if (n != 0) memcpy(packet, bytes, n);
    (void)libclient::decode_manager_status(packet, n);
    libclient::ManagerLine line;
    if (libclient::decode_manager_line(packet, n, &line)) {
      const byte *text = reinterpret_cast<const byte *>(line.text);
      if (text < packet || text > packet + n ||
          line.text_length > static_cast<size_t>(packet + n - text) ||
          memchr(line.text, '\r', line.text_length) != nullptr)
        abort();
    }
    free(packet);
    return true;
  });
  return 0;
}
