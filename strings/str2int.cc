// Bounded text-to-integer conversion.
//
// The number is accumulated as a negative value, because the negative range of a
// two's-complement integer is the larger one; every step is checked against what the
// bounds still allow, so the accumulation itself can never overflow.
#include <errno.h>
#include <limits.h>

#include "ka_charset.h"
#include "ka_string.h"
#include "kasys/current_error.h"

namespace {

constexpr int kMaxDigits = 20;  // significant digits read at most

// The value of c as a digit of bases up to 36, or 127 when it is none.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 127;
}

char *fail(int error) {
  errno = error;
  kasys::set_current_errno(error);
  return nullptr;
}

// -|x| without overflow, for any long x.
long negative_magnitude(long x) { return x > 0 ? -x : x; }

}  // namespace

extern "C" KA_API char *str2int(const char *src, int radix, long lower, long upper,
                                long *value) {
  *value = 0;
  if (radix < 2 || radix > 36) return fail(EDOM);

  const charset_info *cs = default_charset_info;
  while (ka_isspace(cs, *src)) src++;
  bool negative = false;
  if (*src == '-') {
    negative = true;
    src++;
  } else if (*src == '+') {
    src++;
  }
  const char *start = src;
  while (*src == '0') src++;

  int digits[kMaxDigits];
  int count = 0;
  while (count < kMaxDigits) {
    int d = digit_value(*src);
    if (d >= radix) break;
    digits[count++] = d;
    src++;
  }
  if (src == start) return fail(EDOM);

  const long limit = negative_magnitude(lower) < negative_magnitude(upper)
                         ? negative_magnitude(lower)
                         : negative_magnitude(upper);
  long n = 0;  // always <= 0 and >= limit
  for (int i = 0; i < count; i++) {
    // n * radix - d must stay >= limit; integer division of the (non-positive)
    // sum rounds towards zero, which is the ceiling we need.
    if (n < (limit + digits[i]) / radix) return fail(ERANGE);
    n = n * radix - digits[i];
  }

  if (!negative) {
    if (n == LONG_MIN) return fail(ERANGE);  // the most negative value has no positive twin
    n = -n;
  }
  // Both bounds hold whatever the sign, also when they are both positive or both
  // negative, so the caller never receives a value outside its range.
  if (n < lower || n > upper) return fail(ERANGE);
  *value = n;
  errno = 0;
  kasys::set_current_errno(0);
  return const_cast<char *>(src);
}
