// The command-line client's output formats, fed rows without a server: escaping in
// batch output, tables sized to the data (or to the declared widths of a stream),
// vertical rows and the summary lines.
#include "tools/orvex/formats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvex_cli {
namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Rows held in memory; streamed ones can be read only once, as from a server stream.
class MemoryRows : public RowSource {
 public:
  MemoryRows(Rows rows, bool streamed) : rows_(std::move(rows)), streamed_(streamed) {}
  bool next(std::vector<Value>& values) override {
    // The end is reported before values is touched. For an actual row the vector is cleared first,
    // because the caller may pass the same one again and old fields would otherwise pile up.
    if (at_ >= rows_.size()) return false;
    values.clear();
    for (const auto& v : rows_[at_]) values.push_back(v ? Value(*v) : std::nullopt);
    ++at_;
    return true;
  }
  bool rewind() override {
    // Refusing to rewind tells the table writer that it cannot measure the rows in a first pass
    // and print them in a second.
    if (streamed_) return false;
    at_ = 0;
    return true;
  }

 private:
  Rows rows_;
  bool streamed_;
  size_t at_ = 0;
};

std::string render(Format format, const std::vector<Column>& columns, Rows rows,
                   bool column_names = true, bool streamed = false, uint64_t* count = nullptr) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  MemoryRows source(std::move(rows), streamed);
  const uint64_t n = write_result(out, format, columns, source, column_names);
  // open_memstream sets text and size for good only when the stream is flushed or closed, so the
  // stream is closed before they are read. The buffer then belongs to the caller and is freed
  // below.
  std::fclose(out);
  // The explicit size keeps null bytes in the output, which would otherwise cut the string short.
  std::string result(text, size);
  std::free(text);
  if (count != nullptr) *count = n;
  return result;
}

const std::vector<Column> kColumns = {{"id", true, 11}, {"name", false, 20}};

TEST(BatchFormat, TabsBetweenFieldsAndSpecialCharactersEscaped) {
  uint64_t count = 0;
  // The lengths 9 and 3 are passed explicitly because a string built from "x\0y" alone would stop
  // at the null byte. A missing value is printed as NULL, and backslashes are doubled so that
  // escapes stay distinct from data.
  const std::string out = render(Format::batch, kColumns,
                                 {{"1", std::string("a\tb\nc\\d\re", 9)},
                                  {"2", std::nullopt},
                                  {"3", std::string("x\0y", 3)}},
                                 true, false, &count);
  EXPECT_EQ(out, "id\tname\n1\ta\\tb\\nc\\\\d\\re\n2\tNULL\n3\tx\\0y\n");
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(render(Format::batch, kColumns, {{"1", "a"}}, false), "1\ta\n");
  // Column names are escaped like values, and the header is printed even when there are no rows.
  EXPECT_EQ(render(Format::batch, {{"a\tb", false, 1}}, {}), "a\\tb\n");
}

TEST(TableFormat, ColumnsSizedToTheDataNumbersRightAligned) {
  // 1234567 makes the first column 7 wide, so its rule has 9 dashes with the two padding spaces.
  // "bé" takes 3 bytes but 2 screen columns, so it is padded by width and not by bytes.
  const std::string out =
      render(Format::table, kColumns, {{"1", "alice"}, {"1234567", std::nullopt}, {"2", "bé"}});
  EXPECT_EQ(out,
            "+---------+-------+\n"
            "| id      | name  |\n"
            "+---------+-------+\n"
            "|       1 | alice |\n"
            "| 1234567 | NULL  |\n"
            "|       2 | bé    |\n"
            "+---------+-------+\n");
  EXPECT_EQ(render(Format::table, kColumns, {{"1", "a"}}, false),
            "+---+---+\n"
            "| 1 | a |\n"
            "+---+---+\n");
}

TEST(TableFormat, StreamUsesDeclaredWidthsWithALimit) {
  // Column n is declared 3 wide but gets 4, enough for the word NULL. Column t would need 65535
  // and is cut to kStreamedColumnLimit.
  const std::vector<Column> columns = {{"n", true, 3}, {"t", false, 65535}};
  const std::string out = render(Format::table, columns, {{"7", "x"}}, true, true);
  const std::string wide(kStreamedColumnLimit + 2, '-');
  EXPECT_EQ(out, "+------+" + wide + "+\n| n    | t" + std::string(kStreamedColumnLimit - 1, ' ') +
                     " |\n+------+" + wide + "+\n|    7 | x" +
                     std::string(kStreamedColumnLimit - 1, ' ') + " |\n+------+" + wide + "+\n");
}

TEST(VerticalFormat, OneLinePerColumnNamesAligned) {
  // Names are right-aligned to the longest one, so "id" gets two spaces. The newline in a value is
  // printed unescaped.
  const std::string out = render(Format::vertical, kColumns, {{"1", "a\nb"}, {"2", std::nullopt}});
  EXPECT_EQ(out,
            "*************************** 1. row ***************************\n"
            "  id: 1\n"
            "name: a\nb\n"
            "*************************** 2. row ***************************\n"
            "  id: 2\n"
            "name: NULL\n");
  EXPECT_EQ(render(Format::vertical, kColumns, {}), "");
}

TEST(Summaries, RowsStatusInsertIdAndInfo) {
  EXPECT_EQ(result_summary(0, 0.004), "Empty set (0.00 sec)");
  EXPECT_EQ(result_summary(1, 1.5), "1 row in set (1.50 sec)");
  EXPECT_EQ(result_summary(12, 0), "12 rows in set (0.00 sec)");
  // An insert id of 0 and a null info text are both left out of the reply.
  EXPECT_EQ(status_summary(1, 0, nullptr, 0), "Query OK, 1 row affected (0.00 sec)");
  EXPECT_EQ(status_summary(3, 7, "Records: 3  Duplicates: 0  Warnings: 0", 0.25),
            "Query OK, 3 rows affected, insert id 7 (0.25 sec)\n"
            "Records: 3  Duplicates: 0  Warnings: 0");
  // The three characters take 1, 2 and 3 bytes in UTF-8, so the width is 3 and not 6.
  EXPECT_EQ(display_width("bé€"), 3u);
}

}  // namespace
}  // namespace orvex_cli
