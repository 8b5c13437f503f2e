// Decoders of the server's replies; see reply_decoder.h.
#include "libclient/reply_decoder.h"

#include <string.h>

namespace libclient {
namespace {

// Types that get FLAG_NUMERIC: 0..9 except 7 (a timestamp), and 13 (a year); a
// timestamp only with a display width of 8 or 14.
constexpr uint32 kTimestampType = 7;
constexpr uint32 kYearType = 13;

bool is_numeric(uint32 type, uint32 width) {
  if (type == kTimestampType) return width == 8 || width == 14;
  return type <= 9 || type == kYearType;
}

Cursor cursor_of(const byte *p, size_t length) { return Cursor{p, p + length}; }

// Reads one length-coded value of a row: its text, or a null view for the null
// marker. False when the number is bad or the value runs past the range.
bool read_value(Cursor *cursor, TextView *value) {
  uint64 length;
  switch (read_length_coded(cursor, &length)) {
    case Lenc::null:
      *value = TextView{};
      return true;
    case Lenc::bad:
      return false;
    case Lenc::value:
      break;
  }
  if (length > cursor->left()) return false;
  value->data = reinterpret_cast<const char *>(cursor->pos);
  value->length = static_cast<size_t>(length);
  cursor->pos += length;
  return true;
}

}  // namespace

ServerError decode_error_reply(const byte *p, size_t length) {
  constexpr size_t kHeader = 3;  // the marker and two bytes of number
  ServerError error;
  if (length > kHeader) {
    error.has_number = true;
    error.number = kanet::load_le16(p + 1);
    error.text = reinterpret_cast<const char *>(p + kHeader);
    error.text_length = length - kHeader;
  }
  return error;
}

ReplyKind decode_reply_kind(const byte *p, size_t length) {
  Cursor cursor = cursor_of(p, length);
  uint64 leading;
  switch (read_length_coded(&cursor, &leading)) {
    case Lenc::bad: return ReplyKind::malformed;
    case Lenc::null: return ReplyKind::local_file;
    case Lenc::value: break;
  }
  return leading == 0 ? ReplyKind::status : ReplyKind::result_set;
}

bool decode_status_reply(const byte *p, size_t length, bool status_in_ok, StatusReply *out) {
  Cursor cursor = cursor_of(p, length);
  uint64 leading;
  StatusReply reply;
  if (read_length_coded(&cursor, &leading) != Lenc::value || leading != 0 ||
      read_length_coded(&cursor, &reply.affected_rows) == Lenc::bad ||
      read_length_coded(&cursor, &reply.insert_id) == Lenc::bad)
    return false;
  if (status_in_ok) {
    if (cursor.left() < 2) return false;
    reply.has_status = true;
    reply.status = kanet::load_le16(cursor.pos);
    cursor.pos += 2;
  }
  if (cursor.left() > 0) {
    uint64 info_length = 0;
    const Lenc kind = read_length_coded(&cursor, &info_length);
    if (kind == Lenc::bad) return false;
    // The text runs to the end of the packet, where the packet layer put a zero.
    if (kind == Lenc::null || info_length != 0)
      reply.info = reinterpret_cast<const char *>(cursor.pos);
  }
  *out = reply;
  return true;
}

bool decode_local_file_request(const byte *p, size_t length, LocalFileRequest *out) {
  if (length < 1 || p[0] != kNullMarker) return false;
  out->name = reinterpret_cast<const char *>(p + 1);
  out->name_length = strnlen(out->name, length - 1);
  return true;
}

bool decode_result_set_header(const byte *p, size_t length, ResultSetHeader *out) {
  Cursor cursor = cursor_of(p, length);
  uint64 columns;
  uint64 extra_info = 0;
  if (read_length_coded(&cursor, &columns) != Lenc::value || columns == 0) return false;
  if (cursor.left() > 0 && read_length_coded(&cursor, &extra_info) == Lenc::bad) return false;
  if (columns > 0xFFFFFFFFu) return false;
  out->columns = static_cast<uint32>(columns);
  out->extra_info = extra_info;
  return true;
}

bool decode_descriptor(const byte *p, size_t length, bool with_defaults, bool long_flags,
                       Descriptor *out) {
  Cursor cursor = cursor_of(p, length);
  TextView values[kFieldListColumns];
  const uint32 columns = with_defaults ? kFieldListColumns : kDescriptorColumns;
  for (uint32 i = 0; i < columns; ++i)
    if (!read_value(&cursor, &values[i])) return false;
  // Both names, a 3-byte width, a type byte, and flags with decimals must be there.
  const size_t flags_length = long_flags ? 3 : 2;
  for (uint32 i = 0; i < kDescriptorColumns; ++i)
    if (values[i].data == nullptr) return false;
  if (values[2].length < 3 || values[3].length < 1 || values[4].length < flags_length)
    return false;
  const auto *width = reinterpret_cast<const byte *>(values[2].data);
  const auto *flags = reinterpret_cast<const byte *>(values[4].data);
  Descriptor d;
  d.table = values[0];
  d.name = values[1];
  d.length = kanet::load_le24(width);
  d.type = static_cast<byte>(values[3].data[0]);
  if (long_flags) {
    d.flags = kanet::load_le16(flags);
    d.decimals = flags[2];
  } else {
    d.flags = flags[0];
    d.decimals = flags[1];
  }
  if (is_numeric(d.type, d.length)) d.flags |= FLAG_NUMERIC;
  if (with_defaults) d.default_value = values[5];
  *out = d;
  return true;
}

bool decode_row_stored_from(byte *p, size_t length, uint32 count, char **row,
                            orvex_field *fields, uint32 first, byte *pos) {
  Cursor cursor{pos, p + length};
  // Where the text before lies ends: its zero byte goes there once the next value's
  // length has been read, as that byte may still hold it.
  char *end = first == 0 ? nullptr : reinterpret_cast<char *>(pos);
  for (uint32 i = first; i < count; ++i) {
    uint64 value_length;
    const Lenc kind = read_length_coded(&cursor, &value_length);
    if (kind == Lenc::null) {
      row[i] = nullptr;
      continue;
    }
    if (kind == Lenc::bad || value_length > cursor.left()) return false;
    char *from = reinterpret_cast<char *>(p + (cursor.pos - p));
    char *to = from;
    if (end != nullptr) {
      *end = '\0';
      to = end + 1;
      // Only a longer length or a null marker before the value leaves a gap to close.
      if (to != from) memmove(to, from, static_cast<size_t>(value_length));
    }
    row[i] = to;
    end = to + value_length;
    cursor.pos += value_length;
    if (fields != nullptr && fields[i].max_value_length < value_length)
      fields[i].max_value_length = static_cast<uint32>(value_length);
  }
  if (end == nullptr) {
    row[count] = reinterpret_cast<char *>(p);
    return true;
  }
  *end = '\0';
  row[count] = end + 1;
  return true;
}

bool decode_row_in_place_from(byte *p, size_t length, uint32 count, orvex_row row,
                              uint32 *lengths, uint32 first, byte *pos) {
  const byte *const end = p + length;
  // The length byte of each value is where the value before it ends: once read, it
  // becomes that value's terminating zero.
  for (uint32 i = first; i < count; ++i) {
    Cursor cursor{pos, end};
    uint64 value_length;
    const Lenc kind = read_length_coded(&cursor, &value_length);
    if (kind == Lenc::null) {
      row[i] = nullptr;
      lengths[i] = 0;
    } else if (kind == Lenc::value && value_length <= cursor.left()) {
      row[i] = reinterpret_cast<char *>(p + (cursor.pos - p));
      lengths[i] = static_cast<uint32>(value_length);
      cursor.pos += value_length;
    } else {
      return false;
    }
    *pos = 0;
    pos = p + (cursor.pos - p);
  }
  // At the end of the packet this is the spare byte behind it.
  *pos = 0;
  row[count] = reinterpret_cast<char *>(pos + 1);
  return true;
}

bool decode_manager_line(const byte *p, size_t length, ManagerLine *out) {
  // A line holds at least its three-digit status number and the marker byte; the
  // text starts after the marker on the last line, one byte later on the others.
  constexpr size_t kLineHead = 4;
  constexpr size_t kLastLineText = 4;
  constexpr size_t kMoreLineText = 5;
  if (length < kLineHead) return false;
  const bool last = p[kLineHead - 1] == ' ';
  size_t start = last ? kLastLineText : kMoreLineText;
  if (start > length) start = length;  // a line that ends right after its marker
  size_t end = length;
  if (const void *cr = memchr(p + start, '\r', end - start); cr != nullptr)
    end = static_cast<size_t>(static_cast<const byte *>(cr) - p);
  out->last = last;
  out->text = reinterpret_cast<const char *>(p + start);
  out->text_length = end - start;
  return true;
}

int decode_manager_status(const byte *p, size_t length) {
  return kanet::parse_decimal(p, length);
}

}  // namespace libclient
