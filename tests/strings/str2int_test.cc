// Bounded text-to-integer conversion: bounds, error numbers and the stop position.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "ka_error.h"
#include "ka_string.h"

namespace {

struct Case {
  const char *src;
  int radix;
  long lower;
  long upper;
  int error;      // 0: success
  long value;     // on success
  long consumed;  // on success: offset of the returned pointer
};

TEST(Str2int, TableOfCases) {
  const Case cases[] = {
      {"  -0012", 10, -100, 100, 0, -12, 7},
      {"128", 10, -128, 127, ERANGE, 0, 0},
      {"-128", 10, -128, 127, 0, -128, 4},
      {"-129", 10, -128, 127, ERANGE, 0, 0},
      {"127", 10, -128, 127, 0, 127, 3},
      {"+5x", 10, -100, 100, 0, 5, 2},
      {"xyz", 10, -100, 100, EDOM, 0, 0},
      {"", 10, -100, 100, EDOM, 0, 0},
      {"-", 10, -100, 100, EDOM, 0, 0},
      {"+-1", 10, -100, 100, EDOM, 0, 0},  // only one sign
      {"0", 10, 0, 0, 0, 0, 1},
      {"-000", 10, -1, 1, 0, 0, 4},
      {"0x1A", 16, -100, 100, 0, 0, 1},  // stops at the x
      {"1A", 16, -100, 100, 0, 26, 2},
      {"1a", 16, -100, 100, 0, 26, 2},
      {"zz", 36, 0, 2000, 0, 1295, 2},
      {"19", 8, 0, 100, 0, 1, 1},  // 9 is no octal digit
      {"2147483647", 10, 0, 2147483647L, 0, 2147483647L, 10},
      {"2147483648", 10, 0, 2147483647L, ERANGE, 0, 0},
      {"5", 10, 10, 20, ERANGE, 0, 0},  // below a positive lower bound
      {"-5", 10, -20, -10, ERANGE, 0, 0},
      {"99999999999999999999999", 10, LONG_MIN, LONG_MAX, ERANGE, 0, 0},
      {"9223372036854775807", 10, LONG_MIN, LONG_MAX, 0, LONG_MAX, 19},
      {"-9223372036854775808", 10, LONG_MIN, LONG_MAX, 0, LONG_MIN, 20},
      {"9223372036854775808", 10, LONG_MIN, LONG_MAX, ERANGE, 0, 0},
      // At most 20 significant digits are read; leading zeros do not count.
      {"0000011111111111111111111111", 2, 0, LONG_MAX, 0, (1L << 20) - 1, 25},
      {"5", 1, 0, 10, EDOM, 0, 0},   // radix out of range
      {"5", 37, 0, 10, EDOM, 0, 0},
  };
  for (const auto &tc : cases) {
    long value = 12345;
    errno = 77;
    char *end = str2int(tc.src, tc.radix, tc.lower, tc.upper, &value);
    EXPECT_EQ(errno, tc.error) << tc.src;
#ifndef ORVEX_THREAD_SAFE
    EXPECT_EQ(ka_errno, tc.error) << tc.src;
#endif
    if (tc.error != 0) {
      EXPECT_EQ(end, nullptr) << tc.src;
      EXPECT_EQ(value, 0) << tc.src;
    } else {
      ASSERT_NE(end, nullptr) << tc.src;
      EXPECT_EQ(end - tc.src, tc.consumed) << tc.src;
      EXPECT_EQ(value, tc.value) << tc.src;
    }
  }
}

// Whitespace is what the default character set calls space, not the C locale:
// latin1 counts the no-break space (160) and the controls 9 to 13.
TEST(Str2int, SkipsWhitespaceOfTheDefaultCharacterSet) {
  long value = 0;
  EXPECT_NE(str2int("\xa0\t\n\v\f\r 42", 10, 0, 100, &value), nullptr);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(str2int("\x01" "42", 10, 0, 100, &value), nullptr);
  EXPECT_EQ(errno, EDOM);
}

}  // namespace
