// Escaping in 32-byte vectors, for x86-64 processors with AVX2 (chosen at run time, so
// the library still runs on any x86-64; only these functions are compiled for it).
// Plain vectors are copied whole; a vector with escaped bytes is rewritten 8 bytes at a
// time by one shuffle that doubles each escaped byte's slot into a backslash and its
// escape character. Not exported; inline so that the tests can hold it to the mapping.
#ifndef LIBCLIENT_ESCAPE_AVX2_H
#define LIBCLIENT_ESCAPE_AVX2_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LIBCLIENT_ESCAPE_AVX2 1

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include <bit>

#include "libclient/escape_table.h"

namespace libclient::escaping {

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

inline constexpr struct VectorTables {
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

// For each set of escaped bytes in a lane (bit i for byte i), the shuffle that
// spreads the lane's 8 bytes over 8 + (number of escaped) output bytes: an escaped
// byte takes index 8 (the upper half of the source holds backslashes), then its own.
// Trailing slots are zero and get overwritten by what follows. The output length sits
// in the same entry, so that one offset reaches both.
struct alignas(32) Expansion {
  unsigned char control[16];
  uint64_t length;
};
inline constexpr struct ExpandTable {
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

// What the functions below are compiled for, and what the processor must have.
#define LIBCLIENT_AVX2_TARGET __attribute__((target("avx2,bmi2,popcnt")))

// True when the processor has what escape_bytes_avx2 uses.
inline bool escape_avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}

LIBCLIENT_AVX2_TARGET inline __m256i load32(const void *p) {
  return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}
LIBCLIENT_AVX2_TARGET inline void store32(void *p, __m256i x) {
  _mm256_storeu_si256(static_cast<__m256i *>(p), x);
}
// 16 or 8 bytes from p in the lowest bytes of a vector; the bytes above are not
// defined, and their mask bits are dropped.
LIBCLIENT_AVX2_TARGET inline __m256i load16(const void *p) {
  return _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i *>(p)));
}
LIBCLIENT_AVX2_TARGET inline __m256i load8(const void *p) {
  return _mm256_castsi128_si256(_mm_loadl_epi64(static_cast<const __m128i *>(p)));
}

// The escaped byte whose slot ((x + 1) / 2, low four bits) is the index, 0xFF for
// none; in both 16-byte halves, as the shuffle looks up each half separately.
alignas(32) inline constexpr unsigned char kBySlot[32] = {
    0x00, 0x22, 0xFF, 0xFF, 0x27, 0x0A, 0xFF, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1A, 0x5C, 0xFF,
    0x00, 0x22, 0xFF, 0xFF, 0x27, 0x0A, 0xFF, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1A, 0x5C, 0xFF};
// All ones in the bytes of x that are escaped, zero in the others.
LIBCLIENT_AVX2_TARGET inline __m256i escaped_bytes(__m256i x) {
  const __m256i slots = _mm256_avg_epu8(x, _mm256_setzero_si256());
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(load32(kBySlot), slots), x);
}
LIBCLIENT_AVX2_TARGET inline unsigned mask_of(__m256i hits) {
  return static_cast<unsigned>(_mm256_movemask_epi8(hits));
}

// x with each escaped byte (hits) replaced by its escape character.
LIBCLIENT_AVX2_TARGET inline __m256i escape_codes(__m256i x, __m256i hits) {
  const __m256i slots = _mm256_avg_epu8(x, _mm256_setzero_si256());
  return _mm256_blendv_epi8(x, _mm256_shuffle_epi8(load32(kTables.code), slots), hits);
}

// Writes the 8 bytes in the lower half of `source` (each its escape character, or
// itself when plain; backslashes in the upper half) with a backslash before each
// escaped one, as the entry at byte offset `entry` of the expansion table says.
// Stores 16 bytes; returns the end of the lane's output.
LIBCLIENT_AVX2_TARGET inline char *expand_lane(char *to, __m128i source, size_t entry) {
  const Expansion &e = *reinterpret_cast<const Expansion *>(
      reinterpret_cast<const char *>(kExpand.entry) + entry);
  const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i *>(e.control));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(source, control));
  return to + e.length;
}

// The byte offset in the expansion table of the entry for lane `lane`, whose 8 bits sit
// at 8 * lane in mask (entries are 32 bytes, hence the shift by 5).
inline size_t entry_of(unsigned mask, unsigned lane) {
  return static_cast<size_t>(std::rotr(static_cast<uint64_t>(mask) << 5, 8 * lane) & 0x1FE0);
}

// Expands the 16 codes of two lanes (see expand_lane); `mask` holds a bit per code, its
// first lane at `lane`.
LIBCLIENT_AVX2_TARGET inline char *expand_lanes(char *to, __m128i codes, unsigned mask,
                                                unsigned lane) {
  const __m128i backslashes = _mm_set1_epi8('\\');
  to = expand_lane(to, _mm_unpacklo_epi64(codes, backslashes), entry_of(mask, lane));
  return expand_lane(to, _mm_unpackhi_epi64(codes, backslashes), entry_of(mask, lane + 1));
}

// Escapes the 32 bytes x, whose escaped bytes are hits, into to. Like every step
// below, it writes at most twice as many bytes as it consumes (see escape_bytes_avx2).
LIBCLIENT_AVX2_TARGET inline char *escape_32(char *to, __m256i x, __m256i hits) {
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
LIBCLIENT_AVX2_TARGET inline char *escape_16(char *to, __m256i x) {
  const __m256i hits = escaped_bytes(x);
  const unsigned mask = mask_of(hits) & 0xFFFF;
  if (mask == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm256_castsi256_si128(x));
    return to + 16;
  }
  return expand_lanes(to, _mm256_castsi256_si128(escape_codes(x, hits)), mask, 0);
}

// The same for the 8 bytes in the lowest quarter of x.
LIBCLIENT_AVX2_TARGET inline char *escape_8(char *to, __m256i x) {
  const __m256i hits = escaped_bytes(x);
  const __m128i codes = _mm256_castsi256_si128(escape_codes(x, hits));
  return expand_lane(to, _mm_unpacklo_epi64(codes, _mm_set1_epi8('\\')),
                     entry_of(mask_of(hits), 0));
}

// Where the output of a last window that starts `overlap` bytes before the end of the
// input already escaped (to is the end of its output) begins: the overlapped bytes are
// taken back, two for each escaped one (bits of mask), and the window writes them
// again as they were.
inline char *last_window_start(char *to, unsigned mask, size_t overlap) {
  return to - overlap - __builtin_popcountll(mask & ((uint64_t{1} << overlap) - 1));
}

// Inputs below 32 bytes: one or two windows of 16 or of 8 bytes, the second laid over
// the end of the input, or single bytes below 8.
LIBCLIENT_AVX2_TARGET inline char *escape_short_avx2(char *to, const char *from,
                                                     size_t length) {
  const char *end = from + length;
  if (length >= 16) {
    to = escape_16(to, load16(from));
    if (length == 16) return to;
    const __m256i last = load16(end - 16);
    return escape_16(last_window_start(to, mask_of(escaped_bytes(last)), 32 - length), last);
  }
  if (length >= 8) {
    to = escape_8(to, load8(from));
    if (length == 8) return to;
    const __m256i last = load8(end - 8);
    return escape_8(last_window_start(to, mask_of(escaped_bytes(last)), 16 - length), last);
  }
  for (; from != end; from++) to = escape_one(to, from);
  return to;
}

// Inputs of 32 to 64 bytes: a first and a last window of 32, which overlap below 64.
LIBCLIENT_AVX2_TARGET inline char *escape_medium_avx2(char *to, const char *from,
                                                      size_t length) {
  const __m256i first = load32(from), last = load32(from + length - 32);
  const __m256i first_hits = escaped_bytes(first), last_hits = escaped_bytes(last);
  const __m256i any = _mm256_or_si256(first_hits, last_hits);
  if (_mm256_testz_si256(any, any)) {
    store32(to, first);
    store32(to + length - 32, last);
    return to + length;
  }
  to = escape_32(to, first, first_hits);
  return escape_32(last_window_start(to, mask_of(last_hits), 64 - length), last, last_hits);
}

// Escapes [from, from + length) into to, which has room for 2 * length bytes, and
// returns the end of what it wrote; only on a processor for which
// escape_avx2_supported(). 128 bytes are tested at a time while they are plain. It
// reads only the input, and writes only inside the room: a store of n bytes for the
// input from byte i on lands at most at 2 * i (the output so far), and is made with at
// least n / 2 input bytes from i on. A last window laid over the end rewrites what it
// overlaps with the same bytes.
LIBCLIENT_AVX2_TARGET inline char *escape_bytes_avx2(char *to, const char *from,
                                                     size_t length) {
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
  return escape_32(last_window_start(to, mask_of(hits), static_cast<size_t>(32 - (end - from))),
                   last, hits);
}

}  // namespace libclient::escaping

#endif
#endif  // LIBCLIENT_ESCAPE_AVX2_H
