// orvex-peer's side of encrypted connections: the server's TLS settings and the
// handshake that turns a connection's socket into a TLS stream.
//
// A client asks for TLS with a short packet right after the greeting (its two bytes of
// capability flags with kCapTls set); the session then runs accept() and carries on
// with the authentication packet inside TLS, its sequence numbers continuing.
#ifndef TOOLS_PEER_TLS_H
#define TOOLS_PEER_TLS_H

#include <chrono>
#include <memory>
#include <string>

#include "tools/peer/wire.h"

struct ssl_ctx_st;

namespace peer {

// The capability bit that offers (and asks for) encryption.
inline constexpr uint16_t kCapTls = 0x0800;

class TlsServer {
 public:
  TlsServer() = default;
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Loads the certificate (chain) and its key, PEM files; with a CA file, clients must
  // present a certificate that chains to it. False with `error` set when a file is
  // unusable or the key does not belong to the certificate.
  bool load(const std::string& cert, const std::string& key, const std::string& ca, std::string& error);
  // True when client certificates are required and verified.
  bool requires_client_certificates() const { return verify_clients_; }

  // Runs the server side of the handshake on `fd`, starting with `already_read` (bytes
  // of the client's handshake the channel took off the socket), waiting at most
  // `timeout` for each step and stopping when `wake_fd` becomes readable. On success
  // returns the stream and sets `description` (protocol version and cipher); null with
  // `error` set otherwise.
  std::unique_ptr<wire::Stream> accept(int fd, const wire::Bytes& already_read, std::chrono::milliseconds timeout,
                                       int wake_fd, std::string& description, std::string& error) const;

 private:
  ssl_ctx_st* ctx_ = nullptr;
  bool verify_clients_ = false;
};

}  // namespace peer

#endif  // TOOLS_PEER_TLS_H
