// Reading table shapes from SQLite's table-valued pragmas; see table_schema.h.
#include "tools/peer/table_schema.h"

#include <sqlite3.h>

#include <memory>

namespace peer {

namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Stmt prepare(sqlite3* db, const char* sql, std::string_view a, std::string_view b) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_text(s, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  return Stmt(s);
}

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A default as SQLite keeps it (SQL text) turned into the value it gives: '...' literals
// unquoted, the hex form the peer writes for values with zero bytes decoded, NULL as
// none; other expressions (numbers, CURRENT_TIMESTAMP) as written.
std::optional<std::string> default_from_sql(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  std::string sql = column_text(s, i);
  if (same_ascii_case(sql, "null")) return std::nullopt;
  if (sql.size() >= 2 && sql.front() == '\'' && sql.back() == '\'') {
    std::string out;
    for (size_t k = 1; k + 1 < sql.size(); ++k) {
      out += sql[k];
      if (sql[k] == '\'' && sql[k + 1] == '\'') ++k;
    }
    return out;
  }
  for (std::string_view prefix : {"(CAST(X'", "CAST(X'"}) {
    if (sql.compare(0, prefix.size(), prefix) != 0) continue;
    std::string out;
    size_t k = prefix.size();
    for (; k + 1 < sql.size() && hex_digit(sql[k]) >= 0 && hex_digit(sql[k + 1]) >= 0; k += 2) {
      out += static_cast<char>(hex_digit(sql[k]) * 16 + hex_digit(sql[k + 1]));
    }
    if (k < sql.size() && sql[k] == '\'') return out;
  }
  return sql;
}

}  // namespace

uint16_t ColumnShape::key_flags() const {
  uint16_t f = 0;
  if (not_null) f |= kFlagNotNull;
  if (primary_key) f |= kFlagPrimaryKey;
  if (unique) f |= kFlagUniqueKey;
  if (multiple) f |= kFlagMultipleKey;
  if (auto_increment) f |= kFlagAutoIncrement;
  return f;
}

const ColumnShape* TableShape::find(std::string_view name) const {
  for (const ColumnShape& c : columns) {
    if (same_ascii_case(c.name, name)) return &c;
  }
  return nullptr;
}

bool read_table_shape(sqlite3* db, std::string_view schema, std::string_view table, TableShape& out) {
  out.columns.clear();
  Stmt cols = prepare(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1, ?2)",
                      table, schema);
  if (!cols) return false;
  int key_columns = 0;
  while (sqlite3_step(cols.get()) == SQLITE_ROW) {
    ColumnShape c;
    c.name = column_text(cols.get(), 0);
    c.declared = column_text(cols.get(), 1);
    c.not_null = sqlite3_column_int(cols.get(), 2) != 0;
    c.default_value = default_from_sql(cols.get(), 3);
    c.primary_key = sqlite3_column_int(cols.get(), 4) != 0;
    if (c.primary_key) ++key_columns;
    out.columns.push_back(std::move(c));
  }
  if (out.columns.empty()) return false;
  // A lone INTEGER primary key is SQLite's row number: it numbers new rows itself and
  // can't hold NULL.
  for (ColumnShape& c : out.columns) {
    if (c.primary_key && key_columns == 1 && same_ascii_case(c.declared, "integer")) {
      c.auto_increment = true;
      c.not_null = true;
    }
  }

  Stmt indexes = prepare(db, "SELECT name, \"unique\", origin FROM pragma_index_list(?1, ?2)", table, schema);
  if (!indexes) return true;
  while (sqlite3_step(indexes.get()) == SQLITE_ROW) {
    const std::string index = column_text(indexes.get(), 0);
    const bool unique = sqlite3_column_int(indexes.get(), 1) != 0;
    if (column_text(indexes.get(), 2) == "pk") continue;
    Stmt members = prepare(db, "SELECT name FROM pragma_index_info(?1, ?2)", index, schema);
    if (!members) continue;
    std::vector<std::string> names;
    while (sqlite3_step(members.get()) == SQLITE_ROW) names.push_back(column_text(members.get(), 0));
    for (ColumnShape& c : out.columns) {
      for (const std::string& n : names) {
        if (!same_ascii_case(c.name, n)) continue;
        if (unique && names.size() == 1) c.unique = true;
        else c.multiple = true;
      }
    }
  }
  return true;
}

ColumnDef describe_table_column(std::string_view table, const ColumnShape& c) {
  const TypeInfo t = type_of_declared(c.declared);
  ColumnDef d;
  d.table.assign(table);
  d.name = c.name;
  d.width = t.width;
  d.type = t.type;
  d.decimals = t.decimals;
  d.flags = static_cast<uint16_t>(t.flags | c.key_flags());
  d.default_value = c.default_value;
  return d;
}

const TableShape* ShapeCache::get(const std::string& schema, const std::string& table) {
  auto key = std::make_pair(schema, table);
  auto it = shapes_.find(key);
  if (it == shapes_.end()) {
    TableShape shape;
    std::optional<TableShape> entry;
    if (read_table_shape(db_, schema, table, shape)) entry = std::move(shape);
    it = shapes_.emplace(std::move(key), std::move(entry)).first;
  }
  return it->second ? &*it->second : nullptr;
}

}  // namespace peer
