// Decimal numbers read from a byte range (the rest of the codec is inline).
#include "net/codec.h"

#include <limits.h>

namespace kanet {

int parse_decimal(const byte *text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;  // the size of INT_MIN
  long long value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value here after each digit keeps the next multiplication by ten far inside long
    // long, however many digits follow.
    if (value > kLimit) value = kLimit;
  }
  // The held limit negates to exactly INT_MIN, so "-2147483649" is held at 2147483648 and gives
  // -2147483648.
  if (negative) return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool parse_digits(const byte *text, size_t length, uint32 highest, uint32 *value) {
  if (length == 0) return false;
  uint64 number = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + static_cast<uint32>(text[i] - '0');
    // Testing after each digit means number fits 32 bits before it is next multiplied, so a long
    // run of digits cannot wrap. With highest 255, "256" passes at 25 and fails at 256, leaving
    // *value unwritten.
    if (number > highest) return false;
  }
  *value = static_cast<uint32>(number);
  return true;
}

}  // namespace kanet
