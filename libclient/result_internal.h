// The reading of result sets shared by the statement, listing and result code; none
// of it is exported. The bytes of each packet are taken apart by the decoders of
// reply_decoder.h; the functions here read the packets and keep the connection in
// step when a part of a reply can't be taken.
#ifndef LIBCLIENT_RESULT_INTERNAL_H
#define LIBCLIENT_RESULT_INTERNAL_H

#include "orvex.h"
#include "libclient/reply_decoder.h"

namespace libclient {

// True when the packet read last on conn's channel (`length` bytes) is the end marker.
inline bool is_end_marker(const orvex_conn *conn, uint32 length) {
  return is_end_marker(conn->net.read_pos, length);
}

// Reads a series of rows of `count` columns up to its end marker into a new record
// whose pool owns every row (one pool piece per row). With `fields` given, raises
// each column's max_value_length to its longest value. Null on failure, with the
// error in the handle and nothing left allocated: the error of a failed read, or
// 2008 (out of memory) or 2027 (a malformed row), after which the rest of the series
// and `series_after` further series of the same reply are read and dropped so that
// the connection stays in step. With `keep_blocks`, the pool starts with the blocks
// conn keeps, and freeing the record hands its blocks back to conn (up to the
// options' result_memory) while conn is open.
orvex_data *read_rows(orvex_conn *conn, orvex_field *fields, uint32 count, int series_after,
                      bool keep_blocks = false);

// Frees a record made by read_rows; null is ignored.
void free_rows(orvex_data *data);

// Frees the row-pool blocks conn keeps and unties its stored results from it, whose
// blocks then go to the heap when they are freed. For closing a connection.
void drop_kept_rows(orvex_conn *conn);

// The descriptor count read_descriptors takes when any number is right.
inline constexpr uint64 kAnyCount = ~uint64{0};

// Reads the column descriptors of a reply up to their end marker and builds them in
// `pool`: `count` of them (or any number with kAnyCount; *got says how many). With
// `with_defaults` each carries a default value. Null on failure with the error in
// the handle: the error of a failed read, or 2008 (out of memory) or 2027 (a
// malformed descriptor, or not exactly `count`), after which the rest of the
// descriptors and `series_after` further series are read and dropped; `pool` is then
// left as it was (the descriptors are built apart and moved into it at the end).
orvex_field *read_descriptors(orvex_conn *conn, mem_pool *pool, uint64 count, bool with_defaults,
                              int series_after, uint32 *got);

// Sets error 2027 and then drops `markers` series of the reply (see skip_series).
void malformed_reply(orvex_conn *conn, int markers);

// Moves the pending descriptors of `target` into a new stored result and reads all
// its rows; the shared body of orvex_store_result and orvex_list_processes.
orvex_result *store_result_of(orvex_conn *target);

// Answers the server's request for the local file named by `name_length` bytes of
// `file_name`: sends the file as packets and an empty packet. Returns 0 when the whole file went out, non-zero with
// the error in the handle otherwise (an empty packet still ends the transfer
// whenever the link allows it).
int send_local_file(orvex_conn *conn, const char *file_name, size_t name_length);

}  // namespace libclient

#endif  // LIBCLIENT_RESULT_INTERNAL_H
