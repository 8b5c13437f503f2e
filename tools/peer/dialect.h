// The Orvex statement dialect as orvex-peer reads it, and its translation into SQL that
// SQLite runs with the same meaning.
//
// Orvex string literals are quoted with ' or " and use backslash escapes: \0 \n \r \Z
// \" \' \\ stand for NUL, line feed, carriage return, control-Z, the quote and the
// backslash; a backslash before any other byte stands for that byte; a doubled quote
// stands for one quote. A literal may hold any byte, zero bytes included. Identifiers
// may be quoted with backticks. Comments: "-- " (two dashes and a blank) or '#' to the
// end of the line, and /* ... */.
//
// SQLite knows neither backslash escapes nor double-quoted strings, so every literal is
// rewritten: into a SQLite '...' literal when it holds no zero byte, else into
// (CAST(X'<hex>' AS TEXT)); both give SQLite exactly the literal's bytes.
#ifndef TOOLS_PEER_DIALECT_H
#define TOOLS_PEER_DIALECT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

struct Token {
  enum class Kind {
    word,        // keyword, name or number: letters, digits, '_', '$', bytes >= 128
    quoted_name, // `name` (text holds the name, backtick pairs undone)
    string,      // '...' or "..." (text holds the decoded bytes)
    hex,         // X'...' (kept for SQLite as written)
    punct,       // any other single byte
  };
  Kind kind = Kind::punct;
  size_t begin = 0, end = 0;  // the token's bytes in the statement
  std::string text;           // word as written, decoded string, name, or the byte
};

// A statement of more tokens than this is refused (it bounds the memory one takes).
inline constexpr size_t kMaxTokens = 2'000'000;

// The tokens of `statement`. False with `error` set for an unterminated literal or
// quoted name, a zero byte outside literals, or more than kMaxTokens tokens.
bool tokenize(std::string_view statement, std::vector<Token>& tokens, std::string& error);

// True when `t` is a word equal to `keyword` (ASCII, case ignored).
bool is_word(const Token& t, std::string_view keyword);
// A name token's text: a word or a quoted name; empty for anything else.
std::string name_of(const Token& t);

// Decodes the literal whose raw bytes (quotes included) are `raw`. With
// `keep_wildcard_escapes`, "\%" and "\_" stay as written, so a pattern can match a
// literal '%' or '_'.
std::string decode_literal(std::string_view raw, bool keep_wildcard_escapes = false);

// Writes `value` as SQL that SQLite reads back as exactly these bytes (a text value).
std::string sqlite_literal(std::string_view value);

// The statement rewritten for SQLite: literals as above, comments as blanks, and the
// Orvex forms of CREATE TABLE mapped (AUTO_INCREMENT columns become INTEGER keys that
// SQLite numbers itself; KEY/INDEX entries, COMMENT, CHARACTER SET and the table
// options after the column list are left out; UNIQUE KEY becomes UNIQUE).
std::string rewrite_for_sqlite(std::string_view statement, const std::vector<Token>& tokens);

// Matches `text` against a LIKE pattern: '%' any run, '_' one byte, backslash takes the
// next byte literally. Case matters.
bool like_match(std::string_view text, std::string_view pattern);

}  // namespace peer

#endif  // TOOLS_PEER_DIALECT_H
