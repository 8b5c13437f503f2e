// Profiling: in the single-threaded build the option 'g' writes entry, stack and
// exit records to "dbugmon.out" in the working directory; the thread-safe build
// has no profiling and ignores the option.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/dbug/trace_fixture.h"

namespace {

using dbug_test::frame;
using dbug_test::read_file;

// Runs the test body inside the fixture's directory, where "dbugmon.out" lands.
class ProfileTest : public dbug_test::TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    ASSERT_NE(getcwd(saved_dir_, sizeof saved_dir_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(saved_dir_), 0);
    TraceFixture::TearDown();
  }
  char saved_dir_[4096] = {};
};

#ifndef ORVEX_THREAD_SAFE

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(ProfileTest, RecordsEntryStackAndExit) {
  _db_pon_ = 0;
  std::string trace = traced("g:t", [] {
    frame outer, inner;
    outer.enter("outer");
    inner.enter("inner");
    inner.leave();
    outer.leave();
  });
  EXPECT_EQ(_db_pon_, 1);
  EXPECT_EQ(trace, ">outer\n| >inner\n| <inner\n<outer\n");  // tracing is unaffected
  std::vector<std::string> lines = lines_of(read_file(path("dbugmon.out")));
  ASSERT_EQ(lines.size(), 6u);
  const char *order[] = {"E outer", "S outer", "E inner", "S inner", "X inner", "X outer"};
  unsigned long frames[2] = {0, 0}, used[2] = {0, 0};
  for (size_t i = 0; i < lines.size(); i++) {
    char kind = 0, name[32] = {};
    unsigned long first = 0, second = 0;
    std::string kind_and_name;
    if (sscanf(lines[i].c_str(), "S\t%lx\t%lx\t%31s", &first, &second, name) == 3) {
      int which = std::string(name) == "outer" ? 0 : 1;
      frames[which] = first;
      used[which] = second;
      kind_and_name = std::string("S ") + name;
    } else if (sscanf(lines[i].c_str(), "%c\t%lu\t%31s", &kind, &first, name) == 3 &&
               (kind == 'E' || kind == 'X')) {
      kind_and_name = std::string(1, kind) + " " + name;
    }
    EXPECT_EQ(kind_and_name, order[i]) << lines[i];
  }
  // The frame addresses are those of the frames' own variables; the stack used by
  // the inner frame is its distance from the outer one.
  EXPECT_NE(frames[0], 0u);
  unsigned long distance = frames[0] > frames[1] ? frames[0] - frames[1] : frames[1] - frames[0];
  EXPECT_EQ(used[1], distance);
}

TEST_F(ProfileTest, FunctionListLimitsTheProfile) {
  traced("g,inner", [] {
    frame outer, inner;
    outer.enter("outer");
    inner.enter("inner");
    inner.leave();
    outer.leave();
  });
  std::vector<std::string> lines = lines_of(read_file(path("dbugmon.out")));
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string &line : lines) EXPECT_EQ(line.substr(line.rfind('\t')), "\tinner");
}

TEST_F(ProfileTest, MissingReturnRestartsTheStackChain) {
  traced("g", [] {
    frame outer;
    outer.enter("outer");
    {
      frame lost;
      lost.enter("lost");  // returns without the trace: its frame is gone afterwards
    }
    outer.leave();
    frame next;
    next.enter("next");
    next.leave();
  });
  std::vector<std::string> lines = lines_of(read_file(path("dbugmon.out")));
  ASSERT_EQ(lines.size(), 7u);  // E/S outer, E/S lost, E/S/X next
  unsigned long address = 0, used = 1;
  char name[32] = {};
  ASSERT_EQ(sscanf(lines[5].c_str(), "S\t%lx\t%lx\t%31s", &address, &used, name), 3) << lines[5];
  EXPECT_STREQ(name, "next");
  EXPECT_EQ(used, 0u);  // no trusted frame to measure from
}

TEST_F(ProfileTest, UnopenableProfileIsReportedOnTheOutput) {
  ASSERT_EQ(mkdir("dbugmon.out", 0700), 0);  // a directory cannot be opened for writing
  _db_process_ = "tool";
  std::string text = traced("t", [] {
    _db_push_("g:t");
    frame main_frame;
    main_frame.enter("main");
    main_frame.leave();
    _db_pop_();
  });
  EXPECT_EQ(text, "tool: can't open debug output stream \"dbugmon.out\": Is a directory\n"
                  ">main\n<main\n");
}

#else

TEST_F(ProfileTest, ProfilingOptionIsIgnored) {
  _db_pon_ = 0;
  std::string trace = traced("g:t", [] {
    frame main_frame;
    main_frame.enter("main");
    main_frame.leave();
  });
  EXPECT_EQ(trace, ">main\n<main\n");
  EXPECT_EQ(_db_pon_, 0);
  EXPECT_EQ(access(path("dbugmon.out").c_str(), F_OK), -1);
}

#endif

}  // namespace
