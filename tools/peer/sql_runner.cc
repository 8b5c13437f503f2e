// Statement execution on SQLite and the replies it makes; see sql_runner.h.
#include "tools/peer/sql_runner.h"

#include <sqlite3.h>

#include <cstdio>
#include <memory>

#include "tools/peer/session.h"
#include "tools/peer/table_schema.h"

namespace peer {

namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

After keep(bool sent) { return sent ? After::keep_open : After::close; }

bool transaction_verb(std::string_view verb) {
  return verb == "begin" || verb == "commit" || verb == "rollback" || verb == "end" ||
         verb == "savepoint" || verb == "release";
}

// The descriptor of result column `i`; `first_row` tells whether a row has been stepped
// to (expression columns take their type from its value).
// SQLite names a column that is one string literal by the literal as rewritten; the
// client expects the string itself (as for `select 'abc'`).
std::string literal_column_name(const std::string& name) {
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
    std::string out;
    for (size_t k = 1; k + 1 < name.size(); ++k) {
      if (name[k] == '\'' && name[k + 1] != '\'') return name;  // more than one literal
      out += name[k];
      if (name[k] == '\'') ++k;
    }
    return out;
  }
  return name;
}

ColumnDef describe_result_column(sqlite3_stmt* st, int i, bool first_row, ShapeCache& shapes) {
  ColumnDef c;
  const char* name = sqlite3_column_name(st, i);
  c.name = name != nullptr ? name : "";
  if (sqlite3_column_decltype(st, i) == nullptr) c.name = literal_column_name(c.name);
  const char* declared = sqlite3_column_decltype(st, i);
  const TypeInfo t = declared != nullptr ? type_of_declared(declared)
                                         : type_of_value(first_row ? sqlite3_column_type(st, i) : 0);
  c.type = t.type;
  c.width = t.width;
  c.decimals = t.decimals;
  c.flags = t.flags;
#ifdef PEER_HAVE_COLUMN_METADATA
  const char* table = sqlite3_column_table_name(st, i);
  const char* origin = sqlite3_column_origin_name(st, i);
  const char* schema = sqlite3_column_database_name(st, i);
  if (table != nullptr) {
    c.table = table;
    if (origin != nullptr && schema != nullptr) {
      if (const TableShape* shape = shapes.get(schema, table)) {
        if (const ColumnShape* col = shape->find(origin)) c.flags = static_cast<uint16_t>(c.flags | col->key_flags());
      }
    }
  }
#else
  (void)shapes;
#endif
  return c;
}

// The number of decimals a numeric value of column `c` is shown with, or -1 to show it
// as SQLite gives it: a DECIMAL, or a FLOAT/DOUBLE with a declared scale, keeps its scale
// (SQLite would turn 0.60 into 0.6).
int fixed_scale(const ColumnDef& c, bool declared) {
  if (!declared) return -1;
  if (c.type == kTypeDecimal) return c.decimals;
  if ((c.type == kTypeFloat || c.type == kTypeDouble) && c.decimals < 31) return c.decimals;
  return -1;
}

// The row the statement stands on, as a row packet: text values (blobs as their bytes),
// NULL as the null marker.
wire::Bytes row_of(sqlite3_stmt* st, const std::vector<int>& scales) {
  wire::Bytes out;
  const int columns = static_cast<int>(scales.size());
  for (int i = 0; i < columns; ++i) {
    const int type = sqlite3_column_type(st, i);
    if (type == SQLITE_NULL) {
      wire::put_lenc_null(out);
      continue;
    }
    const int scale = scales[static_cast<size_t>(i)];
    if (scale >= 0 && (type == SQLITE_FLOAT || type == SQLITE_INTEGER)) {
      char text[64];
      const int n = std::snprintf(text, sizeof text, "%.*f", scale, sqlite3_column_double(st, i));
      if (n > 0 && static_cast<size_t>(n) < sizeof text) {
        wire::put_lenc_text(out, std::string_view(text, static_cast<size_t>(n)));
        continue;
      }
    }
    const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(st, i) : sqlite3_column_text(st, i);
    const int n = sqlite3_column_bytes(st, i);
    wire::put_lenc_text(out, std::string_view(p != nullptr ? static_cast<const char*>(p) : "", static_cast<size_t>(n)));
  }
  return out;
}

// True when only blanks and semicolons follow the first statement.
bool nothing_after(std::string_view tail) {
  for (char c : tail) {
    if (c != ';' && c != ' ' && !(c >= '\t' && c <= '\r')) return false;
  }
  return true;
}

}  // namespace

ServerError statement_error(Session& s, int rc) {
  ServerError e = error_from_sqlite(s.db().handle(), rc);
  if (s.db().empty() && ((rc & 0xff) == SQLITE_READONLY || e.number == kErrNoSuchTable)) {
    return {kErrNoDatabase, "No database selected"};
  }
  return e;
}

After run_sql(Session& s, std::string_view sql, std::string_view verb) {
  sqlite3* db = s.db().handle();
  if (!s.autocommit() && !s.db().in_transaction() && !transaction_verb(verb)) {
    const int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return keep(s.send_error(statement_error(s, rc)));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt st(raw);
  if (rc != SQLITE_OK) return keep(s.send_error(statement_error(s, rc)));
  if (!st) return keep(s.send_error(kErrEmptyQuery, "Query was empty"));
  if (!nothing_after(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    return keep(s.send_error(kErrSyntax, "Only one statement at a time is accepted"));
  }
  if (sqlite3_bind_parameter_count(st.get()) > 0) {
    return keep(s.send_error(kErrSyntax, "Parameter markers (?, :name, @name, $name) are not accepted"));
  }

  const int columns = sqlite3_column_count(st.get());
  if (columns == 0) {
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return keep(s.send_error(statement_error(s, rc)));
    const bool adds = verb == "insert" || verb == "replace";
    const bool changes = adds || verb == "update" || verb == "delete";
    const uint64_t affected = changes ? static_cast<uint64_t>(sqlite3_changes64(db)) : 0;
    const uint64_t insert_id = adds && affected > 0 ? static_cast<uint64_t>(sqlite3_last_insert_rowid(db)) : 0;
    std::string info;
    if (adds && affected > 1) {
      info = "Records: " + std::to_string(affected) + "  Duplicates: 0  Warnings: 0";
    } else if (verb == "update") {
      info = "Rows matched: " + std::to_string(affected) + "  Changed: " + std::to_string(affected) +
             "  Warnings: 0";
    }
    return keep(s.send_ok(affected, insert_id, info));
  }

  rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return keep(s.send_error(statement_error(s, rc)));
  ShapeCache shapes(db);
  s.queue_packet(header_packet(static_cast<uint64_t>(columns)));
  std::vector<int> scales;
  for (int i = 0; i < columns; ++i) {
    const ColumnDef c = describe_result_column(st.get(), i, rc == SQLITE_ROW, shapes);
    scales.push_back(fixed_scale(c, sqlite3_column_decltype(st.get(), i) != nullptr));
    s.queue_packet(column_packet(c));
  }
  s.queue_packet(end_packet());
  while (rc == SQLITE_ROW) {
    if (!s.queue_packet(row_of(st.get(), scales))) return After::close;
    rc = sqlite3_step(st.get());
  }
  if (rc != SQLITE_DONE) {
    // An error ends the rows in place of the end marker.
    return keep(s.send_error(statement_error(s, rc)));
  }
  return keep(s.queue_packet(end_packet()));
}

After send_result(Session& s, const std::vector<ColumnDef>& columns, const std::vector<TextRow>& rows) {
  s.queue_packet(header_packet(columns.size()));
  for (const ColumnDef& c : columns) s.queue_packet(column_packet(c));
  s.queue_packet(end_packet());
  for (const TextRow& r : rows) s.queue_packet(row_packet(r));
  return keep(s.queue_packet(end_packet()));
}

}  // namespace peer
