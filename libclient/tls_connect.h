// The encryption step of a connect, between the server's greeting and the
// authentication packet (the exchange itself is described in net/tls_transport.h).
//
// A connect asks for encryption when its options name any TLS setting (key,
// certificate, CA file or directory, cipher list) or require encryption. A server that
// offers it gets the short request and the TLS handshake, and the login goes on inside
// TLS. A server that does not offer it gets the ordinary clear-text login, unless
// encryption is required: then the connect fails. Once the request has gone out there
// is no way back to clear text: a failed handshake fails the connect. Without any TLS
// setting the step does nothing and the connection's bytes are those of a clear-text
// connect.
#ifndef LIBCLIENT_TLS_CONNECT_H
#define LIBCLIENT_TLS_CONNECT_H

#include "orvex.h"
#include "net/tls_transport.h"

namespace libclient {

// Copies the encryption settings of `from` (key, certificate, CA file and directory,
// cipher list, whether encryption is required) into `to`, whose own are unset: a
// connection the library opens on an encrypted connection's behalf is encrypted the
// same way. False, with every copy made so far left in `to` for its owner to free,
// when memory runs out (reported by the allocator).
bool copy_tls_settings(const orvex_conn_options &from, orvex_conn_options *to);

// The encryption step of one connect, and what it keeps for the login that follows:
// should TLS break the link during the login (a server that refuses the client's
// certificate says so only then), the connect reports TLS's reason. Lives for the
// connect only.
class TlsStep {
 public:
  explicit TlsStep(orvex_conn *conn) : conn_(conn) {}
  ~TlsStep();
  TlsStep(const TlsStep &) = delete;
  TlsStep &operator=(const TlsStep &) = delete;

  // Runs the step on a connection whose greeting has been read. `host` is the name or
  // address connected to, which a verified certificate must name. `flags` are the
  // capability flags of the login: CAP_TLS is set in them when the connection is now
  // encrypted and cleared otherwise. False with error 2026 (and the reason) in the
  // handle when the server does not offer required encryption or the handshake fails,
  // 2013 when the request cannot be sent.
  bool run(const char *host, uint32 *flags);

  // After a failed login: when TLS broke the link, the handle's lost-connection error
  // becomes 2026 with TLS's reason. Any other error is left as it is.
  void explain_failed_login() const;

 private:
  orvex_conn *conn_;
  bool encrypted_ = false;
  char failure_[net::kTlsErrorSize] = "";  // why TLS broke the link, once it did
};

}  // namespace libclient

#endif  // LIBCLIENT_TLS_CONNECT_H
