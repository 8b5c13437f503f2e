// The encryption step of a connect; see tls_connect.h.
#include "libclient/tls_connect.h"

#include <stdio.h>
#include <string.h>

#include "libclient/client_internal.h"

namespace libclient {
namespace {

bool given(const char *text) { return text != nullptr && *text != '\0'; }

// Whether the options ask for encryption.
bool wants_encryption(const orvex_conn_options &options) {
  return options.ssl_required || given(options.ssl_key) || given(options.ssl_cert) ||
         given(options.ssl_ca) || given(options.ssl_capath) || given(options.ssl_cipher);
}

// Error 2026 with `reason` after the table's text.
void set_tls_error(orvex_conn *conn, const char *reason) {
  char message[sizeof conn->net.last_error];
  const int n = snprintf(message, sizeof message, "%s: %s", client_error_text(CLIENT_ERR_SSL), reason);
  const size_t length = n < 0 ? 0 : static_cast<size_t>(n);
  set_server_error(conn, CLIENT_ERR_SSL, message, length);
}

// The name a certificate must carry for `host`: an address in brackets ("[::1]") is
// the address itself.
const char *certificate_name(const char *host, char *buffer, size_t size) {
  const size_t length = strlen(host);
  if (length < 2 || host[0] != '[' || host[length - 1] != ']' || length - 2 >= size) return host;
  memcpy(buffer, host + 1, length - 2);
  buffer[length - 2] = '\0';
  return buffer;
}

}  // namespace

bool copy_tls_settings(const orvex_conn_options &from, orvex_conn_options *to) {
  const struct {
    const char *text;
    char **slot;
  } texts[] = {{from.ssl_key, &to->ssl_key},       {from.ssl_cert, &to->ssl_cert},
               {from.ssl_ca, &to->ssl_ca},         {from.ssl_capath, &to->ssl_capath},
               {from.ssl_cipher, &to->ssl_cipher}};
  to->ssl_required = from.ssl_required;
  for (const auto &t : texts) {
    if (t.text == nullptr) continue;
    *t.slot = ka_strdup(t.text, KA_REPORT_ERROR);
    if (*t.slot == nullptr) return false;
  }
  return true;
}

TlsStep::~TlsStep() {
  // The transport outlives the connect; the buffer its failure was copied into does not.
  net::vio_tls_report_failure_to(conn_->net.vio, nullptr, 0);
}

bool TlsStep::run(const char *host, uint32 *flags) {
  *flags &= ~CAP_TLS;
  const orvex_conn_options &options = conn_->options;
  if (!wants_encryption(options)) return true;
  if ((conn_->server_capabilities & CAP_TLS) == 0) {
    if (!options.ssl_required) return true;
    set_tls_error(conn_, "the server does not offer encryption");
    return false;
  }
  byte request[TLS_REQUEST_LENGTH];
  const size_t length = net::build_tls_request(request, *flags);
  if (ka_net_write(&conn_->net, request, static_cast<uint32>(length)) != 0 ||
      net_flush(&conn_->net) != 0) {
    set_error(conn_, CLIENT_ERR_SERVER_LOST);
    return false;
  }
  net::TlsSettings settings;
  settings.key = options.ssl_key;
  settings.cert = options.ssl_cert;
  settings.ca = options.ssl_ca;
  settings.capath = options.ssl_capath;
  settings.cipher = options.ssl_cipher;
  // The handshake is part of the connect; without a connect time-out it may take as
  // long as a read.
  settings.handshake_timeout =
      options.connect_timeout != 0 ? options.connect_timeout : conn_->net.read_timeout;
  char name[64];
  char error[net::kTlsErrorSize];
  vio *tls = net::vio_tls_wrap(conn_->net.vio, settings, certificate_name(host, name, sizeof name),
                               error, sizeof error);
  if (tls == nullptr) {
    set_tls_error(conn_, error);
    return false;
  }
  conn_->net.vio = tls;
  net::vio_tls_report_failure_to(tls, failure_, sizeof failure_);
  encrypted_ = true;
  *flags |= CAP_TLS;
  return true;
}

void TlsStep::explain_failed_login() const {
  if (encrypted_ && failure_[0] != '\0' && conn_->net.last_errno == CLIENT_ERR_SERVER_LOST)
    set_tls_error(conn_, failure_);
}

}  // namespace libclient
