// Case folding and comparison through the default set's tables (latin1 here).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ka_charset.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(CaseOps, FoldingInPlace) {
  char text[] = "Hello \xe9\xc9 World \xff\xd7";
  caseup_str(text);
  EXPECT_STREQ(text, "HELLO \xc9\xc9 WORLD \xff\xd7");
  casedn_str(text);
  EXPECT_STREQ(text, "hello \xe9\xe9 world \xff\xd7");

  // The length forms go through NULs; the text forms stop at the first one.
  char bytes[] = {'a', '\0', 'b', 'c'};
  caseup(bytes, 4);
  EXPECT_EQ(std::string(bytes, 4), std::string("A\0BC", 4));
  casedn(bytes, 3);
  EXPECT_EQ(std::string(bytes, 4), std::string("a\0bC", 4));
  char stop[] = {'a', '\0', 'b', '\0'};
  caseup_str(stop);
  EXPECT_EQ(std::string(stop, 4), std::string("A\0b\0", 4));

  char sortable[] = {'a', '\xe5', '\xc4', 'z'};
  case_sort(sortable, 4);
  EXPECT_EQ(std::string(sortable, 4), "A[\\Z");
}

TEST(CaseOps, OrderedAndCaseInsensitiveComparison) {
  struct {
    const char *s, *t;
    int casecmp_sign, sortcmp_sign;
  } cases[] = {
      {"x\xe9", "xa", -1, 1},   // upper-case e-acute is 201: negative as a signed byte
      {"HeLLo", "hello", 0, 0},
      {"abc", "ab", 1, 1},      // the NUL maps to 0
      {"ab", "abc", -1, -1},
      {"", "", 0, 0},
      {"\xe5", "[", -1, 0},     // A-ring sorts as '['
      {"\xe5", "Z", -1, 1},     // ...after Z
      {"\xfc", "y", -1, 0},     // u-diaeresis sorts as Y
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(sign(ka_strcasecmp(tc.s, tc.t)), tc.casecmp_sign) << tc.s << "/" << tc.t;
    EXPECT_EQ(sign(ka_strsortcmp(tc.s, tc.t)), tc.sortcmp_sign) << tc.s << "/" << tc.t;
  }
  EXPECT_EQ(ka_strcasecmp("x\xe9", "xa"), -55 - 65);
  EXPECT_EQ(ka_strsortcmp("x\xe9", "xa"), 69 - 65);
}

TEST(CaseOps, LengthBoundedComparisons) {
  EXPECT_EQ(ka_casecmp("abc", "xyz", 0), 0);
  EXPECT_EQ(ka_casecmp("abc", "xbc", 3), 3);  // difference in the first byte
  EXPECT_EQ(ka_casecmp("abc", "abX", 3), 1);
  EXPECT_EQ(ka_casecmp("a\0c", "A\0C", 3), 0);  // NULs are compared like any byte
  EXPECT_EQ(ka_casecmp("abcd", "ABCe", 3), 0);

  EXPECT_EQ(ka_sortcmp("\xe0x", "ax", 2), 0);
  EXPECT_EQ(ka_sortcmp("b", "a", 1), 1);
  EXPECT_EQ(ka_sortcmp("a\0b", "a\0c", 3), -1);
  EXPECT_EQ(ka_sortcmp("zz", "aa", 0), 0);

  EXPECT_EQ(ka_sortncmp("abc", 3, "ABCDE", 5), -2);
  EXPECT_EQ(ka_sortncmp("abcde", 5, "abc", 3), 2);
  EXPECT_EQ(ka_sortncmp("abd", 3, "abcde", 5), 1);
  EXPECT_EQ(ka_sortncmp("", 0, "", 0), 0);
}

TEST(CaseOps, Strcasestr) {
  struct {
    const char *str, *search;
    long offset;  // -1: not found
  } cases[] = {
      {"Hello World", "WORLD", 6}, {"aaAB", "aab", 1}, {"abc", "", -1},
      {"", "a", -1},               {"abc", "abcd", -1}, {"caf\xc9", "\xe9", 3},
  };
  for (const auto &tc : cases) {
    char *p = ka_strcasestr(tc.str, tc.search);
    if (tc.offset < 0)
      EXPECT_EQ(p, nullptr) << tc.str << "/" << tc.search;
    else
      EXPECT_EQ(p - tc.str, tc.offset) << tc.str << "/" << tc.search;
  }
}

// A set whose upper-case map and sort weights send 'Q' where the NUL goes, as a
// loaded table file may; it is the default while the fixture lives.
class NulLikeByte : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = compiled_charsets[0];
    memcpy(upper_, set_.to_upper, sizeof upper_);
    memcpy(sort_, set_.sort_order, sizeof sort_);
    upper_['Q'] = 0;
    sort_['Q'] = 0;
    set_.to_upper = upper_;
    set_.sort_order = sort_;
    saved_ = default_charset_info;
    default_charset_info = &set_;
  }
  void TearDown() override { default_charset_info = saved_; }

  // A heap copy of exactly `size` bytes, so that a read past it is caught by the
  // address checker; the bytes after the NUL show a read past it in any build.
  static std::unique_ptr<char[]> heap(const char *bytes, size_t size) {
    std::unique_ptr<char[]> copy(new char[size]);
    memcpy(copy.get(), bytes, size);
    return copy;
  }

 private:
  charset_info set_;
  unsigned char upper_[256];
  unsigned char sort_[256];
  charset_info *saved_ = nullptr;
};

TEST_F(NulLikeByte, ComparisonsStopAtTheEndOfEitherText) {
  auto shorter = heap("a\0Z", 3);  // "a", then a byte that must not be read
  auto longer = heap("aQ", 3);
  EXPECT_EQ(ka_strcasecmp(longer.get(), shorter.get()), 0);
  EXPECT_EQ(ka_strcasecmp(shorter.get(), longer.get()), 0);
  EXPECT_EQ(ka_strsortcmp(longer.get(), shorter.get()), 0);
  EXPECT_EQ(ka_strsortcmp(shorter.get(), longer.get()), 0);
  // Texts that end where they should keep their order.
  EXPECT_LT(ka_strcasecmp("ab", "abc"), 0);
  EXPECT_GT(ka_strsortcmp("abc", "ab"), 0);
}

TEST_F(NulLikeByte, SearchStopsAtTheEndOfTheText) {
  auto str = heap("ab\0Z", 4);
  EXPECT_EQ(ka_strcasestr(str.get(), "bQZ"), nullptr);
  EXPECT_EQ(ka_strcasestr(str.get(), "AB"), str.get());
}

}  // namespace
