// Closing a handle: a goodbye to the server, then everything the handle owns.
#include "kasys/secret.h"
#include "libclient/client_internal.h"
#include "libclient/connection.h"
#include "libclient/result_internal.h"
#include "libclient/sigpipe.h"

void orvex_close(orvex_conn *conn) {
  if (conn == nullptr) return;
  // A stream still reading from this connection must not reach it once it is gone.
  libclient::detach_streams(conn);
  libclient::drop_kept_rows(conn);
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
  kasys::free_secret_text(conn->password);
  ka_no_flags_free(conn->db);
  conn->host_info = conn->user = conn->password = conn->db = nullptr;
  conn->host = conn->unix_socket = conn->server_version = nullptr;
  libclient::free_options(&conn->options);
  libclient::close_group(conn);
  if (conn->free_on_close) ka_no_flags_free(conn);
}
