// The command-line option parser: long options by prefix and with the special
// prefixes, variable assignments, short option groups, number conversion and limits,
// the callback, the messages of every failure, and the help and variable listings.
//
// Whatever prints is run in a child process whose standard output and error go to
// files, so a test can compare them with the exact texts; the child's exit status is
// the parser's result.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ka_init.h"
#include "ka_memory.h"
#include "ka_options.h"
#include "tests/kasys/child_files.h"
#include "tests/kasys/report_capture.h"

namespace {

using Strings = std::vector<std::string>;

// A program's argument vector: "prog" followed by the given arguments and a null.
class ArgVector {
 public:
  // Delegates to the constructor below, so the "prog" entry and the closing null are added in one
  // place.
  ArgVector(std::initializer_list<std::string> args) : ArgVector(Strings(args)) {}
  explicit ArgVector(const Strings &args) : storage_(args) {
    // "prog" goes in before any pointer is taken. Inserting shifts the strings, and a short
    // std::string keeps its characters inside the object itself, so pointers taken earlier would
    // no longer match. For the same reason storage_ must not change after the constructor.
    storage_.insert(storage_.begin(), "prog");
    for (std::string &s : storage_) pointers_.push_back(s.data());
    // As in a real argv, the entry at index argc is null. The tests check that this still holds
    // after parsing has moved entries.
    pointers_.push_back(nullptr);
    argc_ = static_cast<int>(storage_.size());
    argv_ = pointers_.data();
  }
  // A copy's pointers_ would still point into the strings of the object it was copied from, hence
  // no copying.
  ArgVector(const ArgVector &) = delete;
  ArgVector &operator=(const ArgVector &) = delete;

  // Hands over the addresses of argc_ and argv_, so the parser can lower the count and move the
  // start. Rest(), argc() and argv() then show what it left, and a second Parse on the same object
  // would start from that state.
  int Parse(const ka_option *options, ka_option_callback callback = nullptr) {
    return handle_options(&argc_, &argv_, options, callback);
  }
  // The arguments left at the front of the vector.
  Strings Rest() const {
    Strings rest;
    for (int i = 0; i < argc_; i++) rest.push_back(argv_[i]);
    return rest;
  }
  int argc() const { return argc_; }
  char **argv() const { return argv_; }
  // The vector as it was handed over, and its original element i (0 is the program
  // name), whatever parsing moved.
  char **vector() { return pointers_.data(); }
  // Returns the address inside storage_, not a copy, so a test can check that the parser handed on
  // the argument itself and not an equal text.
  char *original(size_t i) { return storage_[i].data(); }

 private:
  Strings storage_;
  // This is the array argv_ points into. Its size is fixed once the constructor ends, so vector()
  // stays a valid reference for how far argv_ was advanced.
  std::vector<char *> pointers_;
  int argc_;
  char **argv_;
};

using ChildResult = kasys_test::child_result;
using kasys_test::run_in_child;

// What the callback saw, in order.
struct Call {
  // The pointers are kept as received, so a test can compare addresses as well as texts. An
  // argument may be looked at only while the ArgVector it came from is alive.
  int id;
  const ka_option *option;
  char *argument;
};
// Global because the callback's parameters have no room for a pointer to the test. SetUp empties
// it; a test that parses several times with Record would see the calls of all its parses in a row.
std::vector<Call> calls;
void Record(int id, const ka_option *option, char *argument) {
  calls.push_back({id, option, argument});
}

// Restores the message switch whatever a test does with it.
class QuietParser {
 public:
  // Saves the switch before clearing it. The destructor also runs when a failed ASSERT returns
  // from the test early, so the next test does not start out silenced.
  QuietParser() : saved_(ka_getopt_print_errors) { ka_getopt_print_errors = 0; }
  ~QuietParser() { ka_getopt_print_errors = saved_; }

 private:
  byte saved_;
};

// A client program's table: names that share prefixes, every argument kind, and a
// variable with a maximum.
class OptionParserTest : public ::testing::Test {
 protected:
  // The table is built for each test because it holds the addresses of this fixture object's
  // variables, and the framework makes a new fixture object for each test.
  void SetUp() override {
    calls.clear();
    // Tests refer to entries by position: table_[0] is "port" and table_[11] is the nameless 'q'.
    // Put new options after those, ahead of the empty entry that ends the table. A new name can
    // also make a prefix such as "--row" or "--porta" ambiguous and change the expected messages.
    table_ = {
        {.name = "port", .id = 'p', .variable = &port_, .value_kind = OPT_INT,
         .argument_kind = ARG_REQUIRED, .default_value = 3306},
        {.name = "pipe", .id = 256, .variable = &pipe_, .value_kind = OPT_BOOL,
         .argument_kind = ARG_NONE},
        {.name = "portable", .id = 257, .variable = &portable_, .value_kind = OPT_BOOL,
         .argument_kind = ARG_NONE},
        {.name = "row_cache_size", .id = 258, .variable = &row_cache_size_,
         .value_kind = OPT_LONGLONG, .argument_kind = ARG_REQUIRED},
        {.name = "foo", .id = 259, .variable = &foo_, .value_kind = OPT_BOOL,
         .argument_kind = ARG_NONE, .default_value = 1},
        {.name = "opt", .id = 'o', .variable = &opt_, .value_kind = OPT_BOOL,
         .argument_kind = ARG_OPTIONAL},
        {.name = "text", .id = 't', .variable = &text_, .value_kind = OPT_STR,
         .argument_kind = ARG_REQUIRED},
        {.name = "size", .id = 260, .variable = &size_, .max_variable = &size_max_,
         .value_kind = OPT_INT, .argument_kind = ARG_REQUIRED, .default_value = 5,
         .max_value = 1000},
        {.name = "level", .id = 'l', .variable = &level_, .value_kind = OPT_INT,
         .argument_kind = ARG_OPTIONAL, .default_value = 1},
        {.name = "verbose", .id = 'v', .variable = &verbose_, .value_kind = OPT_BOOL,
         .argument_kind = ARG_NONE},
        {.name = "help", .id = '?', .value_kind = OPT_NONE, .argument_kind = ARG_NONE},
        {.name = "", .id = 'q', .value_kind = OPT_NONE, .argument_kind = ARG_NONE},
        {},
    };
  }

  // The starting values -1 and 9 differ from the defaults in the table, so a variable that ends up
  // at 0 or at its default shows that the parser wrote to it.
  int32 port_ = -1;
  byte pipe_ = 9, portable_ = 9, foo_ = 9, opt_ = 9, verbose_ = 9;
  int64 row_cache_size_ = -1;
  char *text_ = nullptr;
  int32 size_ = -1, size_max_ = -1, level_ = -1;
  std::vector<ka_option> table_;
};

// The result is 0 for a match and 1 for a mismatch, with no ordering as in strcmp: "ab" against
// "abc" gives 1 in either order. A length of 0 compares nothing, so even "x" and "y" match.
TEST(GetoptCompareStrings, HyphenAndUnderscoreAreOneCharacter) {
  struct {
    const char *s, *t;
    unsigned length;
    int want;
  } cases[] = {
      {"row-cache_size", "row_cache-size", 14, 0},
      {"a-b", "a-b", 3, 0},
      {"abc", "abd", 2, 0},   // only length characters count
      {"abc", "abd", 3, 1},
      {"Port", "port", 4, 1}, // case matters
      {"ab", "ab", 40, 0},    // texts that end together match, nothing past them is read
      {"ab", "abc", 3, 1},
      {"abc", "ab", 3, 1},
      {"x", "y", 0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(getopt_compare_strings(c.s, c.t, c.length), c.want) << c.s << " / " << c.t;
}

TEST_F(OptionParserTest, LongNamesMatchByPrefixWithEitherSeparator) {
  // "row" and "row-cache" are enough because "row_cache_size" is the one name in the table that
  // begins that way. An argument may follow '=' or be the next word, and -O takes its assignment
  // attached or as the next word.
  const std::initializer_list<std::string> spellings[] = {
      {"--row_cache-size=1M"},          {"--row-cache_size=1M"},
      {"-O", "row_cache_size=1M"},      {"-Orow-cache-size=1M"},
      {"--set-variable=row_cache_size=1M"}, {"--set-variable", "row_cache_size=1M"},
      {"--set_variable=row-cache=1M"},  {"--row", "1M"},
  };
  for (const auto &args : spellings) {
    ArgVector v(args);
    // Keeps the value of the spelling before from passing for the result of this one.
    row_cache_size_ = -1;
    EXPECT_EQ(v.Parse(table_.data()), 0) << *args.begin();
    // 1M is 1 * 1024 * 1024 = 1048576.
    EXPECT_EQ(row_cache_size_, 1048576) << *args.begin();
    // Nothing may be left over, which for spellings such as "--row", "1M" also shows that the
    // separate argument was consumed along with its option.
    EXPECT_EQ(v.argc(), 0);
  }

  // "--port" is exact although "portable" also begins with it; "--po" is ambiguous
  // (see the messages test) but "--porta" is not.
  ArgVector v({"--port=7", "--porta"});
  EXPECT_EQ(v.Parse(table_.data()), 0);
  EXPECT_EQ(port_, 7);
  EXPECT_EQ(portable_, 1);
  // "--pipe" was not given, so the 0 is its default, written over the starting 9.
  EXPECT_EQ(pipe_, 0);
}

TEST_F(OptionParserTest, SpecialPrefixesAndBooleanArguments) {
  // Each parse first stores the defaults again, so the cases do not build on each other; foo
  // starts at 1 every time. "skip-" and "disable-" turn the meaning round, which is why
  // "--skip-foo=0" gives 1, while "--enable-foo=0" keeps the plain meaning and gives 0. For opt,
  // 256 is 0x100 with a low byte of 0, and 257 is 0x101 with a low byte of 1.
  struct {
    Strings args;
    byte *variable;
    byte want;
  } cases[] = {
      {{"--skip-foo"}, &foo_, 0},
      {{"--disable-foo"}, &foo_, 0},
      {{"--skip-foo=0"}, &foo_, 1},
      {{"--enable-foo"}, &foo_, 1},
      {{"--enable-foo=0"}, &foo_, 0},
      {{"--skip-foo", "--enable-foo"}, &foo_, 1},  // the last one wins
      {{"--loose-foo"}, &foo_, 1},
      {{"--skip-loose-foo"}, &foo_, 1},  // the match comes after "loose-": no skipping
      {{"--foo=1x"}, &foo_, 1},          // an argument beginning with '1'
      {{"--foo=yes"}, &foo_, 0},         // anything else
      {{"--foo=true"}, &foo_, 0},
      {{"--pipe"}, &pipe_, 1},
      {{"--opt"}, &opt_, 1},  // optional argument: by its number's low 8 bits
      {{"--opt=0"}, &opt_, 0},
      {{"--opt=256"}, &opt_, 0},
      {{"--opt=257"}, &opt_, 1},
      {{"--opt=99999999999999999999"}, &opt_, 1},
      {{"--skip-opt"}, &opt_, 0},  // recognised by the pointer disabled_ka_option
      {{"--enable-opt"}, &opt_, 1},
      {{"-O", "foo=0"}, &foo_, 0},
  };
  for (const auto &c : cases) {
    ArgVector v(c.args);
    EXPECT_EQ(v.Parse(table_.data()), 0) << c.args[0];
    EXPECT_EQ(*c.variable, c.want) << c.args[0];
  }
  // This one text serves as the argument of every skipped option, so no parse may have written to
  // it.
  EXPECT_STREQ(disabled_ka_option, "0");
}

TEST_F(OptionParserTest, MaximumPrefixWritesTheMaximumVariable) {
  ArgVector v({"--size=7", "--maximum-size=10"});
  ASSERT_EQ(v.Parse(table_.data()), 0);
  EXPECT_EQ(size_, 7);
  EXPECT_EQ(size_max_, 10);
  // A second parse without arguments runs on the same variables. The 7 and 10 stored above must
  // give way to the defaults, so results of an earlier parse do not survive a later one.
  ArgVector defaults({});
  ASSERT_EQ(defaults.Parse(table_.data()), 0);
  EXPECT_EQ(size_, 5);
  EXPECT_EQ(size_max_, 1000);  // max_variable starts at max_value
}

TEST_F(OptionParserTest, ShortOptionGroups) {
  // "-vvv" is one option three times. "-p10" carries its argument, while "-t" takes the next word.
  // In "-vp" the 'p' ends the group with nothing behind it, so it takes "20", and port ends at 20
  // because that comes after 10.
  ArgVector v({"-vvv", "-p10", "-t", "value", "-vp", "20", "-q", "-l", "-o1"});
  ASSERT_EQ(v.Parse(table_.data(), Record), 0);
  EXPECT_EQ(verbose_, 1);
  EXPECT_EQ(port_, 20);
  EXPECT_STREQ(text_, "value");
  EXPECT_EQ(text_, v.original(4));  // OPT_STR points at the argument itself
  EXPECT_EQ(level_, 1);             // optional, no argument: nothing stored
  EXPECT_EQ(opt_, 0);  // a boolean with an optional argument is not set in short form
  // The separate arguments "value" and "20" were consumed too, so no word remains.
  EXPECT_EQ(v.argc(), 0);
  std::vector<int> ids;
  for (const Call &c : calls) ids.push_back(c.id);
  // The callback runs once per option character and not once per word: ten calls for nine words
  // after the program name.
  EXPECT_EQ(ids, (std::vector<int>{'v', 'v', 'v', 'p', 't', 'v', 'p', 'q', 'l', 'o'}));
  EXPECT_EQ(calls[0].argument, nullptr);
  EXPECT_STREQ(calls[3].argument, "10");
  EXPECT_EQ(calls[4].argument, v.original(4));
  EXPECT_STREQ(calls[6].argument, "20");
  EXPECT_EQ(calls[7].argument, nullptr);
  EXPECT_EQ(calls[8].argument, nullptr);
  // The callback does get the "1", although the variable of this option was left at 0.
  EXPECT_STREQ(calls[9].argument, "1");
  // An option with an empty name can still be reached by its character.
  EXPECT_EQ(calls[7].option, &table_[11]);

  // The rest of a group is the argument of an option that takes one.
  ArgVector w({"-vl3"});
  // 'v' takes no argument, so the group goes on to 'l', which takes the remaining "3".
  ASSERT_EQ(w.Parse(table_.data()), 0);
  EXPECT_EQ(level_, 3);
  EXPECT_EQ(verbose_, 1);

  // Every boolean with the character is set; another kind ends the search.
  byte a = 0, b = 0;
  int32 n = 0;
  // The order of the entries is what counts here. For 'x' the search sets alpha, passes over 'y',
  // sets beta and stops at number, which takes "42". Had it gone on to never, the minimum there
  // would have turned 42 into 100 in the same variable.
  ka_option shared[] = {
      {.name = "alpha", .id = 'x', .variable = &a, .value_kind = OPT_BOOL},
      {.name = "", .id = 'y', .variable = &n, .value_kind = OPT_INT, .argument_kind = ARG_REQUIRED},
      {.name = "beta", .id = 'x', .variable = &b, .value_kind = OPT_BOOL},
      {.name = "number", .id = 'x', .variable = &n, .value_kind = OPT_INT,
       .argument_kind = ARG_REQUIRED},
      {.name = "never", .id = 'x', .variable = &n, .value_kind = OPT_INT,
       .argument_kind = ARG_REQUIRED, .default_value = 0, .min_value = 100},
      {},
  };
  ArgVector x({"-x42"});
  ASSERT_EQ(x.Parse(shared), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(n, 42);  // the first non-boolean took it, not the later one with its minimum
}

TEST_F(OptionParserTest, NonOptionsStayInOrderAndDoubleDashEndsOptions) {
  ArgVector v({"a", "--port=1", "b", "-", "-v", "c", "--", "-b", "--port=2", "d"});
  ASSERT_EQ(v.Parse(table_.data()), 0);
  // Of the ten words, "--port=1", "-v" and "--" are consumed, which leaves seven. A lone "-"
  // counts as a plain argument. What follows "--" is kept as it stands, so "--port=2" remains in
  // the list and port stays 1.
  EXPECT_EQ(v.Rest(), (Strings{"a", "b", "-", "c", "-b", "--port=2", "d"}));
  EXPECT_EQ(v.argc(), 7);
  EXPECT_EQ(v.argv()[7], nullptr);
  // The kept words are moved together inside the original array and not into a new one: they fill
  // entries 1 to 7, with the null in entry 8.
  EXPECT_EQ(v.argv(), v.vector() + 1);  // advanced past the program name
  EXPECT_EQ(port_, 1);

  // Here "--" comes straight after a plain argument and no option was seen before it. It must
  // still be dropped without losing "-b".
  ArgVector w({"a", "--", "-b", "c"});
  ASSERT_EQ(w.Parse(table_.data()), 0);
  EXPECT_EQ(w.Rest(), (Strings{"a", "-b", "c"}));
  EXPECT_EQ(w.argc(), 3);
  EXPECT_EQ(w.argv()[3], nullptr);

  // The program name alone: nothing is left, and the vector is still terminated.
  ArgVector x({});
  ASSERT_EQ(x.Parse(table_.data()), 0);
  EXPECT_EQ(x.argc(), 0);
  EXPECT_EQ(x.argv()[0], nullptr);
}

TEST_F(OptionParserTest, CallbackGetsEveryAcceptedOption) {
  ArgVector v({"--port=5", "--text", "abc", "--skip-foo", "--level", "--help", "--loose-nosuch"});
  {
    // "--loose-nosuch" would otherwise print its warning into the test's own output. The block
    // ends the silence right after the parse.
    QuietParser quiet;
    ASSERT_EQ(v.Parse(table_.data(), Record), 0);
  }
  // Seven words followed the program name, but "abc" is the argument of "--text", and the unknown
  // "--loose-nosuch" is passed over without a call.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].id, 'p');
  EXPECT_EQ(calls[0].option, &table_[0]);
  // The argument is the address just behind the '=' within the original word, not a copy.
  EXPECT_EQ(calls[0].argument, v.original(1) + strlen("--port="));
  EXPECT_EQ(calls[1].argument, v.original(3));
  EXPECT_EQ(calls[2].id, 259);
  EXPECT_EQ(calls[2].argument, nullptr);  // booleans never get their argument
  EXPECT_EQ(calls[3].id, 'l');
  // "--level" has an optional argument, which must be joined with '='. The next word, "--help", is
  // therefore not taken for it but parsed as an option of its own.
  EXPECT_EQ(calls[3].argument, nullptr);
  EXPECT_EQ(calls[4].id, '?');
  EXPECT_EQ(calls[4].argument, nullptr);
}

TEST_F(OptionParserTest, DefaultsAreStoredBeforeParsingAndNotLimited) {
  // The starting values differ from the results expected below, except for text, which must come
  // through unchanged.
  byte flag = 7, flag_max = 7;
  int32 small = -1, small_max = -1;
  int64 big = 0;
  uint64 huge = 0;
  char keep[] = "keep";
  char *text = keep;
  ka_option options[] = {
      {.name = "flag", .id = 256, .variable = &flag, .max_variable = &flag_max,
       .value_kind = OPT_BOOL, .default_value = 0x101, .max_value = 0x200},
      {.name = "small", .id = 257, .variable = &small, .max_variable = &small_max,
       .value_kind = OPT_INT, .argument_kind = ARG_REQUIRED, .default_value = 0x100000005LL,
       .min_value = 0, .max_value = 0x200000007LL},
      {.name = "big", .id = 258, .variable = &big, .value_kind = OPT_LONGLONG,
       .default_value = -3, .min_value = 0, .max_value = 1},
      {.name = "huge", .id = 259, .variable = &huge, .value_kind = OPT_ULONGLONG,
       .default_value = 1LL << 40},
      {.name = "text", .id = 260, .variable = &text, .value_kind = OPT_STR,
       .default_value = 1},
      {},
  };
  ArgVector v({});
  ASSERT_EQ(v.Parse(options), 0);
  // Defaults are cut to the variable's width, unlike parsed numbers, which are clamped: the low
  // byte of 0x101 is 1 and that of 0x200 is 0.
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(flag_max, 0);
  // The low 32 bits of 0x100000005 are 5, and those of 0x200000007 are 7.
  EXPECT_EQ(small, 5);
  EXPECT_EQ(small_max, 7);
  // -3 is below the option's min_value of 0 and is stored all the same, since limits apply to
  // arguments and not to defaults.
  EXPECT_EQ(big, -3);
  EXPECT_EQ(huge, 1ull << 40);
  // For a text option the default number is not stored, so a pointer the program set beforehand
  // survives parsing.
  EXPECT_EQ(text, keep);
}

// One numeric option, converted and limited; stores into a variable of its kind.
struct NumberCase {
  uint32 kind;
  const char *argument;
  // A max_value of 0 means no upper limit, but a min_value of 0 does limit the signed kinds: "-2K"
  // becomes 0. Cases that expect a negative result therefore carry a lower minimum such as -10000.
  int64 min_value, max_value, subtract_value;
  // A unit of 0 means no rounding. Otherwise the number goes down to a multiple of the unit: 5000
  // with 1024 gives 4 * 1024 = 4096.
  int32 rounding_unit;
  uint64 want;  // the variable's bits, sign-extended for the signed 32-bit kinds
};

TEST(OptionParserNumbers, SuffixesLimitsRoundingAndOverflow) {
  // Rounding goes down for negative numbers as well, not towards zero: -5000 with a unit of 1024
  // gives -5 * 1024 = -5120, and -5001 with 1000 gives -6000. Subtracting saturates too: 100 minus
  // INT64_MIN does not fit in 64 bits, so the result is INT64_MAX. An unsigned 32-bit variable
  // cannot hold -5, so it gets 0 even where the minimum allows -5.
  const NumberCase cases[] = {
      {OPT_INT, "10k", 0, 0, 0, 0, 10240},
      {OPT_INT, "10kb", 0, 0, 0, 0, 10240},  // characters after a suffix are ignored
      {OPT_INT, "3M", 0, 0, 0, 0, 3145728},
      {OPT_LONG, "1g", 0, 0, 0, 0, 1073741824},
      {OPT_INT, "-2K", -10000, 0, 0, 0, static_cast<uint64>(-2048)},
      {OPT_INT, "-2K", 0, 0, 0, 0, 0},  // below min_value
      {OPT_INT, "0", 1, 100, 0, 0, 1},
      {OPT_INT, "1000", 1, 100, 0, 0, 100},
      {OPT_INT, "50", 1, 100, 0, 0, 50},
      {OPT_INT, "5000", 0, 0, 0, 1024, 4096},
      {OPT_INT, "100", 0, 0, 30, 0, 70},
      {OPT_INT, "1000", 0, 100, 30, 0, 70},  // limited, then subtracted
      {OPT_INT, "", 0, 0, 0, 0, 0},
      // 32-bit variables are clamped, not truncated.
      {OPT_INT, "5000000000", 0, 0, 0, 0, INT32_MAX},
      {OPT_LONG, "-5000000000", INT64_MIN, 0, 0, 0, static_cast<uint64>(int64{INT32_MIN})},
      {OPT_UINT, "4294967295", 0, 0, 0, 0, 4294967295u},
      {OPT_ULONG, "5000000000", 0, 0, 0, 0, UINT32_MAX},
      {OPT_UINT, "-5", -10, 0, 0, 0, 0},
      // 64-bit limits are used whole; products beyond 64 bits saturate.
      {OPT_LONGLONG, "2000000000000", 0, 1LL << 40, 0, 0, 1ull << 40},
      {OPT_LONGLONG, "9000000000000G", 0, 0, 0, 0, INT64_MAX},
      {OPT_LONGLONG, "-9000000000000G", INT64_MIN, 0, 0, 0, static_cast<uint64>(INT64_MIN)},
      {OPT_LONGLONG, "99999999999999999999", 0, 0, 0, 0, INT64_MAX},
      {OPT_LONGLONG, "-5000", -1000000, 0, 0, 1024, static_cast<uint64>(-5120)},
      {OPT_LONGLONG, "-5000", -1000000, 0, 0, 1000, static_cast<uint64>(-5000)},
      {OPT_LONGLONG, "-5001", -1000000, 0, 0, 1000, static_cast<uint64>(-6000)},
      {OPT_LONGLONG, "100", 0, 0, INT64_MIN, 0, INT64_MAX},
      {OPT_ULONGLONG, "18446744073709551615", 0, 0, 0, 0, UINT64_MAX},
      {OPT_ULONGLONG, "20000000000000000000", 0, 0, 0, 0, UINT64_MAX},
      {OPT_ULONGLONG, "18446744073709551615k", 0, 0, 0, 0, UINT64_MAX},
      {OPT_ULONGLONG, "1k", 0, 0, 0, 0, 1024},
      {OPT_ULONGLONG, "-1", 0, 0, 0, 0, UINT64_MAX},
      {OPT_ULONGLONG, "100", 0, 50, 0, 0, 50},
      {OPT_ULONGLONG, "100", 0, 0, 0, 16, 96},
      {OPT_ULONGLONG, "12", 10, 0, 0, 16, 10},  // rounded to 0, then raised to the minimum
      {OPT_ULONGLONG, "100", 0, 0, 30, 0, 100},  // nothing is subtracted from unsigned ones
  };
  for (const NumberCase &c : cases) {
    // Eight bytes serve variables of every width. The filler shows in the upper half whether a
    // 32-bit store wrote more than its four bytes.
    uint64 storage = 0x5a5a5a5a5a5a5a5aull;
    ka_option options[] = {
        {.name = "n", .id = 256, .variable = &storage, .value_kind = c.kind,
         .argument_kind = ARG_REQUIRED, .min_value = c.min_value, .max_value = c.max_value,
         .subtract_value = c.subtract_value, .rounding_unit = c.rounding_unit},
        {},
    };
    // For the empty argument this builds "--n=", which counts as having an argument and converts
    // to 0.
    ArgVector v({std::string("--n=") + c.argument});
    ASSERT_EQ(v.Parse(options), 0) << c.argument;
    uint64 got;
    switch (c.kind) {
      case OPT_INT:
      case OPT_LONG: {
        int32 value;
        // Copied with memcpy because reading a uint64 through an int32 pointer would break the
        // language's aliasing rules.
        memcpy(&value, &storage, sizeof(value));
        // Widening through int64 extends the sign, so a stored -2048 compares equal to the table's
        // static_cast<uint64>(-2048).
        got = static_cast<uint64>(int64{value});
        break;
      }
      case OPT_UINT:
      case OPT_ULONG: {
        uint32 value;
        memcpy(&value, &storage, sizeof(value));
        got = value;
        // On a little-endian machine the 32-bit variable at the start of storage is its low half,
        // so the high half must still hold the filler.
        EXPECT_EQ(storage >> 32, 0x5a5a5a5au) << "wrote past a 32-bit variable";
        break;
      }
      default:
        got = storage;
    }
    EXPECT_EQ(got, c.want) << "kind " << c.kind << " argument '" << c.argument << "'";
  }
}

TEST(OptionParserNumbers, UnsignedLimitValue) {
  // Calls the limiting step directly, without conversion or storing. The order matters in the
  // third case: 12 is rounded down to 0 with a unit of 16 and then raised to the minimum 10, so
  // the result need not be a multiple of the unit.
  struct {
    unsigned long long number;
    int64 min_value, max_value;
    int32 rounding_unit;
    unsigned long long want;
  } cases[] = {
      {100, 0, 50, 0, 50},
      {100, 0, 0, 16, 96},
      {12, 10, 0, 16, 10},
      {7, 0, 0, 1, 7},
      {UINT64_MAX, 0, -1, 0, UINT64_MAX},  // -1 as an unsigned maximum
      {5, 0, 0, -8, 5},                    // a negative unit does not round
  };
  for (const auto &c : cases) {
    // No variable is given, because the function returns the limited number to the caller.
    ka_option option = {.name = "n", .id = 256, .value_kind = OPT_ULONGLONG,
                        .min_value = c.min_value, .max_value = c.max_value,
                        .rounding_unit = c.rounding_unit};
    EXPECT_EQ(getopt_ull_limit_value(c.number, &option), c.want) << c.number;
  }
}

TEST_F(OptionParserTest, AllocatedTextsReplaceTheirOldCopy) {
  // The parser frees the old text of an OPT_STR_ALLOC option when it stores a new one. The
  // variable must therefore hold allocated memory such as this, never a literal.
  char *host = ka_strdup("old", 0);
  ka_option options[] = {
      {.name = "host", .id = 'h', .variable = &host, .value_kind = OPT_STR_ALLOC,
       .argument_kind = ARG_REQUIRED},
      {},
  };
  ArgVector v({"--host=first", "-hsecond", "--skip-host"});
  ASSERT_EQ(v.Parse(options), 0);
  // Each copy freed the one before it; the last argument came from "skip-".
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host, "0");
  // The variable must own a copy of the "0". If it pointed at the shared text itself, the free
  // below would release memory that was never allocated.
  EXPECT_NE(host, disabled_ka_option);
  ka_no_flags_free(host);
}

// In a child: a copy that cannot be had fails with code 8 and leaves the old text.
[[noreturn]] void FailToCopyAText() {
  char *host = ka_strdup("old", 0);
  ka_option options[] = {{.name = "host", .id = 256, .variable = &host,
                          .value_kind = OPT_STR_ALLOC, .argument_kind = ARG_REQUIRED},
                         {}};
  // The argument is 8 * 1048576 = 8388608 characters long. It has to be built before the limit is
  // set, since building it needs as much memory as the copy that is meant to fail.
  ArgVector v({"--host=" + std::string(8u << 20, 'x')});
  // Leave far less room than the copy needs.
  long pages = 0;
  // The first number in statm is the size of the process's address space in pages, which is the
  // quantity RLIMIT_AS limits. If it cannot be read, pages stays 0 and the cap is 2 MiB alone,
  // still too little for the copy.
  if (FILE *statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
    fclose(statm);
  }
  // Current size plus 2 MiB: small allocations for messages and checks can still succeed, but a
  // further 8 MiB cannot.
  rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{2} << 20);
  rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
  int code = v.Parse(options);
  kasys_test::child_checks checks;
  checks.expect(code == KA_GETOPT_OUT_OF_MEMORY, "code " + std::to_string(code));
  // This holds only if the new copy is made before the old text is freed. The other order would
  // leave the variable pointing at freed memory after a failure.
  checks.expect(host != nullptr && strcmp(host, "old") == 0, "old text kept");
  checks.finish();
}

TEST(OptionParserMemory, FailedCopyKeepsTheOldText) {
  kasys_test::use_memory_limited_children();
  // The limit applies to the child alone and ends with it. The number in the message is the text's
  // 8388608 bytes plus one for the closing null. The pattern is a regular expression, hence the
  // escaped parentheses.
  EXPECT_EXIT(FailToCopyAText(), ::testing::ExitedWithCode(0),
              "Out of memory \\(Needed 8388609 bytes\\)");
}

TEST_F(OptionParserTest, FailureKeepsWhatWasSetBefore) {
  QuietParser quiet;
  ArgVector v({"a", "--port=5", "--nosuch", "--size=9", "b"});
  // Parsing stops at the first error. "--port=5" had already been stored by then, while "--size=9"
  // behind the unknown option was not looked at.
  EXPECT_EQ(v.Parse(table_.data()), KA_GETOPT_UNKNOWN_OPTION);
  EXPECT_EQ(port_, 5);
  EXPECT_EQ(size_, 5);  // never reached: still its default
}

// Every failure's code and exact message, and the warnings that let parsing go on.
TEST_F(OptionParserTest, MessagesOfEveryFailure) {
  // The codes are written as plain numbers because they come back as the child's exit status. A
  // '=' in an unknown word changes both code and text: "--nosuch" is an unknown option with 2,
  // "--nosuch=5" an unknown variable with 7. "loose-" turns either into a warning with 0, but
  // after -O it is not a prefix and counts as part of the name. Code 10 is for "maximum-" on an
  // option without a max_variable.
  struct {
    Strings args;
    int want_code;
    std::string want_err;
  } cases[] = {
      {{"--nosuch"}, 2, "prog: ERROR: unknown option '--nosuch'\n"},
      {{"--nosuch=5"}, 7, "prog: ERROR: unknown variable 'nosuch=5'\n"},
      {{"--skip-nosuch"}, 2, "prog: ERROR: unknown option '--nosuch'\n"},
      {{"--loose-nosuch", "--port=3"}, 0, "prog: WARNING: unknown option '--nosuch'\n"},
      {{"--loose-nosuch=1"}, 0, "prog: WARNING: unknown variable 'nosuch=1'\n"},
      {{"--po"}, 3, "prog: ambiguous option '--po' (port, portable)\n"},
      {{"--p=1"}, 3, "prog: ambiguous option '--p=1' (port, portable)\n"},
      {{"--skip-p"}, 3, "prog: ambiguous option '--skip-p' (--skip-port)\n"},
      {{"-O", "po=1"}, 6, "prog: variable prefix 'po=1' is not unique\n"},
      {{"-O", "nosuch=1"}, 7, "prog: ERROR: unknown variable 'nosuch=1'\n"},
      {{"-O", "loose-port=1"}, 7, "prog: ERROR: unknown variable 'loose-port=1'\n"},
      {{"-O"}, 5, "prog: Option '-O' requires an argument\n"},
      {{"--set-variable"}, 5, "prog: Option '--set-variable' requires an argument\n"},
      {{"--set-variable="}, 5, "prog: Option '--set-variable' requires an argument\n"},
      {{"--set-variableX"}, 2, "prog: ERROR: unknown option '---set-variableX'\n"},
      {{"-O", "help=1"}, 4, "prog: option 'help' cannot take an argument\n"},
      {{"--help=1"}, 4, "prog: option '--help' cannot take an argument\n"},
      {{"--skip-help"}, 4, "prog: option '--help' cannot take an argument\n"},
      {{"--port"}, 5, "prog: option '--port' requires an argument\n"},
      {{"--port=10x"}, 9,
       "Unknown suffix 'x' used for variable 'port' (value '10x')\n"
       "prog: Error while setting value '10x' to 'port'\n"},
      {{"--port", "abc"}, 9,
       "Unknown suffix 'a' used for variable 'port' (value 'abc')\n"
       "prog: Error while setting value 'abc' to 'port'\n"},
      {{"--maximum-port=10"}, 10, "prog: Error while setting value '10' to 'port'\n"},
      {{"-vx"}, 2, "prog: unknown option '-x'\n"},
      {{"-p"}, 5, "prog: option '-p' requires an argument\n"},
      {{"-"}, 0, ""},
  };
  for (const auto &c : cases) {
    ChildResult r = run_in_child([&] {
      ArgVector v(c.args);
      int code = v.Parse(table_.data());
      // The child works on its own copy of the fixture, so the parent's port_ does not change.
      // Printing the value is how the parent gets to see it.
      printf("port=%d", port_);
      return code;
    });
    EXPECT_EQ(r.status, c.want_code) << c.args[0];
    EXPECT_EQ(r.err, c.want_err) << c.args[0];
    // This picks out the one case that has a second argument and succeeds: "--loose-nosuch"
    // followed by "--port=3".
    if (c.want_code == 0 && c.args.size() > 1) {
      EXPECT_EQ(r.out, "port=3");  // parsing went on after the warning
    }
  }

  // An unknown suffix is stored as the limited 0.
  ChildResult r = run_in_child([&] {
    // The minimum of 4 tells the outcomes apart: had the 7 of "7q" been kept, 7 would be printed,
    // but the 0 that replaces it is raised to 4.
    ka_option options[] = {{.name = "n", .id = 256, .variable = &port_, .value_kind = OPT_INT,
                            .argument_kind = ARG_REQUIRED, .min_value = 4},
                           {}};
    ArgVector v({"--n=7q"});
    int code = v.Parse(options);
    printf("%d", port_);
    return code;
  });
  EXPECT_EQ(r.status, KA_GETOPT_UNKNOWN_SUFFIX);
  EXPECT_EQ(r.out, "4");
}

TEST_F(OptionParserTest, SilencedParserStillReportsBadValues) {
  // The switch silences messages about unknown, ambiguous and incomplete options and the "loose-"
  // warning. Messages about a value that could not be used still appear, and the returned codes
  // are the same as with messages on.
  struct {
    Strings args;
    int want_code;
    std::string want_err;
  } cases[] = {
      {{"--nosuch"}, 2, ""},
      {{"--po"}, 3, ""},
      {{"-p"}, 5, ""},
      {{"--loose-nosuch"}, 0, ""},
      {{"--port=1z"}, 9,
       "Unknown suffix 'z' used for variable 'port' (value '1z')\n"
       "prog: Error while setting value '1z' to 'port'\n"},
      {{"--maximum-port=1"}, 10, "prog: Error while setting value '1' to 'port'\n"},
  };
  for (const auto &c : cases) {
    ChildResult r = run_in_child([&] {
      // Set inside the child, so the parent's switch is untouched and needs no restoring.
      ka_getopt_print_errors = 0;
      // Every case in this table has exactly one argument, so the first is the whole command line.
      ArgVector v({c.args[0]});
      return v.Parse(table_.data());
    });
    EXPECT_EQ(r.status, c.want_code) << c.args[0];
    EXPECT_EQ(r.err, c.want_err) << c.args[0];
  }
}

TEST(OptionParserOutput, HelpScreen) {
  // The help screen shows names and kinds but no values, so these variables lend the table their
  // addresses and need no contents.
  int32 number;
  byte flag;
  char *text;
  // An id of 0 ends the table even when the entry has a name, as the last one shows. The kind
  // decides what follows a name: "=#" for numbers, "=name" for texts, in brackets if the argument
  // is optional.
  ka_option options[] = {
      {.name = "port", .id = 'P', .help_text = "Port number to use for connection.",
       .variable = &number, .value_kind = OPT_INT, .argument_kind = ARG_REQUIRED},
      {.name = "character-sets-dir", .id = 256, .help_text = "Directory where character sets are.",
       .variable = &text, .value_kind = OPT_STR, .argument_kind = ARG_REQUIRED},
      {.name = "compress", .id = 'C', .help_text = "Use compression in server/client protocol.",
       .variable = &flag, .value_kind = OPT_BOOL},
      {.name = "", .id = 'V', .help_text = "Output version information and exit."},
      {.name = "debug", .id = '#', .help_text = "Output debug log.", .variable = &text,
       .value_kind = OPT_STR_ALLOC, .argument_kind = ARG_OPTIONAL},
      {.name = "wait", .id = 'w'},
      {.name = "connect-timeout-in-seconds", .id = 257, .variable = &number,
       .value_kind = OPT_ULONG, .argument_kind = ARG_REQUIRED},
      {.name = "batch", .id = 258,
       .help_text = "Don't use history file. Disable interactive behavior. (Enables "
                    "--silent) and print results using tab as the column separator, with "
                    "each row on a new line.",
       .variable = &number, .value_kind = OPT_UINT, .argument_kind = ARG_OPTIONAL},
      {.name = "word", .id = 259,
       .help_text = "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa end"},
      {.name = "edge", .id = 260,  // the 58th character is a space
       .help_text = "Exactly fifty-seven characters and then a space come here here"},
      {.name = "seventeen-letters", .id = 261, .help_text = "Ends at column 22."},
      {.name = "after-the-end", .id = 0, .help_text = "never printed"},
  };
  ChildResult r = run_in_child([&] {
    ka_print_help(options);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Help texts start at column 22. "  --seventeen-letters " is 2 + 2 + 17 + 1 = 22 characters and
  // just fits, while "  --character-sets-dir=name " is 28, so its text moves to the next line.
  const std::string indent(22, ' ');
  // A line holds up to 57 characters of help text and breaks at a space. In "edge" the first 57
  // characters end exactly before a space, so the line is filled and that space is dropped. A word
  // longer than a line is cut in the middle.
  EXPECT_EQ(r.out,
            "  -P, --port=#        Port number to use for connection.\n"
            "  --character-sets-dir=name \n" +
                indent + "Directory where character sets are.\n" +
                "  -C, --compress      Use compression in server/client protocol.\n"
                "  -V                  Output version information and exit.\n"
                "  -#, --debug[=name]  Output debug log.\n"
                "  -w, --wait          \n"
                "  --connect-timeout-in-seconds=# \n"
                "  --batch[=#]         Don't use history file. Disable interactive behavior.\n" +
                indent + "(Enables --silent) and print results using tab as the\n" + indent +
                "column separator, with each row on a new line.\n" +
                "  --word              "
                "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n" +
                indent + "aaaaaaaaaaa end\n" +
                "  --edge              "
                "Exactly fifty-seven characters and then a space come here\n" +
                indent + "here\n" + "  --seventeen-letters Ends at column 22.\n");
}

TEST(OptionParserOutput, VariableListing) {
  // The numbers show whether each kind is read with the right width and sign: 4000000000 would
  // print as a negative number if taken for a signed 32-bit value.
  byte yes = 1, no = 0;
  int32 negative = -5, long_value = -7;
  uint32 big = 4000000000u, ulong_value = 4294967295u;
  int64 longlong_value = INT64_MIN;
  uint64 ulonglong_value = UINT64_MAX;
  char *none = nullptr;
  char abc[] = "abc";
  char *text = abc;
  ka_option options[] = {
      {.name = "yes", .id = 256, .variable = &yes, .value_kind = OPT_BOOL},
      {.name = "no", .id = 'n', .variable = &no, .value_kind = OPT_BOOL},
      {.name = "int", .id = 257, .variable = &negative, .value_kind = OPT_INT},
      {.name = "uint", .id = 258, .variable = &big, .value_kind = OPT_UINT},
      {.name = "long", .id = 259, .variable = &long_value, .value_kind = OPT_LONG},
      {.name = "ulong", .id = 260, .variable = &ulong_value, .value_kind = OPT_ULONG},
      {.name = "longlong", .id = 261, .variable = &longlong_value, .value_kind = OPT_LONGLONG},
      {.name = "ulonglong", .id = 262, .variable = &ulonglong_value,
       .value_kind = OPT_ULONGLONG},
      {.name = "no-variable", .id = 263, .value_kind = OPT_INT},
      {.name = "callback-only", .id = 264, .variable = &negative, .value_kind = OPT_NONE},
      {.name = "unset-text", .id = 265, .variable = &none, .value_kind = OPT_STR},
      {.name = "text", .id = 266, .variable = &text, .value_kind = OPT_STR_ALLOC},
      {.name = "a-name-that-runs-past-the-value-column", .id = 267, .variable = &yes,
       .value_kind = OPT_BOOL},
      {},
  };
  ChildResult r = run_in_child([&] {
    // No parse comes first, so the listing shows what the variables hold at this moment and not
    // the defaults in the table.
    ka_print_variables(options);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  // Values start at column 34, and a longer name is followed by a single space. Two entries are
  // missing from the list: "no-variable", which has nowhere to read a value from, and
  // "callback-only", whose kind is OPT_NONE although it has a variable.
  EXPECT_EQ(r.out,
            "\nVariables (--variable-name=value)\n"
            "and boolean options {FALSE|TRUE}  Value (after reading options)\n"
            "--------------------------------- -----------------------------\n"
            "yes                               TRUE\n"
            "no                                FALSE\n"
            "int                               -5\n"
            "uint                              4000000000\n"
            "long                              -7\n"
            "ulong                             4294967295\n"
            "longlong                          -9223372036854775808\n"
            "ulonglong                         18446744073709551615\n"
            "unset-text                        (No default value)\n"
            "text                              abc\n"
            "a-name-that-runs-past-the-value-column TRUE\n");
}

// The usual road: option-file settings first, the command line overriding them.
TEST_F(OptionParserTest, ParsesWhatTheOptionFileLoaderBuilt) {
  // ka_init returns false on success.
  ASSERT_FALSE(ka_init());
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/ka_getopt_cnf.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/my.cnf";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The lines cover the forms a setting can take: plain, quoted with a space inside, a bare name
  // with "skip-", and spaces around '=' with a size suffix.
  fputs("[client]\nport=5\ntext=\"a b\"\nskip-foo\nsize = 2k\n", f);
  fclose(f);
  // Gives the file a fixed mode, whatever the umask of the test run made of it.
  chmod(path.c_str(), 0644);

  ArgVector v({"--defaults-file=" + path, "--port=7", "file.sql"});
  // Local copies, because load_defaults replaces both the count and the vector, while v keeps its
  // own.
  int argc = v.argc();
  char **argv = v.argv();
  const char *groups[] = {"client", nullptr};
  ASSERT_EQ(load_defaults("ka", groups, &argc, &argv), 0);
  // handle_options moves argv forward, but free_defaults needs the pointer load_defaults returned,
  // so it is saved here.
  char **built = argv;
  ASSERT_EQ(handle_options(&argc, &argv, table_.data(), nullptr), 0);
  EXPECT_EQ(port_, 7);
  EXPECT_STREQ(text_, "a b");
  EXPECT_EQ(foo_, 0);
  EXPECT_EQ(size_, 1000);  // 2048 limited by max_value
  // "--defaults-file" must not have reached the parser: it is not in the table and would have
  // failed as unknown.
  ASSERT_EQ(argc, 1);
  EXPECT_STREQ(argv[0], "file.sql");
  EXPECT_EQ(argv[1], nullptr);
  // Comes after the checks because text_ points straight into the built arguments and is not valid
  // once they are freed.
  free_defaults(built);
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
