// Control strings and the settings stack: option syntax, output files and streams,
// what a pop restores, the delay, and a process that never pushed.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/dbug/trace_fixture.h"

namespace {

using dbug_test::frame;
using dbug_test::print;
using dbug_test::read_file;
using dbug_test::write_file;

class ControlStringTest : public dbug_test::TraceFixture {};

void one_call() {
  frame main_frame;
  main_frame.enter("main");
  main_frame.leave();
}

TEST_F(ControlStringTest, ListsSplitOnCommasAndDoubledColonsAreLiteral) {
  const std::string long_keyword(5000, 'k');
  struct {
    std::string control;
    std::string keyword;
    bool enabled;
  } cases[] = {
      {"d,x::y,z", "x:y", true},
      {"d,x::y,z", "z", true},
      {"d,x::y,z", "x", false},
      {"-#d,sql", "sql", true},
      {"d,sql:t", "net", false},
      {"d,", "anything", true},  // an empty list is no list
      {"d,a,,b", "b", true},
      {"d", "anything", true},
      {"t", "anything", false},
      {"dx", "anything", true},  // text after the letter without a comma is ignored
      {"d," + long_keyword, long_keyword, true},
      {"d," + long_keyword, long_keyword.substr(1), false},
      {"q:d,a::b::c", "a:b:c", true},  // unknown letters are skipped
  };
  for (const auto &c : cases) {
    bool enabled = !c.enabled;
    traced(c.control, [&] {
      frame main_frame;
      main_frame.enter("main");
      enabled = _db_keyword_(c.keyword.c_str());
      main_frame.leave();
    });
    EXPECT_EQ(enabled, c.enabled) << c.control.substr(0, 40) << " / " << c.keyword.substr(0, 40);
  }
}

TEST_F(ControlStringTest, FunctionNameWithAColon) {
  std::string text = traced("t:f,a::b", [] {
    frame outer, inner;
    outer.enter("a");
    inner.enter("a:b");
    inner.leave();
    outer.leave();
  });
  EXPECT_EQ(text, "| >a:b\n| <a:b\n");
}

TEST_F(ControlStringTest, WriteTruncatesAndAppendKeeps) {
  std::string file = path("out.log");
  struct {
    char letter;
    std::string expected;
  } cases[] = {
      {'o', ">main\n<main\n"},
      {'O', ">main\n<main\n"},
      {'a', "old\n>main\n<main\n"},
      {'A', "old\n>main\n<main\n"},
  };
  for (const auto &c : cases) {
    write_file(file, "old\n");
    _db_push_(("t:" + std::string(1, c.letter) + "," + file).c_str());
    one_call();
    _db_pop_();
    EXPECT_EQ(read_file(file), c.expected) << c.letter;
  }
}

TEST_F(ControlStringTest, LastOutputOptionWins) {
  std::string first = path("first.log"), second = path("second.log"), third = path("third.log");
  _db_push_(("t:o," + first + ":o," + second + "," + third).c_str());
  one_call();
  _db_pop_();
  EXPECT_EQ(read_file(first), "");
  EXPECT_EQ(read_file(second), "");
  EXPECT_EQ(read_file(third), ">main\n<main\n");
}

TEST_F(ControlStringTest, FlushingOptionsMakeOutputVisibleAtOnce) {
  std::string file = path("live.log");
  auto visible_before_pop = [&](const std::string &control) {
    _db_push_((control + file).c_str());
    one_call();
    std::string seen = read_file(file);
    _db_pop_();
    return seen;
  };
  EXPECT_EQ(visible_before_pop("t:O,"), ">main\n<main\n");
  EXPECT_EQ(visible_before_pop("t:A,"), ">main\n<main\n>main\n<main\n");
#ifdef ORVEX_THREAD_SAFE
  EXPECT_EQ(visible_before_pop("t:o,"), ">main\n<main\n");  // always flushed
#else
  EXPECT_EQ(visible_before_pop("t:o,"), "");  // buffered until the pop closes it
#endif
}

TEST_F(ControlStringTest, NoFileOrDashMeansStandardOutput) {
  for (const char *control : {"t:o", "t:o,-", "t:A,-"}) {
    testing::internal::CaptureStdout();
    _db_push_(control);
    EXPECT_EQ(_db_fp_, stdout);
    one_call();
    _db_pop_();
    fputs("after\n", stdout);  // the pop left standard output open
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ">main\n<main\nafter\n") << control;
  }
}

TEST_F(ControlStringTest, UnopenableFileIsReportedAndOutputStays) {
  FILE *before = _db_fp_;
  std::string missing = path("no-such-dir/trace.log");
  _db_process_ = "tool";
  testing::internal::CaptureStderr();
  _db_push_(("t:o," + missing).c_str());
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(_db_fp_, before);
  _db_pop_();
  EXPECT_EQ(message, "tool: can't open debug output stream \"" + missing +
                         "\": No such file or directory\n");
}

TEST_F(ControlStringTest, PopReturnsToTheSettingsBelow) {
  std::string a = path("a.log"), c = path("c.log");
  _db_push_(("t:o," + a).c_str());
  FILE *a_stream = _db_fp_;
  _db_push_("d");  // no output option: keeps writing to a.log
  EXPECT_EQ(_db_fp_, a_stream);
  EXPECT_EQ(_db_on_, 1);
  {
    frame main_frame;
    main_frame.enter("main");  // calls are not traced by these settings
    print("info", "in d");
    main_frame.leave();
  }
  _db_push_(("t:o," + c).c_str());
  one_call();
  _db_pop_();  // closes c.log; back to the "d" settings and their stream
  EXPECT_EQ(_db_fp_, a_stream);
  EXPECT_EQ(_db_on_, 1);
  _db_pop_();
  EXPECT_EQ(_db_fp_, a_stream);
  EXPECT_EQ(_db_on_, 0);  // the restored settings lack 'd'
  one_call();
  _db_pop_();
  EXPECT_EQ(read_file(c), ">main\n<main\n");
  EXPECT_EQ(read_file(a), "main: info: in d\n>main\n<main\n");
}

TEST_F(ControlStringTest, DelayWaitsAfterEachOutput) {
  using clock = std::chrono::steady_clock;
  struct {
    const char *control;
    bool waits;
  } cases[] = {
#ifdef ORVEX_THREAD_SAFE
      {"t:D,10:o,", true},
#else
      {"t:D,10:o,", false},  // only flushing output waits here
      {"t:D,10:O,", true},
#endif
      {"t:D,9:O,", false},   // tenths below one second round down to none
      {"t:D,-30:O,", false},
      {"t:D:O,", false},
  };
  for (const auto &c : cases) {
    _db_push_((c.control + path("delay.log")).c_str());
    auto start = clock::now();
    frame main_frame;
    main_frame.enter("main");  // one line written
    auto elapsed = clock::now() - start;
    _db_push_("");  // the return writes nothing and waits no more
    main_frame.leave();
    _db_pop_();
    _db_pop_();
    if (c.waits)
      EXPECT_GE(elapsed, std::chrono::seconds(1)) << c.control;
    else
      EXPECT_LT(elapsed, std::chrono::seconds(1)) << c.control;
  }
}

// A process that never pushed: the first trace call pushes "", which traces
// nothing, and a pop of that single element only clears _db_on_.
TEST(ControlStringFreshProcessTest, FirstCallPushesEmptySettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a re-executed, untouched process
  EXPECT_EXIT(
      {
        if (ka_init()) _exit(2);
        if (_db_fp_ != nullptr) _exit(3);
        frame main_frame;
        main_frame.enter("main");
        print("info", "nothing");
        main_frame.leave();
        if (_db_fp_ != stderr) _exit(4);
        _db_on_ = 1;
        _db_pop_();
        if (_db_on_ != 0 || _db_fp_ != stderr) _exit(5);
        _db_push_("");
        _db_pop_();
        _db_pop_();
        if (_db_keyword_("info")) _exit(6);
        fflush(stderr);
        _exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
