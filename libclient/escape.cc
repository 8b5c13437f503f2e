// Escaping of bytes for string literals in statements, and its reverse.
//
// Every operation here is byte-wise: the seven bytes that may not stand between quotes
// as they are become a backslash pair, every other byte (all bytes of 128 or more
// included) is copied, and no character set is consulted.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <bit>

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
// the library still runs on any x86-64). Plain vectors are copied whole; a vector with
// escaped bytes is rewritten 8 bytes at a time by one shuffle that doubles each
// escaped byte's slot into a backslash and its escape character.

// Escaped bytes are found by their low four bits: all escaped bytes but one have a low
// half no other escaped byte has, so a byte is escaped when it equals the escaped byte
// its low half looks up, or when it is the one that shares its half. Halves without an
// escaped byte look up 0x80, which no byte below 128 equals; a byte of 128 or more
// looks up 0 (the shuffle's rule for an index with its top bit set), never itself.
constexpr unsigned char kNoEscape = 0x80;
constexpr unsigned char kSharedHalf = 26;
// Escape characters are looked up by another slot, the low four bits of (x + 1) / 2
// (one rounding average per vector), which no two escaped bytes share.
constexpr unsigned code_slot(unsigned c) { return ((c + 1) / 2) & 15; }

constexpr struct VectorTables {
  // Each table twice over, for both halves of a 32-byte shuffle.
  alignas(32) unsigned char escaped[32] = {};  // by low half: the escaped byte
  alignas(32) unsigned char code[32] = {};     // by code slot: the escape character
  constexpr VectorTables() {
    for (unsigned i = 0; i < 32; i++) escaped[i] = kNoEscape;
    for (unsigned c = 0; c < 256; c++) {
      if (kEscape.out[c][1] == 0) continue;
      for (unsigned half = 0; half < 32; half += 16) {
        if (c != kSharedHalf) escaped[half + (c & 15)] = static_cast<unsigned char>(c);
        code[half + code_slot(c)] = static_cast<unsigned char>(kEscape.out[c][1]);
      }
    }
  }
} kTables;

// Both lookups, byte by byte as the shuffles do them, must agree with the table (and so
// no two escaped bytes but the shared one may share a slot of either kind).
constexpr bool vector_tables_match_table() {
  for (unsigned c = 0; c < 256; c++) {
    const unsigned char looked_up = c >= 128 ? 0 : kTables.escaped[c & 15];
    const bool escaped = looked_up == c || c == kSharedHalf;
    if (escaped != (kEscape.out[c][1] != 0)) return false;
    if (escaped && kTables.code[code_slot(c)] != kEscape.out[c][1]) return false;
  }
  for (unsigned c = 0; c < 256; c++)
    for (unsigned d = c + 1; d < 256; d++)
      if (kEscape.out[c][1] != 0 && kEscape.out[d][1] != 0 && code_slot(c) == code_slot(d))
        return false;
  return true;
}
static_assert(vector_tables_match_table());

// For each set of escaped bytes in a lane of 8 (bit i for byte i), the shuffle that
// spreads the lane's 8 bytes over 8 + (number of escaped) output bytes: an escaped
// byte takes index 8 (the upper half of the source holds backslashes), then its own.
// Trailing slots are zero and get overwritten by what follows. The output length sits
// in the same entry, so that one offset reaches both.
struct alignas(32) Expansion {
  unsigned char control[16];
  uint64_t length;
};
constexpr struct ExpandTable {
  Expansion entry[256] = {};
  constexpr ExpandTable() {
    for (unsigned m = 0; m < 256; m++) {
      unsigned o = 0;
      for (unsigned i = 0; i < kLane; i++) {
        if ((m >> i) & 1) entry[m].control[o++] = kLane;
        entry[m].control[o++] = static_cast<unsigned char>(i);
      }
      entry[m].length = o;
      for (; o < 16; o++) entry[m].control[o] = 0x80;
    }
  }
} kExpand;
static_assert(sizeof(Expansion) == 32);

#define ORVEX_AVX2 __attribute__((target("avx2,bmi2,popcnt")))

ORVEX_AVX2 inline __m256i load32(const void *p) {
  return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}
ORVEX_AVX2 inline void store32(void *p, __m256i x) {
  _mm256_storeu_si256(static_cast<__m256i *>(p), x);
}
// 16 or 8 bytes from p in the lowest bytes of a vector; the bytes above are not
// defined, and their mask bits are dropped.
ORVEX_AVX2 inline __m256i load16(const void *p) {
  return _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i *>(p)));
}
ORVEX_AVX2 inline __m256i load8(const void *p) {
  return _mm256_castsi128_si256(_mm_loadl_epi64(static_cast<const __m128i *>(p)));
}

// All ones in the bytes of x that are escaped, zero in the others.
ORVEX_AVX2 inline __m256i escaped_bytes(__m256i x) {
  const __m256i own = _mm256_shuffle_epi8(load32(kTables.escaped), x);
  return _mm256_or_si256(_mm256_cmpeq_epi8(own, x),
                         _mm256_cmpeq_epi8(x, _mm256_set1_epi8(kSharedHalf)));
}
ORVEX_AVX2 inline unsigned mask_of(__m256i hits) {
  return static_cast<unsigned>(_mm256_movemask_epi8(hits));
}

// x with each escaped byte (hits) replaced by its escape character.
ORVEX_AVX2 inline __m256i escape_codes(__m256i x, __m256i hits) {
  const __m256i slots = _mm256_avg_epu8(x, _mm256_setzero_si256());
  return _mm256_blendv_epi8(x, _mm256_shuffle_epi8(load32(kTables.code), slots), hits);
}

// Writes the 8 bytes in the lower half of `source` (each its escape character, or
// itself when plain; backslashes in the upper half) with a backslash before each
// escaped one, as the entry at byte offset `entry` of the expansion table says.
// Stores 16 bytes; returns the end of the lane's output.
ORVEX_AVX2 inline char *expand_lane(char *to, __m128i source, size_t entry) {
  const Expansion &e = *reinterpret_cast<const Expansion *>(
      reinterpret_cast<const char *>(kExpand.entry) + entry);
  const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i *>(e.control));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(source, control));
  return to + e.length;
}

// The table offset of the entry of lane `lane`, whose 8 bits sit at 8 * lane in mask.
inline size_t entry_of(unsigned mask, unsigned lane) {
  return static_cast<size_t>(std::rotr(static_cast<uint64_t>(mask) << 5, 8 * lane) & 0x1FE0);
}

// Expands the 16 codes of two lanes (see expand_lane); `mask` holds a bit per code, its
// first lane at `lane`.
ORVEX_AVX2 inline char *expand_lanes(char *to, __m128i codes, unsigned mask, unsigned lane) {
  const __m128i backslashes = _mm_set1_epi8('\\');
  to = expand_lane(to, _mm_unpacklo_epi64(codes, backslashes), entry_of(mask, lane));
  return expand_lane(to, _mm_unpackhi_epi64(codes, backslashes), entry_of(mask, lane + 1));
}

// Escapes the 32 bytes x, whose escaped bytes are hits, into to. Like every step
// below, it writes at most twice as many bytes as it consumes (see escape_bytes_avx2).
ORVEX_AVX2 inline char *escape_32(char *to, __m256i x, __m256i hits) {
  const unsigned mask = mask_of(hits);
  if (mask == 0) {
    store32(to, x);
    return to + 32;
  }
  // Each half of `even` holds the codes of lane 0 or 2 beside backslashes, of `odd`
  // those of lane 1 or 3.
  const __m256i codes = escape_codes(x, hits);
  const __m256i even = _mm256_unpacklo_epi64(codes, _mm256_set1_epi8('\\'));
  const __m256i odd = _mm256_unpackhi_epi64(codes, _mm256_set1_epi8('\\'));
  to = expand_lane(to, _mm256_castsi256_si128(even), entry_of(mask, 0));
  to = expand_lane(to, _mm256_castsi256_si128(odd), entry_of(mask, 1));
  to = expand_lane(to, _mm256_extracti128_si256(even, 1), entry_of(mask, 2));
  return expand_lane(to, _mm256_extracti128_si256(odd, 1), entry_of(mask, 3));
}

// The same for the 16 bytes in the lower half of x.
ORVEX_AVX2 inline char *escape_16(char *to, __m256i x) {
  const __m256i hits = escaped_bytes(x);
  const unsigned mask = mask_of(hits) & 0xFFFF;
  if (mask == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm256_castsi256_si128(x));
    return to + 16;
  }
  return expand_lanes(to, _mm256_castsi256_si128(escape_codes(x, hits)), mask, 0);
}

// The same for the 8 bytes in the lowest quarter of x.
ORVEX_AVX2 inline char *escape_8(char *to, __m256i x) {
  const __m256i hits = escaped_bytes(x);
  const __m128i codes = _mm256_castsi256_si128(escape_codes(x, hits));
  return expand_lane(to, _mm_unpacklo_epi64(codes, _mm_set1_epi8('\\')),
                     entry_of(mask_of(hits), 0));
}

// Where the output of a last window that starts `overlap` bytes before the end of the
// input already escaped (to is the end of its output) begins: the overlapped bytes are
// taken back, two for each escaped one (bits of mask), and the window writes them
// again as they were.
inline char *rewind(char *to, unsigned mask, size_t overlap) {
  return to - overlap - __builtin_popcountll(mask & ((uint64_t{1} << overlap) - 1));
}

// Inputs below 32 bytes: one or two windows of 16 or of 8 bytes, the second laid over
// the end of the input, or single bytes below 8.
ORVEX_AVX2 inline char *escape_short_avx2(char *to, const char *from, size_t length) {
  const char *end = from + length;
  if (length >= 16) {
    to = escape_16(to, load16(from));
    if (length == 16) return to;
    const __m256i last = load16(end - 16);
    return escape_16(rewind(to, mask_of(escaped_bytes(last)), 32 - length), last);
  }
  if (length >= 8) {
    to = escape_8(to, load8(from));
    if (length == 8) return to;
    const __m256i last = load8(end - 8);
    return escape_8(rewind(to, mask_of(escaped_bytes(last)), 16 - length), last);
  }
  for (; from != end; from++) to = escape_one(to, from);
  return to;
}

// escape_bytes_portable in 32-byte vectors, 128 bytes per test while they are plain.
// It reads only the input, and writes only inside the room of 2 * length bytes: a
// store of n bytes for the input from byte i on lands at most at 2 * i (the output so
// far), and is made with at least n / 2 input bytes from i on. A last window laid over
// the end rewrites what it overlaps with the same bytes.
// Inputs of 32 to 64 bytes: a first and a last window of 32, which overlap below 64.
ORVEX_AVX2 inline char *escape_medium_avx2(char *to, const char *from, size_t length) {
  const __m256i first = load32(from), last = load32(from + length - 32);
  const __m256i first_hits = escaped_bytes(first), last_hits = escaped_bytes(last);
  const __m256i any = _mm256_or_si256(first_hits, last_hits);
  if (_mm256_testz_si256(any, any)) {
    store32(to, first);
    store32(to + length - 32, last);
    return to + length;
  }
  to = escape_32(to, first, first_hits);
  return escape_32(rewind(to, mask_of(last_hits), 64 - length), last, last_hits);
}

ORVEX_AVX2 inline char *escape_bytes_avx2(char *to, const char *from, size_t length) {
  if (length < 32) return escape_short_avx2(to, from, length);
  if (length <= 64) return escape_medium_avx2(to, from, length);
  const char *const end = from + length;
  if (length >= 128) {
    for (const char *const last_block = end - 128; from <= last_block; from += 128) {
      const __m256i x0 = load32(from), x1 = load32(from + 32);
      const __m256i x2 = load32(from + 64), x3 = load32(from + 96);
      const __m256i h0 = escaped_bytes(x0), h1 = escaped_bytes(x1);
      const __m256i h2 = escaped_bytes(x2), h3 = escaped_bytes(x3);
      const __m256i any = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
      if (_mm256_testz_si256(any, any)) {
        store32(to, x0);
        store32(to + 32, x1);
        store32(to + 64, x2);
        store32(to + 96, x3);
        to += 128;
        continue;
      }
      to = escape_32(to, x0, h0);
      to = escape_32(to, x1, h1);
      to = escape_32(to, x2, h2);
      to = escape_32(to, x3, h3);
    }
  }
  for (const char *const last_vector = end - 32; from <= last_vector; from += 32) {
    const __m256i x = load32(from);
    to = escape_32(to, x, escaped_bytes(x));
  }
  if (from == end) return to;
  const __m256i last = load32(end - 32);
  const __m256i hits = escaped_bytes(last);
  return escape_32(rewind(to, mask_of(hits), static_cast<size_t>(32 - (end - from))), last, hits);
}

ORVEX_AVX2 unsigned long escape_string_avx2(char *to, const char *from, unsigned long length) {
  char *end = escape_bytes_avx2(to, from, length);
  *end = '\0';
  return static_cast<unsigned long>(end - to);
}
#undef ORVEX_AVX2
#endif

unsigned long escape_string_portable(char *to, const char *from, unsigned long length) {
  char *end = escape_bytes_portable(to, from, length);
  *end = '\0';
  return static_cast<unsigned long>(end - to);
}

// orvex_escape_string's body for this processor: chosen at the first call, then called
// straight away (a relaxed atomic, since threads that race to choose store the same).
typedef unsigned long (*EscapeString)(char *to, const char *from, unsigned long length);
unsigned long escape_string_first(char *to, const char *from, unsigned long length);
std::atomic<EscapeString> escape_string{escape_string_first};

unsigned long escape_string_first(char *to, const char *from, unsigned long length) {
  EscapeString chosen = escape_string_portable;
#ifdef ORVEX_ESCAPE_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("popcnt"))
    chosen = escape_string_avx2;
#endif
  escape_string.store(chosen, std::memory_order_relaxed);
  return chosen(to, from, length);
}

// Room the growable form keeps free before each byte.
constexpr unsigned long kOdbcMinRoom = 6;
// What it asks for beyond the bytes still to escape when it grows the buffer.
constexpr unsigned long kOdbcGrowth = 512;

}  // namespace

unsigned long orvex_real_escape_string(orvex_conn *, char *to, const char *from,
                                       unsigned long length) {
  return escape_string.load(std::memory_order_relaxed)(to, from, length);
}

unsigned long orvex_escape_string(char *to, const char *from, unsigned long length) {
  return escape_string.load(std::memory_order_relaxed)(to, from, length);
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
