// The wire's basic encodings, in one place for the packet layer, the client and the
// manager client: little-endian integers, length-coded numbers, bounded text copies
// and decimal numbers read from a byte range. None of it is exported.
//
// Every reader takes the bytes it may look at as a range and never reads past it.
#ifndef NET_CODEC_H
#define NET_CODEC_H

#include <stddef.h>
#include <string.h>

#include "include/ka_global.h"

namespace kanet {

// Little-endian integers of 2, 3 and 4 bytes.
inline uint32 load_le16(const byte *p) { return p[0] | (uint32{p[1]} << 8); }
inline uint32 load_le24(const byte *p) {
  return p[0] | (uint32{p[1]} << 8) | (uint32{p[2]} << 16);
}
inline uint32 load_le32(const byte *p) { return load_le24(p) | (uint32{p[3]} << 24); }
inline void store_le16(byte *to, uint32 value) {
  to[0] = static_cast<byte>(value);
  to[1] = static_cast<byte>(value >> 8);
}
inline void store_le24(byte *to, uint32 value) {
  store_le16(to, value);
  to[2] = static_cast<byte>(value >> 16);
}

// The first byte of a length-coded number that stands for a null value.
inline constexpr byte kNullMarker = 251;
// What a null marker reads as: only the low 32 bits set.
inline constexpr uint64 kNullLength = 0xFFFFFFFFu;

// A read position inside a byte range. Invariant: pos <= end.
struct Cursor {
  const byte *pos;
  const byte *end;

  size_t left() const { return static_cast<size_t>(end - pos); }
};

// Outcome of reading one length-coded number.
enum class Lenc { value, null, bad };

// Reads one length-coded number at the cursor and moves past it. A null marker
// yields Lenc::null with *value = kNullLength. A number whose bytes run past the
// range, or whose first byte is 255 (no number starts so), yields Lenc::bad and
// leaves the cursor where it was. Inline because row readers call it for every
// value; the one-byte form, by far the most common, is tested first.
inline Lenc read_length_coded(Cursor *cursor, uint64 *value) {
  const byte *pos = cursor->pos;
  if (pos >= cursor->end) return Lenc::bad;
  const byte first = pos[0];
  if (first < kNullMarker) {
    *value = first;
    cursor->pos += 1;
    return Lenc::value;
  }
  if (first == kNullMarker) {
    *value = kNullLength;
    cursor->pos += 1;
    return Lenc::null;
  }
  // 252, 253 and 254 announce 2, 3 and 8 little-endian bytes; 255 starts no number.
  const size_t width = first == 252 ? 2 : first == 253 ? 3 : first == 254 ? 8 : 0;
  if (width == 0 || cursor->left() < 1 + width) return Lenc::bad;
  uint64 number = 0;
  for (size_t i = width; i > 0; --i) number = (number << 8) | pos[i];
  *value = number;
  cursor->pos += 1 + width;
  return Lenc::value;
}

// Copies text up to its zero byte or `limit` characters, whichever comes first, to
// `to` (no zero byte written); returns the end of the copy.
inline char *copy_bounded(char *to, const char *text, size_t limit) {
  const size_t length = strnlen(text, limit);
  memcpy(to, text, length);
  return to + length;
}

// The number at the start of `length` bytes of text, read as atoi reads it (leading
// white space, one sign, digits up to the first other byte; no digits give 0), but
// never past the range and held at the bounds of int instead of overflowing.
int parse_decimal(const byte *text, size_t length);

// Reads `length` bytes that must all be decimal digits (at least one) as a number of
// at most `highest`. False for anything else.
bool parse_digits(const byte *text, size_t length, uint32 highest, uint32 *value);

}  // namespace kanet

#endif  // NET_CODEC_H
