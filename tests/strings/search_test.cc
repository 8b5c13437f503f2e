// Searching and testing routines over NUL-terminated texts.
#include <gtest/gtest.h>

#include "ka_string.h"

namespace {

// Runs tables of short texts through the searching routines and compares offsets, positions or
// flags. A miss looks different for each: strcend falls back to the terminator, strcont returns
// null, and strinstr and is_prefix give 0.
TEST(Search, StrendAndStrcend) {
  const char text[] = "a=b";
  EXPECT_EQ(strend(text), text + 3);
  EXPECT_EQ(*strend(""), '\0');
  struct {
    const char *s;
    int c;
    long offset;
  } cases[] = {{"a=b", '=', 1}, {"ab", '=', 2}, {"ab", 0, 2}, {"", 'a', 0}, {"x\xe9y", 0xe9, 1}};
  // In the last row the byte reads as -23 where char is signed while c is 233, so a match requires
  // both to be brought to one type.
  for (const auto &tc : cases) {
    EXPECT_EQ(strcend(tc.s, tc.c) - tc.s, tc.offset) << tc.s << " " << tc.c;
  }
}

// The order of the set does not matter: " o" finds the 'o' at 4, before the space at 5.
TEST(Search, StrcontFindsFirstMemberOfSet) {
  struct {
    const char *s;
    const char *set;
    long offset;  // -1: null
  } cases[] = {{"hello world", " o", 4}, {"hello", "xyz", -1}, {"hello", "", -1}, {"", "abc", -1},
               {"abc", "cba", 0}};
  for (const auto &tc : cases) {
    char *p = strcont(tc.s, tc.set);
    if (tc.offset < 0)
      EXPECT_EQ(p, nullptr) << tc.s << "/" << tc.set;
    else
      EXPECT_EQ(p - tc.s, tc.offset) << tc.s << "/" << tc.set;
  }
}

// Counting from one leaves 0 free for a miss, and an empty search text counts as a miss.
TEST(Search, StrinstrGivesOneBasedPosition) {
  struct {
    const char *s;
    const char *search;
    unsigned position;
  } cases[] = {
      {"abcabd", "abd", 4},  // partial match at 1 fails, resumes at the next byte
      {"aaab", "aab", 2},    // overlapping candidate
      {"abc", "abc", 1},   {"abc", "c", 3}, {"abc", "abcd", 0},
      {"abc", "", 0},      {"", "a", 0},    {"", "", 0},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(strinstr(tc.s, tc.search), tc.position) << tc.s << "/" << tc.search;
  }
}

// Unlike strinstr, an empty prefix matches, even in an empty text.
TEST(Search, IsPrefixIsExact) {
  struct {
    const char *s;
    const char *prefix;
    int result;
  } cases[] = {{"abcdef", "abc", 1}, {"abc", "abc", 1}, {"abc", "", 1},    {"", "", 1},
               {"ab", "abc", 0},     {"abc", "ABC", 0}, {"xabc", "abc", 0}};
  for (const auto &tc : cases) {
    EXPECT_EQ(is_prefix(tc.s, tc.prefix), tc.result) << tc.s << "/" << tc.prefix;
  }
}

}  // namespace
