// Call tracking and output of the debug trace: entry and exit lines with their
// indentation, tagged prints, memory dumps, the prefix columns and the filters.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/dbug/trace_fixture.h"

namespace {

using dbug_test::frame;
using dbug_test::print;

// Drives frames by hand under different control strings and compares the whole trace text,
// including indentation and column widths. Most tests pass a lambda to traced(), which pushes the
// control string, runs the calls, pops it and returns the file's text. Call depth, errno, _no_db_
// and the process name live outside the single test, so frames are left again and switches reset
// before a test ends; the fixture restores the process name. The last test goes through the DBUG
// macros instead of the frame helper.
class TraceTest : public dbug_test::TraceFixture {};

// A main that calls a child that prints, all with the default source lines.
void main_and_child() {
  frame main_frame, child_frame;
  main_frame.enter("main");
  print("info", "before %s", "child");
  child_frame.enter("child");
  print("info", "value %d", 7);
  child_frame.leave();
  main_frame.leave();
}

// The first number of every line counts from 1: the output line count keeps
// running across tests.
std::string renumber(const std::string &text) {
  std::string out;
  long first = -1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Keeps the newline in the piece, so the rebuilt text has the same line ends as the input.
    std::string line = text.substr(start, end - start + 1);
    start = end + 1;
    long number = strtol(line.c_str(), nullptr, 10);
    // The first line sets the base: numbers 17, 18, 19 come out as 1, 2, 3, and a gap in the count
    // would still show.
    if (first < 0) first = number;
    char column[32];
    snprintf(column, sizeof column, "%5ld", number - first + 1);
    // Replaces just the five-character number column; the ": " and the other columns stay as
    // written.
    out += column + line.substr(5);
  }
  return out;
}

TEST_F(TraceTest, CallsAndPrintsIndentByDepth) {
  EXPECT_EQ(traced("d:t", main_and_child),
            ">main\n"
            "| info: before child\n"
            "| >child\n"
            "| | info: value 7\n"
            "| <child\n"
            "<main\n");
  // Without call lines a print names its function instead of indenting.
  EXPECT_EQ(traced("d", main_and_child),
            "main: info: before child\n"
            "child: info: value 7\n");
  // Calls alone: prints are off.
  EXPECT_EQ(traced("t", main_and_child), ">main\n| >child\n| <child\n<main\n");
  // An empty control leaves only the output setting that traced() adds, so neither calls nor
  // prints are switched on.
  EXPECT_EQ(traced("", main_and_child), "");
}

TEST_F(TraceTest, PrefixColumnsComeInTheirOrder) {
  _db_process_ = "client";
  char pid[16];
  snprintf(pid, sizeof pid, "%5d: ", static_cast<int>(getpid()));
#ifdef ORVEX_THREAD_SAFE
  const std::string thread = "no_name: ";
#else
  // Without threads the i column shows the process id, so the expected text has to be built at run
  // time.
  const std::string thread = pid;
#endif
  struct {
    const char *control;
    std::string expected;
  } cases[] = {
      {"t:N:L:n",
       "    1:    12:    1: >main\n"
       "    2:    20:    2: | >child\n"
       "    3:    25:    2: | <child\n"
       "    4:    30:    1: <main\n"},
      {"t:F",
       "      alpha.cc: >main\n"
       "       beta.cc: | >child\n"
       "       beta.cc: | <child\n"
       "      alpha.cc: <main\n"},
      {"t:P", "client: >main\nclient: | >child\nclient: | <child\nclient: <main\n"},
      {"t:i", thread + ">main\n" + thread + "| >child\n" + thread + "| <child\n" + thread + "<main\n"},
      {"t:n:L:F:P:N", "    1: client:       alpha.cc:    12:    1: >main\n"
                      "    2: client:        beta.cc:    20:    2: | >child\n"
                      "    3: client:        beta.cc:    25:    2: | <child\n"
                      "    4: client:       alpha.cc:    30:    1: <main\n"},
  };
  // One source name has a directory and the other has none: both must appear as the bare file
  // name, right-aligned in 14 columns. The order of letters in the control does not change the
  // order of the columns, as the last case shows.
  for (const auto &c : cases) {
    std::string text = traced(c.control, [] {
      frame main_frame, child_frame;
      main_frame.enter("main", 12, "/src/lib/alpha.cc");
      child_frame.enter("child", 20, "beta.cc");
      child_frame.leave(25);
      main_frame.leave(30);
    });
    // Only output with the N column may be renumbered; in other cases renumber would overwrite
    // five characters of real text.
    if (std::string(c.control).find('N') != std::string::npos) text = renumber(text);
    EXPECT_EQ(text, c.expected) << c.control;
  }
}

TEST_F(TraceTest, PrintAndDumpCarryTheirOwnLine) {
  unsigned char bytes[3] = {0xAB, 0x01, 0xFF};
  std::string text = traced("d:L:n", [&] {
    frame main_frame;
    main_frame.enter("main", 3);
    // The first call supplies the line and keyword, the second the text, so the two must stay
    // together and in this order.
    _db_pargs_(41, "info");
    _db_doprnt_("x=%d", 5);
    _db_dump_(42, "mem", bytes, 3);
    main_frame.leave(50);
  });
  char address[32];
  // The dump writes the block's address in hex without a prefix, so the expected text is made from
  // the real address.
  snprintf(address, sizeof address, "%lx", reinterpret_cast<unsigned long>(bytes));
  EXPECT_EQ(text, std::string("   41:    1: main: info: x=5\n"
                              "   42:    1: main: mem: Memory: ") +
                      address + "  Bytes: (3)\nAB 01 FF \n");
}

TEST_F(TraceTest, DumpWrapsAfterTwentySixBytes) {
  // 60 bytes cover the longest case, 53. Each byte holds its own index, so a skipped or repeated
  // byte shows up in the text.
  std::vector<unsigned char> bytes(60);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<unsigned char>(i);
  auto hex_run = [](int from, int count) {
    std::string run;
    char item[4];
    for (int i = from; i < from + count; i++) {
      snprintf(item, sizeof item, "%02X ", i);
      run += item;
    }
    return run;
  };
  // The lengths lie around the row limit: 26 fills one row without a blank row after it, 27 puts
  // 1A on a second row, and 53 gives rows of 26, 26 and 1.
  struct {
    unsigned length;
    std::string bytes_text;
  } cases[] = {
      {0, "\n"},
      {1, "00 \n"},
      {26, hex_run(0, 26) + "\n"},
      {27, hex_run(0, 26) + "\n1A \n"},
      {30, hex_run(0, 26) + "\n" + hex_run(26, 4) + "\n"},
      {53, hex_run(0, 26) + "\n" + hex_run(26, 26) + "\n" + hex_run(52, 1) + "\n"},
  };
  for (const auto &c : cases) {
    std::string text = traced("d", [&] {
      frame main_frame;
      main_frame.enter("main");
      _db_dump_(1, "mem", bytes.data(), c.length);
      main_frame.leave();
    });
    // The header holds an address that varies, so only its byte count is looked up; the rows after
    // the first newline are compared exactly.
    size_t header_end = text.find('\n');
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_NE(text.find("Bytes: (" + std::to_string(c.length) + ")"), std::string::npos);
    EXPECT_EQ(text.substr(header_end + 1), c.bytes_text) << c.length;
  }
  // A null block with a length writes only the header and the ending newline.
  std::string text = traced("d", [] { _db_dump_(1, "mem", nullptr, 10); });
  // No frame has been entered here, so the function is shown as "?func".
  EXPECT_EQ(text, "?func: mem: Memory: 0  Bytes: (10)\n\n");
}

TEST_F(TraceTest, KeywordListSelectsPrints) {
  // Each flag starts as the opposite of its expected value, so a call that did nothing would fail
  // the test.
  bool sql_on = false, net_on = true;
  std::string text = traced("d,sql", [&] {
    frame main_frame;
    main_frame.enter("main");
    print("sql", "select %d", 1);
    print("net", "read %d", 4);
    _db_dump_(1, "net", reinterpret_cast<const unsigned char *>("ab"), 2);
    sql_on = _db_keyword_("sql");
    net_on = _db_keyword_("net");
    main_frame.leave();
  });
  // The list filters the dump as well: its keyword "net" is not selected, so it leaves no header
  // either.
  EXPECT_EQ(text, "main: sql: select 1\n");
  EXPECT_TRUE(sql_on);
  EXPECT_FALSE(net_on);
}

TEST_F(TraceTest, FiltersByDepthFunctionAndProcess) {
  // Three levels: main calls child calls grand; each prints.
  auto three_levels = [] {
    frame main_frame, child_frame, grand_frame;
    main_frame.enter("main");
    print("info", "in main");
    child_frame.enter("child");
    grand_frame.enter("grand");
    print("info", "in grand");
    grand_frame.leave();
    child_frame.leave();
    main_frame.leave();
  };
  // With depth limit 2, grand at depth 3 loses its call lines and its print. A function left out
  // by the f list still counts as a level, which is why grand keeps two bars when child is hidden.
  // The p cases rely on the process name being "dbug" when the test starts.
  struct {
    const char *control;
    const char *expected;
  } cases[] = {
      {"t,2", ">main\n| >child\n| <child\n<main\n"},
      {"d:t,2", ">main\n| info: in main\n| >child\n| <child\n<main\n"},
      {"t,0", ""},
      {"t:f,child", "| >child\n| <child\n"},
      {"d:f,grand", "grand: info: in grand\n"},
      {"t:f,grand,main", ">main\n| | >grand\n| | <grand\n<main\n"},
      {"t:p,other", ""},
      {"t:p,other,dbug", ">main\n| >child\n| | >grand\n| | <grand\n| <child\n<main\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(traced(c.control, three_levels), c.expected) << c.control;
}

TEST_F(TraceTest, SubLevelRestartsTheIndentation) {
  frame main_frame, child_frame, grand_frame;
  // These two calls happen before the push, so they write nothing to the file but still raise the
  // depth to 2.
  main_frame.enter("main");
  child_frame.enter("child");
  std::string text = traced("t:r:n", [&] {
    grand_frame.enter("grand");
    grand_frame.leave();
  });
  // Left after traced() has popped its settings, innermost first, so the depth is back at its
  // start for the next test.
  child_frame.leave();
  main_frame.leave();
  // The n column still shows the real depth 3, while the indentation counts from the level at the
  // push and so draws no bars.
  EXPECT_EQ(text, "   3: >grand\n   3: <grand\n");
}

TEST_F(TraceTest, MissingReturnIsReportedAndTheLevelRestored) {
  _db_process_ = "app";
  std::string text = traced("t", [] {
    frame main_frame, child_frame, next_frame;
    main_frame.enter("main");
    child_frame.enter("child");  // child never returns through the trace
    // The current level is child's 2 but main's frame saved 1. The mismatch is reported under the
    // name of the function still open, child, in place of main's exit line, and the level goes
    // back so that next is entered without indentation.
    main_frame.leave();
    next_frame.enter("next");
    next_frame.leave();
  });
  EXPECT_EQ(text,
            ">main\n"
            "| >child\n"
            "app: missing DBUG_RETURN or DBUG_VOID_RETURN macro in function \"child\"\n"
            ">next\n"
            "<next\n");
}

TEST_F(TraceTest, JumpRestoresTheSavedLevel) {
  std::string text = traced("t:n", [] {
    frame main_frame, child_frame, grand_frame;
    main_frame.enter("main");
    // Saves level 1. No real jump takes place; only the level tracking is exercised.
    _db_setjmp_();
    child_frame.enter("child");
    grand_frame.enter("grand");
    // Brings the level from 3 back to 1, so main's return matches its frame and no missing return
    // is reported for child or grand.
    _db_longjmp_();  // the application jumped back into main
    // Writes nothing because d is off in this control string.
    print("info", "unused");
    main_frame.leave();
  });
  EXPECT_EQ(text, "   1: >main\n   2: | >child\n   3: | | >grand\n   1: <main\n");
}

TEST_F(TraceTest, NoDbSilencesEntryAndReturn) {
  _no_db_ = 1;
  _db_push_("-#");  // nothing after the marker: stays silenced
  EXPECT_EQ(_no_db_, 1);
  _db_pop_();
  std::string text = traced("t", [] {
    frame main_frame;
    main_frame.enter("main");  // a non-empty control string cleared the switch
    // The switch covers both the entry and the return of quiet, so the level seen by main's return
    // is still its own.
    _no_db_ = 1;
    frame quiet;
    quiet.enter("quiet");
    quiet.leave();
    _no_db_ = 0;
    main_frame.leave();
  });
  EXPECT_EQ(text, ">main\n<main\n");
}

TEST_F(TraceTest, ErrnoSurvivesEveryCall) {
  std::string missing = path("no-such-dir/x.log");
  // Keeps whatever the failed open writes to stderr out of the test's output; the text is fetched
  // below and dropped.
  testing::internal::CaptureStderr();
  // ERANGE is not an error that opening a file in a missing directory gives, so a leaked value
  // would be noticed.
  errno = ERANGE;
  _db_push_(("d:t:o," + missing).c_str());  // the failing open must not leak its errno
  EXPECT_EQ(errno, ERANGE);
  _db_pop_();
  testing::internal::GetCapturedStderr();

  // Each value is copied right after its call and compared only at the end, since the checks
  // themselves could change errno.
  int after_enter = 0, after_print = 0, after_dump = 0, after_keyword = 0, after_return = 0;
  std::string text = traced("d:t", [&] {
    frame main_frame;
    errno = EDOM;
    main_frame.enter("main");
    after_enter = errno;
    print("info", "x");
    after_print = errno;
    _db_dump_(1, "info", reinterpret_cast<const unsigned char *>("a"), 1);
    after_dump = errno;
    _db_keyword_("info");
    after_keyword = errno;
    main_frame.leave();
    after_return = errno;
  });
  // Makes sure the calls really wrote something; with tracing off, an unchanged errno would prove
  // little.
  EXPECT_FALSE(text.empty());
  for (int value : {after_enter, after_print, after_dump, after_keyword, after_return})
    EXPECT_EQ(value, EDOM);
}

// An instrumented function written with the macros.
int square(int value) {
  DBUG_ENTER("square");
  DBUG_PRINT("info", ("value %d", value));
  // Adding 0 lets the statement run under the selected keyword without changing the result, 9 for
  // an input of 3.
  DBUG_EXECUTE("info", value += 0;);
  // With the control "d,info:t" the keyword "mem" is not selected, so this dump leaves nothing in
  // the expected text.
  DBUG_DUMP("mem", reinterpret_cast<const unsigned char *>("\x01\x02"), 2);
  DBUG_RETURN(value * value);
}

// Covers the return macro for functions without a value, which must write the same kind of exit
// line.
void noop() {
  DBUG_ENTER("noop");
  DBUG_VOID_RETURN;
}

TEST_F(TraceTest, MacrosTraceTheirFunction) {
  int result = 0;
  std::string text = traced("d,info:t", [&] {
    result = square(3);
    noop();
  });
  EXPECT_EQ(result, 9);
  EXPECT_EQ(text, ">square\n| info: value 3\n<square\n>noop\n<noop\n");
}

}  // namespace
