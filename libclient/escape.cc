// Escaping of bytes for string literals in statements, and its reverse.
//
// Every operation here is byte-wise: the seven bytes that may not stand between quotes
// as they are become a backslash pair, every other byte (all bytes of 128 or more
// included) is copied, and no character set is consulted.
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// Input is handled in blocks of this many bytes; a block without escaped bytes (by
// far the most common kind in text) is copied whole.
constexpr size_t kBlock = 16;

// The bytes the fast block test treats as possibly escaped: everything up to 26 and
// the two quotes and the backslash. It must cover every byte the table escapes; a few
// more (plain control bytes) only send their block down the byte-wise path.
constexpr bool may_escape(unsigned c) { return c <= 26 || c == '"' || c == '\'' || c == '\\'; }
constexpr bool block_test_covers_table() {
  for (unsigned c = 0; c < 256; c++)
    if (kEscape.out[c][1] != 0 && !may_escape(c)) return false;
  return true;
}
static_assert(block_test_covers_table());

// True when none of the kBlock bytes at p needs escaping.
inline bool block_is_plain(const char *p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  __m128i hits = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(26)), x);  // x <= 26
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('\'')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  return _mm_movemask_epi8(hits) == 0;
#else
  char any = 0;
  for (size_t i = 0; i < kBlock; i++) any |= escape_code(p + i);
  return any == 0;
#endif
}

// Escapes [from, from + length) into to, which has room for 2 * length bytes, and
// returns the end of what it wrote.
char *escape_bytes(char *to, const char *from, size_t length) {
  const char *end = from + length;
  for (; static_cast<size_t>(end - from) >= kBlock; from += kBlock) {
    if (block_is_plain(from)) {
      memcpy(to, from, kBlock);
      to += kBlock;
    } else {
      for (size_t i = 0; i < kBlock; i++) to = escape_one(to, from + i);
    }
  }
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
