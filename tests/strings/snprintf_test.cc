// The bounded formatter: its few conversions, the reserved last byte and how it
// stops when room runs out.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <functional>
#include <string>

#include "ka_string.h"

namespace {

struct Outcome {
  std::string text;
  int result;
  bool guard_intact;  // nothing written past size
};

// Formats into a buffer of exactly size bytes followed by guard bytes.
Outcome format_into(unsigned size, const std::function<int(char *, unsigned)> &call) {
  char buf[96];
  memset(buf, '#', sizeof buf);
  int result = call(buf, size);
  bool intact = true;
  for (size_t i = size; i < sizeof buf; i++) intact = intact && buf[i] == '#';
  return {std::string(buf), result, intact};
}

#define FORMAT(size, ...)                                                                    \
  format_into(size, [&](char *to, unsigned n) { return ka_snprintf(to, n, __VA_ARGS__); })

// Some cases drop their argument on purpose: the formatter takes only %d, %u and %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

TEST(Snprintf, Conversions) {
  struct {
    Outcome got;
    const char *expected;
  } cases[] = {
      {FORMAT(32, "%5d", -3), "-3"},  // width is skipped
      {FORMAT(32, "%%d"), "%d"},
      {FORMAT(32, "%d|%u", INT_MIN, UINT_MAX), "-2147483648|4294967295"},
      {FORMAT(32, "%ld %lu", -7L, 8UL), "-7 8"},
      {FORMAT(32, "%-10.3s!", "abcdef"), "abcdef!"},  // precision is skipped too
      {FORMAT(32, "[%s]", static_cast<const char *>(nullptr)), "[(null)]"},
      {FORMAT(32, "a%xb", 5), "a%b"},  // unknown conversion: a single %, no argument
      {FORMAT(32, "%x%s", "z"), "%z"},  // ...so the argument goes to the next one
      {FORMAT(32, "end%"), "end%"},
      {FORMAT(32, "end%12"), "end%"},
      {FORMAT(32, "no conversions"), "no conversions"},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(tc.got.text, tc.expected);
    EXPECT_EQ(tc.got.result, static_cast<int>(strlen(tc.expected))) << tc.expected;
    EXPECT_TRUE(tc.got.guard_intact) << tc.expected;
  }
}

TEST(Snprintf, StopsWhenRoomRunsOut) {
  struct {
    Outcome got;
    const char *expected;
  } cases[] = {
      {FORMAT(8, "%s", "abcdefgh"), "abcdef"},    // one less than the seven of room
      {FORMAT(8, "%s!", "abcdefgh"), "abcdef!"},  // the ! still fits
      {FORMAT(8, "%s", "abcdef"), "abcdef"},      // shorter than the room: whole
      {FORMAT(8, "%s", "abcdefg"), "abcdef"},     // exactly the room: one less
      {FORMAT(8, "abcdefghij"), "abcdefg"},
      {FORMAT(10, "%d", 1), ""},   // a number needs 16 bytes of room
      {FORMAT(20, "abcd%d", 1), "abcd"},  // 15 left: stops before the number
      {FORMAT(21, "abcd%d", 1), "abcd1"},
      {FORMAT(1, "abc%s", "x"), ""},
      {FORMAT(4, "abc%%"), "abc"},   // no room for the %
      {FORMAT(4, "abc%s", "x"), "abc"},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(tc.got.text, tc.expected);
    EXPECT_EQ(tc.got.result, static_cast<int>(strlen(tc.expected))) << tc.expected;
    EXPECT_TRUE(tc.got.guard_intact) << tc.expected;
  }
}

#pragma GCC diagnostic pop

int call_v(char *to, unsigned size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = ka_vsnprintf(to, size, format, ap);
  va_end(ap);
  return n;
}

TEST(Snprintf, VsnprintfTakesAVaList) {
  char buf[40];
  EXPECT_EQ(call_v(buf, sizeof buf, "%s=%d", "n", 42), 4);
  EXPECT_STREQ(buf, "n=42");
}

// A long text is never scanned further than the room it could fill.
TEST(Snprintf, TextWithoutTerminatorBeyondTheRoomIsSafe) {
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  char buf[4];
  EXPECT_EQ(ka_snprintf(buf, sizeof buf, "%s", unterminated), 2);
  EXPECT_STREQ(buf, "wx");
}

}  // namespace
