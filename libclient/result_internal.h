// Readers of server replies shared by the statement and result-set code; none of
// them is exported.
//
// Every reader here works on one received packet and checks each length against
// the bytes of that packet before it touches them: a reply that is cut short or
// announces more than it carries is a malformed reply, never a read past the packet.
#ifndef LIBCLIENT_RESULT_INTERNAL_H
#define LIBCLIENT_RESULT_INTERNAL_H

#include "orvex.h"

namespace libclient {

// The first byte of a length-coded number that stands for a null value.
inline constexpr byte kNullMarker = 251;
// The only byte of the packet that ends a series of rows or descriptors.
inline constexpr byte kEndMarker = 254;
// What a null marker reads as: only the low 32 bits set.
inline constexpr uint64 kNullLength = 0xFFFFFFFFu;
// Columns of a column descriptor, and of one in the reply to CMD_FIELD_LIST.
inline constexpr uint32 kDescriptorColumns = 5;
inline constexpr uint32 kFieldListColumns = 6;

// A read position inside one received packet. Invariant: pos <= end, where end is
// one past the packet's last payload byte (the packet layer keeps a zero byte there).
struct PacketCursor {
  byte *pos;
  byte *end;

  // The packet read last on conn's channel, `length` bytes long.
  static PacketCursor of_reply(orvex_conn *conn, uint32 length) {
    return PacketCursor{conn->net.read_pos, conn->net.read_pos + length};
  }
  uint32 left() const { return static_cast<uint32>(end - pos); }
};

// Outcome of reading one length-coded number.
enum class Lenc { value, null, bad };

// Reads one length-coded number at the cursor and moves past it. A null marker
// yields Lenc::null with *value = kNullLength. A number whose bytes run past the
// packet, or whose first byte is 255 (no number starts so), yields Lenc::bad and
// leaves the cursor where it was. Inline because row readers call it for every
// value; the one-byte form, by far the most common, is tested first.
inline Lenc read_length_coded(PacketCursor *cursor, uint64 *value) {
  const byte *pos = cursor->pos;
  if (pos >= cursor->end) return Lenc::bad;
  const byte first = pos[0];
  if (first < kNullMarker) {
    *value = first;
    cursor->pos += 1;
    return Lenc::value;
  }
  if (first == kNullMarker) {
    *value = kNullLength;
    cursor->pos += 1;
    return Lenc::null;
  }
  // 252, 253 and 254 announce 2, 3 and 8 little-endian bytes; 255 starts no number.
  const uint32 width = first == 252 ? 2 : first == 253 ? 3 : first == 254 ? 8 : 0;
  if (width == 0 || cursor->left() < 1 + width) return Lenc::bad;
  uint64 number = 0;
  for (uint32 i = width; i > 0; --i) number = (number << 8) | pos[i];
  *value = number;
  cursor->pos += 1 + width;
  return Lenc::value;
}

// True when the packet read last (`length` bytes) is the end marker.
inline bool is_end_marker(const orvex_conn *conn, uint32 length) {
  return length == 1 && conn->net.read_pos[0] == kEndMarker;
}

// Reads a series of rows of `count` columns up to its end marker into a new record
// whose pool owns every row (one pool piece per row). With `fields` given, raises
// each column's max_value_length to its longest value. Null on failure, with the
// error in the handle and nothing left allocated: the error of a failed read, or
// 2008 (out of memory) or 2027 (a malformed row), after which the rest of the series
// and `series_after` further series of the same reply are read and dropped so that
// the connection stays in step.
orvex_data *read_rows(orvex_conn *conn, orvex_field *fields, uint32 count, int series_after);

// Frees a record made by read_rows; null is ignored.
void free_rows(orvex_data *data);

// Reads one streamed row of `count` columns in place: row[i] points into the packet
// buffer (null for a null value), values are zero-terminated in place and row[count]
// points one past the last value's zero byte. Returns 0 for a row, 1 for the end
// marker, -1 on failure (2000 for a malformed row, else the error of the read).
int read_one_row(orvex_conn *conn, uint32 count, orvex_row row, uint32 *lengths);

// Builds `count` column descriptors in `pool` from the descriptor rows of `data`,
// which it frees in every case. With `with_defaults` the sixth column gives each
// field's default value; `long_flags` selects two-byte column flags. Null on
// failure with the error in the handle (2008, or 2027 when the rows do not describe
// exactly `count` well-formed columns); `pool` is then emptied again.
orvex_field *unpack_fields(orvex_conn *conn, orvex_data *data, mem_pool *pool, uint32 count,
                           bool with_defaults, bool long_flags);

// Reads and drops packets until `markers` end markers have passed or a read fails,
// keeping the error already in the handle unless the link is lost on the way (then
// the lost link is what the handle reports). Used to get back in step after a part
// of a reply that could not be taken, and to drain an unfinished stream.
void skip_series(orvex_conn *conn, int markers);

// A streamed result knows the connection it reads from, and the connection's end
// reaches the result: each stream is registered from orvex_use_result until its end.
// Registers `res` (allocated by new_stream_result) as streaming from `conn`.
void attach_stream(orvex_result *res, orvex_conn *conn);
// Unregisters `res` and sets its conn to null; nothing for a result not registered.
void end_stream(orvex_result *res);
// Ends every stream that reads from `conn`, which is about to be closed or replaced:
// each one's next fetch returns null, touching nothing of `conn`. When `report_to`
// is given and a stream was ended, it gets error 2013 (the stream's rows are lost).
void detach_streams(orvex_conn *conn, orvex_conn *report_to = nullptr);

// Sets error 2027 and then drops `markers` series of the reply (see skip_series).
void malformed_reply(orvex_conn *conn, int markers);

// Moves the pending descriptors of `target` into a new stored result and reads all
// its rows; the shared body of orvex_store_result and orvex_list_processes.
orvex_result *store_result_of(orvex_conn *target);

// Answers the server's request for the local file `file_name`: sends the file as
// packets and an empty packet. Returns 0 when the whole file went out, non-zero with
// the error in the handle otherwise (an empty packet still ends the transfer
// whenever the link allows it).
int send_local_file(orvex_conn *conn, const char *file_name);

}  // namespace libclient

#endif  // LIBCLIENT_RESULT_INTERNAL_H
