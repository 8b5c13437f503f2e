// Escaping for any processor: 64-byte blocks tested as 16-byte vectors (the width every
// vector unit has), plain 8-byte lanes copied whole. Not exported; inline so that the
// tests can hold it to the mapping on any machine.
#ifndef LIBCLIENT_ESCAPE_PORTABLE_H
#define LIBCLIENT_ESCAPE_PORTABLE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "libclient/escape_table.h"

namespace libclient::escaping {

// The bytes the block test treats as possibly escaped: everything up to 26 and the two
// quotes and the backslash. It must cover every byte the table escapes; a few more
// (plain control bytes) only make their lane take the slower path.
constexpr bool may_escape(unsigned c) { return c <= 26 || c == '"' || c == '\'' || c == '\\'; }
constexpr bool block_test_covers_table() {
  for (unsigned c = 0; c < 256; c++)
    if (kEscape.out[c][1] != 0 && !may_escape(c)) return false;
  return true;
}
static_assert(block_test_covers_table());

// Input is tested in blocks of 64 bytes, as 16-byte vectors (the width every vector
// unit has, so the compiler keeps them in registers), and handled in lanes: a block or
// a lane without escaped bytes (by far the most common kind in text) is copied whole.
constexpr size_t kVector = 16;
constexpr size_t kBlock = 64;

typedef unsigned char Bytes16 __attribute__((vector_size(kVector)));
typedef signed char SignedBytes16 __attribute__((vector_size(kVector)));
typedef uint64_t Lanes16 __attribute__((vector_size(kVector)));

// The 16 bytes at p with every byte that may need escaping set to all ones and every
// other byte to zero. Only equality and signed comparisons, which every vector unit
// has: adding 101 moves 0..26 to 101..127, the only bytes then above 100 as signed.
inline Lanes16 vector_hits(const char *p) {
  Bytes16 x;
  memcpy(&x, p, kVector);
  const auto low = reinterpret_cast<SignedBytes16>(x + 101) > 100;
  return reinterpret_cast<Lanes16>(low | (x == '"') | (x == '\'') | (x == '\\'));
}

// The hit word of a lane with byte i of the lane in bits 8i to 8i + 7, whatever the
// byte order of the machine.
inline uint64_t in_lane_order(uint64_t hits) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap64(hits);
#else
  return hits;
#endif
}

// Escapes the lane at from, which has hits, as runs: each run of plain bytes up to the
// next hit is copied with one 8-byte move (its scratch bytes are overwritten by what
// follows), then the hit byte is escaped. Reads up to 16 bytes from from and writes
// up to 24 bytes at to.
inline char *escape_runs(char *to, const char *from, uint64_t hits) {
  size_t done = 0;
  for (uint64_t bits = in_lane_order(hits) & 0x8080808080808080u; bits != 0; bits &= bits - 1) {
    const size_t hit = static_cast<size_t>(__builtin_ctzll(bits)) / 8;
    memcpy(to, from + done, kLane);
    to = escape_one(to + (hit - done), from + hit);
    done = hit + 1;
  }
  memcpy(to, from + done, kLane);
  return to + (kLane - done);
}

// Escapes the lane at from, whose hit word is hits, into to; end is the end of the
// input, and to has room for twice the bytes from from to end.
inline char *escape_lane(char *to, const char *from, uint64_t hits, const char *end) {
  if (hits == 0) {
    memcpy(to, from, kLane);
    return to + kLane;
  }
  // With another lane behind this one, the runs' moves stay inside input and output.
  if (end - from >= static_cast<ptrdiff_t>(2 * kLane)) return escape_runs(to, from, hits);
  for (size_t i = 0; i < kLane; i++) to = escape_one(to, from + i);
  return to;
}

// Escapes the 16 bytes at from, whose hits are given, into to (see escape_lane).
inline char *escape_vector(char *to, const char *from, Lanes16 hits, const char *end) {
  to = escape_lane(to, from, hits[0], end);
  return escape_lane(to, from + kLane, hits[1], end);
}

// Escapes [from, from + length) into to, which has room for 2 * length bytes, and
// returns the end of what it wrote. Needs nothing beyond the baseline vector unit.
inline char *escape_bytes_portable(char *to, const char *from, size_t length) {
  const char *end = from + length;
  for (; static_cast<size_t>(end - from) >= kBlock; from += kBlock) {
    const Lanes16 any = (vector_hits(from) | vector_hits(from + kVector)) |
                        (vector_hits(from + 2 * kVector) | vector_hits(from + 3 * kVector));
    if ((any[0] | any[1]) == 0) {
      memcpy(to, from, kBlock);
      to += kBlock;
      continue;
    }
    // The rarer kind is tested again, one vector at a time.
    for (size_t v = 0; v < kBlock / kVector; v++)
      to = escape_vector(to, from + v * kVector, vector_hits(from + v * kVector), end);
  }
  for (; static_cast<size_t>(end - from) >= kVector; from += kVector)
    to = escape_vector(to, from, vector_hits(from), end);
  for (; from != end; from++) to = escape_one(to, from);
  return to;
}

}  // namespace libclient::escaping

#endif  // LIBCLIENT_ESCAPE_PORTABLE_H
