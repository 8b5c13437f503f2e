// Copying routines: what each writes, where it stops, and the pointer it returns.
#include <gtest/gtest.h>

#include <string>

#include "ka_string.h"

namespace {

// A buffer pre-filled with '#', so a test can see exactly which bytes were written.
struct Canvas {
  char bytes[32];
  // No terminator is left anywhere in the buffer, so a routine that fails to write its NUL shows
  // up as a '#' in the comparison.
  Canvas() { memset(bytes, '#', sizeof bytes); }
  // Takes an explicit length so that embedded NULs survive into the string and can be compared; n
  // must not exceed 32.
  std::string first(size_t n) const { return std::string(bytes, n); }
};

TEST(Copy, StrmovChainsAndReturnsTheTerminator) {
  Canvas c;
  // The inner call returns the address of its own NUL, offset 2, and the outer copy starts by
  // overwriting it. That is what joins the two texts without a second scan.
  char *end = strmov(strmov(c.bytes, "ab"), "cd");
  EXPECT_STREQ(c.bytes, "abcd");
  EXPECT_EQ(end, c.bytes + 4);
  EXPECT_EQ(*end, '\0');
  // Copying an empty text still writes a NUL at offset 0 and so wipes "abcd", which is why this
  // check comes last.
  EXPECT_EQ(strmov(c.bytes, ""), c.bytes);
}

TEST(Copy, StrxmovConcatenatesUpToTheNullPointer) {
  Canvas c;
  // A variadic call converts nothing to a parameter type, so the end marker has to be passed as a
  // real char pointer. The empty text in the middle does not end the list: 2 + 0 + 1 + 3 gives
  // offset 6.
  char *end = strxmov(c.bytes, "ab", "", "c", "def", static_cast<char *>(nullptr));
  EXPECT_STREQ(c.bytes, "abcdef");
  EXPECT_EQ(end, c.bytes + 6);
  Canvas empty;
  EXPECT_EQ(strxmov(empty.bytes, static_cast<char *>(nullptr)), empty.bytes);
  EXPECT_EQ(empty.first(2), std::string("\0#", 2));
}

struct BoundedCase {
  const char *name;
  unsigned length;
  const char *src;    // for strnmov / strmake
  // Built with an explicit length, because a plain literal would be cut at its first NUL. The
  // trailing '#' proves that writing stopped there.
  std::string bytes;  // what the buffer starts with afterwards, '#' = untouched
  long result;        // offset of the returned pointer
};

TEST(Copy, StrxnmovNeverWritesPastLength) {
  const BoundedCase cases[] = {
      {"limit inside first text", 2, nullptr, std::string("ab#", 3), 2},
      {"limit at end of first text", 3, nullptr, std::string("abc#", 4), 3},
      {"everything fits but the NUL", 6, nullptr, std::string("abcdef#", 7), 6},
      {"everything fits", 10, nullptr, std::string("abcdef\0#", 8), 6},
      {"zero length", 0, nullptr, std::string("#", 1), 0},
  };
  for (const auto &tc : cases) {
    Canvas c;
    // The texts stay the same and only the limit varies. With 6 all letters fit but no NUL is
    // written; with 10 the NUL lands at offset 6. The result is 6 both times, so the pointer alone
    // does not tell whether the text is terminated.
    char *end = strxnmov(c.bytes, tc.length, "abc", "def", static_cast<char *>(nullptr));
    EXPECT_EQ(c.first(tc.bytes.size()), tc.bytes) << tc.name;
    EXPECT_EQ(end - c.bytes, tc.result) << tc.name;
  }
}

TEST(Copy, StrnmovStopsAfterNulOrAtLength) {
  const BoundedCase cases[] = {
      {"longer source", 3, "abcdef", std::string("abc#", 4), 3},
      {"shorter source copies its NUL only", 5, "ab", std::string("ab\0#", 4), 2},
      {"exact length, no NUL", 2, "ab", std::string("ab#", 3), 2},
      {"zero length", 0, "ab", std::string("#", 1), 0},
  };
  for (const auto &tc : cases) {
    Canvas c;
    // Here the length covers the NUL as well: "ab" with 5 writes three bytes and does not pad the
    // rest, while "ab" with 2 leaves the text unterminated.
    char *end = strnmov(c.bytes, tc.src, tc.length);
    EXPECT_EQ(c.first(tc.bytes.size()), tc.bytes) << tc.name;
    EXPECT_EQ(end - c.bytes, tc.result) << tc.name;
  }
}

TEST(Copy, StrmakeAlwaysTerminates) {
  const BoundedCase cases[] = {
      {"zero length", 0, "abc", std::string("\0#", 2), 0},
      {"exactly length", 3, "abc", std::string("abc\0#", 5), 3},
      {"longer source", 2, "abc", std::string("ab\0#", 4), 2},
      {"shorter source", 5, "ab", std::string("ab\0#", 4), 2},
  };
  for (const auto &tc : cases) {
    Canvas c;
    // The length counts text only and the NUL comes on top, so the target needs length + 1 bytes:
    // 3 writes four bytes for "abc", and 0 still writes one.
    char *end = strmake(c.bytes, tc.src, tc.length);
    EXPECT_EQ(c.first(tc.bytes.size()), tc.bytes) << tc.name;
    EXPECT_EQ(end - c.bytes, tc.result) << tc.name;
  }
}

TEST(Copy, StrfillWritesCopiesAndTerminator) {
  Canvas c;
  EXPECT_EQ(strfill(c.bytes, 3, 'x'), c.bytes + 3);
  EXPECT_EQ(c.first(5), std::string("xxx\0#", 5));
  Canvas none;
  EXPECT_EQ(strfill(none.bytes, 0, 'x'), none.bytes);
  EXPECT_EQ(none.bytes[0], '\0');
}

TEST(Copy, BmoveUppHandlesOverlapUpwards) {
  char buf[] = "abcdef";
  // Both pointers are one past the end of their ranges: bytes 0-3 go to 2-5. Copying from the
  // bottom up would overwrite 'c' and 'd' before reading them and give "ababab".
  bmove_upp(buf + 6, buf + 4, 4);  // move "abcd" two places up
  EXPECT_STREQ(buf, "ababcd");
}

TEST(Copy, BchangeGrowsAndShrinksTheBuffer) {
  struct {
    unsigned old_length;
    const char *src;
    const char *expected;
  } cases[] = {
      {2, "XYZ", "XYZcdef"},  // grows by one: tail moved up first
      {3, "Q", "Qdef"},       // shrinks: tail moved down
      {2, "QR", "QRcdef"},    // same size
      {0, "12", "12abcdef"},  // pure insertion
      {6, "", ""},            // everything replaced by nothing
  };
  for (const auto &tc : cases) {
    char buf[16] = "abcdef";
    // The last argument is the length of the old contents without the NUL. In the first case two
    // bytes give way to three, so the tail "cdef" moves from offset 2 to 3 and the total is 6 - 2
    // + 3 = 7.
    bchange(buf, tc.old_length, tc.src, static_cast<unsigned>(strlen(tc.src)), 6);
    size_t total = 6 - tc.old_length + strlen(tc.src);
    // Compares exactly total bytes, so the result does not depend on what lies behind the new end
    // after shrinking.
    EXPECT_EQ(std::string(buf, total), tc.expected) << tc.src;
  }
}

}  // namespace
