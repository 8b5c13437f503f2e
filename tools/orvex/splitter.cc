// Statement splitting; see splitter.h.
#include "tools/orvex/splitter.h"

namespace orvex_cli {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The zero byte is no letter, which scan relies on for a backslash that ends the input.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string trimmed(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && is_blank(s[begin])) ++begin;
  while (end > begin && is_blank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

void StatementSplitter::feed(std::string_view text, std::vector<Piece>& out) {
  buffer_.append(text);
  scan(false, out);
}

// With at_end set, scan never waits, so buffer_ ends up empty. An unclosed quote does not hold the
// last statement back: "select 'ab" comes out as it stands. line_ is not reset and goes on
// counting.
void StatementSplitter::finish(std::vector<Piece>& out) {
  scan(true, out);
  if (has_content_) end_statement(false, out);
  clear();
}

void StatementSplitter::clear() {
  current_.clear();
  has_content_ = false;
  mode_ = Mode::normal;
}

SplitState StatementSplitter::state() const {
  switch (mode_) {
    case Mode::single_quote: return SplitState::single_quote;
    case Mode::double_quote: return SplitState::double_quote;
    case Mode::backtick: return SplitState::backtick;
    case Mode::block_comment: return SplitState::block_comment;
    case Mode::normal:
    case Mode::line_comment: break;
  }
  return has_content_ ? SplitState::statement : SplitState::empty;
}

void StatementSplitter::append(char c) {
  // Leading blanks are stored but do not begin a statement, so start_line_ is the line of its
  // first real character; the spaces that replace comments do not count either.
  if (!has_content_ && !is_blank(c)) {
    has_content_ = true;
    start_line_ = line_;
  }
  current_.push_back(c);
}

void StatementSplitter::end_statement(bool vertical, std::vector<Piece>& out) {
  if (has_content_) {
    Piece piece;
    piece.kind = Piece::Kind::statement;
    piece.text = trimmed(current_);
    piece.vertical = vertical;
    piece.line = start_line_;
    out.push_back(std::move(piece));
  }
  current_.clear();
  has_content_ = false;
}

void StatementSplitter::scan(bool at_end, std::vector<Piece>& out) {
  const std::string& b = buffer_;
  const size_t size = b.size();
  size_t i = 0;
  // True when the character at i + ahead is missing and more text may still come.
  auto wait_for = [&](size_t ahead) { return i + ahead >= size && !at_end; };
  auto next_is = [&](size_t ahead, char c) { return i + ahead < size && b[i + ahead] == c; };

  while (i < size) {
    const char c = b[i];
    size_t used = 1;
    switch (mode_) {
      case Mode::single_quote:
      case Mode::double_quote:
      case Mode::backtick: {
        const char quote = mode_ == Mode::single_quote ? '\'' : mode_ == Mode::double_quote ? '"' : '`';
        // The escaped character is taken together with its backslash, so the middle quote in
        // 'it\'s' does not close the string. A doubled quote needs no case: 'a''b' closes and
        // reopens at once, with both quotes kept.
        if (c == '\\' && mode_ != Mode::backtick) {
          // The wait comes before append, since the backslash is scanned again with the next piece
          // and would otherwise be stored twice.
          if (wait_for(1)) goto keep_rest;
          append(c);
          if (i + 1 < size) {
            append(b[i + 1]);
            if (b[i + 1] == '\n') ++line_;
            used = 2;
          }
        } else {
          append(c);
          if (c == quote) mode_ = Mode::normal;
        }
        break;
      }
      case Mode::line_comment:
        if (c == '\n') {
          mode_ = Mode::normal;
          append(c);
        }
        break;
      case Mode::block_comment:
        if (c == '*') {
          if (wait_for(1)) goto keep_rest;
          if (next_is(1, '/')) {
            mode_ = Mode::normal;
            append(' ');
            used = 2;
          }
        }
        break;
      case Mode::normal:
        if (c == '\'' || c == '"' || c == '`') {
          append(c);
          mode_ = c == '\'' ? Mode::single_quote : c == '"' ? Mode::double_quote : Mode::backtick;
        } else if (c == ';') {
          end_statement(false, out);
        } else if (c == '#') {
          mode_ = Mode::line_comment;
          append(' ');
        } else if (c == '-') {
          // "-5" is decided at once, while a lone "-" or "--" at the end of a piece waits.
          if (wait_for(1) || (next_is(1, '-') && wait_for(2))) goto keep_rest;
          if (next_is(1, '-') && (i + 2 >= size || is_blank(b[i + 2]))) {
            mode_ = Mode::line_comment;
            append(' ');
            // The blank after "--" is left for the next round, because it may be the line feed
            // that ends the comment.
            used = 2;
          } else {
            append(c);
          }
        } else if (c == '/') {
          if (wait_for(1)) goto keep_rest;
          if (next_is(1, '*')) {
            mode_ = Mode::block_comment;
            used = 2;
          } else {
            append(c);
          }
        } else if (c == '\\') {
          if (wait_for(1)) goto keep_rest;
          const char letter = i + 1 < size ? b[i + 1] : '\0';
          if (!is_letter(letter)) {
            append(c);
            // Leaves the switch with used at 1, so what follows is read normally: in "\;" the ';'
            // still ends the statement.
            break;
          }
          used = 2;
          if (letter == 'g' || letter == 'G') {
            end_statement(letter == 'G', out);
          } else if (letter == 'c') {
            current_.clear();
            has_content_ = false;
          } else {
            // The statement so far is left alone, so a command may stand in the middle of one.
            Piece piece;
            piece.kind = Piece::Kind::command;
            piece.command = letter;
            piece.line = line_;
            out.push_back(std::move(piece));
          }
        } else {
          append(c);
        }
        break;
    }
    // Only the first character consumed can be a line feed, but for a quoted escape
    // pair, which counted its own.
    if (c == '\n') ++line_;
    i += used;
  }
keep_rest:
  // The goto skips the step that advances i, so the undecided character survives here as the first
  // of the next scan, its line not yet counted. After a full scan nothing remains.
  buffer_.erase(0, i);
}

}  // namespace orvex_cli
