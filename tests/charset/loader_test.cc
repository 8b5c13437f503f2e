// Loading character sets from an "Index" file and ".conf" tables in a directory of
// hand-made files: word rules, short and junk files, reporting, listing and reset.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ka_charset.h"
#include "ka_error.h"
#include "ka_memory.h"
#ifdef ORVEX_THREAD_SAFE
#include <thread>
#endif

namespace {

// The value a generated table file holds at position i (of 1025).
unsigned char table_value(unsigned i) { return static_cast<unsigned char>((i * 7 + 3) & 0xff); }

// A .conf text of count values, 16 to a line, in a mix of spellings.
std::string conf_text(unsigned count) {
  // Every third value gets a 0x prefix and capital digits, the others are bare lower-case hex: the
  // text starts "0x03 0a 11 0x18". A full table file needs 1025 values, 257 for the classes and
  // 256 for each of the other three tables.
  std::ostringstream out;
  out << "# generated test table\n";
  for (unsigned i = 0; i < count; i++) {
    char word[8];
    snprintf(word, sizeof word, i % 3 == 0 ? "0x%02X" : "%02x", table_value(i));
    out << word << ((i % 16 == 15) ? "\n" : " ");
  }
  out << "\n";
  return out.str();
}

// One call of the error hook. The message is copied into a string, so it can be checked after the
// call that reported it has returned.
struct Report {
  int error;
  std::string message;
};
std::vector<Report> reports;

// Stands in for the error handler while a test runs, collecting reports in call order so that
// tests can check both their number and their sequence.
int record_report(int error, const char *message, ka_flags) {
  reports.push_back({error, message});
  return 0;
}

// A private character-set directory; the registry is reset around every test.
class CharsetFiles : public ::testing::Test {
 protected:
  // The registry is reset last, once charsets_dir points at the new empty directory, so the first
  // lookup of the test reads its Index from there.
  void SetUp() override {
    char pattern[] = "/tmp/orvex-charsets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    saved_dir_ = charsets_dir;
    charsets_dir = dir_.c_str();
    saved_hook_ = error_handler_hook;
    error_handler_hook = record_report;
    reports.clear();
    free_charsets();
  }
  // Loaded sets are dropped while the private directory is still the current one, then the globals
  // are put back before dir_ goes away. A file written twice is listed twice in files_; its second
  // unlink fails harmlessly. rmdir needs the directory to be empty by then.
  void TearDown() override {
    free_charsets();
    default_charset_info = &compiled_charsets[0];
    charsets_dir = saved_dir_;
    error_handler_hook = saved_hook_;
    for (const auto &f : files_) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  // Replaces any earlier file of that name. The temporary stream is closed at the end of the
  // statement, so the next lookup sees the whole text.
  void write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + name, std::ios::binary) << text;
    files_.push_back(name);
  }
  void remove(const std::string &name) { unlink((dir_ + name).c_str()); }

  // Returns a copy of the list and releases the original, which belongs to the caller. A null
  // result fails the test but goes on as an empty string.
  std::string list(int what) {
    char *text = list_charsets(what);
    EXPECT_NE(text, nullptr);
    std::string result = text != nullptr ? text : "";
    ka_no_flags_free(text);
    return result;
  }

  // Ends in a slash, as file names are appended directly. charsets_dir points into this string's
  // buffer, so it must not change between SetUp and TearDown.
  std::string dir_;

 private:
  const char *saved_dir_ = nullptr;
  ka_error_hook saved_hook_ = nullptr;
  std::vector<std::string> files_;
};

// The directory stays empty here, so what is found can only come from the compiled table. An
// unknown name gives number 0 and an unknown number gives the name "?".
TEST_F(CharsetFiles, CompiledSetNeedsNoFiles) {
  EXPECT_EQ(get_charset(8, 0), &compiled_charsets[0]);
  EXPECT_EQ(get_charset_by_name("latin1", 0), &compiled_charsets[0]);
  EXPECT_EQ(get_charset_by_name("LATIN1", 0), nullptr) << "names are case-sensitive";
  EXPECT_EQ(get_charset_number("latin1"), 8u);
  EXPECT_EQ(get_charset_number("latin2"), 0u);
  EXPECT_STREQ(get_charset_name(9), "?");
  EXPECT_EQ(list(KA_CS_COMPILED), "latin1");
  EXPECT_EQ(list(KA_CS_INDEX | KA_CS_CONFIG | KA_CS_LOADED), "");
  EXPECT_TRUE(reports.empty()) << "first-use reading of a missing Index reports nothing";
}

TEST_F(CharsetFiles, LoadsIndexedSetFromItsTable) {
  // Words pair up as name and number across line ends. After the last koi8r a # opens a comment,
  // so its 7 is not read and the name is left without a number, while the earlier pairs stay.
  write("Index", "# sets\n  latin2 9 cp1251\n51\n\n#koi8r 7\nkoi8r # a word\t7 # comment\n");
  write("latin2.conf", conf_text(1025));
  EXPECT_EQ(get_charset_number("latin2"), 9u);
  EXPECT_EQ(get_charset_number("cp1251"), 51u) << "a pair may span lines";
  EXPECT_EQ(get_charset_number("#koi8r"), 0u) << "a line starting with # is a comment";
  EXPECT_EQ(get_charset_number("koi8r"), 0u) << "'#' inside a word belongs to it";
  EXPECT_EQ(get_charset_number("#"), 0u);
  EXPECT_STREQ(get_charset_name(51), "cp1251");

  charset_info *cs = get_charset(9, 0);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->number, 9u);
  EXPECT_STREQ(cs->name, "latin2");
  EXPECT_EQ(cs->collate_factor, 1);
  EXPECT_EQ(cs->multi_byte_factor, 1);
  EXPECT_EQ(cs->collate_hooks.strcoll, nullptr);
  EXPECT_EQ(cs->multi_byte_hooks.ismbhead, nullptr);
  // The file fills the four tables in order, so they start at values 0, 257, 513 and 769. The
  // class table is one longer for its end-of-file entry.
  for (unsigned i = 0; i < 257; i++) ASSERT_EQ(cs->ctype[i], table_value(i)) << i;
  for (unsigned i = 0; i < 256; i++) {
    ASSERT_EQ(cs->to_lower[i], table_value(257 + i)) << i;
    ASSERT_EQ(cs->to_upper[i], table_value(513 + i)) << i;
    ASSERT_EQ(cs->sort_order[i], table_value(769 + i)) << i;
  }
  EXPECT_EQ(get_charset(9, 0), cs) << "a loaded set is found again, not reloaded";
  EXPECT_EQ(get_charset_by_name("latin2", 0), cs);
  EXPECT_EQ(list(KA_CS_LOADED), "latin2");
}

TEST_F(CharsetFiles, TableWordRules) {
  write("Index", "odd 40\n");
  // Value 0 via comment rules and junk; then the special spellings; then filler.
  std::string text = "# header\n1ff 0x1A zz a#b  # rest ignored 55\n\t-1\n";
  // The words above give values 0 to 4; 1020 fillers complete the 1025.
  for (unsigned i = 5; i < 1025; i++) text += "7 ";
  text += "\n99 99 99\n";  // beyond the 1025th value: ignored
  write("odd.conf", text);
  charset_info *cs = get_charset_by_name("odd", 0);
  ASSERT_NE(cs, nullptr);
  // Words are read as hex and cut to a byte: 1ff gives ff, zz has no digits and gives 0, a#b stops
  // at the # and gives 0a, and -1 gives ff. The 07 is the first filler.
  const unsigned char expected[] = {0xff, 0x1a, 0x00, 0x0a, 0xff, 0x07};
  for (unsigned i = 0; i < sizeof expected; i++) EXPECT_EQ(cs->ctype[i], expected[i]) << i;
  // This is value 1024, the last one taken (769 + 255); a 99 here would mean that the surplus
  // words were stored.
  EXPECT_EQ(cs->sort_order[255], 0x07);
}

TEST_F(CharsetFiles, ShortOrMissingTableRegistersNothing) {
  write("Index", "latin2 9\n");
  write("latin2.conf", conf_text(1024));
  EXPECT_EQ(get_charset(9, 0), nullptr) << "one value short";
  EXPECT_EQ(get_charset_by_name("latin2", 0), nullptr);
  EXPECT_EQ(list(KA_CS_LOADED), "");
  // A failed load leaves nothing behind, so correcting the table file is enough and no reset is
  // needed.
  write("latin2.conf", conf_text(1025));
  charset_info *cs = get_charset(9, 0);
  ASSERT_NE(cs, nullptr) << "the completed file is read by the next lookup";
  EXPECT_STREQ(cs->name, "latin2");

  write("Index", "latin2 9\ngone 10\n");
  // Unlike a table that failed to load, the Index is kept once read, so a changed one counts only
  // after a reset.
  free_charsets();
  EXPECT_EQ(get_charset(10, 0), nullptr);
  write("empty.conf", "");
  EXPECT_EQ(get_charset_by_name("empty", 0), nullptr) << "not indexed: number 0";
  EXPECT_TRUE(reports.empty());
}

TEST_F(CharsetFiles, FailedLookupsReportWithIndexPath) {
  write("Index", "latin2 9\n");
  // No set has number 0, so this fails without trying a file and gives a single report.
  EXPECT_EQ(get_charset(0, KA_REPORT_ERROR), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error, KA_ERR_UNKNOWN_CHARSET);
  EXPECT_EQ(reports[0].message, "Character set '#0' is not a compiled character set and is "
                                "not specified in the '" + dir_ + "Index' file");
  reports.clear();

  // A missing table is reported by the file layer first, then as an unknown set.
  EXPECT_EQ(get_charset(9, KA_REPORT_ERROR), nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].error, KA_ERR_FILE_NOT_FOUND);
  EXPECT_NE(reports[0].message.find(dir_ + "latin2.conf"), std::string::npos) << reports[0].message;
  EXPECT_EQ(reports[1].error, KA_ERR_UNKNOWN_CHARSET);
  EXPECT_NE(reports[1].message.find("'#9'"), std::string::npos);
  reports.clear();

  EXPECT_EQ(get_charset_by_name("nosuch", KA_REPORT_ERROR), nullptr);
  ASSERT_EQ(reports.size(), 1u) << "number 0: no file is tried";
  EXPECT_NE(reports[0].message.find("'nosuch'"), std::string::npos);
  reports.clear();
  // A failed change returns 1 and leaves the current default in place, whether the name is unknown
  // or the table file is missing.
  EXPECT_EQ(set_default_charset_by_name("nosuch", 0), 1);
  EXPECT_EQ(set_default_charset(9, 0), 1);
  EXPECT_EQ(default_charset_info, &compiled_charsets[0]);
  EXPECT_TRUE(reports.empty());
}

// Each Index starts with a valid latin2 pair, which must vanish along with the bad one: nothing of
// a faulty Index is kept. In the overlong case the rest of the split word lands where a number is
// expected.
TEST_F(CharsetFiles, BadIndexIsDroppedWhole) {
  struct {
    const char *name;
    std::string index;
  } cases[] = {
      {"word that is no number", "latin2 9\nbad x\ncp1251 51\n"},
      {"zero", "latin2 9 bad 0\n"},
      {"negative", "latin2 9 bad -4\n"},
      {"overlong word split by the line buffer", "latin2 9\n" + std::string(3000, 'a') + " 5\n"},
  };
  for (const auto &tc : cases) {
    free_charsets();
    write("Index", tc.index);
    // With a complete table in place, the failed lookup below can only be due to the Index.
    write("latin2.conf", conf_text(1025));
    EXPECT_EQ(get_charset_number("latin2"), 0u) << tc.name;
    EXPECT_STREQ(get_charset_name(9), "?") << tc.name;
    EXPECT_EQ(get_charset(9, 0), nullptr) << tc.name;
    EXPECT_EQ(list(KA_CS_INDEX), "") << tc.name;
  }
}

// A name without a number at the end of the file costs only itself, whereas a bad number discards
// the whole Index.
TEST_F(CharsetFiles, LoneNameAtEndIsDropped) {
  write("Index", "latin2 9\n\norphan");
  EXPECT_EQ(get_charset_number("latin2"), 9u);
  EXPECT_EQ(get_charset_number("orphan"), 0u);
  EXPECT_EQ(list(KA_CS_INDEX), "latin2");
}

TEST_F(CharsetFiles, SecondNameOfANumberReadsTheFirstNamesTable) {
  write("Index", "first 20\nsecond 20\n");
  write("first.conf", conf_text(1025));
  EXPECT_STREQ(get_charset_name(20), "first");
  EXPECT_EQ(get_charset_number("second"), 20u);
  // The name is turned into number 20, and the table file is chosen by the first name listed for
  // that number. No second.conf exists, yet the record carries the name that was asked for.
  charset_info *cs = get_charset_by_name("second", 0);
  ASSERT_NE(cs, nullptr);
  EXPECT_STREQ(cs->name, "second");
  EXPECT_EQ(cs->number, 20u);
  EXPECT_EQ(cs->ctype[0], table_value(0));
  EXPECT_EQ(get_charset(20, 0), cs) << "found among the loaded sets by number";
}

TEST_F(CharsetFiles, ListingByKind) {
  write("Index", "latin2 9\nlatin1 8\nxlatin1 30\ncp1251 51\n");
  write("latin2.conf", conf_text(1025));
  write("cp1251.conf", conf_text(1025));
  EXPECT_EQ(list(KA_CS_COMPILED), "latin1");
  // Compiled sets come first, then the Index in file order. latin1 is in both but is listed once.
  EXPECT_EQ(list(KA_CS_COMPILED | KA_CS_INDEX), "latin1 latin2 xlatin1 cp1251");
  EXPECT_EQ(list(KA_CS_INDEX), "latin2 latin1 xlatin1 cp1251");
  // Only names with a table file in the directory count here, so latin1 and xlatin1 drop out.
  EXPECT_EQ(list(KA_CS_CONFIG), "latin2 cp1251");
  EXPECT_EQ(list(KA_CS_LOADED), "");
  ASSERT_NE(get_charset_by_name("cp1251", 0), nullptr);
  EXPECT_EQ(list(KA_CS_LOADED), "cp1251");
  EXPECT_EQ(list(KA_CS_CONFIG | KA_CS_LOADED), "latin2 cp1251");
  EXPECT_EQ(list(0), "");
  // A name that ends another listed name is still listed.
  write("Index", "xlatin1 30\nlatin1 8\n");
  free_charsets();
  EXPECT_EQ(list(KA_CS_INDEX), "xlatin1 latin1");
}

TEST_F(CharsetFiles, FreeCharsetsForgetsLoadedSets) {
  write("Index", "latin2 9\n");
  write("latin2.conf", conf_text(1025));
  charset_info *first = get_charset(9, 0);
  ASSERT_NE(first, nullptr);
  free_charsets();
  charset_info *second = get_charset(9, 0);
  ASSERT_NE(second, nullptr);
  // The old pointer is compared by address only; nothing may read through it after the reset.
  EXPECT_NE(second, first) << "a fresh record after free_charsets";

  // The index is read anew.
  write("Index", "latin2 19\n");
  free_charsets();
  EXPECT_EQ(get_charset_number("latin2"), 19u);
  EXPECT_STREQ(get_charset_name(9), "?");
}

TEST_F(CharsetFiles, LoadedDefaultDrivesTheStringLayer) {
  // A toy set: only 'a' and 'b' are letters, and the upper case of 'a' is 'b'.
  std::ostringstream text;
  text << std::hex;
  // Class entries are shifted by one for end-of-file, hence 'a' + 1 and 'b' + 1.
  for (unsigned i = 0; i < 257; i++) text << (i == 'a' + 1 || i == 'b' + 1 ? 1 : 0) << ' ';
  for (unsigned table = 0; table < 3; table++) {
    // Tables 0, 1 and 2 are lower case, upper case and sort weights. The conditional has type
    // unsigned, so 'b' is written as the number 62 in hex and not as a letter.
    for (unsigned c = 0; c < 256; c++) text << (table == 1 && c == 'a' ? 'b' : c) << ' ';
  }
  write("Index", "toy 77\n");
  write("toy.conf", text.str());
  ASSERT_EQ(set_default_charset_by_name("toy", 0), 0);
  EXPECT_STREQ(default_charset_info->name, "toy");
  char word[] = "abc";
  caseup_str(word);
  // 'a' becomes 'b', while 'b' and 'c' map to themselves.
  EXPECT_STREQ(word, "bbc");
  EXPECT_TRUE(ka_isalpha(default_charset_info, 'a'));
  EXPECT_FALSE(ka_isalpha(default_charset_info, 'c'));
  // A forgotten set does not stay the default.
  free_charsets();
  EXPECT_EQ(default_charset_info, &compiled_charsets[0]);
  EXPECT_EQ(set_default_charset(77, 0), 0);
  EXPECT_STREQ(default_charset_info->name, "toy");
}

TEST_F(CharsetFiles, PrintedForm) {
  ::testing::internal::CaptureStdout();
  _print_csinfo(&compiled_charsets[0]);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 72 lines: the name, 18 for the classes (heading, end-of-file entry, 16 rows), 17 for each of
  // the other three tables (heading and 16 rows), and two for the hooks.
  ASSERT_EQ(lines.size(), 1u + 18u + 3 * 17u + 2u);
  EXPECT_EQ(lines[0], "latin1 #8");
  EXPECT_EQ(lines[1], "ctype:");
  EXPECT_EQ(lines[2], "   00");
  // Bytes 0 to 15: the 28s in columns 9 to 13 are the control characters that also count as space.
  EXPECT_EQ(lines[3], "   20 20 20 20 20 20 20 20 20 28 28 28 28 28 20 20");
  EXPECT_EQ(lines[19], "to_lower:");
  // Row 4 of to_lower covers bytes 0x40 to 0x4f: '@' stays 40 and 'A' to 'O' become 61 to 6f.
  EXPECT_EQ(lines[24], "   40 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f");
  EXPECT_EQ(lines[36], "to_upper:");
  EXPECT_EQ(lines[53], "sort_order:");
  // How %p prints a null pointer depends on the C library, so the expected text is built with the
  // same format.
  char nil[32];
  snprintf(nil, sizeof nil, "%p", static_cast<void *>(nullptr));
  std::string n = nil;
  EXPECT_EQ(lines[70],
            "collate:     no (0, " + n + ", " + n + ", " + n + ", " + n + ", " + n + ")");
  EXPECT_EQ(lines[71], "multi-byte: yes (1, " + n + ", " + n + ", " + n + ")");
}

#ifdef ORVEX_THREAD_SAFE
TEST_F(CharsetFiles, ConcurrentLookupsLoadOnce) {
  write("Index", "latin2 9\n");
  write("latin2.conf", conf_text(1025));
  charset_info *seen[8] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and takes t by value, as the loop goes on changing it.
  // The slots are read after every thread has been joined, so they need no lock.
  for (int t = 0; t < 8; t++) threads.emplace_back([&seen, t] { seen[t] = get_charset(9, 0); });
  for (auto &th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  // One shared record for all eight threads shows that no thread registered a second copy of the
  // set.
  for (charset_info *cs : seen) EXPECT_EQ(cs, seen[0]);
  EXPECT_EQ(list(KA_CS_LOADED), "latin2");
}
#endif

}  // namespace
