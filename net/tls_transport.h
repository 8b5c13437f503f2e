// The client's encrypted transport: TLS over an already-connected socket transport.
//
// How a connection becomes encrypted. The server offers encryption with the capability
// bit CAP_TLS (0x0800, a bit the greeting's capability word leaves free). A client that
// wants it answers the greeting with a short packet (sequence number 1) whose payload
// is just its two bytes of capability flags with CAP_TLS set: no user, no scramble.
// Both sides then run the TLS handshake over the socket, the client first. Everything
// after that travels inside TLS, starting with the ordinary authentication packet,
// whose sequence number continues from the short packet (2): the server's answer,
// every command and reply, compressed blocks when both sides use compression, and
// packets of any size. A client that does not ask, and a server that does not offer
// (or a client that sees no CAP_TLS in the greeting), exchange exactly the packets
// they always did; a client that needs encryption and meets a server without it must
// fail the connect rather than go on in clear text.
//
// The transport is a vio whose operation slots run TLS: vio_tls_wrap takes over a
// connected plain transport (and from then on owns it), runs the client's side of the
// handshake and returns a transport with the same thirteen slots, to be put into the
// channel in the plain one's place. TLS records are read and written through the
// plain transport's own read and write slots, so its read-ahead buffer and any
// time-out it honours keep working underneath. The packet layer's retry logic works
// unchanged: a read or write that TLS cannot complete without blocking returns -1 with
// errno EAGAIN, end of stream returns 0 with errno 0.
//
// Verification: with a CA file or CA directory given, the server's certificate must
// chain to it and name the host connected to (a DNS name, or an IP address for an
// address literal); without one the connection is encrypted but the server is not
// authenticated. A client certificate (with its key) is sent when given. Nothing
// here logs or keeps key material; OpenSSL's own allocations are its own.
//
// Decrypted bytes TLS holds back are not seen by a poll of the socket (vio_poll_read):
// poll before the handshake (for the greeting), and after it only when vio_tls_pending
// says nothing is held.
#ifndef NET_TLS_TRANSPORT_H
#define NET_TLS_TRANSPORT_H

#include <stddef.h>

#include "include/orvex_net.h"

// The capability bit that offers (server) and asks for (client) encryption.
#define CAP_TLS 0x0800u

// Length of the short packet that asks for encryption: the capability flags only.
#define TLS_REQUEST_LENGTH 2

namespace net {

// What a client brings to the handshake; every text may be null (not used).
struct TlsSettings {
  const char *key = nullptr;     // PEM private key of the client certificate (default: in cert)
  const char *cert = nullptr;    // PEM client certificate (chain) to send
  const char *ca = nullptr;      // PEM file of CA certificates to verify the server with
  const char *capath = nullptr;  // directory of hashed CA certificates (c_rehash layout)
  const char *cipher = nullptr;  // OpenSSL cipher list for TLS 1.2 and below
  unsigned handshake_timeout = 0;  // seconds the handshake may take; 0: no limit
};

// Room for an error text of vio_tls_wrap.
inline constexpr size_t kTlsErrorSize = 256;

// Runs the client side of the TLS handshake over `plain` (connected, blocking, nothing
// of the server's TLS data consumed yet) for a connection to `host` (the name or
// address connected to, checked against the certificate when a CA is given; null or
// empty: not checked). On success returns the TLS transport, which owns `plain` from
// now on (its delete slot deletes both). On failure returns null, leaves `plain` with
// the caller (still to be deleted by it) and writes why, one line, into `error`
// (`error_size` bytes, kTlsErrorSize is enough), e.g. for the connect's 2026 error.
vio *vio_tls_wrap(vio *plain, const TlsSettings &settings, const char *host, char *error,
                  size_t error_size);

// True when `v` is a transport made by vio_tls_wrap.
bool vio_is_tls(const vio *v);
// The cipher the handshake agreed on (e.g. "TLS_AES_256_GCM_SHA384"), or null when `v`
// is not a TLS transport. Valid as long as the transport.
const char *vio_tls_cipher(const vio *v);
// The protocol version (e.g. "TLSv1.3"), or null when `v` is not a TLS transport.
const char *vio_tls_version(const vio *v);

// Why TLS broke the connection during a read or write after the handshake (OpenSSL's
// reason, e.g. the server's alert that a client certificate is required), or "" while
// it has not; null when `v` is not a TLS transport. For a failure the packet layer only
// sees as a lost connection.
const char *vio_tls_failure(const vio *v);

// Makes the TLS transport `v` also write the reason it gives in vio_tls_failure into
// `out` (`size` bytes) when a transfer breaks the connection, until called again with
// null. For a caller that needs the reason after the transport is gone: a lost link
// deletes it. Nothing for a transport that is not TLS.
void vio_tls_report_failure_to(vio *v, char *out, size_t size);

// True when TLS holds input of `v` that a read hands out before it waits for the socket:
// decrypted bytes, record bytes not yet decrypted, or bytes the plain transport read
// ahead. A wait for readability must not poll the socket then. False when `v` is not a
// TLS transport.
bool vio_tls_pending(const vio *v);

// Builds the short packet that asks for encryption: `client_flag`'s low 16 bits with
// CAP_TLS set, little-endian, into `out` (TLS_REQUEST_LENGTH bytes); returns its length.
size_t build_tls_request(byte *out, uint32 client_flag);

}  // namespace net

#endif  // NET_TLS_TRANSPORT_H
