// The output formats of result sets and the summary lines after each outcome.
//
// batch:    tab-separated values, one row a line, no borders; NUL, tab, line feed,
//           carriage return and backslash written as \0 \t \n \r \\ so that a script
//           can split lines at line feeds and fields at tabs.
// table:    an aligned table with borders, each column as wide as its widest value
//           (or, for a stream that can be read only once, its declared width).
// vertical: one line per column, "name: value", under a header line per row.
// A null value is written NULL in every format.
#ifndef TOOLS_ORVEX_FORMATS_H
#define TOOLS_ORVEX_FORMATS_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex_cli {

enum class Format { batch, table, vertical };

struct Column {
  std::string name;
  bool numeric = false;       // right-aligned in tables
  size_t declared_width = 0;  // the server's display width
};

// One value: its bytes, or nullopt for NULL.
using Value = std::optional<std::string_view>;

// The rows of one result, read in order.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Puts the next row into values (one entry per column); false after the last.
  virtual bool next(std::vector<Value>& values) = 0;
  // Goes back to the first row; false when the rows can be read only once.
  virtual bool rewind() = 0;
};

// Widest column a table gives a streamed result whose declared width is larger.
constexpr size_t kStreamedColumnLimit = 64;

// Writes every row of rows to out in the format, with a line of column names first
// when column_names; stops early when writing to out fails. Returns the number of rows
// written.
uint64_t write_result(std::FILE* out, Format format, const std::vector<Column>& columns,
                      RowSource& rows, bool column_names);

// value with the batch escapes applied.
std::string batch_escape(std::string_view value);
// Columns the text takes on a terminal: its UTF-8 characters.
size_t display_width(std::string_view text);

// "3 rows in set (0.01 sec)", "1 row in set (...)", "Empty set (...)".
std::string result_summary(uint64_t rows, double seconds);
// "Query OK, 2 rows affected, insert id 7 (0.00 sec)" (the insert id only when not
// 0), followed by a line with the server's information text when there is one.
std::string status_summary(uint64_t affected_rows, uint64_t insert_id, const char* info,
                           double seconds);

}  // namespace orvex_cli

#endif  // TOOLS_ORVEX_FORMATS_H
