// Ending a connection: tearing down the server link while keeping the handle, and
// closing the handle with everything it owns.
#include "kasys/secret.h"
#include "libclient/client_internal.h"
#include "libclient/result_internal.h"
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

}  // namespace libclient

void orvex_close(orvex_conn *conn) {
  if (conn == nullptr) return;
  // A stream still reading from this connection must not reach it once it is gone.
  libclient::detach_streams(conn);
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
  libclient::free_secret(conn->password);
  ka_no_flags_free(conn->db);
  conn->host_info = conn->user = conn->password = conn->db = nullptr;
  conn->host = conn->unix_socket = conn->server_version = nullptr;
  libclient::free_options(&conn->options);
  libclient::close_group(conn);
  if (conn->free_on_close) ka_no_flags_free(conn);
}
