// How orvex-peer describes columns and encodes result sets: the type code, display
// width, flags and decimals of a column, chosen from its declared SQL type, and the
// packets of a result set (header, column descriptors, rows, end markers).
//
// Declared type (first word, case ignored) -> type code, display width:
//   TINYINT 1 (4)   BOOL/BOOLEAN/BIT 1 (1)   SMALLINT 2 (6)   MEDIUMINT 9 (9)
//   INT/INTEGER 3 (11)   BIGINT 8 (20)   FLOAT 4 (12)   DOUBLE/REAL 5 (22)
//   DECIMAL/NUMERIC/DEC M,D 0 (M + 2, default M 10; decimals D)
//   DATE 10 (10)   TIME 11 (8)   DATETIME 12 (19)   TIMESTAMP 7 (19)   YEAR 13 (4)
//   CHAR(n) 254 (n, default 1)   VARCHAR(n) 253 (n, default 255)
//   BINARY(n) 254, VARBINARY(n) 253 (as CHAR/VARCHAR, plus the BINARY flag)
//   TINYTEXT/TEXT/MEDIUMTEXT/LONGTEXT 252 (255 / 65535 / 16777215 / 16777215), BLOB flag
//   TINYBLOB/BLOB/MEDIUMBLOB/LONGBLOB 252 (the same widths), BLOB and BINARY flags
//   anything else by SQLite's affinity rules: "INT" -> 3 (11); "CHAR", "CLOB" or "TEXT"
//   -> 253 (255); "BLOB" -> 252 (65535, BLOB and BINARY); "REAL", "FLOA" or "DOUB" -> 5
//   (22); no type at all -> 253 (255); otherwise 0 (decimal, 12).
// In a result set, a column without a declared type (an expression, or a table column
// declared without one) takes its type from the value in the first row: integer 8
// (21), real 5 (23, decimals 31), text 253 (255), blob 252 (65535, BLOB and BINARY),
// null 6 (0); with no row at all 253 (255).
// FLOAT and DOUBLE without a scale get decimals 31. UNSIGNED and ZEROFILL in the type
// add those flags. Widths are capped at 16777215 (they travel in 3 bytes).
#ifndef TOOLS_PEER_RESULT_ENCODING_H
#define TOOLS_PEER_RESULT_ENCODING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/wire.h"

namespace peer {

// Column flags.
inline constexpr uint16_t kFlagNotNull = 1;
inline constexpr uint16_t kFlagPrimaryKey = 2;
inline constexpr uint16_t kFlagUniqueKey = 4;
inline constexpr uint16_t kFlagMultipleKey = 8;
inline constexpr uint16_t kFlagBlob = 16;
inline constexpr uint16_t kFlagUnsigned = 32;
inline constexpr uint16_t kFlagZerofill = 64;
inline constexpr uint16_t kFlagBinary = 128;
inline constexpr uint16_t kFlagAutoIncrement = 512;

// Type codes.
inline constexpr uint8_t kTypeDecimal = 0, kTypeTiny = 1, kTypeShort = 2, kTypeLong = 3,
                         kTypeFloat = 4, kTypeDouble = 5, kTypeNull = 6, kTypeTimestamp = 7,
                         kTypeLongLong = 8, kTypeInt24 = 9, kTypeDate = 10, kTypeTime = 11,
                         kTypeDatetime = 12, kTypeYear = 13, kTypeBlob = 252,
                         kTypeVarString = 253, kTypeString = 254;

// What a column descriptor says about one column.
struct ColumnDef {
  std::string table;
  std::string name;
  uint32_t width = 0;
  uint8_t type = kTypeVarString;
  uint16_t flags = 0;
  uint8_t decimals = 0;
  std::optional<std::string> default_value;  // field lists only
};

// Type code, width, decimals and type-given flags (BLOB, BINARY, UNSIGNED, ZEROFILL)
// for a declared type, as in the table above.
struct TypeInfo {
  uint8_t type = kTypeVarString;
  uint32_t width = 255;
  uint8_t decimals = 0;
  uint16_t flags = 0;
};
TypeInfo type_of_declared(std::string_view declared);
// For a column without a declared type, from SQLite's fundamental type of its first
// value (SQLITE_INTEGER ... SQLITE_NULL), or 0 when there is no row.
TypeInfo type_of_value(int sqlite_type);

// A result-set header announcing `columns` columns.
wire::Bytes header_packet(uint64_t columns);
// A column descriptor: 5 entries, or 6 with the default value when `with_default`
// (the field-list form). Flags always take 2 bytes, since the peer announces long flags.
wire::Bytes column_packet(const ColumnDef& c, bool with_default = false);
// The end marker of descriptors and rows.
wire::Bytes end_packet();
// A row of text values; nullopt travels as the null marker.
wire::Bytes row_packet(const std::vector<std::optional<std::string>>& values);

}  // namespace peer

#endif  // TOOLS_PEER_RESULT_ENCODING_H
