// The command round trip: one command packet out, one reply packet in, and the
// reader that turns transport failures and error packets into the handle's error.
#include <string.h>

#include "libclient/client_internal.h"
#include "libclient/reply_decoder.h"
#include "libclient/sigpipe.h"

uint32 net_safe_read(orvex_conn *conn) {
  libclient::BrokenPipeGuard guard(conn->client_flag);
  uint32 length = conn->net.vio != nullptr ? ka_net_read(&conn->net) : NET_PACKET_ERROR;
  if (length == NET_PACKET_ERROR || length == 0) {
    // Both the lost link and an empty reply leave the stream in an unknown place;
    // the only safe continuation is a fresh connection.
    bool too_large = conn->net.last_errno == NET_ERR_PACKET_TOO_LARGE;
    libclient::end_server_link(conn);
    libclient::set_error(conn, too_large ? CLIENT_ERR_PACKET_TOO_LARGE : CLIENT_ERR_SERVER_LOST);
    return NET_PACKET_ERROR;
  }
  if (libclient::classify_reply(conn->net.read_pos, length) == libclient::ReplyClass::error) {
    const libclient::ServerError error = libclient::decode_error_reply(conn->net.read_pos, length);
    if (error.has_number)
      libclient::set_server_error(conn, error.number, error.text, error.text_length);
    else
      libclient::set_error(conn, CLIENT_ERR_UNKNOWN);
    return NET_PACKET_ERROR;
  }
  return length;
}

int simple_command(orvex_conn *conn, uint8 command, const char *arg, uint32 length,
                   bool skip_check) {
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (conn->net.vio == nullptr && libclient::reconnect(conn) != 0) return -1;
  if (conn->status != CONN_READY) {
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return -1;
  }
  libclient::clear_error(conn);
  conn->info = nullptr;
  conn->affected_rows = ~uint64{0};
  net_clear(&conn->net);

  if (arg == nullptr) arg = "";
  if (length == 0) length = static_cast<uint32>(strlen(arg));
  const byte *data = reinterpret_cast<const byte *>(arg);
  if (net_write_command(&conn->net, command, data, length) != 0) {
    if (conn->net.last_errno == NET_ERR_PACKET_TOO_LARGE) {
      libclient::set_error(conn, CLIENT_ERR_PACKET_TOO_LARGE);
      return -1;
    }
    // The link broke while sending: one reconnect and one more try.
    libclient::end_server_link(conn);
    if (libclient::reconnect(conn) != 0) return -1;
    if (net_write_command(&conn->net, command, data, length) != 0) {
      libclient::set_error(conn, CLIENT_ERR_SERVER_GONE);
      return -1;
    }
  }
  if (skip_check) return 0;
  conn->packet_length = net_safe_read(conn);
  return conn->packet_length == NET_PACKET_ERROR ? -1 : 0;
}

int orvex_ping(orvex_conn *conn) { return simple_command(conn, CMD_PING, nullptr, 0, false); }
