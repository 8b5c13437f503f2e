// The automatic reconnect: a lost link is replaced by a new connection made with the
// handle's stored parameters, in the application's own record.
#include <string.h>

#include "libclient/client_internal.h"
#include "net/nonblocking.h"

namespace libclient {

int reconnect(orvex_conn *conn) {
  if (!conn->auto_reconnect || (conn->server_status & STATUS_IN_TRANSACTION) != 0 ||
      conn->host_info == nullptr) {
    // A server that lost the link rolled the open transaction back; going on
    // silently would lose it. The flag is cleared so that the next try may connect.
    conn->server_status &= ~STATUS_IN_TRANSACTION;
    set_error(conn, CLIENT_ERR_SERVER_GONE);
    return 1;
  }
  orvex_conn fresh;
  if (orvex_init(&fresh) == nullptr) {
    // Only the per-thread set-up can fail here, for want of memory.
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return 1;
  }
  // The new connection works on a copy of the settings: a failed attempt consumes
  // its copy, and the handle still has its own (init command, character set,
  // routing switches) for the next one.
  if (!copy_options(conn->options, &fresh.options)) {
    orvex_close(&fresh);
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return 1;
  }
  fresh.routing_head = conn->routing_head;
  // A connection in non-blocking operation stays in it across a reconnect (the lost
  // channel still says which it was).
  const bool nonblocking = conn->net.nonblocking;

  if (orvex_real_connect(&fresh, conn->host, conn->user, conn->password, conn->db, conn->port,
                         conn->unix_socket, conn->client_flag) == nullptr) {
    conn->net.last_errno = fresh.net.last_errno;
    memcpy(conn->net.last_error, fresh.net.last_error, sizeof conn->net.last_error);
    return 1;
  }
  fresh.free_on_close = conn->free_on_close;
  conn->free_on_close = 0;
  orvex_close(conn);
  memcpy(conn, &fresh, sizeof *conn);
  repair_group_after_move(conn, &fresh);
  net_clear(&conn->net);
  conn->affected_rows = ~uint64{0};
  if (nonblocking && !kanet::set_nonblocking(&conn->net, true)) {
    end_server_link(conn);
    set_error(conn, CLIENT_ERR_SERVER_GONE);
    return 1;
  }
  return 0;
}

}  // namespace libclient
