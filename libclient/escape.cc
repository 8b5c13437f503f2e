// Escaping of bytes for string literals in statements, and its reverse.
//
// Every operation here is byte-wise: the seven bytes that may not stand between quotes
// as they are become a backslash pair, every other byte (all bytes of 128 or more
// included) is copied, and no character set is consulted.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVEX_ESCAPE_AVX2 1
#endif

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
// returns the end of what it wrote. Needs nothing beyond the baseline vector unit.
char *escape_bytes_portable(char *to, const char *from, size_t length) {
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

#ifdef ORVEX_ESCAPE_AVX2
// The same work in 32-byte vectors, for processors with AVX2 (chosen at run time, so
// the library still runs on any x86-64). Plain 64-byte blocks are copied whole; a
// vector with escaped bytes is rewritten 8 bytes at a time by one shuffle that
// doubles each escaped byte's slot into a backslash and its escape character.

// Escaped bytes are found by their two halves: a byte is escaped when the classes of
// its low and of its high four bits share a bit (one bit per high half that has
// escaped bytes: 1 for 0x0_, 2 for 0x1_, 4 for 0x2_, 8 for 0x5_).
constexpr unsigned char kLowClass[16] = {1, 0, 4, 0, 0, 0, 0, 4, 0, 0, 3, 0, 8, 1, 0, 0};
constexpr unsigned char kHighClass[16] = {1, 2, 4, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The escape character of each escaped byte, at (low half + high half) mod 16 of the
// byte, a place no two escaped bytes share.
constexpr unsigned code_slot(unsigned c) { return ((c & 15) + (c >> 4)) & 15; }
constexpr struct CodeTable {
  char code[16] = {};
  constexpr CodeTable() {
    for (unsigned c = 0; c < 256; c++)
      if (kEscape.out[c][1] != 0) code[code_slot(c)] = kEscape.out[c][1];
  }
} kCodes;

constexpr bool vector_tests_match_table() {
  for (unsigned c = 0; c < 256; c++) {
    const bool escaped = kEscape.out[c][1] != 0;
    if (escaped != ((kLowClass[c & 15] & kHighClass[c >> 4]) != 0)) return false;
    if (escaped && kCodes.code[code_slot(c)] != kEscape.out[c][1]) return false;
  }
  return true;
}
static_assert(vector_tests_match_table());

// For each set of escaped bytes in a lane of 8 (bit i for byte i), the shuffle that
// spreads the lane's 8 bytes over 8 + (number of escaped) output bytes: an escaped
// byte takes index 8 (the upper half of the source holds backslashes), then its own.
// Trailing slots are zero and get overwritten by what follows.
constexpr struct ExpandTable {
  alignas(16) unsigned char control[256][16] = {};
  unsigned char out_length[256] = {};
  constexpr ExpandTable() {
    for (unsigned m = 0; m < 256; m++) {
      unsigned o = 0;
      for (unsigned i = 0; i < kLane; i++) {
        if ((m >> i) & 1) control[m][o++] = kLane;
        control[m][o++] = static_cast<unsigned char>(i);
      }
      out_length[m] = static_cast<unsigned char>(o);
      for (; o < 16; o++) control[m][o] = 0x80;
    }
  }
} kExpand;

#define ORVEX_AVX2 __attribute__((target("avx2")))

// A 16-byte table repeated in both halves, for a shuffle that looks bytes up in it.
ORVEX_AVX2 inline __m256i table_of(const void *table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i *>(table)));
}

// The low and high four bits of each byte of x.
struct Halves {
  __m256i low;
  __m256i high;
};
ORVEX_AVX2 inline Halves halves_of(__m256i x) {
  const __m256i nibble = _mm256_set1_epi8(15);
  return {_mm256_and_si256(x, nibble), _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)};
}

// Nonzero exactly in the bytes of x that are escaped.
ORVEX_AVX2 inline __m256i escaped_bytes(Halves h) {
  return _mm256_and_si256(_mm256_shuffle_epi8(table_of(kLowClass), h.low),
                          _mm256_shuffle_epi8(table_of(kHighClass), h.high));
}

// Escapes the 8 bytes of `codes` (each already its escape character, or itself when
// plain) into to, with `mask` saying which are escaped. Writes 16 bytes; returns the
// end of the lane's output.
ORVEX_AVX2 inline char *expand_lane(char *to, __m128i codes, unsigned mask) {
  const __m128i control =
      _mm_load_si128(reinterpret_cast<const __m128i *>(kExpand.control[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(codes, control));
  return to + kExpand.out_length[mask];
}

// Escapes the 32 bytes x into to, which has room for 64.
ORVEX_AVX2 inline char *escape_vector_avx2(char *to, __m256i x) {
  const Halves h = halves_of(x);
  const __m256i plain = _mm256_cmpeq_epi8(escaped_bytes(h), _mm256_setzero_si256());
  const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_epi8(plain));
  if (mask == 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), x);
    return to + 32;
  }
  // Each escaped byte replaced by its escape character.
  const __m256i slot = _mm256_and_si256(_mm256_add_epi8(h.low, h.high), _mm256_set1_epi8(15));
  const __m256i codes =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(table_of(kCodes.code), slot), x, plain);
  const __m128i backslashes = _mm_set1_epi8('\\');
  const __m128i low = _mm256_castsi256_si128(codes);
  const __m128i high = _mm256_extracti128_si256(codes, 1);
  to = expand_lane(to, _mm_unpacklo_epi64(low, backslashes), mask & 0xFF);
  to = expand_lane(to, _mm_unpackhi_epi64(low, backslashes), (mask >> 8) & 0xFF);
  to = expand_lane(to, _mm_unpacklo_epi64(high, backslashes), (mask >> 16) & 0xFF);
  return expand_lane(to, _mm_unpackhi_epi64(high, backslashes), mask >> 24);
}

// escape_bytes_portable in 32-byte vectors. It reads only the input, and every store
// of n bytes is made with at least n / 2 input bytes still to escape, so it stays
// inside the room of 2 * length bytes.
ORVEX_AVX2 char *escape_bytes_avx2(char *to, const char *from, size_t length) {
  const char *end = from + length;
  for (; static_cast<size_t>(end - from) >= 64; from += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 32));
    const __m256i any = _mm256_or_si256(escaped_bytes(halves_of(a)), escaped_bytes(halves_of(b)));
    if (_mm256_testz_si256(any, any)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + 32), b);
      to += 64;
      continue;
    }
    to = escape_vector_avx2(to, a);
    to = escape_vector_avx2(to, b);
  }
  if (end - from >= 32) {
    to = escape_vector_avx2(to, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)));
    from += 32;
  }
  if (from == end) return to;
  return escape_bytes_portable(to, from, static_cast<size_t>(end - from));
}
#undef ORVEX_AVX2
#endif

// Escapes [from, from + length) into to, which has room for 2 * length bytes, with
// the widest vectors the processor has; returns the end of what it wrote.
char *escape_bytes(char *to, const char *from, size_t length) {
#ifdef ORVEX_ESCAPE_AVX2
  // The compiler's runtime reads the processor's features once, when the library is
  // loaded.
  if (__builtin_cpu_supports("avx2")) return escape_bytes_avx2(to, from, length);
#endif
  return escape_bytes_portable(to, from, length);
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
