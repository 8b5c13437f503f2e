// Integer to text in any base from 2 to 36.
//
// Digits are produced least significant first into a scratch area and then copied
// out in order. 64-bit values are divided with 64-bit arithmetic only until they fit
// in 31 bits; the remaining digits use cheaper 32-bit division.
#include "ka_string.h"

extern "C" {
const char _dig_vec[37] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

namespace {

// Writes magnitude in base (2..36), preceded by '-' when negative; returns the NUL.
char *write_digits(uint64 magnitude, bool negative, unsigned base, char *dst) {
  char scratch[65];
  char *p = scratch + sizeof scratch;
  while (magnitude > 0x7fffffffu) {
    *--p = _dig_vec[magnitude % base];
    magnitude /= base;
  }
  uint32 small = static_cast<uint32>(magnitude);
  do {
    *--p = _dig_vec[small % base];
    small /= base;
  } while (small != 0);
  if (negative) *dst++ = '-';
  while (p < scratch + sizeof scratch) *dst++ = *p++;
  *dst = '\0';
  return dst;
}

// The radix rule shared by int2str and longlong2str: 2..36 unsigned, -36..-2 signed.
char *convert(int64 signed_value, uint64 unsigned_value, char *dst, int radix) {
  if (radix >= 2 && radix <= 36) return write_digits(unsigned_value, false, radix, dst);
  if (radix <= -2 && radix >= -36) {
    bool negative = signed_value < 0;
    uint64 magnitude = static_cast<uint64>(signed_value);
    if (negative) magnitude = 0 - magnitude;
    return write_digits(magnitude, negative, -radix, dst);
  }
  return nullptr;
}

}  // namespace

extern "C" {

KA_API char *int2str(long value, char *dst, int radix) {
  int32 v = static_cast<int32>(value);
  return convert(v, static_cast<uint32>(v), dst, radix);
}

KA_API char *int10_to_str(long value, char *dst, int radix) {
  int32 v = static_cast<int32>(value);
  return convert(v, static_cast<uint32>(v), dst, radix < 0 ? -10 : 10);
}

KA_API char *longlong2str(long long value, char *dst, int radix) {
  return convert(value, static_cast<uint64>(value), dst, radix);
}

KA_API char *longlong10_to_str(long long value, char *dst, int radix) {
  return convert(value, static_cast<uint64>(value), dst, radix < 0 ? -10 : 10);
}

// A bad radix leaves an empty text rather than an unterminated buffer.
KA_API char *ka_itoa(int value, char *dst, int radix) {
  if (int2str(value, dst, radix == 10 ? -10 : radix) == nullptr) *dst = '\0';
  return dst;
}

KA_API char *ka_ltoa(long value, char *dst, int radix) {
  if (int2str(value, dst, radix == 10 ? -10 : radix) == nullptr) *dst = '\0';
  return dst;
}

KA_API char *llstr(long long value, char *dst) {
  longlong2str(value, dst, -10);
  return dst;
}

}  // extern "C"
