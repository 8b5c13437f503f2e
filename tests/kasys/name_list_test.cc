// Name lists: case-insensitive lookup with unique prefixes and the numeric form, and
// the way back from a number to its word.
#include <gtest/gtest.h>

#include <string>

#include "ka_options.h"

namespace {

struct find_case {
  const char *word;
  unsigned flags;
  int want;
  const char *word_after;  // what word holds afterwards
};

void CheckFinds(const name_list &list, std::initializer_list<find_case> cases) {
  for (const find_case &c : cases) {
    char word[64];
    snprintf(word, sizeof(word), "%s", c.word);
    EXPECT_EQ(find_type(word, &list, c.flags), c.want) << "'" << c.word << "' flags " << c.flags;
    EXPECT_STREQ(word, c.word_after) << "'" << c.word << "' flags " << c.flags;
  }
}

TEST(NameListTest, FindsWordsPrefixesAndNumbers) {
  const char *words[] = {"client", "server", nullptr};
  const name_list list = {2, "groups", words};
  CheckFinds(list, {
      {"CLIENT", 0, 1, "CLIENT"},  // an exact match is never rewritten
      {"Server", FIND_TYPE_WHOLE_WORD, 2, "Server"},
      {"cli", 0, 1, "client"},
      {"cli", FIND_TYPE_KEEP_WORD, 1, "cli"},
      {"cli", FIND_TYPE_WHOLE_WORD, 0, "cli"},
      {"client  ", 0, 1, "client  "},  // trailing spaces are ignored
      {"client  ", FIND_TYPE_WHOLE_WORD | FIND_TYPE_KEEP_WORD, 1, "client  "},
      {"cli ", 0, 0, "cli "},  // but a prefix with spaces is no prefix
      {"clients", 0, 0, "clients"},
      {"", 0, 0, ""},
      {"x", 0, 0, "x"},
      {"#2#", FIND_TYPE_NUMBER, 2, "server"},
      {"#2#", FIND_TYPE_NUMBER | FIND_TYPE_KEEP_WORD, 2, "#2#"},
      {"#2#", 0, 0, "#2#"},
      {"#0#", FIND_TYPE_NUMBER, 0, "#0#"},
      {"#9#", FIND_TYPE_NUMBER, 0, "#9#"},
      {"#2", FIND_TYPE_NUMBER, 0, "#2"},
      {"#", FIND_TYPE_NUMBER, 0, "#"},
      {"#-1#", FIND_TYPE_NUMBER, 0, "#-1#"},
      {"#99999999999999999999#", FIND_TYPE_NUMBER, 0, "#99999999999999999999#"},
  });
}

TEST(NameListTest, AmbiguityAndExactMatches) {
  const char *options[] = {"compress", "connect-timeout", nullptr};
  CheckFinds({2, "options", options}, {
      {"co", 0, -1, "co"},
      {"com", 0, 1, "compress"},
      {"CONN", 0, 2, "connect-timeout"},
  });
  const char *nested[] = {"abc", "ab", nullptr};
  CheckFinds({2, "nested", nested}, {
      {"ab", 0, 2, "ab"},  // the exact match wins over the earlier prefix match
      {"a", 0, -1, "a"},
  });
  const char *with_empty[] = {"x", "", nullptr};
  CheckFinds({2, "empty", with_empty}, {{"", 0, 2, ""}});
  // Latin-1 letters fold through the character set's upper-case map.
  const char *latin[] = {"\xe9t\xe9", nullptr};
  CheckFinds({1, "latin", latin}, {{"\xc9T\xc9", FIND_TYPE_WHOLE_WORD, 1, "\xc9T\xc9"}});
  const char *none[] = {nullptr};
  CheckFinds({0, "none", none}, {{"", 0, 0, ""}, {"a", 0, 0, "a"}});
}

TEST(NameListTest, NumbersBackToWords) {
  const char *words[] = {"first", "second", nullptr};
  const name_list list = {2, "words", words};
  char to[32] = "junk";
  make_type(to, 0, &list);
  EXPECT_STREQ(to, "");
  make_type(to, 1, &list);
  EXPECT_STREQ(to, "first");
  make_type(to, 2, &list);
  EXPECT_STREQ(to, "second");
  make_type(to, 3, &list);
  EXPECT_STREQ(to, "?");
  EXPECT_STREQ(get_type(&list, 0), "first");
  EXPECT_STREQ(get_type(&list, 1), "second");
  EXPECT_STREQ(get_type(&list, 2), "?");
  const name_list empty = {0, "empty", nullptr};
  EXPECT_STREQ(get_type(&empty, 0), "?");
  make_type(to, 1, &empty);
  EXPECT_STREQ(to, "?");
  // A count larger than the words actually there stops at the null.
  const name_list short_list = {5, "short", words};
  EXPECT_STREQ(get_type(&short_list, 3), "?");
}

}  // namespace
