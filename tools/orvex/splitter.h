// Splits the text a user types or pipes in into statements and backslash commands.
//
// A statement ends at a ';' outside quoted strings ('...' and "..." with backslash
// escapes), backtick names and comments ("-- " and '#' to the end of the line,
// "/* */"), or at the commands \g and \G (\G asks for vertical output). Comments are
// dropped from the statement text; a statement that holds nothing but blanks is never
// produced. Text may arrive in pieces of any size: the splitter keeps what it cannot
// decide yet (a '-' that may start a comment, a backslash at the end of a piece) until
// more text or the end of the input comes.
#ifndef TOOLS_ORVEX_SPLITTER_H
#define TOOLS_ORVEX_SPLITTER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex_cli {

// One thing the splitter found.
struct Piece {
  enum class Kind {
    statement,  // text holds the statement, without its terminator
    command,    // a backslash command other than \g, \G and \c: command holds its letter
  };
  Kind kind = Kind::statement;
  std::string text;
  bool vertical = false;  // the statement ended with \G
  char command = 0;
  size_t line = 1;        // input line on which the piece began
};

// Where the splitter stands, for a continuation prompt.
enum class SplitState {
  empty,           // nothing of a statement typed
  statement,       // a statement has begun
  single_quote,    // inside '...'
  double_quote,    // inside "..."
  backtick,        // inside `...`
  block_comment,   // inside /* ... */
};

class StatementSplitter {
 public:
  // Adds text; complete statements and commands are appended to out in input order.
  // \c drops the statement typed so far and produces nothing.
  void feed(std::string_view text, std::vector<Piece>& out);
  // End of input: decides what was kept back and appends the unterminated last
  // statement, if it holds anything. The splitter is empty afterwards.
  void finish(std::vector<Piece>& out);
  // Forgets the statement typed so far (and any open quote or comment).
  void clear();
  SplitState state() const;

 private:
  enum class Mode { normal, single_quote, double_quote, backtick, line_comment, block_comment };

  // Scans buffer_ from its start; stops early (keeping the rest) when a decision needs
  // text that has not arrived, unless at_end.
  void scan(bool at_end, std::vector<Piece>& out);
  void append(char c);
  void end_statement(bool vertical, std::vector<Piece>& out);

  std::string buffer_;        // input not yet scanned
  std::string current_;       // the statement so far, comments dropped
  bool has_content_ = false;  // current_ holds something other than blanks
  Mode mode_ = Mode::normal;
  size_t line_ = 1;           // line of the next input character
  size_t start_line_ = 1;     // line on which current_ began
};

}  // namespace orvex_cli

#endif  // TOOLS_ORVEX_SPLITTER_H
