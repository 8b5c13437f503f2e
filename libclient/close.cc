// Closing a handle: a goodbye to the server, then everything the handle owns.
#include "kasys/secret.h"
#include "libclient/async_state.h"
#include "libclient/client_internal.h"
#include "libclient/connection.h"
#include "libclient/result_internal.h"
#include "libclient/sigpipe.h"
#include "net/nonblocking.h"

void orvex_close(orvex_conn *conn) {
  if (conn == nullptr) return;
  // A stream still reading from this connection must not reach it once it is gone.
  libclient::detach_streams(conn);
  libclient::drop_kept_rows(conn);
  // Output the socket has not taken yet (a statement sent without waiting) leaves the
  // stream inside a packet: a goodbye would queue behind it and never arrive whole.
  const bool output_kept = conn->net.vio != nullptr && kanet::output_pending(&conn->net);
  // Statements still outstanding are dropped with whatever of their replies was held;
  // the goodbye does not wait for them.
  libclient::free_async(conn);
  if (conn->net.vio != nullptr) {
    libclient::reset_field_pool(conn);
    conn->status = CONN_READY;
    conn->auto_reconnect = 0;  // a dead link must not be revived just to say goodbye
    if (!output_kept) simple_command(conn, CMD_QUIT, nullptr, 0, true);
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
