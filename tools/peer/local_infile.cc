// LOAD DATA LOCAL INFILE; see local_infile.h.
#include "tools/peer/local_infile.h"

#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "tools/peer/session.h"
#include "tools/peer/sql_runner.h"
#include "tools/peer/table_schema.h"

namespace peer {

namespace {

// A line longer than this ends the load with an error (the rest of the file is still
// read, so the exchange stays in step).
constexpr size_t kMaxLine = 64u << 20;

// Loads a file held by the client into a table, one row per line. The statement is parsed into a
// spec, the database, table and columns are checked, and a savepoint is opened, all before the
// client is asked for the file. Its packets then feed a loader that cuts lines, splits them into
// fields and runs prepared inserts. The loader keeps its first error and drops later data, while
// reading goes on to the closing empty packet. At the end the savepoint is released, or rolled
// back after an error. A reply sent through this helper closes the connection if sending fails.
After keep(bool sent) { return sent ? After::keep_open : After::close; }

// The defaults here are what a statement without the matching clause gets. An empty columns list
// means all columns of the table, and an unset escape means no byte is special.
struct LoadSpec {
  std::string file;
  enum class Mode { plain, replace, ignore } mode = Mode::plain;
  std::string table;
  std::string field_sep = "\t";
  std::string line_sep = "\n";
  std::optional<char> escape = '\\';
  uint64_t ignore_lines = 0;
  std::vector<std::string> columns;
};

// Parses the statement after LOAD DATA. On failure `bad_at` is the token at fault and
// `refusal` holds an error when the form is understood but not served.
bool parse_load(const Statement& st, size_t k, LoadSpec& spec, size_t& bad_at, std::optional<ServerError>& refusal) {
  const auto& t = st.tokens;
  // Only tests the token at k; the caller advances. string_at below differs: it steps past the
  // literal when it finds one.
  auto word = [&](std::string_view w) { return k < t.size() && is_word(t[k], w); };
  auto string_at = [&](std::string& out) {
    if (k >= t.size() || t[k].kind != Token::Kind::string) return false;
    out = t[k++].text;
    return true;
  };
  // k is a local copy, so the position reaches the caller only through bad_at.
  auto fail = [&]() {
    bad_at = k;
    return false;
  };
  if (word("low_priority") || word("concurrent")) ++k;
  if (!word("local")) {
    refusal = ServerError{kErrNotAllowed, "orvex-peer loads only files the client sends (LOAD DATA LOCAL INFILE)"};
    return false;
  }
  ++k;
  if (!word("infile")) return fail();
  ++k;
  if (!string_at(spec.file)) return fail();
  // IGNORE has two meanings told apart by position: here, before INTO, it picks how conflicts are
  // handled; after the table name it gives a number of lines to skip.
  if (word("replace")) {
    spec.mode = LoadSpec::Mode::replace;
    ++k;
  } else if (word("ignore")) {
    spec.mode = LoadSpec::Mode::ignore;
    ++k;
  }
  if (!word("into")) return fail();
  ++k;
  if (!word("table")) return fail();
  ++k;
  if (k >= t.size() || name_of(t[k]).empty()) return fail();
  spec.table = name_of(t[k++]);

  auto unsupported = [&](const char* what) {
    refusal = ServerError{kErrNotAllowed, std::string(what) + " is not supported by orvex-peer"};
    return false;
  };
  if (word("fields") || word("columns")) {
    ++k;
    bool any = false;
    // The options may come in any order, and a repeated one overrides the earlier value. FIELDS
    // with no option after it is a syntax error.
    for (;;) {
      if (word("terminated")) {
        ++k;
        if (!word("by")) return fail();
        ++k;
        if (!string_at(spec.field_sep)) return fail();
        // Empty separators are refused because the loader depends on them: an empty field
        // separator would match at every position without moving forward, and the line search
        // reads the separator's first byte.
        if (spec.field_sep.empty()) return unsupported("An empty field separator");
      } else if (word("escaped")) {
        ++k;
        if (!word("by")) return fail();
        ++k;
        std::string e;
        if (!string_at(e) || e.size() > 1) return fail();
        // ESCAPED BY '' switches escaping off, which also means no field can be NULL through \N.
        spec.escape = e.empty() ? std::nullopt : std::optional<char>(e[0]);
      } else if (word("enclosed") || word("optionally")) {
        return unsupported("ENCLOSED BY");
      } else {
        break;
      }
      any = true;
    }
    if (!any) return fail();
  }
  if (word("lines")) {
    ++k;
    if (word("starting")) return unsupported("STARTING BY");
    if (!word("terminated")) return fail();
    ++k;
    if (!word("by")) return fail();
    ++k;
    if (!string_at(spec.line_sep)) return fail();
    if (spec.line_sep.empty()) return unsupported("An empty line separator");
  }
  if (word("ignore")) {
    ++k;
    if (k >= t.size() || t[k].kind != Token::Kind::word) return fail();
    char* end = nullptr;
    spec.ignore_lines = std::strtoull(t[k].text.c_str(), &end, 10);
    // The whole word must be a number: for "10x" the parse stops at 'x', not at the end, and the
    // statement is refused.
    if (end == nullptr || *end != '\0' || t[k].text[0] == '-') return fail();
    ++k;
    if (!word("lines") && !word("rows")) return fail();
    ++k;
  }
  if (k < t.size() && t[k].kind == Token::Kind::punct && t[k].text == "(") {
    ++k;
    for (;;) {
      // A name is required after "(" and after each comma, so "()" and "(a,)" are syntax errors.
      if (k >= t.size() || name_of(t[k]).empty()) return fail();
      spec.columns.push_back(name_of(t[k++]));
      if (k < t.size() && t[k].text == ",") {
        ++k;
        continue;
      }
      if (k < t.size() && t[k].text == ")") {
        ++k;
        break;
      }
      return fail();
    }
  }
  if (!at_statement_end(t, k)) return fail();
  return true;
}

// Inner double quotes are doubled, so a"b becomes "a""b" and stays one identifier in the SQL text.
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Splits the incoming bytes into lines and lines into fields, and inserts the rows.
class Loader {
 public:
  // The session and spec are held by reference and must outlive the loader; the columns are its
  // own.
  Loader(Session& s, const LoadSpec& spec, std::vector<std::string> columns)
      : s_(s), spec_(spec), columns_(std::move(columns)) {}

  // Takes the next piece of the file. Once an error has happened the bytes are dropped.
  void feed(std::string_view data) {
    if (error_) return;
    buffer_.append(data);
    // Resumes where the last piece stopped. With separator "\r\n", the piece "ab\r" stops with
    // scan_ at 2; when "\ncd" follows, the separator is complete, "ab" goes out as a line, and
    // "cd" stays with scan_ at 2.
    size_t i = scan_;
    const std::string& sep = spec_.line_sep;
    while (i < buffer_.size() && !error_) {
      const char c = buffer_[i];
      // Escapes are skipped in pairs before the separator test, so an escaped separator doesn't
      // end the line. The bytes stay in the buffer as written; split() undoes them.
      if (spec_.escape && c == *spec_.escape) {
        if (i + 1 >= buffer_.size()) break;  // the escaped byte is still to come
        i += 2;
        continue;
      }
      if (c == sep[0]) {
        const size_t have = buffer_.size() - i;
        if (have < sep.size()) {
          if (buffer_.compare(i, have, sep, 0, have) == 0) break;  // may complete later
        } else if (buffer_.compare(i, sep.size(), sep) == 0) {
          // The view points into buffer_, so the buffer must not change until line() returns.
          // Finished lines are erased together after the loop.
          line(std::string_view(buffer_).substr(start_, i - start_));
          start_ = i = i + sep.size();
          continue;
        }
      }
      ++i;
    }
    buffer_.erase(0, start_);
    // Positions shift with the erase: what is left begins at the unfinished line, and scan_ keeps
    // its distance from there.
    scan_ = i - start_;
    start_ = 0;
    // Only the unfinished line is measured here. The limit is 64 * 1,048,576 = 67,108,864 bytes;
    // exactly that many still pass.
    if (buffer_.size() > kMaxLine && !error_) {
      error_ = ServerError{kErrUnknown, "A line of the file is longer than " + std::to_string(kMaxLine) + " bytes"};
    }
  }

  // The end of the file: a last line without a separator still counts.
  void finish() {
    // "a\nb" and "a\nb\n" both give two lines, since the second leaves the buffer empty.
    if (!error_ && !buffer_.empty()) line(buffer_);
    buffer_.clear();
  }

  const std::optional<ServerError>& error() const { return error_; }
  uint64_t records() const { return records_; }
  uint64_t inserted() const { return inserted_; }
  // Without an error, the difference is the rows that IGNORE left out. A REPLACE counts as one
  // row, because SQLite doesn't count the rows it deletes to make room.
  uint64_t skipped() const { return records_ - inserted_; }
  uint64_t warnings() const { return warnings_; }

 private:
  void line(std::string_view text) {
    // Skipped lines are neither split nor counted as records.
    if (ignored_ < spec_.ignore_lines) {
      ++ignored_;
      return;
    }
    ++records_;
    const std::vector<std::optional<std::string>> fields = split(text);
    if (fields.size() != columns_.size()) ++warnings_;
    // With three columns and two fields, n is 2 and the INSERT names only the first two columns,
    // so the third takes its default. With four fields, n is 3 and the last field is dropped.
    const size_t n = std::min(fields.size(), columns_.size());
    sqlite3_stmt* st = insert_for(n);
    if (st == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
      const int at = static_cast<int>(i + 1);
      // SQLITE_TRANSIENT makes SQLite take its own copy. The explicit size keeps zero bytes, and
      // an empty field is bound as an empty text, not as NULL.
      if (fields[i]) sqlite3_bind_text(st, at, fields[i]->data(), static_cast<int>(fields[i]->size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, at);
    }
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
      error_ = statement_error(s_, rc);
    } else {
      inserted_ += static_cast<uint64_t>(sqlite3_changes64(s_.db().handle()));
    }
    // The reset is needed after success and failure alike: the statement is reused for later
    // lines, and one still running could block the release of the savepoint.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }

  // The fields of a line, unescaped; a field of just the escape and 'N' is NULL.
  std::vector<std::optional<std::string>> split(std::string_view text) const {
    std::vector<std::optional<std::string>> out;
    const std::string& sep = spec_.field_sep;
    std::string field;
    std::string raw;  // the field as written, to spot \N
    auto close = [&]() {
      // The raw bytes tell \N from a plain N, as both decode to "N". A longer field such as \Nx is
      // ordinary text.
      if (spec_.escape && raw.size() == 2 && raw[0] == *spec_.escape && raw[1] == 'N') out.emplace_back();
      else out.emplace_back(std::move(field));
      field.clear();
      raw.clear();
    };
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      // An escape as the very last byte of the text has nothing to apply to and is kept as an
      // ordinary byte.
      if (spec_.escape && c == *spec_.escape && i + 1 < text.size()) {
        const char d = text[i + 1];
        raw += c;
        raw += d;
        switch (d) {
          case '0': field += '\0'; break;
          case 'b': field += '\b'; break;
          case 'n': field += '\n'; break;
          case 'r': field += '\r'; break;
          case 't': field += '\t'; break;
          case 'Z': field += '\x1a'; break;
          default: field += d; break;
        }
        i += 2;
      } else if (text.compare(i, sep.size(), sep) == 0) {
        close();
        i += sep.size();
      } else {
        field += c;
        raw += c;
        ++i;
      }
    }
    // The last field has no separator after it, so it is closed here. An empty line therefore
    // gives one empty field, and "a" followed by a separator gives two.
    close();
    return out;
  }

  // The INSERT for the first `n` columns, prepared once.
  sqlite3_stmt* insert_for(size_t n) {
    // One statement is kept per field count, so lines of differing widths don't cause repeated
    // preparing. The map owns the statements and finalizes them with the loader.
    Stmt& slot = inserts_[n];
    if (slot) return slot.get();
    std::string sql = spec_.mode == LoadSpec::Mode::replace  ? "INSERT OR REPLACE INTO "
                      : spec_.mode == LoadSpec::Mode::ignore ? "INSERT OR IGNORE INTO "
                                                             : "INSERT INTO ";
    sql += quote_name(spec_.table);
    if (n == 0) {
      sql += " DEFAULT VALUES";
    } else {
      sql += " (";
      for (size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + quote_name(columns_[i]);
      sql += ") VALUES (";
      for (size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
      sql += ")";
    }
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(s_.db().handle(), sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      error_ = statement_error(s_, rc);
      return nullptr;
    }
    slot.reset(st);
    return st;
  }

  Session& s_;
  const LoadSpec& spec_;
  std::vector<std::string> columns_;
  std::map<size_t, Stmt> inserts_;
  std::string buffer_;
  size_t start_ = 0;  // where the current line begins in buffer_
  size_t scan_ = 0;   // how far buffer_ has been searched for a separator
  uint64_t ignored_ = 0, records_ = 0, inserted_ = 0, warnings_ = 0;
  std::optional<ServerError> error_;
};

// Drops the message text; callers fetch the error code from the connection, before running
// anything else on it.
bool exec(Session& s, const char* sql) {
  return sqlite3_exec(s.db().handle(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

After load_data(Session& s, const Statement& st, size_t next) {
  LoadSpec spec;
  size_t bad_at = 0;
  std::optional<ServerError> refusal;
  if (!parse_load(st, next, spec, bad_at, refusal)) {
    if (refusal) return keep(s.send_error(*refusal));
    return syntax_error(s, st, bad_at);
  }
  if (!s.has_database()) return keep(s.send_error(kErrNoDatabase, "No database selected"));
  TableShape shape;
  if (!read_table_shape(s.db().handle(), "main", spec.table, shape)) {
    return keep(s.send_error(kErrNoSuchTable, "Table '" + s.database() + "." + spec.table + "' doesn't exist"));
  }
  std::vector<std::string> columns = spec.columns;
  if (columns.empty()) {
    // Without a column list, fields go to the columns in the order the table shape lists them.
    for (const ColumnShape& c : shape.columns) columns.push_back(c.name);
  }
  for (const std::string& c : columns) {
    if (shape.find(c) == nullptr) return keep(s.send_error(1054, "Unknown column '" + c + "' in 'field list'"));
  }

  // The rows go in under a savepoint: all of them, or none after an error.
  if (!s.autocommit() && !s.db().in_transaction() && !exec(s, "BEGIN")) {
    return keep(s.send_error(statement_error(s, sqlite3_errcode(s.db().handle()))));
  }
  if (!exec(s, "SAVEPOINT orvex_load")) {
    return keep(s.send_error(statement_error(s, sqlite3_errcode(s.db().handle()))));
  }
  auto undo = [&]() {
    // ROLLBACK TO undoes the rows but leaves the savepoint on the stack, so it must be released as
    // well.
    exec(s, "ROLLBACK TO orvex_load");
    exec(s, "RELEASE orvex_load");
  };

  Loader loader(s, spec, std::move(columns));
  // The request is the byte 251 followed by the file name from the statement.
  wire::Bytes request(1, static_cast<char>(251));
  request += spec.file;
  if (!s.send_packet(request)) {
    undo();
    return After::close;
  }
  for (;;) {
    wire::Packet p;
    const wire::IoStatus io = s.read_packet(p);
    if (io != wire::IoStatus::ok) {
      undo();
      if (io == wire::IoStatus::malformed) s.send_error(kErrOutOfOrder, "Got packets out of order");
      if (io == wire::IoStatus::too_large) s.send_error(kErrPacketTooLarge, "Got a packet bigger than 'max_allowed_packet'");
      return After::close;
    }
    // An error in the loader doesn't end this loop; the client is still sending, and a reply is
    // due only after its empty packet.
    if (p.payload.empty()) break;
    loader.feed(p.payload);
  }
  loader.finish();
  if (loader.error()) {
    undo();
    return keep(s.send_error(*loader.error()));
  }
  if (!exec(s, "RELEASE orvex_load")) {
    // Releasing an outermost savepoint is a commit and can fail. The error is read before undo(),
    // whose statements would replace the connection's error code.
    const ServerError e = statement_error(s, sqlite3_errcode(s.db().handle()));
    undo();
    return keep(s.send_error(e));
  }
  const std::string info = "Records: " + std::to_string(loader.records()) + "  Deleted: 0  Skipped: " +
                           std::to_string(loader.skipped()) + "  Warnings: " + std::to_string(loader.warnings());
  return keep(s.send_ok(loader.inserted(), 0, info));
}

}  // namespace peer
