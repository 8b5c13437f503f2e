// Statements: sending one to the connection that should carry it, and reading its
// outcome (a status reply, a request for a local file, or a result set's header and
// column descriptors).
#include <string.h>

#include "libclient/client_internal.h"
#include "libclient/result_internal.h"
#include "libclient/routing_internal.h"

namespace {

using libclient::ReplyKind;

// The connection that carries a statement, made the handle's last_used_conn: the
// handle itself, or the group member the routing rule picks when the handle routes
// statements. Null when the chosen member could not be connected (its error is then
// in that member).
orvex_conn *statement_target(orvex_conn *conn, const char *query, uint32 length) {
  return libclient::route_statement(conn, query, length);
}

// Takes the status reply read last (`length` bytes) into the handle: affected rows,
// insert id, the server status when the server sends it, and the information text.
// The handle's outcome fields change only once the whole reply has been decoded.
int take_status_reply(orvex_conn *c, uint32 length) {
  libclient::StatusReply reply;
  if (!libclient::decode_status_reply(c->net.read_pos, length,
                                      (c->server_capabilities & CAP_STATUS_IN_OK) != 0, &reply)) {
    libclient::set_error(c, CLIENT_ERR_MALFORMED_PACKET);
    return -1;
  }
  c->affected_rows = reply.affected_rows;
  c->insert_id = reply.insert_id;
  if (reply.has_status) c->server_status = reply.status;
  // The text lies in the channel buffer, valid until the next command.
  c->info = const_cast<char *>(reply.info);
  return 0;
}

// Takes the result-set header read last, then reads the column descriptors and leaves
// them pending in the connection. On failure the rest of the result set is read and
// dropped, so the connection stays usable.
int take_result_set_header(orvex_conn *c, uint32 length) {
  libclient::ResultSetHeader header;
  if (!libclient::decode_result_set_header(c->net.read_pos, length, &header)) {
    libclient::malformed_reply(c, 2);  // descriptors and rows still follow
    return -1;
  }
  if (!(c->server_status & STATUS_AUTOCOMMIT)) c->server_status |= STATUS_IN_TRANSACTION;
  c->extra_info = header.extra_info;
  orvex_field *fields =
      libclient::read_descriptors(c, &c->field_pool, header.columns, false, 1, nullptr);
  if (fields == nullptr) return -1;
  libclient::enter_result_pending(c, fields, header.columns);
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
    switch (libclient::decode_reply_kind(c->net.read_pos, length)) {
      case ReplyKind::malformed:
        // Not even the kind of the reply is known, so nothing after it can be
        // trusted: start afresh on the next command.
        libclient::end_server_link(c);
        libclient::set_error(c, CLIENT_ERR_MALFORMED_PACKET);
        return -1;
      case ReplyKind::local_file: {
        // The server asks for a local file and reads it up to an empty packet; its
        // answer to the transfer always comes before a failure is reported.
        libclient::LocalFileRequest request;
        libclient::decode_local_file_request(c->net.read_pos, length, &request);
        int sent = libclient::send_local_file(c, request.name, request.name_length);
        length = net_safe_read(c);
        if (length == NET_PACKET_ERROR || sent != 0) return -1;
        continue;
      }
      case ReplyKind::status:
        return take_status_reply(c, length);
      case ReplyKind::result_set:
        return take_result_set_header(c, length);
    }
  }
}
