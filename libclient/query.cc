// Statements: sending one to the connection that should carry it, and reading its
// outcome (a status reply, a request for a local file, or a result set's header and
// column descriptors).
#include <string.h>

#include "libclient/client_internal.h"
#include "libclient/result_internal.h"
#include "libclient/routing_internal.h"

namespace {

using libclient::Lenc;
using libclient::PacketCursor;

// The connection that carries a statement, made the handle's last_used_conn: the
// handle itself, or the group member the routing rule picks when the handle routes
// statements. Null when the chosen member could not be connected (its error is then
// in that member).
orvex_conn *statement_target(orvex_conn *conn, const char *query, uint32 length) {
  return libclient::route_statement(conn, query, length);
}

// Takes a status reply apart after its leading 0: affected rows, insert id, the
// server status when the server sends it, and an optional information text. The
// handle's outcome fields change only once the whole reply has been read.
int read_status_reply(orvex_conn *c, PacketCursor cursor) {
  uint64 affected_rows = 0, insert_id = 0;
  if (read_length_coded(&cursor, &affected_rows) == Lenc::bad ||
      read_length_coded(&cursor, &insert_id) == Lenc::bad) {
    libclient::set_error(c, CLIENT_ERR_MALFORMED_PACKET);
    return -1;
  }
  uint32 server_status = c->server_status;
  if (c->server_capabilities & CAP_STATUS_IN_OK) {
    if (cursor.left() < 2) {
      libclient::set_error(c, CLIENT_ERR_MALFORMED_PACKET);
      return -1;
    }
    server_status = cursor.pos[0] | (uint32{cursor.pos[1]} << 8);
    cursor.pos += 2;
  }
  char *info = nullptr;
  if (cursor.left() > 0) {
    uint64 info_length = 0;
    Lenc kind = read_length_coded(&cursor, &info_length);
    if (kind == Lenc::bad) {
      libclient::set_error(c, CLIENT_ERR_MALFORMED_PACKET);
      return -1;
    }
    // The text runs to the end of the packet, where the packet layer put a zero.
    if (kind == Lenc::null || info_length != 0) info = reinterpret_cast<char *>(cursor.pos);
  }
  c->affected_rows = affected_rows;
  c->insert_id = insert_id;
  c->server_status = server_status;
  c->info = info;
  return 0;
}

// Reads the rest of a result-set header announcing `columns` columns, then the
// column descriptors, and leaves them pending in the connection. On failure the
// rest of the result set is read and dropped, so the connection stays usable.
int read_result_set_header(orvex_conn *c, PacketCursor cursor, uint64 columns) {
  uint64 extra_info = 0;
  if (cursor.left() > 0 && read_length_coded(&cursor, &extra_info) == Lenc::bad) {
    libclient::malformed_reply(c, 2);  // descriptors and rows still follow
    return -1;
  }
  if (columns > 0xFFFFFFFFu) {
    libclient::malformed_reply(c, 2);
    return -1;
  }
  if (!(c->server_status & STATUS_AUTOCOMMIT)) c->server_status |= STATUS_IN_TRANSACTION;
  c->extra_info = extra_info;

  const uint32 count = static_cast<uint32>(columns);
  orvex_data *descriptors = libclient::read_rows(c, nullptr, libclient::kDescriptorColumns, 1);
  if (descriptors == nullptr) return -1;
  orvex_field *fields = libclient::unpack_fields(c, descriptors, &c->field_pool, count, false,
                                                 (c->server_capabilities & CAP_LONG_FLAGS) != 0);
  if (fields == nullptr) {
    libclient::skip_series(c, 1);  // the rows
    return -1;
  }
  c->fields = fields;
  c->field_count = count;
  c->status = CONN_RESULT_PENDING;
  return 0;
}

}  // namespace

int orvex_send_query(orvex_conn *conn, const char *query, uint32 length) {
  orvex_conn *target = statement_target(conn, query, length);
  if (target == nullptr) return 1;
  return libclient::send_statement(target, query, length);
}

int orvex_real_query(orvex_conn *conn, const char *query, uint32 length) {
  if (orvex_send_query(conn, query, length) != 0) return -1;
  return orvex_read_query_result(conn);
}

int orvex_query(orvex_conn *conn, const char *query) {
  return orvex_real_query(conn, query, static_cast<uint32>(strlen(query)));
}

int orvex_read_query_result(orvex_conn *conn) {
  orvex_conn *c = conn->last_used_conn;
  // While a result set is pending or streaming, the next packet is a row, not an
  // outcome; reading it as one would lose the rows and misread the stream.
  if (c->status != CONN_READY) {
    libclient::set_error(c, CLIENT_ERR_OUT_OF_SYNC);
    return -1;
  }
  uint32 length = net_safe_read(c);
  if (length == NET_PACKET_ERROR) return -1;
  libclient::reset_field_pool(c);

  for (;;) {
    c->packet_length = length;
    PacketCursor cursor = PacketCursor::of_reply(c, length);
    uint64 leading = 0;
    switch (read_length_coded(&cursor, &leading)) {
      case Lenc::bad:
        // Not even the kind of the reply is known, so nothing after it can be
        // trusted: start afresh on the next command.
        libclient::end_server_link(c);
        libclient::set_error(c, CLIENT_ERR_MALFORMED_PACKET);
        return -1;
      case Lenc::null: {
        // The server asks for a local file and reads it up to an empty packet; its
        // answer to the transfer always comes before a failure is reported.
        int sent = libclient::send_local_file(c, reinterpret_cast<const char *>(cursor.pos));
        length = net_safe_read(c);
        if (length == NET_PACKET_ERROR || sent != 0) return -1;
        continue;
      }
      case Lenc::value:
        if (leading == 0) return read_status_reply(c, cursor);
        return read_result_set_header(c, cursor, leading);
    }
  }
}
