// Escaping of bytes for string literals in statements, and its reverse.
//
// Every operation here is byte-wise: the seven bytes that may not stand between quotes
// as they are become a backslash pair, every other byte (all bytes of 128 or more
// included) is copied, and no character set is consulted.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "orvex.h"

namespace {

// The escape mapping, as the output of each byte: a backslash and the escape
// character, or the byte itself followed by 0 for a byte that is copied unchanged (no
// escape character is 0, so a 0 second byte means "plain").
constexpr struct EscapeTable {
  char out[256][2] = {};
  constexpr void escape(unsigned char c, char code) {
    out[c][0] = '\\';
    out[c][1] = code;
  }
  constexpr EscapeTable() {
    for (unsigned c = 0; c < 256; c++) out[c][0] = static_cast<char>(c);
    escape(0, '0');
    escape('\n', 'n');
    escape('\r', 'r');
    escape(26, 'Z');
    escape('"', '"');
    escape('\'', '\'');
    escape('\\', '\\');
  }
} kEscape;

// The two output bytes of the byte at p (see EscapeTable).
inline const char *escape_pair(const char *p) {
  return kEscape.out[static_cast<unsigned char>(*p)];
}
// The escape character of the byte at p, or 0 when it is copied unchanged.
inline char escape_code(const char *p) { return escape_pair(p)[1]; }

// Escapes the byte at from into to, which has room for two bytes, and returns the
// position after it. Branch-free, with one two-byte store: the second byte is
// always written and only kept for an escape pair. After a plain byte that scratch
// byte lies past the returned position, so only callers that write on (or
// terminate) there may use this.
inline char *escape_one(char *to, const char *from) {
  const char *pair = escape_pair(from);
  memcpy(to, pair, 2);
  return to + 1 + (pair[1] != 0);
}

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
// unit has, so the compiler keeps them in registers), and handled in lanes of 8 bytes:
// a block or a lane without escaped bytes (by far the most common kind in text) is
// copied whole.
constexpr size_t kVector = 16;
constexpr size_t kBlock = 64;
constexpr size_t kLane = 8;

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
// returns the end of what it wrote.
char *escape_bytes(char *to, const char *from, size_t length) {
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

// Room the growable form keeps free before each byte.
constexpr unsigned long kOdbcMinRoom = 6;
// What it asks for beyond the bytes still to escape when it grows the buffer.
constexpr unsigned long kOdbcGrowth = 512;

}  // namespace

unsigned long orvex_real_escape_string(orvex_conn *, char *to, const char *from,
                                       unsigned long length) {
  return orvex_escape_string(to, from, length);
}

unsigned long orvex_escape_string(char *to, const char *from, unsigned long length) {
  char *end = escape_bytes(to, from, length);
  *end = '\0';
  return static_cast<unsigned long>(end - to);
}

// The room left is tracked as a count rather than as an end pointer, so that a
// to_length below the margin never forms a pointer outside the buffer.
char *orvex_odbc_escape_string(orvex_conn *, char *to, unsigned long to_length,
                               const char *from, unsigned long from_length, void *param,
                               char *(*extend_buffer)(void *param, char *to,
                                                      unsigned long *length)) {
  unsigned long room = to_length;
  for (unsigned long i = 0; i < from_length; i++) {
    if (room < kOdbcMinRoom) {
      unsigned long length = from_length - i + kOdbcGrowth;
      to = extend_buffer(param, to, &length);
      // A callback that leaves no room for one escaped byte would make us write past
      // its buffer; treat it like a failed extension.
      if (to == nullptr || length < 2) return nullptr;
      room = length;
    }
    // No scratch byte here: nothing is written past the returned position.
    char code = escape_code(from + i);
    if (code == 0) {
      *to++ = from[i];
      room--;
    } else {
      to[0] = '\\';
      to[1] = code;
      to += 2;
      room -= 2;
    }
  }
  return to;
}

void kaodbc_remove_escape(orvex_conn *, char *name) {
  char *to = name;
  for (const char *from = name; *from != '\0'; from++) {
    if (*from == '\\' && from[1] != '\0') from++;
    *to++ = *from;
  }
  *to = '\0';
}
