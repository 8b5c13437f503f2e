// Decoders of the server's replies. Each takes the bytes of one received packet and
// returns what they say, or that they are malformed; none touches a socket, a channel
// or a handle, so a test or a fuzzer can feed them any bytes. Every length is checked
// against the bytes given before a byte is read. (The greeting's decoder is in
// handshake.h, with the packet that answers it.)
#ifndef LIBCLIENT_REPLY_DECODER_H
#define LIBCLIENT_REPLY_DECODER_H

#include <stddef.h>
#include <string.h>

#include "include/orvex.h"
#include "net/codec.h"

namespace libclient {

using kanet::Cursor;
using kanet::kNullLength;
using kanet::kNullMarker;
using kanet::Lenc;
using kanet::read_length_coded;

// The first byte of an error reply.
inline constexpr byte kErrorMarker = 255;
// The only byte of the packet that ends a series of rows or descriptors.
inline constexpr byte kEndMarker = 254;
// Columns of a column descriptor, and of one in the reply to CMD_FIELD_LIST.
inline constexpr uint32 kDescriptorColumns = 5;
inline constexpr uint32 kFieldListColumns = 6;

// True when the `length` bytes at p are the end marker.
inline bool is_end_marker(const byte *p, size_t length) {
  return length == 1 && p[0] == kEndMarker;
}

// What one reply packet is, before its kind is looked at: the first sort made of
// every reply, the authentication reply's whole reading.
enum class ReplyClass {
  lost,    // no bytes: the stream is in an unknown place
  error,   // an error reply (decode_error_reply takes it apart)
  reply,   // anything else
};
inline ReplyClass classify_reply(const byte *p, size_t length) {
  if (length == 0) return ReplyClass::lost;
  return p[0] == kErrorMarker ? ReplyClass::error : ReplyClass::reply;
}

// An error reply: 255, a 2-byte number, the message to the end of the packet. A
// reply of 3 bytes or less carries no usable number (has_number false).
struct ServerError {
  bool has_number = false;
  unsigned number = 0;
  const char *text = nullptr;  // points into the decoded bytes
  size_t text_length = 0;
};
ServerError decode_error_reply(const byte *p, size_t length);

// The kind of reply to a statement, told by its leading length-coded number.
enum class ReplyKind {
  status,      // leading 0: a status reply
  local_file,  // the null marker: a request for a local file
  result_set,  // any other number: the header of a result set
  malformed,   // no number can be read
};
ReplyKind decode_reply_kind(const byte *p, size_t length);

// A status reply. info points into the decoded bytes (the text runs to their end,
// where the packet layer keeps a zero byte), or is null when none was sent.
struct StatusReply {
  uint64 affected_rows = 0;
  uint64 insert_id = 0;
  bool has_status = false;
  uint32 status = 0;
  const char *info = nullptr;
};
// Decodes a whole status reply (leading 0 included); the 2-byte server status is
// there only when `status_in_ok`. False for a malformed reply.
bool decode_status_reply(const byte *p, size_t length, bool status_in_ok, StatusReply *out);

// The file a local-file request names: the bytes after the marker, up to a zero byte
// or the end of the packet.
struct LocalFileRequest {
  const char *name = nullptr;
  size_t name_length = 0;
};
bool decode_local_file_request(const byte *p, size_t length, LocalFileRequest *out);

// The header of a result set: the column count and the optional extra number.
struct ResultSetHeader {
  uint32 columns = 0;
  uint64 extra_info = 0;
};
// False when the header is malformed or announces more columns than 32 bits hold.
bool decode_result_set_header(const byte *p, size_t length, ResultSetHeader *out);

// A text inside decoded bytes: not zero-terminated; data null for a null value.
struct TextView {
  const char *data = nullptr;
  size_t length = 0;
};

// One column descriptor: table, name, 3-byte width, type byte, flags and decimals
// (two flag bytes with `long_flags`), and a default value with `with_defaults`.
struct Descriptor {
  TextView table;
  TextView name;
  TextView default_value;  // data null when absent or not asked for
  uint32 length = 0;
  uint32 type = 0;
  uint32 flags = 0;  // FLAG_NUMERIC added by the library's rule
  uint32 decimals = 0;
};
// False when the packet is not a descriptor of 5 (or, with defaults, 6) values with
// both names present and every number as long as it must be.
bool decode_descriptor(const byte *p, size_t length, bool with_defaults, bool long_flags,
                       Descriptor *out);

// Decodes a stored row whose packet of `length` bytes has been copied to p, in place:
// the texts are moved down so that they lie back to back, each followed by a zero
// byte, and the extra entry row[count] points past the last zero (at p when every
// value is null). p[length] must be writable. A null value gives a null entry. With
// `fields` given, raises each column's max_value_length to its value's length. False
// for a malformed row (a value longer than the packet). Always inlined, as the row
// readers call it for every row: it holds the fast path and leaves the rest of a row
// that leaves it to decode_row_stored_from.
[[gnu::always_inline]] inline bool decode_row_stored(byte *p, size_t length, uint32 count,
                                                     char **row, orvex_field *fields);
// The general part of decode_row_stored, from column `first` on, whose length byte is
// at pos; the columns before it lie in place, the last one ending at pos.
bool decode_row_stored_from(byte *p, size_t length, uint32 count, char **row,
                            orvex_field *fields, uint32 first, byte *pos);

// Decodes a streamed row in place: row[i] points into p (null for a null value) and
// lengths[i] is its length; each value is zero-terminated by overwriting the length
// byte that follows it (the first length byte is cleared too), and p[length], which
// must be writable, ends the last one. row[count] points one past that zero. False
// for a malformed row. Always inlined, as a streamed fetch calls it for every row; the
// columns its fast path leaves go to decode_row_in_place_from.
[[gnu::always_inline]] inline bool decode_row_in_place(byte *p, size_t length, uint32 count,
                                                       orvex_row row, uint32 *lengths);
// The general part of decode_row_in_place, from column `first` on, whose length byte
// is at pos.
bool decode_row_in_place_from(byte *p, size_t length, uint32 count, orvex_row row,
                              uint32 *lengths, uint32 first, byte *pos);

// One line of an instance-manager reply: a three-digit status number, a marker byte
// (a blank on the last line of the reply), then the text up to a carriage return.
struct ManagerLine {
  bool last = false;
  const char *text = nullptr;  // points into the decoded bytes
  size_t text_length = 0;
};
// False when the line is too short to hold its number and marker.
bool decode_manager_line(const byte *p, size_t length, ManagerLine *out);
// The status number at the start of the manager's login reply, read as atoi would.
int decode_manager_status(const byte *p, size_t length);

// ---- Inline definitions -------------------------------------------------------

// The fast path of both row decoders: walks the columns from the first on while each
// has a one-byte length (not the null marker) and a value inside the packet that ends
// at `end`. Such a value already lies right behind its length byte, which becomes the
// zero ending the value before (the first one is cleared too), so nothing moves:
// row[i] points at the value and take(i, length) sees it. Returns the columns walked,
// with *at left at the length byte of the next column (or where the last value ends).
// Stops on the first other column; a row shorter than its columns stops at `end`,
// reading the spare byte behind the packet but never taking it for a length.
template <typename Take>
[[gnu::always_inline]] inline uint32 walk_short_values(byte *p, const byte *end, uint32 count,
                                                       char **row, byte **at, Take take) {
  byte *pos = p;
  size_t i = 0;
#pragma GCC unroll 4
  for (; i < count; ++i) {
    const size_t value_length = *pos;
    if (value_length >= kNullMarker || value_length >= static_cast<size_t>(end - pos)) break;
    *pos++ = 0;
    row[i] = reinterpret_cast<char *>(pos);
    take(i, value_length);
    pos += value_length;
  }
  *at = pos;
  return static_cast<uint32>(i);
}

inline bool decode_row_stored(byte *p, size_t length, uint32 count, char **row,
                              orvex_field *fields) {
  byte *pos;
  const uint32 walked =
      fields != nullptr
          ? walk_short_values(p, p + length, count, row, &pos,
                              [fields](size_t i, size_t value_length) {
                                if (fields[i].max_value_length < value_length)
                                  fields[i].max_value_length = static_cast<uint32>(value_length);
                              })
          : walk_short_values(p, p + length, count, row, &pos, [](size_t, size_t) {});
  if (walked != count) return decode_row_stored_from(p, length, count, row, fields, walked, pos);
  if (count == 0) {
    row[0] = reinterpret_cast<char *>(p);
    return true;
  }
  *pos = 0;
  row[count] = reinterpret_cast<char *>(pos + 1);
  return true;
}

inline bool decode_row_in_place(byte *p, size_t length, uint32 count, orvex_row row,
                                uint32 *lengths) {
  byte *pos;
  const uint32 walked = walk_short_values(
      p, p + length, count, row, &pos,
      [lengths](size_t i, size_t value_length) { lengths[i] = static_cast<uint32>(value_length); });
  if (walked != count)
    return decode_row_in_place_from(p, length, count, row, lengths, walked, pos);
  // At the end of the packet this is the spare byte behind it.
  *pos = 0;
  row[count] = reinterpret_cast<char *>(pos + 1);
  return true;
}

}  // namespace libclient

#endif  // LIBCLIENT_REPLY_DECODER_H
