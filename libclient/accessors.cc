// Read-only accessors of the connection handle and the library's version.
#include "libclient/client_internal.h"
#include "net/tls_transport.h"

const char *orvex_get_client_info(void) { return ORVEX_CLIENT_VERSION; }

unsigned long orvex_get_client_version(void) { return ORVEX_CLIENT_VERSION_ID; }

void orvex_debug(const char *) {}

const char *orvex_get_server_info(orvex_conn *conn) { return conn->server_version; }

const char *orvex_get_host_info(orvex_conn *conn) { return conn->host_info; }

unsigned int orvex_get_proto_info(orvex_conn *conn) { return conn->protocol_version; }

unsigned int orvex_errno(orvex_conn *conn) { return conn->net.last_errno; }

const char *orvex_error(orvex_conn *conn) { return conn->net.last_error; }

const char *orvex_info(orvex_conn *conn) { return conn->info; }

uint32 orvex_thread_id(orvex_conn *conn) { return conn->thread_id; }

const char *orvex_character_set_name(orvex_conn *conn) {
  const charset_info *cs = conn->charset != nullptr ? conn->charset : default_charset_info;
  return cs->name;
}

const char *orvex_get_ssl_cipher(orvex_conn *conn) { return net::vio_tls_cipher(conn->net.vio); }

// The outcome of a statement lives in the connection that carried it, which is the
// handle itself unless statements are routed across a group.
uint64 orvex_affected_rows(orvex_conn *conn) { return conn->last_used_conn->affected_rows; }

uint64 orvex_insert_id(orvex_conn *conn) { return conn->last_used_conn->insert_id; }

uint32 orvex_field_count(orvex_conn *conn) { return conn->last_used_conn->field_count; }
