// The command-line client's statement splitter: terminators outside quotes, names and
// comments; backslash commands; and the same pieces however the text is cut up.
#include "tools/orvex/splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex_cli {
namespace {

// A piece as text: "S:<statement>", "V:<statement>" (vertical) or "C:<letter>".
std::vector<std::string> describe(const std::vector<Piece>& pieces) {
  // Commands are told apart first because they show their letter, while other pieces show their
  // text. A piece's line is left out of this form, so a later test checks it on its own.
  std::vector<std::string> out;
  for (const Piece& p : pieces) {
    if (p.kind == Piece::Kind::command)
      out.push_back(std::string("C:") + p.command);
    else
      out.push_back((p.vertical ? "V:" : "S:") + p.text);
  }
  return out;
}

// Without finish() a statement that has no terminator would not come out: "select 1;\n select 2 "
// yields its second piece there.
std::vector<std::string> split_whole(const std::string& text) {
  StatementSplitter s;
  std::vector<Piece> pieces;
  s.feed(text, pieces);
  s.finish(pieces);
  return describe(pieces);
}

std::vector<std::string> split_bytewise(const std::string& text) {
  StatementSplitter s;
  std::vector<Piece> pieces;
  for (char c : text) s.feed(std::string_view(&c, 1), pieces);
  s.finish(pieces);
  return describe(pieces);
}

// The expected strings use the form describe() returns; the name is printed when a case fails.
struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

const SplitCase kCases[] = {
    {"plain", "select 1; select 2;", {"S:select 1", "S:select 2"}},
    {"last statement without terminator", "select 1;\n select 2 ", {"S:select 1", "S:select 2"}},
    {"empty statements dropped", ";; \n ;select 1;;", {"S:select 1"}},
    {"semicolon in single quotes", "select 'a;b';", {"S:select 'a;b'"}},
    {"semicolon in double quotes", "select \"a;b\";", {"S:select \"a;b\""}},
    {"escaped quote keeps string open", "select 'it\\'s;x'; select 2", {"S:select 'it\\'s;x'", "S:select 2"}},
    {"escaped backslash ends before quote", "select 'a\\\\'; select 2", {"S:select 'a\\\\'", "S:select 2"}},
    {"doubled quote", "select 'a'';b';", {"S:select 'a'';b'"}},
    {"backtick name", "select `a;b` from t;", {"S:select `a;b` from t"}},
    {"backslash is no escape in backticks", "select `a\\`; select 2", {"S:select `a\\`", "S:select 2"}},
    {"dash comment", "select 1 -- not; this\n, 2;", {"S:select 1  \n, 2"}},
    {"dash comment at the end", "select 1; --", {"S:select 1"}},
    {"two dashes without blank are text", "select 1--2;", {"S:select 1--2"}},
    {"hash comment", "select 1 # a;b\n;", {"S:select 1"}},
    {"block comment", "select /* ; */ 1;", {"S:select   1"}},
    {"block comment over lines", "/* a;\n b */ select 1;", {"S:select 1"}},
    {"comment only", "-- nothing\n# nothing\n/* nothing */", {}},
    {"quotes in comments do not open", "select 1 -- it's\n;select 2", {"S:select 1", "S:select 2"}},
    {"comment marks in quotes are text", "select '-- #', \"/*\";", {"S:select '-- #', \"/*\""}},
    {"vertical terminator", "select 1\\G select 2\\g", {"V:select 1", "S:select 2"}},
    {"clear drops the statement", "select 1 \\c select 2;", {"S:select 2"}},
    {"commands", "\\q\\h", {"C:q", "C:h"}},
    {"backslash command in quotes is text", "select '\\G';", {"S:select '\\G'"}},
    {"backslash before a non-letter is text", "select 1 \\; ", {"S:select 1 \\"}},
    {"unterminated quote runs to the end", "select 'a;b", {"S:select 'a;b"}},
    {"line feeds kept inside quotes", "select 'a\nb';", {"S:select 'a\nb'"}},
};

// Both ways of feeding are held to the same expected list, so a case that passes whole but fails
// by bytes points at state lost between calls.
TEST(StatementSplitter, TableOfCasesWholeAndByteByByte) {
  for (const SplitCase& c : kCases) {
    EXPECT_EQ(split_whole(c.input), c.expected) << c.name;
    EXPECT_EQ(split_bytewise(c.input), c.expected) << c.name << " (byte by byte)";
  }
}

// finish() is not called, as the state describes text still waiting for its end. A fresh splitter
// per case keeps an open quote from leaking into the next one.
TEST(StatementSplitter, StateFollowsOpenQuotesAndComments) {
  struct {
    const char* typed;
    SplitState state;
  } cases[] = {
      {"", SplitState::empty},
      {"  -- only a comment\n", SplitState::empty},
      {"select 1\n", SplitState::statement},
      {"select 'a\n", SplitState::single_quote},
      {"select \"a\n", SplitState::double_quote},
      {"select `a\n", SplitState::backtick},
      {"select /* a\n", SplitState::block_comment},
      {"select 1;\n", SplitState::empty},
  };
  for (const auto& c : cases) {
    StatementSplitter s;
    std::vector<Piece> pieces;
    s.feed(c.typed, pieces);
    EXPECT_EQ(s.state(), c.state) << c.typed;
  }
}

TEST(StatementSplitter, LineNumbersAndClear) {
  StatementSplitter s;
  std::vector<Piece> pieces;
  s.feed("select 1;\n\n  select\n 2;", pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].line, 1u);
  EXPECT_EQ(pieces[1].line, 3u);

  // feed() appends to the vector, so the earlier pieces must go before the final comparison.
  pieces.clear();
  s.feed("select 'open", pieces);
  // If the quote stayed open, "select 3;" would be read as string content and no piece would come
  // out.
  s.clear();
  EXPECT_EQ(s.state(), SplitState::empty);
  s.feed("select 3;", pieces);
  EXPECT_EQ(describe(pieces), std::vector<std::string>{"S:select 3"});
}

}  // namespace
}  // namespace orvex_cli
