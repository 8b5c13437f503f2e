// The character-set directory shipped with the library: every set in its Index loads,
// and the generated tables agree with the scripts they describe.
#include <gtest/gtest.h>

#include <string>

#include "ka_charset.h"
#include "ka_memory.h"

namespace {

class ShippedSets : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = charsets_dir;
    charsets_dir = dir_.c_str();
    free_charsets();
  }
  void TearDown() override {
    free_charsets();
    charsets_dir = saved_;
  }

 private:
  std::string dir_ = std::string(ORVEX_SOURCE_DIR) + "/charsets/";
  const char *saved_ = nullptr;
};

TEST_F(ShippedSets, EverySetLoadsWithConsistentCaseMaps) {
  char *names = list_charsets(KA_CS_CONFIG);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names, "latin2 cp1251 greek cp1250 koi8r cp866");
  ka_no_flags_free(names);
  for (const char *name : {"latin2", "cp1251", "greek", "cp1250", "koi8r", "cp866"}) {
    charset_info *cs = get_charset_by_name(name, 0);
    ASSERT_NE(cs, nullptr) << name;
    EXPECT_EQ(get_charset(get_charset_number(name), 0), cs) << name;
    for (int c = 0; c < 128; c++) {  // ASCII is the same in all of them
      ASSERT_EQ(cs->ctype[c + 1], ctype_latin1[c + 1]) << name << " byte " << c;
      ASSERT_EQ(cs->to_upper[c], to_upper_latin1[c]) << name << " byte " << c;
    }
    for (int c = 0; c < 256; c++) {
      if (cs->ctype[c + 1] & KA_CTYPE_UPPER) {
        unsigned char lower = cs->to_lower[c];
        if (lower != c) {
          EXPECT_EQ(cs->to_upper[lower], c) << name << " byte " << c;
          EXPECT_EQ(cs->sort_order[lower], cs->sort_order[c]) << name << " byte " << c;
        }
      }
    }
  }
}

TEST_F(ShippedSets, SpotChecks) {
  struct {
    const char *set;
    unsigned char capital, small;
  } letters[] = {
      {"koi8r", 0xF1, 0xD1},   // YA
      {"cp1251", 0xC4, 0xE4},  // DE
      {"cp866", 0x80, 0xA0},   // A
      {"greek", 0xC1, 0xE1},   // ALPHA
      {"latin2", 0xA3, 0xB3},  // L with stroke
      {"cp1250", 0x8A, 0x9A},  // S with caron
  };
  for (const auto &tc : letters) {
    charset_info *cs = get_charset_by_name(tc.set, 0);
    ASSERT_NE(cs, nullptr) << tc.set;
    EXPECT_TRUE(cs->ctype[tc.capital + 1] & KA_CTYPE_UPPER) << tc.set;
    EXPECT_TRUE(cs->ctype[tc.small + 1] & KA_CTYPE_LOWER) << tc.set;
    EXPECT_EQ(cs->to_lower[tc.capital], tc.small) << tc.set;
    EXPECT_EQ(cs->to_upper[tc.small], tc.capital) << tc.set;
  }
  // KOI8-R is not in alphabetical byte order; its weights are (A=0xE1, B=0xE2, V=0xF7).
  charset_info *koi = get_charset_by_name("koi8r", 0);
  ASSERT_NE(koi, nullptr);
  EXPECT_LT(koi->sort_order[0xE1], koi->sort_order[0xE2]);
  EXPECT_LT(koi->sort_order[0xE2], koi->sort_order[0xF7]);
  EXPECT_GT(koi->sort_order[0xE1], koi->sort_order['Z']);
  // Accented Latin letters sort with their base letter.
  charset_info *l2 = get_charset_by_name("latin2", 0);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l2->sort_order[0xC1], 'A');  // A with acute
  EXPECT_EQ(l2->sort_order[0xE8], 'C');  // c with caron
  EXPECT_TRUE(l2->ctype[0xA0 + 1] & KA_CTYPE_SPACE);
}

}  // namespace
