// Reading Orvex statements and rewriting them for SQLite; see dialect.h.
#include "tools/peer/dialect.h"

#include <optional>

namespace peer {

namespace {

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

bool blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of the quoted run that opens at `at` (the quote itself), one past the closing
// quote; npos when it never closes. With `escapes`, a backslash takes the next byte.
size_t quoted_end(std::string_view s, size_t at, bool escapes) {
  const char q = s[at];
  for (size_t j = at + 1; j < s.size(); ++j) {
    if (escapes && s[j] == '\\') {
      ++j;  // the escaped byte; a backslash at the very end leaves j past the text
      continue;
    }
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_word(const Token& t, std::string_view keyword) {
  if (t.kind != Token::Kind::word || t.text.size() != keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    if (lower(t.text[i]) != lower(keyword[i])) return false;
  }
  return true;
}

std::string name_of(const Token& t) {
  return t.kind == Token::Kind::word || t.kind == Token::Kind::quoted_name ? t.text : std::string();
}

std::string decode_literal(std::string_view raw, bool keep_wildcard_escapes) {
  std::string out;
  if (raw.size() < 2) return out;
  const char q = raw.front();
  const std::string_view body = raw.substr(1, raw.size() - 2);
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      const char d = body[++i];
      switch (d) {
        case '0': out += '\0'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'Z': out += '\x1a'; break;
        case '%':
        case '_':
          if (keep_wildcard_escapes) out += '\\';
          out += d;
          break;
        default: out += d; break;
      }
    } else if (c == q && i + 1 < body.size() && body[i + 1] == q) {
      out += q;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string sqlite_literal(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (value.find('\0') == std::string_view::npos) {
    // SQLite takes every byte of a '...' literal as it is, except that '' is one quote.
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
      out += c;
      if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
  }
  // SQLite reads statement text only up to a zero byte: spell such values in hex.
  out.reserve(2 * value.size() + 24);
  out += "(CAST(X'";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  out += "' AS TEXT))";
  return out;
}

bool tokenize(std::string_view s, std::vector<Token>& tokens, std::string& error) {
  tokens.clear();
  size_t i = 0;
  auto fail = [&](const char* why) {
    error = std::string(why) + " at offset " + std::to_string(i);
    return false;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (blank(c)) {
      ++i;
      continue;
    }
    const bool dash_comment = c == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
                              (i + 2 == s.size() || static_cast<unsigned char>(s[i + 2]) <= ' ');
    if (c == '#' || dash_comment) {
      const size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return fail("unterminated comment");
      i = close + 2;
      continue;
    }
    Token t;
    t.begin = i;
    if (c == '\'' || c == '"') {
      const size_t end = quoted_end(s, i, true);
      if (end == std::string_view::npos || end > s.size()) return fail("unterminated string literal");
      t.kind = Token::Kind::string;
      t.end = end;
      t.text = decode_literal(s.substr(i, end - i));
    } else if (c == '`') {
      const size_t end = quoted_end(s, i, false);
      if (end == std::string_view::npos) return fail("unterminated quoted name");
      const std::string_view inner = s.substr(i + 1, end - i - 2);
      if (inner.find('\0') != std::string_view::npos) return fail("zero byte in a quoted name");
      t.kind = Token::Kind::quoted_name;
      t.end = end;
      for (size_t k = 0; k < inner.size(); ++k) {
        t.text += inner[k];
        if (inner[k] == '`') ++k;  // the pair stands for one backtick
      }
    } else if ((c == 'x' || c == 'X') && i + 1 < s.size() && s[i + 1] == '\'') {
      const size_t end = quoted_end(s, i + 1, false);
      if (end == std::string_view::npos) return fail("unterminated hex literal");
      if (s.substr(i, end - i).find('\0') != std::string_view::npos) return fail("zero byte in a hex literal");
      t.kind = Token::Kind::hex;
      t.end = end;
      t.text.assign(s.substr(i, end - i));
    } else if (word_byte(c)) {
      size_t j = i;
      while (j < s.size() && word_byte(static_cast<unsigned char>(s[j]))) ++j;
      t.kind = Token::Kind::word;
      t.end = j;
      t.text.assign(s.substr(i, j - i));
    } else if (c == 0) {
      return fail("zero byte outside a string literal");
    } else {
      t.kind = Token::Kind::punct;
      t.end = i + 1;
      t.text.assign(1, static_cast<char>(c));
    }
    i = t.end;
    if (tokens.size() >= kMaxTokens) return fail("too many tokens");
    tokens.push_back(std::move(t));
  }
  return true;
}

namespace {

// The edits a rewrite makes to single tokens.
struct Edits {
  explicit Edits(size_t n) : replace(n), drop(n, false) {}
  std::vector<std::optional<std::string>> replace;
  std::vector<bool> drop;
};

bool is_any_word(const Token& t, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (is_word(t, w)) return true;
  }
  return false;
}

// Index of the ')' that closes the '(' at `open`, or tokens.size().
size_t closing_paren(const std::vector<Token>& tokens, size_t open) {
  int depth = 0;
  for (size_t k = open; k < tokens.size(); ++k) {
    if (tokens[k].kind != Token::Kind::punct) continue;
    if (tokens[k].text == "(") ++depth;
    if (tokens[k].text == ")" && --depth == 0) return k;
  }
  return tokens.size();
}

// Words that end the type of a column definition.
bool column_constraint_word(const Token& t) {
  return is_any_word(t, {"not", "null", "primary", "unique", "default", "auto_increment",
                         "references", "check", "collate", "constraint", "comment", "generated",
                         "as", "key", "character", "charset"});
}

// One column definition [a, b): AUTO_INCREMENT makes the column an INTEGER (SQLite
// numbers an INTEGER primary key itself); COMMENT and character sets are left out.
void edit_column(const std::vector<Token>& tokens, size_t a, size_t b, Edits& e) {
  size_t type_end = a + 1;
  while (type_end < b) {
    const Token& t = tokens[type_end];
    if (t.kind == Token::Kind::word && !column_constraint_word(t)) {
      ++type_end;
    } else if (t.kind == Token::Kind::punct && t.text == "(" && type_end > a + 1) {
      type_end = std::min(closing_paren(tokens, type_end), b - 1) + 1;
    } else {
      break;
    }
  }
  bool auto_increment = false;
  for (size_t k = type_end; k < b; ++k) {
    const Token& t = tokens[k];
    if (is_word(t, "auto_increment")) {
      auto_increment = true;
      e.drop[k] = true;
    } else if (is_word(t, "comment") && k + 1 < b && tokens[k + 1].kind == Token::Kind::string) {
      e.drop[k] = e.drop[k + 1] = true;
      ++k;
    } else if (is_word(t, "character") && k + 2 < b && is_word(tokens[k + 1], "set")) {
      e.drop[k] = e.drop[k + 1] = e.drop[k + 2] = true;
      k += 2;
    } else if (is_word(t, "charset") && k + 1 < b) {
      e.drop[k] = e.drop[k + 1] = true;
      ++k;
    }
  }
  if (auto_increment && type_end > a + 1) {
    e.replace[a + 1] = "INTEGER";
    for (size_t k = a + 2; k < type_end; ++k) e.drop[k] = true;
    return;
  }
  // SQLite wants the size last: "int(5) unsigned zerofill" becomes
  // "int unsigned zerofill(5)", which keeps every word of the declared type.
  std::string words, size;
  bool words_after_size = false;
  int depth = 0;
  for (size_t k = a + 1; k < type_end; ++k) {
    const Token& t = tokens[k];
    if (t.kind == Token::Kind::punct && t.text == "(") ++depth;
    if (depth > 0) {
      size += t.text;
    } else {
      if (!size.empty()) words_after_size = true;
      words += (words.empty() ? "" : " ") + t.text;
    }
    if (t.kind == Token::Kind::punct && t.text == ")") --depth;
  }
  if (words_after_size) {
    e.replace[a + 1] = words + size;
    for (size_t k = a + 2; k < type_end; ++k) e.drop[k] = true;
  }
}

// The CREATE TABLE forms SQLite does not read. Leaves `e` alone for any other statement.
void edit_create_table(const std::vector<Token>& tokens, Edits& e) {
  size_t k = 0;
  if (tokens.size() < 4 || !is_word(tokens[k++], "create")) return;
  if (is_any_word(tokens[k], {"temporary", "temp"})) ++k;
  if (k >= tokens.size() || !is_word(tokens[k++], "table")) return;
  if (k + 2 < tokens.size() && is_word(tokens[k], "if") && is_word(tokens[k + 1], "not") &&
      is_word(tokens[k + 2], "exists")) {
    k += 3;
  }
  if (k >= tokens.size() || name_of(tokens[k]).empty()) return;
  ++k;
  if (k + 1 < tokens.size() && tokens[k].text == "." && !name_of(tokens[k + 1]).empty()) k += 2;
  if (k >= tokens.size() || tokens[k].kind != Token::Kind::punct || tokens[k].text != "(") return;
  const size_t open = k;
  const size_t close = closing_paren(tokens, open);
  if (close >= tokens.size()) return;

  // The elements between the parentheses, split at commas outside inner parentheses.
  std::vector<std::pair<size_t, size_t>> elements;
  size_t start = open + 1;
  int depth = 0;
  for (size_t j = open + 1; j <= close; ++j) {
    const Token& t = tokens[j];
    if (t.kind == Token::Kind::punct && t.text == "(") ++depth;
    if (t.kind == Token::Kind::punct && t.text == ")" && j != close) --depth;
    if (j == close || (depth == 0 && t.kind == Token::Kind::punct && t.text == ",")) {
      if (j > start) elements.emplace_back(start, j);
      start = j + 1;
    }
  }
  for (auto [a, b] : elements) {
    const Token& first = tokens[a];
    if (is_any_word(first, {"key", "index", "fulltext", "spatial"})) {
      // A plain index only speeds lookups up: leave it out, with one separating comma.
      for (size_t j = a; j < b; ++j) e.drop[j] = true;
      if (a > open + 1) {
        e.drop[a - 1] = true;
      } else if (b < close) {
        e.drop[b] = true;
      }
      continue;
    }
    if (is_word(first, "unique")) {
      size_t j = a + 1;
      if (j < b && is_any_word(tokens[j], {"key", "index"})) e.drop[j++] = true;
      if (j < b && tokens[j].text != "(" && !name_of(tokens[j]).empty()) e.drop[j] = true;
    } else if (!is_any_word(first, {"primary", "constraint", "check", "foreign"})) {
      edit_column(tokens, a, b, e);
    }
  }

  // Table options (ENGINE=..., DEFAULT CHARSET=..., ...) mean nothing to SQLite.
  if (close + 1 < tokens.size() && !is_any_word(tokens[close + 1], {"without", "strict"})) {
    for (size_t j = close + 1; j < tokens.size(); ++j) {
      if (!(tokens[j].kind == Token::Kind::punct && tokens[j].text == ";")) e.drop[j] = true;
    }
  }
}

}  // namespace

std::string rewrite_for_sqlite(std::string_view statement, const std::vector<Token>& tokens) {
  Edits e(tokens.size());
  edit_create_table(tokens, e);
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].kind == Token::Kind::string && !e.replace[k]) e.replace[k] = sqlite_literal(tokens[k].text);
  }

  std::string out;
  out.reserve(statement.size() + 16);
  size_t prev_end = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    const std::string_view gap = statement.substr(prev_end, t.begin - prev_end);
    prev_end = t.end;
    // Blanks are kept as they were (SQLite names expression columns by their text);
    // a gap that held a comment becomes one blank.
    bool only_blanks = true;
    for (char c : gap) only_blanks = only_blanks && blank(static_cast<unsigned char>(c));
    if (only_blanks) out += gap;
    else out += ' ';
    if (e.drop[k]) continue;
    const std::string_view text = e.replace[k] ? std::string_view(*e.replace[k])
                                               : statement.substr(t.begin, t.end - t.begin);
    // Two minus signs in a row are a comment to SQLite, not to us.
    if (!out.empty() && out.back() == '-' && !text.empty() && text.front() == '-') out += ' ';
    out += text;
  }
  return out;
}

bool like_match(std::string_view text, std::string_view pattern) {
  // Items of the pattern: a literal byte, any one byte ('_'), or any run ('%').
  enum class Item : char { literal, one, run };
  std::vector<std::pair<Item, char>> items;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      items.emplace_back(Item::literal, pattern[++i]);
    } else if (c == '%') {
      items.emplace_back(Item::run, 0);
    } else if (c == '_') {
      items.emplace_back(Item::one, 0);
    } else {
      items.emplace_back(Item::literal, c);
    }
  }
  // Greedy matching that backs up to the last '%' on a mismatch.
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < items.size() && items[p].first == Item::run) {
      star = p++;
      star_t = t;
    } else if (p < items.size() &&
               (items[p].first == Item::one || items[p].second == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].first == Item::run) ++p;
  return p == items.size();
}

}  // namespace peer
