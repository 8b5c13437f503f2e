// Numbered error reporting: template expansion, table lookup and the default printer.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "ka_error.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::report_capture;

// Registers a table of test templates in slot 1 (numbers 1000 to 1999) for one test.
class ErrorTest : public ::testing::Test {
 protected:
  // A template's number is kBase plus its index, so an entry added in the middle of the table
  // shifts the numbers used by the tests below.
  static constexpr int kBase = 1000;
  // The null pointer marks the end for the lookup. It sits at index 7, which makes kBase + 7 the
  // first number without a text.
  static inline const char *templates[] = {
      "100%% sure %d",   // 1000
      "[%5d|%-3u|%ld]",  // 1001
      "%x and %5x",      // 1002
      "<%-10s>",         // 1003
      "ends in %",       // 1004
      "ends in %5",      // 1005
      "%s=%s",           // 1006
      nullptr,
  };

  // ka_errmsg is shared by the whole process, so the previous table is kept here and put back
  // after each test.
  void SetUp() override {
    saved_slot_ = ka_errmsg[1];
    ka_errmsg[1] = templates;
  }
  void TearDown() override { ka_errmsg[1] = saved_slot_; }

 private:
  const char **saved_slot_ = nullptr;
};

TEST_F(ErrorTest, ExpandsTemplatesByTheirOwnRules) {
  const std::string long_name(300, 'n');
  const std::string filler(240, 'n');
  struct expansion_case {
    const char *what;
    std::function<void()> report;
    std::string expected;
  };
  // The calls sit in lambdas because their argument lists differ. At the limit, 33 + 224 = 257
  // still fits and 33 + 225 = 258 does not. The strings made by substr live until ka_error
  // returns, long enough for the expansion. A conversion that is left as text loses its width: %5x
  // comes out as %x, and a %-10s whose value does not fit as %s.
  expansion_case cases[] = {
      {"out of memory", [] { ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, 1000); },
       "Out of memory (Needed 1000 bytes)"},
      {"file not found", [] { ka_error(KA_ERR_FILE_NOT_FOUND, KA_MSG_ERROR, "a", 2); },
       "File 'a' not found (Errcode: 2)"},
      {"negative %d", [] { ka_error(KA_ERR_CANT_LOCK, KA_MSG_ERROR, -13); },
       "Can't lock file (Errcode: -13)"},
      {"%u of -1", [] { ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, -1); },
       "Out of memory (Needed 4294967295 bytes)"},
      {"two strings", [] { ka_error(KA_ERR_RENAME, 0, "x", "y", 17); },
       "Error on rename of 'x' to 'y' (Errcode: 17)"},
      // A value that would push the text past the limit is skipped but consumed.
      {"string too long",
       [&] { ka_error(KA_ERR_FILE_NOT_FOUND, KA_MSG_ERROR, long_name.c_str(), 2); },
       "File '%s' not found (Errcode: 2)"},
      // With a 33-character template a value fits while 33 + length <= 257.
      {"string at the limit",
       [&] { ka_error(KA_ERR_FILE_NOT_FOUND, 0, filler.substr(0, 224).c_str(), 2); },
       "File '" + filler.substr(0, 224) + "' not found (Errcode: 2)"},
      {"string just over the limit",
       [&] { ka_error(KA_ERR_FILE_NOT_FOUND, 0, filler.substr(0, 225).c_str(), 2); },
       "File '%s' not found (Errcode: 2)"},
      {"empty text of number 8", [] { ka_error(8, KA_MSG_ERROR); }, ""},
      {"%% and %d", [] { ka_error(kBase + 0, 0, 7); }, "100% sure 7"},
      {"widths ignored, l accepted", [] { ka_error(kBase + 1, 0, 42, -1, 9); },
       "[42|4294967295|9]"},
      {"unknown conversions stay as text", [] { ka_error(kBase + 2, 0); }, "%x and %x"},
      {"too long with a width", [&] { ka_error(kBase + 3, 0, long_name.c_str()); }, "<%s>"},
      {"short string with a width", [] { ka_error(kBase + 3, 0, "ok"); }, "<ok>"},
      {"trailing %", [] { ka_error(kBase + 4, 0); }, "ends in %"},
      {"trailing % and width", [] { ka_error(kBase + 5, 0); }, "ends in %"},
      {"second value skipped, first kept",
       [&] { ka_error(kBase + 6, 0, "key", long_name.c_str()); }, "key=%s"},
  };
  for (const expansion_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps the count at one report per call.
    report_capture capture;
    c.report();
    ASSERT_EQ(capture.reports().size(), 1u);
    EXPECT_EQ(capture.reports()[0].message, c.expected);
  }
}

TEST_F(ErrorTest, HandsNumberAndFlagsToTheHookAndReturnsItsResult) {
  // Static because a lambda that serves as a plain function pointer cannot capture locals.
  static int seen_error;
  static ka_flags seen_flags;
  ka_error_hook saved = error_handler_hook;
  error_handler_hook = [](int error, const char *, ka_flags flags) {
    seen_error = error;
    seen_flags = flags;
    return 77;
  };
  EXPECT_EQ(ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, 1000), 77);
  // These checks use literal numbers, which pin the values of the constants: KA_ERR_OUT_OF_MEMORY
  // is 5, KA_MSG_ERROR is 0x24 and KA_MSG_DISK_FULL is 0x44. Changing one of them fails the test.
  EXPECT_EQ(seen_error, 5);
  EXPECT_EQ(seen_flags, 0x24u);
  EXPECT_EQ(ka_message(2005, "text", KA_MSG_DISK_FULL), 77);
  EXPECT_EQ(seen_error, 2005);
  EXPECT_EQ(seen_flags, 0x44u);
  error_handler_hook = saved;
}

TEST_F(ErrorTest, FirstGlobalReportRegistersTheGlobalTable) {
  // Empties slot 0 to restore the state before any report, so ka_error has to put globerrs there
  // itself before it can look up the text.
  ka_errmsg[0] = nullptr;
  report_capture capture;
  ka_error(KA_ERR_SYNC, 0, "f", 5);
  EXPECT_EQ(ka_errmsg[0], globerrs);
  EXPECT_EQ(capture.last_message(), "Can't sync file 'f' to disk (Errcode: 5)");
}

TEST_F(ErrorTest, NumbersWithoutATextAreNamed) {
  // Slot 2 may hold a table already. It is emptied for the lookups and restored before the ASSERT,
  // which could leave the test early.
  const char **saved_client_slot = ka_errmsg[2];
  ka_errmsg[2] = nullptr;
  report_capture capture;
  ka_error(3001, 0);                  // empty slot
  ka_error(2000, 0);                  // slot 2 before registration
  ka_error(kBase + 7, 0);             // beyond the table's null end
  ka_error(kBase + 500, 0);           // far beyond it
  // The expected text names 28, so KA_ERR_LAST is 27. Adding a global error moves this number, and
  // the literal below has to follow.
  ka_error(KA_ERR_LAST + 1, 0);       // beyond the global table
  // A negative number belongs to no slot and must not end up as a table index.
  ka_error(-1, 0);
  ka_errmsg[2] = saved_client_slot;
  ASSERT_EQ(capture.reports().size(), 6u);
  EXPECT_EQ(capture.reports()[0].message, "Unknown error 3001");
  EXPECT_EQ(capture.reports()[1].message, "Unknown error 2000");
  EXPECT_EQ(capture.reports()[2].message, "Unknown error 1007");
  EXPECT_EQ(capture.reports()[3].message, "Unknown error 1500");
  EXPECT_EQ(capture.reports()[4].message, "Unknown error 28");
  EXPECT_EQ(capture.reports()[5].message, "Unknown error -1");
}

TEST_F(ErrorTest, PrintfErrorFormatsAndCutsToTheBuffer) {
  report_capture capture;
  // The flag word stands between the format and its values. The text comes from the format given
  // here, so the number needs no entry in a table.
  ka_printf_error(2010, "%s:%05d %c", KA_MSG_BELL, "host", 42, 'z');
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, 2010);
  EXPECT_EQ(capture.reports()[0].message, "host:00042 z");
  EXPECT_EQ(capture.reports()[0].flags, KA_MSG_BELL);

  const std::string long_text(400, 'q');
  ka_printf_error(0, "%s", 0, long_text.c_str());
  // An overlong text is cut here, whereas ka_error leaves out the whole value and keeps its
  // placeholder.
  EXPECT_EQ(capture.last_message(), long_text.substr(0, KA_ERRMSG_SIZE + 19));
}

TEST(DefaultHookTest, PrintsBellProgramNameAndMessage) {
  struct print_case {
    const char *progname;
    ka_flags flags;
    const char *message;
    std::string expected;
  };
  // KA_MSG_ERROR, 0x24, rings the bell while 0x20, 0x40 and 0x80 together do not, so the bit that
  // counts is 0x04. The bell character comes before the program name, and an empty message still
  // prints the name and a newline.
  print_case cases[] = {
      {nullptr, 0, "plain", "plain\n"},
      {"prog", 0, "named", "prog: named\n"},
      {"prog", KA_MSG_ERROR, "with bell", "\aprog: with bell\n"},
      {nullptr, KA_MSG_BELL, "bell only", "\abell only\n"},
      {nullptr, 0x20 | 0x40 | 0x80, "other bits", "other bits\n"},
      {"prog", 0, "", "prog: \n"},
  };
  const char *saved = ka_progname;
  for (const print_case &c : cases) {
    SCOPED_TRACE(c.expected);
    ka_progname = c.progname;
    ::testing::internal::CaptureStderr();
    int result = ka_message_no_curses(0, c.message, c.flags);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, c.expected);
  }
  ka_progname = saved;
}

TEST(DefaultHookTest, ReportsReachStderrThroughTheDefaultHook) {
  // Makes sure that no other hook is still installed, since the reports would then miss standard
  // error and the comparison below would mislead.
  ASSERT_EQ(error_handler_hook, ka_message_no_curses);
  const char *saved = ka_progname;
  ka_progname = "tool";
  ::testing::internal::CaptureStderr();
  // Number 8 has an empty text, so just the name, the colon and the newline appear. The second
  // report lands in the same captured output, after it.
  ka_error(8, 0);
  ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, 12);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tool: \n\atool: Out of memory (Needed 12 bytes)\n");
  ka_progname = saved;
}

}  // namespace
