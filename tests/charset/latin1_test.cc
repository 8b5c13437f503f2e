// The compiled latin1 set, checked range by range against its definition.
#include <gtest/gtest.h>

#include "ka_charset.h"

namespace {

// Compares the latin1 tables entry by entry with ranges written out by hand, so a wrong entry is
// reported with its byte number. Three tests walk all 256 byte values through the class, case and
// weight tables. The last one checks that the compiled record points at those same tables and is
// the default set. The single letters are class bits, which a range may combine with |.
constexpr unsigned U = KA_CTYPE_UPPER, L = KA_CTYPE_LOWER, N = KA_CTYPE_DIGIT,
                   S = KA_CTYPE_SPACE, P = KA_CTYPE_PUNCT, C = KA_CTYPE_CONTROL,
                   B = KA_CTYPE_BLANK, X = KA_CTYPE_HEX;

TEST(Latin1, ClassTableByRange) {
  struct {
    int from, to;
    unsigned bits;
  } ranges[] = {
      {0, 8, C},       {9, 13, C | S},   {14, 31, C},      {32, 32, S | B},  {33, 47, P},
      {48, 57, N | X}, {58, 64, P},      {65, 70, U | X},  {71, 90, U},      {91, 96, P},
      {97, 102, L | X}, {103, 122, L},   {123, 126, P},    {127, 127, C},    {128, 159, 0},
      {160, 160, S | B}, {161, 191, P},  {192, 214, U},    {215, 215, P},    {216, 222, U},
      {223, 246, L},   {247, 247, P},    {248, 255, L},
  };
  EXPECT_EQ(ctype_latin1[0], 0) << "end-of-file entry";
  int covered = 0;
  for (const auto &r : ranges) {
    for (int c = r.from; c <= r.to; c++, covered++) {
      // Byte c has its class at index c + 1, because entry 0 belongs to end-of-file: 'A' (65) is
      // looked up at 66.
      EXPECT_EQ(ctype_latin1[c + 1], r.bits) << "byte " << c;
    }
  }
  // A range left out of the list would go unchecked without failing above; the total shows it.
  EXPECT_EQ(covered, 256);
}

TEST(Latin1, CaseMapsAreInverseOnLetters) {
  for (int c = 0; c < 256; c++) {
    bool upper = (c >= 65 && c <= 90) || (c >= 192 && c <= 214) || (c >= 216 && c <= 222);
    bool lower = (c >= 97 && c <= 122) || (c >= 224 && c <= 246) || (c >= 248 && c <= 254);
    // Partners lie 32 apart: 192 maps to 224 and back. 215 is left out of the capitals, since
    // adding 32 would turn the multiplication sign into the division sign, 247.
    EXPECT_EQ(to_lower_latin1[c], upper ? c + 32 : c) << "byte " << c;
    EXPECT_EQ(to_upper_latin1[c], lower ? c - 32 : c) << "byte " << c;
  }
  // 223 and 255 are classed as small letters but have no capital in this set, so both maps must
  // leave them alone.
  for (int c : {215, 223, 247, 255}) {
    EXPECT_EQ(to_lower_latin1[c], c);
    EXPECT_EQ(to_upper_latin1[c], c);
  }
}

TEST(Latin1, SortWeights) {
  struct {
    int from, to;
    int weight;  // -1: the byte itself
  } ranges[] = {
      {0, 96, -1},     {97, 122, -32},  // small letters weigh as capitals (offset)
      {123, 191, -1},  {192, 195, 65},  {196, 196, 92},  {197, 197, 91},  {198, 198, 92},
      {199, 199, 67},  {200, 203, 69},  {204, 207, 73},  {208, 208, 68},  {209, 209, 78},
      {210, 213, 79},  {214, 214, 93},  {215, 216, -1},  {217, 219, 85},  {220, 221, 89},
      {222, 223, -1},  {224, 227, 65},  {228, 228, 92},  {229, 229, 91},  {230, 230, 92},
      {231, 231, 67},  {232, 235, 69},  {236, 239, 73},  {240, 240, 68},  {241, 241, 78},
      {242, 245, 79},  {246, 246, 93},  {247, 247, -1},  {248, 248, 216}, {249, 251, 85},
      {252, 253, 89},  {254, 254, 222}, {255, 255, -1},
  };
  int covered = 0;
  for (const auto &r : ranges) {
    for (int c = r.from; c <= r.to; c++, covered++) {
      // -32 is an offset, not a weight: 'a' (97) weighs 65, the same as 'A'.
      int expected = r.weight == -1 ? c : r.weight == -32 ? c - 32 : r.weight;
      EXPECT_EQ(sort_order_latin1[c], expected) << "byte " << c;
    }
  }
  EXPECT_EQ(covered, 256);
}

TEST(Latin1, CompiledTableAndDefault) {
  const charset_info &cs = compiled_charsets[0];
  EXPECT_EQ(cs.number, 8u);
  EXPECT_STREQ(cs.name, "latin1");
  // These compare addresses, not contents: the record must share the tables checked above, not
  // hold copies.
  EXPECT_EQ(cs.ctype, ctype_latin1);
  EXPECT_EQ(cs.to_lower, to_lower_latin1);
  EXPECT_EQ(cs.to_upper, to_upper_latin1);
  EXPECT_EQ(cs.sort_order, sort_order_latin1);
  EXPECT_EQ(cs.collate_factor, 0);
  EXPECT_EQ(cs.multi_byte_factor, 1);
  EXPECT_EQ(cs.collate_hooks.strcoll, nullptr);
  EXPECT_EQ(cs.collate_hooks.like_range, nullptr);
  EXPECT_EQ(cs.multi_byte_hooks.ismbchar, nullptr);
  EXPECT_EQ(cs.multi_byte_hooks.mbcharlen, nullptr);
  EXPECT_EQ(compiled_charsets[1].number, 0u) << "the table ends after latin1";
  EXPECT_EQ(default_charset_info, &compiled_charsets[0]);
  // Where char is signed these arguments are negative, so the lookup must still reach the entries
  // of bytes 160, 233 and 215.
  EXPECT_TRUE(ka_isspace(default_charset_info, '\xa0'));
  EXPECT_TRUE(ka_isalpha(default_charset_info, '\xe9'));
  EXPECT_FALSE(ka_isalpha(default_charset_info, '\xd7'));
}

}  // namespace
