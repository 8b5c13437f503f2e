// Column types and result-set packets of orvex-peer; see result_encoding.h.
#include "tools/peer/result_encoding.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

namespace peer {

namespace {

// The largest number 3 bytes can hold. Lengths parsed from a declared type are clamped to it too,
// so adding 2 for a decimal can't overflow 32 bits.
constexpr uint32_t kMaxWidth = 0xFFFFFF;

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The numbers in "(m)" or "(m,d)" after the type word; nullopt when absent.
struct TypeArgs {
  std::optional<uint32_t> m, d;
};
// Looks for the first parenthesis anywhere in `rest`, so "DOUBLE PRECISION(10,2)" still yields m
// 10 and d 2. Without a closed pair, or without a leading number as in "(MAX)", both stay empty
// and the caller's defaults apply.
TypeArgs type_args(std::string_view rest) {
  TypeArgs a;
  const size_t open = rest.find('(');
  if (open == std::string_view::npos) return a;
  const size_t close = rest.find(')', open);
  if (close == std::string_view::npos) return a;
  // The copy gives strtoul the terminating zero that a string_view lacks.
  const std::string inside(rest.substr(open + 1, close - open - 1));
  char* end = nullptr;
  const unsigned long m = std::strtoul(inside.c_str(), &end, 10);
  if (end == inside.c_str()) return a;
  a.m = static_cast<uint32_t>(std::min<unsigned long>(m, kMaxWidth));
  while (*end == ' ') ++end;
  if (*end == ',') {
    const char* ds = end + 1;
    const unsigned long d = std::strtoul(ds, &end, 10);
    // Clamped because decimals are stored in one byte. "(10,)" has no digits here, so d stays
    // empty while m keeps 10.
    if (end != ds) a.d = static_cast<uint32_t>(std::min<unsigned long>(d, 255));
  }
  return a;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// Tries exact matches on the first word, then substring matches on the whole text. "int(5)
// unsigned" gives the word INT, m 5 and the UNSIGNED flag, hence type 3 with width 5.
TypeInfo type_of_declared(std::string_view declared) {
  const std::string u = upper(declared);
  // Stops at the first character that is neither a letter nor an underscore, so "VARCHAR2(20)" is
  // handled as VARCHAR with length 20.
  size_t word_end = 0;
  while (word_end < u.size() && ((u[word_end] >= 'A' && u[word_end] <= 'Z') || u[word_end] == '_')) ++word_end;
  const std::string word = u.substr(0, word_end);
  const TypeArgs args = type_args(std::string_view(u).substr(word_end));
  const uint16_t sign_flags = static_cast<uint16_t>((contains(u, "UNSIGNED") ? kFlagUnsigned : 0) |
                                                    (contains(u, "ZEROFILL") ? kFlagZerofill : 0));
  auto number = [&](uint8_t type, uint32_t width) {
    return TypeInfo{type, args.m.value_or(width), 0, sign_flags};
  };
  auto real = [&](uint8_t type, uint32_t width) {
    return TypeInfo{type, args.m.value_or(width), static_cast<uint8_t>(args.d.value_or(31)), sign_flags};
  };
  struct Text {
    const char* word;
    uint32_t width;
  };
  // The empty prefix stands for plain TEXT and BLOB. A declared length is ignored: TEXT(100) still
  // reports 65535.
  static constexpr Text kTexts[] = {{"TINY", 255}, {"", 65535}, {"MEDIUM", 16777215}, {"LONG", 16777215}};
  for (const Text& t : kTexts) {
    if (word == std::string(t.word) + "TEXT") return {kTypeBlob, t.width, 0, kFlagBlob};
    if (word == std::string(t.word) + "BLOB") return {kTypeBlob, t.width, 0, kFlagBlob | kFlagBinary};
  }

  if (word == "TINYINT") return number(kTypeTiny, 4);
  if (word == "BOOL" || word == "BOOLEAN" || word == "BIT") return number(kTypeTiny, 1);
  if (word == "SMALLINT") return number(kTypeShort, 6);
  if (word == "MEDIUMINT") return number(kTypeInt24, 9);
  if (word == "INT" || word == "INTEGER") return number(kTypeLong, 11);
  if (word == "BIGINT") return number(kTypeLongLong, 20);
  if (word == "FLOAT") return real(kTypeFloat, 12);
  if (word == "DOUBLE" || word == "REAL") return real(kTypeDouble, 22);
  if (word == "DECIMAL" || word == "NUMERIC" || word == "DEC") {
    // DECIMAL(8,2) gets width 10 and 2 decimals; without arguments the width is 12.
    const uint32_t m = args.m.value_or(10);
    return TypeInfo{kTypeDecimal, std::min(m + 2, kMaxWidth), static_cast<uint8_t>(args.d.value_or(0)), sign_flags};
  }
  if (word == "DATE") return {kTypeDate, 10, 0, 0};
  if (word == "TIME") return {kTypeTime, 8, 0, 0};
  if (word == "DATETIME") return {kTypeDatetime, 19, 0, 0};
  if (word == "TIMESTAMP") return {kTypeTimestamp, 19, 0, 0};
  if (word == "YEAR") return {kTypeYear, 4, 0, 0};
  if (word == "CHAR" || word == "CHARACTER") return {kTypeString, args.m.value_or(1), 0, 0};
  if (word == "VARCHAR") return {kTypeVarString, args.m.value_or(255), 0, 0};
  if (word == "BINARY") return {kTypeString, args.m.value_or(1), 0, kFlagBinary};
  if (word == "VARBINARY") return {kTypeVarString, args.m.value_or(255), 0, kFlagBinary};

  // SQLite's own affinity rules for every other name.
  if (contains(u, "INT")) return number(kTypeLong, 11);
  // Order matters: INT is tested before these, so "FLOATING POINT" has already become an integer.
  // Lengths are not used here, so NVARCHAR(40) reports 255.
  if (contains(u, "CHAR") || contains(u, "CLOB") || contains(u, "TEXT")) return {kTypeVarString, 255, 0, 0};
  if (u.empty()) return {kTypeVarString, 255, 0, 0};
  if (contains(u, "BLOB")) return {kTypeBlob, 65535, 0, kFlagBlob | kFlagBinary};
  if (contains(u, "REAL") || contains(u, "FLOA") || contains(u, "DOUB")) return real(kTypeDouble, 22);
  // Arguments are ignored here as well: MONEY(8,2) reports width 12 and no decimals.
  return {kTypeDecimal, 12, 0, sign_flags};
}

// The default case covers both SQLITE_TEXT and the 0 passed when there is no row.
TypeInfo type_of_value(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return {kTypeLongLong, 21, 0, 0};
    case SQLITE_FLOAT: return {kTypeDouble, 23, 31, 0};
    case SQLITE_BLOB: return {kTypeBlob, 65535, 0, kFlagBlob | kFlagBinary};
    case SQLITE_NULL: return {kTypeNull, 0, 0, 0};
    default: return {kTypeVarString, 255, 0, 0};
  }
}

wire::Bytes header_packet(uint64_t columns) {
  wire::Bytes out;
  wire::put_lenc(out, columns);
  return out;
}

// Even the fixed-size entries carry a length prefix, so they are built in `fixed` first. It must
// be cleared between uses, or the width bytes would be sent again ahead of the flags.
wire::Bytes column_packet(const ColumnDef& c, bool with_default) {
  wire::Bytes out;
  wire::put_lenc_text(out, c.table);
  wire::put_lenc_text(out, c.name);
  wire::Bytes fixed;
  wire::put_int(fixed, std::min(c.width, kMaxWidth), 3);
  wire::put_lenc_text(out, fixed);
  wire::put_lenc_text(out, wire::Bytes(1, static_cast<char>(c.type)));
  fixed.clear();
  wire::put_int(fixed, c.flags, 2);
  wire::put_int(fixed, c.decimals, 1);
  wire::put_lenc_text(out, fixed);
  if (with_default) {
    // A missing default still takes its place as a null marker, keeping the entry count at 6.
    if (c.default_value) wire::put_lenc_text(out, *c.default_value);
    else wire::put_lenc_null(out);
  }
  return out;
}

wire::Bytes end_packet() { return wire::Bytes(1, static_cast<char>(254)); }

// Writes no column count, so `values` needs one element per announced column, in the same order.
// An empty string is sent as a text of length zero, distinct from null.
wire::Bytes row_packet(const std::vector<std::optional<std::string>>& values) {
  wire::Bytes out;
  for (const auto& v : values) {
    if (v) wire::put_lenc_text(out, *v);
    else wire::put_lenc_null(out);
  }
  return out;
}

}  // namespace peer
