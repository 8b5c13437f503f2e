// What orvex-peer learns about a table's columns from SQLite, for column descriptors
// and field lists: declared type, NOT NULL, keys, auto-numbering and default value.
#ifndef TOOLS_PEER_TABLE_SCHEMA_H
#define TOOLS_PEER_TABLE_SCHEMA_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/result_encoding.h"

struct sqlite3;

namespace peer {

struct ColumnShape {
  std::string name;
  std::string declared;  // the declared type as written
  bool not_null = false;
  bool primary_key = false;
  bool auto_increment = false;  // the INTEGER primary key SQLite numbers itself
  bool unique = false;          // the only column of a unique index
  bool multiple = false;        // part of a non-unique index
  std::optional<std::string> default_value;  // the default as a value; nullopt: none/NULL

  // The flags of a descriptor for this column (key and NOT NULL flags only).
  uint16_t key_flags() const;
};

struct TableShape {
  std::vector<ColumnShape> columns;
  // The column `name` (case ignored, as SQLite does), or null.
  const ColumnShape* find(std::string_view name) const;
};

// Reads the columns of `table` in `schema` ("main", "temp", ...). False when there is no
// such table or view.
bool read_table_shape(sqlite3* db, std::string_view schema, std::string_view table, TableShape& out);

// The descriptor of one table column for a field list: type from the declared type,
// flags from both, the default value.
ColumnDef describe_table_column(std::string_view table, const ColumnShape& c);

// Remembers the shapes of the tables one statement reads from, so each is read once.
class ShapeCache {
 public:
  explicit ShapeCache(sqlite3* db) : db_(db) {}
  // The shape, or null when the table can't be read.
  const TableShape* get(const std::string& schema, const std::string& table);

 private:
  sqlite3* db_;
  std::map<std::pair<std::string, std::string>, std::optional<TableShape>> shapes_;
};

}  // namespace peer

#endif  // TOOLS_PEER_TABLE_SCHEMA_H
