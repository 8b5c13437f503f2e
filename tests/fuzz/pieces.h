// Feeding a fuzz input to a reader in pieces.
//
// The first byte of the input chooses the piece size (1 + byte % 64; 0 means the whole
// rest in one piece), the rest is the data. A reader that keeps state between calls
// must give the same answer whichever way its input was cut.
#ifndef TESTS_FUZZ_PIECES_H
#define TESTS_FUZZ_PIECES_H

#include <stddef.h>
#include <stdint.h>

namespace fuzz {

struct Pieces {
  const uint8_t *data = nullptr;  // the input less its first byte
  size_t size = 0;
  size_t piece = 0;  // bytes per piece; equal to size for one piece

  // Splits a raw fuzz input; an empty input gives no data.
  static Pieces of(const uint8_t *input, size_t length) {
    Pieces p;
    if (length == 0) return p;
    p.data = input + 1;
    p.size = length - 1;
    p.piece = input[0] == 0 ? p.size : 1 + input[0] % 64u;
    if (p.piece == 0) p.piece = 1;
    return p;
  }

  // Calls feed(const uint8_t *bytes, size_t n) for each piece in order; stops early
  // when feed returns false.
  template <typename Feed>
  void each(Feed feed) const {
    for (size_t at = 0; at < size;) {
      size_t n = size - at < piece ? size - at : piece;
      if (!feed(data + at, n)) return;
      at += n;
    }
  }
};

// Upper bound on element counts (rows, columns, options) a fuzz target lets one
// input ask for, so that no input can make a reader allocate gigabytes.
inline constexpr size_t kMaxElements = 4096;

}  // namespace fuzz

#endif  // TESTS_FUZZ_PIECES_H
