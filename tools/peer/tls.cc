// orvex-peer's TLS; see tls.h.
//
// OpenSSL works on two memory BIOs and the stream moves the bytes between them and the
// socket itself. That way the bytes of the client's handshake that the channel had
// already read off the socket are simply handed in first, and a read never blocks: the
// channel waits for the socket (and for its wake-up descriptor) as it does without TLS.
#include "tools/peer/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace peer {

namespace {

// OpenSSL's reason for the last failure, and an empty error queue afterwards.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  std::string text = "unknown reason";
  if (code != 0) {
    char reason[200];
    ERR_error_string_n(code, reason, sizeof reason);
    text = reason;
  }
  ERR_clear_error();
  return text;
}

constexpr size_t kPiece = 64 * 1024;

class TlsStream : public wire::Stream {
 public:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);  // the SSL owns both from here
  }
  ~TlsStream() override {
    if (handshake_done_ && !broken_) {
      SSL_shutdown(ssl_);  // close_notify, if the socket takes it
      flush_out(MSG_DONTWAIT);
    }
    SSL_free(ssl_);
    ERR_clear_error();
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool ready() const { return in_ != nullptr && out_ != nullptr; }
  void feed(const wire::Bytes& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    drained_ = bytes.empty();
  }

  // The server side of the handshake; see TlsServer::accept.
  bool handshake(std::chrono::milliseconds timeout, int wake_fd, std::string& error) {
    for (;;) {
      const int r = SSL_accept(ssl_);
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // What OpenSSL wrote (its next flight, or the alert of a failure) goes out now.
      if (!flush_out(0) && r == 1) {
        error = "the client went away";
        return false;
      }
      if (r == 1) {
        handshake_done_ = true;
        drained_ = false;  // the client's first records may have come in with its last flight
        return true;
      }
      if (e != SSL_ERROR_WANT_READ) {
        broken_ = true;
        error = openssl_reason();
        return false;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (wake_fd >= 0 && fds[1].revents != 0)) {
        error = n == 0 ? "the client did not finish the handshake in time" : "stopped";
        return false;
      }
      if (read_socket(0) <= 0) {
        error = "the client closed the connection during the handshake";
        return false;
      }
    }
  }

  std::string description() const {
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
  }

  long recv(void* buf, size_t size) override {
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
      const int r = SSL_read(ssl_, buf, want);
      if (r > 0) {
        drained_ = false;
        return r;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e != SSL_ERROR_WANT_READ) {
        broken_ = true;
        ERR_clear_error();
        errno = EPROTO;
        return -1;
      }
      flush_out(0);  // a reply TLS itself owes the client
      const long got = read_socket(MSG_DONTWAIT);
      if (got == 0) return 0;
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) drained_ = true;
        return -1;
      }
    }
  }

  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      const size_t piece = std::min(bytes.size(), kPiece);
      const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(piece));
      if (r <= 0) {
        broken_ = true;
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(r));
      if (!flush_out(0)) return false;
    }
    return true;
  }

  // Decrypted bytes are waiting, or records that came in behind the last one read.
  bool has_buffered() const override { return SSL_pending(ssl_) > 0 || (!drained_ && BIO_ctrl_pending(in_) > 0); }

 private:
  // One read of the socket into the input BIO: its byte count, 0 at the end, or -1.
  long read_socket(int flags) {
    char chunk[kPiece];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, flags);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) BIO_write(in_, chunk, static_cast<int>(n));
      return n;
    }
  }

  // Sends everything OpenSSL has written; false when the socket refuses it.
  bool flush_out(int flags) {
    char chunk[kPiece];
    for (;;) {
      const int n = BIO_read(out_, chunk, sizeof chunk);
      if (n <= 0) return true;
      std::string_view rest(chunk, static_cast<size_t>(n));
      while (!rest.empty()) {
        const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
          broken_ = true;
          return false;
        }
        rest.remove_prefix(static_cast<size_t>(sent));
      }
    }
  }

  SSL* ssl_;
  int fd_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool drained_ = true;  // the input BIO holds at most part of a record
  bool handshake_done_ = false;
  bool broken_ = false;  // after a fatal error OpenSSL must not send anything more
};

}  // namespace

TlsServer::~TlsServer() { SSL_CTX_free(ctx_); }

bool TlsServer::load(const std::string& cert, const std::string& key, const std::string& ca, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = "cannot set up TLS: " + openssl_reason();
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  auto fail = [&](const std::string& what) {
    error = what + ": " + openssl_reason();
    SSL_CTX_free(ctx);
    return false;
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) return fail("cannot use the certificate " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return fail("cannot use the key " + key);
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("the key " + key + " does not belong to the certificate");
  if (!ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) return fail("cannot use the CA file " + ca);
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str())) SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    verify_clients_ = true;
  }
  ERR_clear_error();
  SSL_CTX_free(ctx_);
  ctx_ = ctx;
  return true;
}

std::unique_ptr<wire::Stream> TlsServer::accept(int fd, const wire::Bytes& already_read,
                                                std::chrono::milliseconds timeout, int wake_fd,
                                                std::string& description, std::string& error) const {
  SSL* ssl = ctx_ != nullptr ? SSL_new(ctx_) : nullptr;
  if (ssl == nullptr) {
    error = "cannot set up TLS: " + openssl_reason();
    return nullptr;
  }
  auto stream = std::make_unique<TlsStream>(ssl, fd);
  if (!stream->ready()) {
    error = "cannot set up TLS: " + openssl_reason();
    return nullptr;
  }
  stream->feed(already_read);
  if (!stream->handshake(timeout, wake_fd, error)) return nullptr;
  description = stream->description();
  return stream;
}

}  // namespace peer
