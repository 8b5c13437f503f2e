// Lookups of the compiled set and the character-set directory name.
#include <gtest/gtest.h>

#include <string>

#include "ka_charset.h"

namespace {

// Points charsets_dir at a value for the duration of a test.
class CharsetsDir {
 public:
  // The old pointer is saved in the initialiser, before the body overwrites charsets_dir, and the
  // destructor puts it back. Only the pointer is kept, so the string passed in must outlive this
  // object.
  explicit CharsetsDir(const char *dir) : saved_(charsets_dir) { charsets_dir = dir; }
  ~CharsetsDir() { charsets_dir = saved_; }

 private:
  const char *saved_;
};

std::string charsets_directory() {
  char buf[512];
  // The returned pointer must stand on the terminating null, so the range from buf to end is the
  // name without its terminator.
  char *end = get_charsets_dir(buf);
  EXPECT_EQ(*end, '\0');
  return std::string(buf, end);
}

TEST(CharsetRegistry, DirectoryName) {
  {
    CharsetsDir dir(nullptr);
    EXPECT_EQ(charsets_directory(), "/usr/share/orvex/charsets/");
  }
  struct {
    const char *set;
    const char *expected;
  } cases[] = {
      {"/opt/sets", "/opt/sets/"},
      {"/opt/sets/", "/opt/sets/"},
      {"dev:", "dev:"},
      {"relative", "relative/"},
      {"", "/"},
  };
  // A slash is added unless the name already ends in '/' or ':', so "dev:" stays as it is, while
  // the empty name becomes "/".
  for (const auto &tc : cases) {
    CharsetsDir dir(tc.set);
    EXPECT_EQ(charsets_directory(), tc.expected) << tc.set;
  }
  // A long directory is cut to fit a 512-byte name buffer, still ending in '/'.
  std::string long_dir = "/" + std::string(700, 'd');
  // long_dir has 701 characters. The buffer holds 511 plus the null, so 510 come from the
  // directory and the last one is the slash.
  CharsetsDir dir(long_dir.c_str());
  std::string got = charsets_directory();
  EXPECT_EQ(got.size(), 511u);
  EXPECT_EQ(got.back(), '/');
  EXPECT_EQ(got.substr(0, 510), long_dir.substr(0, 510));
}

TEST(CharsetRegistry, CompiledLookups) {
  EXPECT_EQ(find_compiled_charset(8), &compiled_charsets[0]);
  EXPECT_EQ(find_compiled_charset(9), nullptr);
  EXPECT_EQ(find_compiled_charset(0), nullptr) << "the end record is not a set";
  EXPECT_EQ(find_compiled_charset_by_name("latin1"), &compiled_charsets[0]);
  // Names match by exact case. A failed lookup gives a null record, number 0 or the name "?",
  // depending on the function.
  EXPECT_EQ(find_compiled_charset_by_name("Latin1"), nullptr);
  EXPECT_EQ(compiled_charset_number("latin1"), 8u);
  EXPECT_EQ(compiled_charset_number("latin2"), 0u);
  EXPECT_STREQ(compiled_charset_name(8), "latin1");
  EXPECT_STREQ(compiled_charset_name(0), "?");
}

TEST(CharsetRegistry, DefaultChangesOnlyWhenFound) {
  ASSERT_EQ(default_charset_info, &compiled_charsets[0]);
  EXPECT_EQ(set_default_charset(8, 0), 0);
  EXPECT_EQ(set_default_charset_by_name("latin1", 0), 0);
  EXPECT_EQ(default_charset_info, &compiled_charsets[0]);
}

}  // namespace
