// Result formats and summary lines; see formats.h.
#include "tools/orvex/formats.h"

#include <algorithm>

namespace orvex_cli {
namespace {

// Its four characters also count towards table widths, so a column that holds a null is at least
// four wide.
constexpr std::string_view kNull = "NULL";

// Writes by length, so a NUL byte inside a value goes out like any other. The result of fwrite is
// not looked at here; the row loops notice a failure through ferror(out).
void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

void put_spaces(std::FILE* out, size_t count) {
  for (size_t i = 0; i < count; ++i) std::fputc(' ', out);
}

// Only 1 takes the singular: 0 gives "0 rows affected". Both forms bring their own leading space.
std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

// The leading space belongs to the text, so callers append it directly: 0.014 gives " (0.01 sec)".
std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, " (%.2f sec)", seconds);
  return text;
}

// Needs no widths, so it makes one pass and works the same for stored and streamed rows. The names
// are escaped like the values, since a tab in a name would shift the fields of the header line.
uint64_t write_batch(std::FILE* out, const std::vector<Column>& columns, RowSource& rows,
                     bool column_names) {
  std::string line;
  if (column_names) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) line.push_back('\t');
      line += batch_escape(columns[i].name);
    }
    line.push_back('\n');
    put(out, line);
  }
  std::vector<Value> values;
  uint64_t count = 0;
  // ferror is tested before next, so after a failed write no further row is fetched. The row whose
  // write failed is still in the count.
  while (!std::ferror(out) && rows.next(values)) {
    line.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line.push_back('\t');
      line += values[i] ? batch_escape(*values[i]) : std::string(kNull);
    }
    line.push_back('\n');
    put(out, line);
    ++count;
  }
  return count;
}

// Column widths: the names, then every value when the rows can be read twice, else
// the declared widths (limited, so that a text column does not fill the screen).
std::vector<size_t> table_widths(const std::vector<Column>& columns, RowSource& rows,
                                 bool column_names, bool* measured) {
  // Each width starts at 0 and only grows. For a streamed column named "id" with declared width
  // 200 it goes from 2 to min(200, 64) = 64; with declared width 1 it becomes 4, the room NULL
  // needs.
  std::vector<size_t> widths(columns.size(), 0);
  for (size_t i = 0; i < columns.size(); ++i)
    if (column_names) widths[i] = display_width(columns[i].name);
  std::vector<Value> values;
  *measured = rows.rewind();
  if (*measured) {
    while (rows.next(values))
      for (size_t i = 0; i < values.size() && i < widths.size(); ++i)
        widths[i] = std::max(widths[i], values[i] ? display_width(*values[i]) : kNull.size());
    // The measuring pass used up the rows, so without this second rewind write_table would find
    // none left to print.
    rows.rewind();
  } else {
    for (size_t i = 0; i < columns.size(); ++i)
      widths[i] = std::max({widths[i], std::min(columns[i].declared_width, kStreamedColumnLimit),
                            kNull.size()});
  }
  return widths;
}

void write_border(std::FILE* out, const std::vector<size_t>& widths) {
  std::string line = "+";
  // The extra 2 covers the space write_cells puts on each side of a value: widths 2 and 4 give
  // "+----+------+".
  for (size_t w : widths) line.append(w + 2, '-').push_back('+');
  line.push_back('\n');
  put(out, line);
}

void write_cells(std::FILE* out, const std::vector<Column>& columns,
                 const std::vector<size_t>& widths, const std::vector<Value>& values,
                 bool align_numbers) {
  put(out, "|");
  for (size_t i = 0; i < widths.size(); ++i) {
    // A row shorter than the column list is filled up with NULL, so the borders still line up.
    const std::string_view text = i < values.size() && values[i] ? *values[i] : kNull;
    const size_t shown = display_width(text);
    // A value wider than its column, possible when widths were only declared, is written whole
    // with no padding. The test also keeps the unsigned subtraction from wrapping round.
    const size_t pad = widths[i] > shown ? widths[i] - shown : 0;
    put(out, " ");
    // Padding goes before a number and after anything else, so exactly one of the two put_spaces
    // calls runs. With width 4, the number 42 becomes "|   42 |" and the text ab becomes "| ab
    // |".
    if (align_numbers && columns[i].numeric) put_spaces(out, pad);
    put(out, text);
    if (!(align_numbers && columns[i].numeric)) put_spaces(out, pad);
    put(out, " |");
  }
  put(out, "\n");
}

uint64_t write_table(std::FILE* out, const std::vector<Column>& columns, RowSource& rows,
                     bool column_names) {
  bool measured = false;
  // This has to come before any output: the top border already needs the final widths.
  const std::vector<size_t> widths = table_widths(columns, rows, column_names, &measured);
  if (column_names) {
    std::vector<Value> names;
    // These are views into columns, not copies, so columns must outlive names.
    for (const Column& c : columns) names.emplace_back(c.name);
    write_border(out, widths);
    // Names stay left-aligned even above numeric columns.
    write_cells(out, columns, widths, names, false);
    write_border(out, widths);
  }
  std::vector<Value> values;
  uint64_t count = 0;
  while (!std::ferror(out) && rows.next(values)) {
    // Without names the top border waits for the first row, so an empty result prints nothing at
    // all. With names, an empty result still shows its header between two borders.
    if (count == 0 && !column_names) write_border(out, widths);
    write_cells(out, columns, widths, values, true);
    ++count;
  }
  if (count > 0) write_border(out, widths);
  return count;
}

uint64_t write_vertical(std::FILE* out, const std::vector<Column>& columns, RowSource& rows) {
  size_t name_width = 0;
  // Names are right-aligned to the widest one, so the colons of a row stand in one line. Being the
  // maximum, name_width cannot make the subtraction below go under zero.
  for (const Column& c : columns) name_width = std::max(name_width, display_width(c.name));
  std::vector<Value> values;
  uint64_t count = 0;
  std::string line;
  while (!std::ferror(out) && rows.next(values)) {
    ++count;
    line = "*************************** " + std::to_string(count) +
           ". row ***************************\n";
    for (size_t i = 0; i < columns.size(); ++i) {
      line.append(name_width - display_width(columns[i].name), ' ');
      line += columns[i].name;
      line += ": ";
      // Values go out unescaped here, so a line feed inside one starts a new line of output.
      line += i < values.size() && values[i] ? *values[i] : kNull;
      line.push_back('\n');
    }
    put(out, line);
  }
  return count;
}

}  // namespace

uint64_t write_result(std::FILE* out, Format format, const std::vector<Column>& columns,
                      RowSource& rows, bool column_names) {
  switch (format) {
    case Format::batch: return write_batch(out, columns, rows, column_names);
    case Format::table: return write_table(out, columns, rows, column_names);
    case Format::vertical: return write_vertical(out, columns, rows);
  }
  // Reached only if format holds a value outside the enumeration.
  return 0;
}

std::string batch_escape(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\0': escaped += "\\0"; break;
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      // The backslash must be escaped too, or a value holding a backslash and an n would read back
      // as a line feed.
      case '\\': escaped += "\\\\"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, so the width is 1.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

std::string result_summary(uint64_t rows, double seconds) {
  if (rows == 0) return "Empty set" + seconds_text(seconds);
  return plural(rows, " row in set", " rows in set") + seconds_text(seconds);
}

std::string status_summary(uint64_t affected_rows, uint64_t insert_id, const char* info,
                           double seconds) {
  std::string text = "Query OK, " + plural(affected_rows, " row affected", " rows affected");
  // An id of 0 is taken to mean that the statement generated none.
  if (insert_id != 0) text += ", insert id " + std::to_string(insert_id);
  text += seconds_text(seconds);
  // The information text gets a line of its own, and the summary ends without a line feed, which
  // Session::run adds.
  if (info != nullptr && *info != '\0') text += std::string("\n") + info;
  return text;
}

}  // namespace orvex_cli
