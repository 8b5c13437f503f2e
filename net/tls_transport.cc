// The client's TLS transport; see tls_transport.h for the exchange and the contract.
//
// OpenSSL reads and writes through a BIO of our own whose two callbacks call the plain
// transport's read and write slots; the errno those slots leave is kept beside the
// TLS state, because OpenSSL's own calls may change errno before we return to the
// packet layer, which decides on retries by it.
#include "net/tls_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "include/ka_memory.h"

namespace net {

namespace {

// A TLS transport: the vio the packet layer sees comes first, so a pointer to it is a
// pointer to the whole. `plain` is owned; `ssl` owns the BIO; `ctx` is this
// connection's own (its settings are per connection).
struct TlsVio {
  vio base;
  vio *plain;
  SSL_CTX *ctx;
  SSL *ssl;
  int slot_errno;  // errno the plain transport's last read or write left
  bool broken;     // a fatal TLS error happened: no close_notify may be sent
  char failure[kTlsErrorSize];  // why the transfer that broke it failed; empty before
  char *failure_copy;           // also gets the failure text when set
  size_t failure_copy_size;
};

TlsVio *tls_of(vio *v) { return reinterpret_cast<TlsVio *>(v); }

// --- The BIO over the plain transport ------------------------------------------------

int bio_read(BIO *bio, char *buf, int size) {
  TlsVio *t = static_cast<TlsVio *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int n = t->plain->ops.vio_read(t->plain, buf, size);
  t->slot_errno = n < 0 ? errno : 0;
  if (n < 0 && t->plain->ops.vio_should_retry(t->plain)) BIO_set_retry_read(bio);
  return n;
}

int bio_write(BIO *bio, const char *buf, int size) {
  TlsVio *t = static_cast<TlsVio *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int n = t->plain->ops.vio_write(t->plain, buf, size);
  t->slot_errno = n < 0 ? errno : 0;
  if (n < 0 && t->plain->ops.vio_should_retry(t->plain)) BIO_set_retry_write(bio);
  return n;
}

long bio_ctrl(BIO *, int cmd, long, void *) {
  // Writes go straight to the socket, so there is never anything to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD *transport_bio_method = nullptr;
pthread_once_t transport_bio_once = PTHREAD_ONCE_INIT;

// The method is made once per process and kept: every connection's BIO refers to it.
void make_transport_bio_method() {
  BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvex transport");
  if (m == nullptr) return;
  BIO_meth_set_read(m, bio_read);
  BIO_meth_set_write(m, bio_write);
  BIO_meth_set_ctrl(m, bio_ctrl);
  BIO_meth_set_create(m, bio_create);
  transport_bio_method = m;
}

// --- Error texts -----------------------------------------------------------------------

// Writes "what: OpenSSL's reason" (or just `what` with an empty queue) into `error` and
// empties this thread's OpenSSL error queue.
// A failed system call (a file that cannot be opened) is named by its errno text.
void openssl_error(char *error, size_t size, const char *what) {
  unsigned long last = 0, system = 0;
  while (const unsigned long code = ERR_get_error()) {
    last = code;
    if (system == 0 && ERR_SYSTEM_ERROR(code)) system = code;
  }
  if (system != 0) {
    snprintf(error, size, "%s: %s", what, strerror(static_cast<int>(ERR_GET_REASON(system))));
  } else if (last != 0) {
    char reason[160];
    ERR_error_string_n(last, reason, sizeof reason);
    snprintf(error, size, "%s: %s", what, reason);
  } else {
    snprintf(error, size, "%s", what);
  }
}

// The text for a failed handshake: the verification result when the certificate was
// refused, the socket's story when the connection broke, else OpenSSL's reason.
void handshake_error(TlsVio *t, int ssl_error, char *error, size_t size) {
  const long verify = SSL_get_verify_result(t->ssl);
  if (verify != X509_V_OK) {
    snprintf(error, size, "TLS handshake failed: the server's certificate does not verify: %s",
             X509_verify_cert_error_string(verify));
    ERR_clear_error();
    return;
  }
  if ((ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) && ERR_peek_error() == 0) {
    if (t->slot_errno == 0) {
      snprintf(error, size, "TLS handshake failed: the server closed the connection");
    } else {
      snprintf(error, size, "TLS handshake failed: %s", strerror(t->slot_errno));
    }
    return;
  }
  openssl_error(error, size, "TLS handshake failed");
}

// --- The operation slots ---------------------------------------------------------------

int tls_close(vio *v);

void tls_delete(vio *v) {
  if (v == nullptr) return;
  TlsVio *t = tls_of(v);
  if (v->kind != VIO_KIND_CLOSED) tls_close(v);
  SSL_free(t->ssl);
  SSL_CTX_free(t->ctx);
  t->plain->ops.vio_delete(t->plain);
  ka_no_flags_free(t);
}

// The result of a failed SSL_read or SSL_write in the terms of the socket transport:
// 0 with errno 0 for end of stream, else -1 with an errno the packet layer understands.
int transfer_failure(TlsVio *t, int result) {
  switch (SSL_get_error(t->ssl, result)) {
    case SSL_ERROR_ZERO_RETURN:
      errno = 0;
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = t->slot_errno != 0 ? t->slot_errno : EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      t->broken = true;
      ERR_clear_error();
      if (t->slot_errno == 0) {
        errno = 0;  // the server went away without closing TLS: end of stream all the same
        return 0;
      }
      errno = t->slot_errno;
      return -1;
    default:
      t->broken = true;
      openssl_error(t->failure, sizeof t->failure, "TLS failed");
      if (t->failure_copy != nullptr) snprintf(t->failure_copy, t->failure_copy_size, "%s", t->failure);
      errno = EPROTO;
      return -1;
  }
}

// One SSL_read or SSL_write (`transfer`) of `size` bytes, in the socket transport's
// terms: the byte count with errno 0, or transfer_failure's answer.
template <typename Transfer>
int run_transfer(vio *v, int size, Transfer transfer) {
  TlsVio *t = tls_of(v);
  if (v->kind == VIO_KIND_CLOSED) {
    errno = EBADF;
    return -1;
  }
  if (size <= 0) return 0;
  t->slot_errno = 0;
  const int n = transfer(t->ssl);
  if (n > 0) {
    errno = 0;
    return n;
  }
  return transfer_failure(t, n);
}

int tls_read(vio *v, void *buf, int size) {
  return run_transfer(v, size, [&](SSL *ssl) { return SSL_read(ssl, buf, size); });
}

int tls_write(vio *v, const void *buf, int size) {
  return run_transfer(v, size, [&](SSL *ssl) { return SSL_write(ssl, buf, size); });
}

int tls_blocking(vio *v, bool set_blocking, bool *old_mode) {
  vio *plain = tls_of(v)->plain;
  const int r = plain->ops.vio_blocking(plain, set_blocking, old_mode);
  v->file_flags = plain->file_flags;
  return r;
}

bool tls_is_blocking(vio *v) {
  vio *plain = tls_of(v)->plain;
  return plain->ops.vio_is_blocking(plain);
}

int tls_keepalive(vio *v, bool on) {
  vio *plain = tls_of(v)->plain;
  return plain->ops.vio_keepalive(plain, on);
}

int tls_fastsend(vio *v) {
  vio *plain = tls_of(v)->plain;
  return plain->ops.vio_fastsend(plain);
}

int tls_peer_addr(vio *v, char *buf, uint16 *port) {
  vio *plain = tls_of(v)->plain;
  return plain->ops.vio_peer_addr(plain, buf, port);
}

void tls_in_addr(vio *v, uint32 *addr) {
  vio *plain = tls_of(v)->plain;
  plain->ops.vio_in_addr(plain, addr);
}

bool tls_should_retry(vio *v) { return vio_should_retry(v); }

int tls_errno(vio *v) { return vio_errno(v); }

int tls_close(vio *v) {
  TlsVio *t = tls_of(v);
  if (v->kind == VIO_KIND_CLOSED) return 0;
  if (!t->broken && SSL_is_init_finished(t->ssl)) {
    // Say goodbye in TLS if the socket takes it at once; never wait for it.
    bool old_mode = true;
    t->plain->ops.vio_blocking(t->plain, false, &old_mode);
    SSL_shutdown(t->ssl);
    ERR_clear_error();
  }
  const int r = t->plain->ops.vio_close(t->plain);
  v->kind = VIO_KIND_CLOSED;
  v->fd = -1;
  return r;
}

void tls_timeout(vio *v, unsigned seconds) {
  vio *plain = tls_of(v)->plain;
  plain->ops.vio_timeout(plain, seconds);
}

constexpr vio_operations kTlsOperations = {
    tls_delete,      tls_errno,     tls_read,     tls_write,     tls_blocking,
    tls_is_blocking, tls_keepalive, tls_fastsend, tls_peer_addr, tls_in_addr,
    tls_should_retry, tls_close,    tls_timeout,
};

// --- Set-up ------------------------------------------------------------------------------

// A context with the connection's settings; null with `error` written.
SSL_CTX *make_context(const TlsSettings &s, char *error, size_t size) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    openssl_error(error, size, "cannot set up TLS");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  char what[kTlsErrorSize];
  bool ok = true;
  if (s.cipher != nullptr && *s.cipher != '\0' && SSL_CTX_set_cipher_list(ctx, s.cipher) != 1) {
    snprintf(what, sizeof what, "no usable cipher in '%.100s'", s.cipher);
    ok = false;
  }
  const bool has_cert = s.cert != nullptr && *s.cert != '\0';
  const bool has_key = s.key != nullptr && *s.key != '\0';
  if (ok && has_key && !has_cert) {
    snprintf(what, sizeof what, "a client key needs its certificate");
    ERR_clear_error();
    ok = false;
  }
  if (ok && has_cert) {
    const char *key = has_key ? s.key : s.cert;
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert) != 1) {
      snprintf(what, sizeof what, "cannot use the certificate '%.100s'", s.cert);
      ok = false;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
      snprintf(what, sizeof what, "cannot use the key '%.100s'", key);
      ok = false;
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
      snprintf(what, sizeof what, "the key '%.100s' does not belong to the certificate", key);
      ok = false;
    }
  }
  const bool has_ca = (s.ca != nullptr && *s.ca != '\0') || (s.capath != nullptr && *s.capath != '\0');
  if (ok && has_ca) {
    const char *ca = s.ca != nullptr && *s.ca != '\0' ? s.ca : nullptr;
    const char *capath = s.capath != nullptr && *s.capath != '\0' ? s.capath : nullptr;
    if (SSL_CTX_load_verify_locations(ctx, ca, capath) != 1) {
      snprintf(what, sizeof what, "cannot use the CA %s '%.100s'", ca != nullptr ? "file" : "directory",
               ca != nullptr ? ca : capath);
      ok = false;
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
  }
  if (!ok) {
    openssl_error(error, size, what);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Names the host the certificate must be for (and the one to ask for by SNI).
bool set_expected_host(SSL *ssl, const char *host, bool verify) {
  if (host == nullptr || *host == '\0') return true;
  unsigned char address[16];
  const bool literal = inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
  if (!literal && SSL_set_tlsext_host_name(ssl, host) != 1) return false;
  if (!verify) return true;
  if (literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host) == 1;
}

// Milliseconds left until `deadline` (CLOCK_MONOTONIC), from 0 up to what poll takes;
// -1 for no deadline.
int millis_left(const timespec *deadline) {
  if (deadline == nullptr) return -1;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long left = (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000;
  return left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Runs SSL_connect to the end with the plain socket in non-blocking mode, waiting for
// the socket between steps within the time-out. 1 on success, else SSL_connect's last
// result (with SSL_get_error's code in *ssl_error).
int run_handshake(TlsVio *t, unsigned timeout_seconds, int *ssl_error) {
  timespec deadline;
  const timespec *until = nullptr;
  if (timeout_seconds > 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_seconds);
    until = &deadline;
  }
  for (;;) {
    t->slot_errno = 0;
    const int r = SSL_connect(t->ssl);
    if (r == 1) return 1;
    *ssl_error = SSL_get_error(t->ssl, r);
    short events = 0;
    if (*ssl_error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (*ssl_error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return r;
    if (t->slot_errno == EINTR) continue;
    pollfd p = {t->plain->fd, events, 0};
    const int waited = poll(&p, 1, millis_left(until));
    if (waited == 0) {
      t->slot_errno = ETIMEDOUT;
      *ssl_error = SSL_ERROR_SYSCALL;
      return r;
    }
    if (waited < 0 && errno != EINTR) {
      t->slot_errno = errno;
      *ssl_error = SSL_ERROR_SYSCALL;
      return r;
    }
  }
}

}  // namespace

vio *vio_tls_wrap(vio *plain, const TlsSettings &settings, const char *host, char *error,
                  size_t error_size) {
  if (plain == nullptr || plain->kind == VIO_KIND_CLOSED) {
    snprintf(error, error_size, "no connection to run TLS on");
    return nullptr;
  }
  pthread_once(&transport_bio_once, make_transport_bio_method);
  ERR_clear_error();
  if (transport_bio_method == nullptr) {
    openssl_error(error, error_size, "cannot set up TLS");
    return nullptr;
  }
  TlsVio *t = static_cast<TlsVio *>(ka_malloc(sizeof(TlsVio), KA_REPORT_ERROR | KA_ZERO_FILL));
  if (t == nullptr) {
    snprintf(error, error_size, "out of memory");
    return nullptr;
  }
  t->plain = plain;
  t->ctx = make_context(settings, error, error_size);
  BIO *bio = nullptr;
  if (t->ctx != nullptr) t->ssl = SSL_new(t->ctx);
  if (t->ssl != nullptr) bio = BIO_new(transport_bio_method);
  if (t->ctx != nullptr && (t->ssl == nullptr || bio == nullptr)) openssl_error(error, error_size, "cannot set up TLS");
  if (bio != nullptr) {
    BIO_set_data(bio, t);
    SSL_set_bio(t->ssl, bio, bio);
    SSL_set_mode(t->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_AUTO_RETRY);
  }
  const bool verify = t->ctx != nullptr && SSL_CTX_get_verify_mode(t->ctx) != SSL_VERIFY_NONE;
  bool ok = bio != nullptr;
  if (ok && !set_expected_host(t->ssl, host, verify)) {
    openssl_error(error, error_size, "cannot check the server's name");
    ok = false;
  }
  if (ok) {
    bool old_mode = true;
    plain->ops.vio_blocking(plain, false, &old_mode);
    int ssl_error = SSL_ERROR_NONE;
    ok = run_handshake(t, settings.handshake_timeout, &ssl_error) == 1;
    if (!ok) {
      if (t->slot_errno == ETIMEDOUT) {
        snprintf(error, error_size, "TLS handshake failed: no answer from the server in %u s",
                 settings.handshake_timeout);
      } else {
        handshake_error(t, ssl_error, error, error_size);
      }
    }
    bool ignored;
    plain->ops.vio_blocking(plain, old_mode, &ignored);
  }
  if (!ok) {
    SSL_free(t->ssl);
    SSL_CTX_free(t->ctx);
    ka_no_flags_free(t);
    return nullptr;
  }
  vio *v = &t->base;
  v->fd = plain->fd;
  v->is_local = plain->is_local;
  v->file_flags = plain->file_flags;
  v->kind = plain->kind;
  memcpy(v->description, plain->description, sizeof v->description);
  v->ops = kTlsOperations;
  return v;
}

bool vio_is_tls(const vio *v) { return v != nullptr && v->ops.vio_delete == tls_delete; }

const char *vio_tls_cipher(const vio *v) {
  if (!vio_is_tls(v)) return nullptr;
  return SSL_get_cipher_name(reinterpret_cast<const TlsVio *>(v)->ssl);
}

const char *vio_tls_version(const vio *v) {
  if (!vio_is_tls(v)) return nullptr;
  return SSL_get_version(reinterpret_cast<const TlsVio *>(v)->ssl);
}

const char *vio_tls_failure(const vio *v) {
  if (!vio_is_tls(v)) return nullptr;
  return reinterpret_cast<const TlsVio *>(v)->failure;
}

void vio_tls_report_failure_to(vio *v, char *out, size_t size) {
  if (!vio_is_tls(v)) return;
  TlsVio *t = tls_of(v);
  t->failure_copy = size > 0 ? out : nullptr;
  t->failure_copy_size = t->failure_copy != nullptr ? size : 0;
}

bool vio_tls_pending(const vio *v) {
  if (!vio_is_tls(v)) return false;
  const TlsVio *t = reinterpret_cast<const TlsVio *>(v);
  const vio *plain = t->plain;
  return SSL_has_pending(t->ssl) == 1 || plain->read_ahead_pos < plain->read_ahead_end;
}

size_t build_tls_request(byte *out, uint32 client_flag) {
  const uint32 flags = (client_flag | CAP_TLS) & 0xFFFFu;
  out[0] = static_cast<byte>(flags & 0xFFu);
  out[1] = static_cast<byte>(flags >> 8);
  return TLS_REQUEST_LENGTH;
}

}  // namespace net
