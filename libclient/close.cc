// Ending a connection: tearing down the server link, closing the handle, and the
// automatic reconnect that replaces a lost link with a new one.
#include <string.h>

#include "libclient/client_internal.h"
#include "libclient/sigpipe.h"

namespace libclient {

void reset_field_pool(orvex_conn *conn) {
  // Only a pool that holds descriptors is freed: a result that took the pool's
  // blocks over leaves fields null, and those blocks are no longer ours.
  if (conn->fields != nullptr) free_root(&conn->field_pool, 0);
  init_alloc_root(&conn->field_pool, kFieldPoolBlockSize, 0);
  conn->fields = nullptr;
  conn->field_count = 0;
}

void end_server_link(orvex_conn *conn) {
  BrokenPipeGuard guard(conn->client_flag);
  if (conn->net.vio != nullptr) {
    vio *transport = conn->net.vio;
    transport->ops.vio_delete(transport);
    conn->net.vio = nullptr;
  }
  net_end(&conn->net);
  reset_field_pool(conn);
}

void free_options(orvex_conn_options *options) {
  char *texts[] = {options->init_command, options->user,        options->host,
                   options->password,     options->unix_socket, options->db,
                   options->option_file,  options->option_group, options->charset_dir,
                   options->charset_name};
  for (char *text : texts) ka_no_flags_free(text);
  memset(options, 0, sizeof *options);
}

void replace_text(char **slot, const char *text) {
  char *copy = text != nullptr ? ka_strdup(text, KA_REPORT_ERROR) : nullptr;
  ka_no_flags_free(*slot);
  *slot = copy;
}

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
  fresh.options = conn->options;
  memset(&conn->options, 0, sizeof conn->options);
  fresh.routing_head = conn->routing_head;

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
  return 0;
}

}  // namespace libclient

void orvex_close(orvex_conn *conn) {
  if (conn == nullptr) return;
  if (conn->net.vio != nullptr) {
    libclient::reset_field_pool(conn);
    conn->status = CONN_READY;
    conn->auto_reconnect = 0;  // a dead link must not be revived just to say goodbye
    simple_command(conn, CMD_QUIT, nullptr, 0, true);
    libclient::end_server_link(conn);
  }
  // host, unix_socket and server_version live in the host_info block.
  ka_no_flags_free(conn->host_info);
  ka_no_flags_free(conn->user);
  ka_no_flags_free(conn->password);
  ka_no_flags_free(conn->db);
  conn->host_info = conn->user = conn->password = conn->db = nullptr;
  conn->host = conn->unix_socket = conn->server_version = nullptr;
  libclient::free_options(&conn->options);
  libclient::close_group(conn);
  if (conn->free_on_close) ka_no_flags_free(conn);
}
