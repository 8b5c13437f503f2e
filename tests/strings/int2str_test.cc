// Integer to text: the radix rule, 32-bit and 64-bit widths, and the returned pointer.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ka_string.h"

namespace {

// Converts integers to text and checks both the digits and the returned pointer, which for the
// conversion routines is the address of the terminating NUL. The sign of the radix selects the
// reading of the value: negative means signed, positive means unsigned. The decimal shortcuts keep
// that sign rule but ignore the size of the radix, while the wrappers tested near the end return
// the start of the buffer instead. The last test feeds int2str output to str2int, so the two must
// agree on digits and signs.
TEST(IntToText, DigitVector) { EXPECT_STREQ(_dig_vec, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"); }

TEST(IntToText, Int2strFollowsTheRadixRule) {
  struct {
    long value;
    int radix;
    const char *expected;  // null: bad radix
  } cases[] = {
      {-255, 16, "FFFFFF01"},  // positive radix: unsigned 32-bit
      {-255, -16, "-FF"},
      {255, -16, "FF"},
      {0, 10, "0"},
      {0, -2, "0"},
      {35, 36, "Z"},
      {-1, 2, "11111111111111111111111111111111"},
      {INT_MIN, -10, "-2147483648"},
      {INT_MAX, -36, "ZIK0ZJ"},
      {0x1FFFFFFFFL, 10, "4294967295"},  // only the low 32 bits are converted
      {5, 1, nullptr},
      {5, 37, nullptr},
      {5, -1, nullptr},
      {5, -37, nullptr},
      {5, 0, nullptr},
  };
  for (const auto &tc : cases) {
    // The longest text here is -1 in radix 2: 32 digits plus the NUL.
    char buf[40];
    // Refilled for each case, so the '#' check after a bad radix cannot be satisfied or spoiled by
    // an earlier conversion.
    memset(buf, '#', sizeof buf);
    char *end = int2str(tc.value, buf, tc.radix);
    if (tc.expected == nullptr) {
      EXPECT_EQ(end, nullptr) << tc.radix;
      EXPECT_EQ(buf[0], '#') << "a bad radix writes nothing";
    } else {
      // Has to be fatal: after a null result the buffer may hold no NUL, and the text comparison
      // below would read past its end.
      ASSERT_NE(end, nullptr) << tc.value << " radix " << tc.radix;
      EXPECT_STREQ(buf, tc.expected) << tc.value << " radix " << tc.radix;
      EXPECT_EQ(end, buf + strlen(tc.expected));
    }
  }
}

// Radix 16 still yields decimal digits and -3 yields a signed decimal. Values such as 0 and 99,
// which int2str rejects, are accepted here.
TEST(IntToText, DecimalShortcutsLookOnlyAtTheSignOfRadix) {
  char buf[40];
  struct {
    long value;
    int radix;
    const char *expected;
  } cases[] = {{-1, 10, "4294967295"}, {-1, -10, "-1"}, {-1, 16, "4294967295"},
               {-1, -3, "-1"},         {0, 0, "0"},     {123456, 99, "123456"}};
  for (const auto &tc : cases) {
    char *end = int10_to_str(tc.value, buf, tc.radix);
    EXPECT_STREQ(buf, tc.expected) << tc.value << " " << tc.radix;
    EXPECT_EQ(end, buf + strlen(tc.expected));
  }
  // The magnitude of LLONG_MIN, 2^63, is one more than LLONG_MAX, so that row catches a conversion
  // that negates in the signed type.
  struct {
    long long value;
    int radix;
    const char *expected;
  } wide[] = {{-1, 10, "18446744073709551615"},
              {-1, -10, "-1"},
              {LLONG_MIN, -10, "-9223372036854775808"},
              {LLONG_MAX, 10, "9223372036854775807"}};
  for (const auto &tc : wide) {
    char *end = longlong10_to_str(tc.value, buf, tc.radix);
    EXPECT_STREQ(buf, tc.expected);
    EXPECT_EQ(end, buf + strlen(tc.expected));
  }
}

TEST(IntToText, Longlong2strCoversTheFullWidth) {
  struct {
    long long value;
    int radix;
    const char *expected;
  } cases[] = {
      {LLONG_MIN, -10, "-9223372036854775808"},
      {LLONG_MIN, 16, "8000000000000000"},
      {-1, 16, "FFFFFFFFFFFFFFFF"},
      {LLONG_MIN, -2, "-1000000000000000000000000000000000000000000000000000000000000000"},
      {0x80000000LL, -10, "2147483648"},  // just beyond 31 bits: both division stages
      {0x7FFFFFFFLL, 10, "2147483647"},
      {-1, 36, "3W5E11264SGSF"},
  };
  for (const auto &tc : cases) {
    // Sized for LLONG_MIN in radix -2: a sign, 64 digits and the NUL make 66 bytes.
    char buf[70];
    char *end = longlong2str(tc.value, buf, tc.radix);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(buf, tc.expected) << tc.value << " radix " << tc.radix;
    EXPECT_EQ(end, buf + strlen(tc.expected));
  }
  char buf[8] = "#";
  // A radix above 36 returns null and leaves the '#' in place, as with int2str.
  EXPECT_EQ(longlong2str(1, buf, 40), nullptr);
  EXPECT_EQ(buf[0], '#');
}

TEST(IntToText, ItoaLtoaAndLlstrReturnTheBuffer) {
  char buf[70];
  // Radix 10 is treated as signed by these wrappers, whereas int2str with a positive 10 would
  // print 4294967291 for -5.
  EXPECT_EQ(ka_itoa(-5, buf, 10), buf);
  EXPECT_STREQ(buf, "-5");
  EXPECT_EQ(ka_itoa(-5, buf, 16), buf);  // other radixes pass through: unsigned hex
  EXPECT_STREQ(buf, "FFFFFFFB");
  EXPECT_EQ(ka_ltoa(-42, buf, 10), buf);
  EXPECT_STREQ(buf, "-42");
  EXPECT_EQ(ka_ltoa(255, buf, -2), buf);
  EXPECT_STREQ(buf, "11111111");
  EXPECT_EQ(llstr(LLONG_MIN, buf), buf);
  EXPECT_STREQ(buf, "-9223372036854775808");
  // A bad radix leaves an empty, terminated text.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(ka_itoa(7, buf, 99), buf);
  EXPECT_STREQ(buf, "");
}

// Every radix round-trips through str2int, which reads the same digit set. From base
// 3 up every 32-bit value fits in the 20 digits str2int reads at most.
TEST(IntToText, RoundTripsThroughStr2int) {
  // The minimum is written as a subtraction because -2147483648 is a minus applied to a constant
  // that does not fit a 32-bit long.
  const long values[] = {0, 1, -1, 35, -36, 123456789, -2147483647L - 1, 2147483647L};
  // 2^31 lies between 3^19 (1162261467) and 3^20 (3486784401), so base 3 needs exactly 20 digits;
  // base 2 would need 32.
  for (int base = 3; base <= 36; base++) {
    for (long v : values) {
      char buf[40];
      // The negative radix keeps the minus sign in the text; str2int takes the same base as a
      // positive number.
      ASSERT_NE(int2str(v, buf, -base), nullptr);
      // 99 is not among the values, so a result that was never stored fails the comparison.
      long back = 99;
      char *end = str2int(buf, base, -2147483647L - 1, 2147483647L, &back);
      ASSERT_NE(end, nullptr) << buf << " base " << base;
      EXPECT_EQ(*end, '\0');
      EXPECT_EQ(back, v) << buf << " base " << base;
    }
  }
}

}  // namespace
