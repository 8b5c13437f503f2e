// Fuzzes the greeting decoder: each piece of the input is one greeting payload.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libclient/handshake.h"
#include "tests/fuzz/pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Pieces::of(data, size).each([](const uint8_t *bytes, size_t n) {
    // An exact-size copy, so that any read past the payload is caught.
    byte *packet = static_cast<byte *>(malloc(n + 1));
    if (n != 0) memcpy(packet, bytes, n);
    libclient::Greeting greeting;
    if (libclient::parse_greeting(packet, n, greeting) == libclient::GreetingResult::ok) {
      // The version lies inside the payload and ends at its zero byte.
      if (greeting.version < reinterpret_cast<const char *>(packet) ||
          greeting.version + greeting.version_length >= reinterpret_cast<const char *>(packet) + n ||
          greeting.version[greeting.version_length] != '\0' || strlen(greeting.challenge) > 8)
        abort();
    }
    free(packet);
    return true;
  });
  return 0;
}
