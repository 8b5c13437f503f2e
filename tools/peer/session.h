// One client connection of orvex-peer: greeting, authentication, then commands until the
// client quits or goes away.
#ifndef TOOLS_PEER_SESSION_H
#define TOOLS_PEER_SESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/peer/accounts.h"
#include "tools/peer/config.h"
#include "tools/peer/wire.h"

namespace peer {

// Capability and status bits the peer uses.
inline constexpr uint16_t kCapLongFlags = 0x0004;
inline constexpr uint16_t kCapConnectWithDb = 0x0008;
inline constexpr uint16_t kCapCompress = 0x0020;
inline constexpr uint16_t kCapLocalFiles = 0x0080;
inline constexpr uint16_t kCapStatusInOk = 0x2000;
inline constexpr uint16_t kStatusAutocommit = 0x0002;

// Error numbers and texts the peer sends.
inline constexpr uint16_t kErrBadHandshake = 1043;      // "Bad handshake"
inline constexpr uint16_t kErrAccessDenied = 1045;      // "Access denied for user '%s' ..."
inline constexpr uint16_t kErrNoDatabase = 1046;        // "No database selected"
inline constexpr uint16_t kErrUnknownCommand = 1047;    // "Unknown command"
inline constexpr uint16_t kErrPacketTooLarge = 1153;    // "Got a packet bigger than ..."
inline constexpr uint16_t kErrOutOfOrder = 1156;        // "Got packets out of order"

inline constexpr const char* kServerVersion = "4.0.17-orvex-peer";
inline constexpr uint8_t kProtocolVersion = 10;
inline constexpr uint8_t kServerCharset = 8;
// Largest command packet accepted from a client.
inline constexpr size_t kMaxClientPacket = 64u << 20;
// How long an idle connection is kept.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::hours(8);

// State shared by all sessions of one server process.
struct ServerContext {
  ServerContext(const Config& c, const Accounts& a) : config(c), accounts(a) {}
  const Config& config;
  const Accounts& accounts;
  std::atomic<uint32_t> next_thread_id{1};
  std::atomic<uint64_t> questions{0};
  std::atomic<int> open_sessions{0};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int wake_fd = -1;  // readable once the server shuts down
};

class Session {
 public:
  // Takes ownership of the connected descriptor.
  Session(ServerContext& server, int fd);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Plays the whole connection; returns when it has ended (the descriptor is closed).
  void run();

  // --- For command handlers -------------------------------------------------------------
  // Each sends one reply packet with the next sequence number; false when the client is gone.
  bool send_ok(uint64_t affected_rows = 0, uint64_t insert_id = 0, std::string_view info = {});
  bool send_error(uint16_t number, std::string_view message);
  bool send_packet(std::string_view payload);
  // Reads one further packet of the current exchange (e.g. the data of a local file).
  wire::IoStatus read_packet(wire::Packet& out);

  ServerContext& server() { return server_; }
  uint32_t thread_id() const { return thread_id_; }
  const std::string& challenge() const { return challenge_; }
  uint16_t server_caps() const { return server_caps_; }
  uint16_t client_caps() const { return client_caps_; }
  uint16_t status() const { return status_; }
  const std::string& user() const { return user_; }
  void set_user(std::string user) { user_ = std::move(user); }
  const std::string& database() const { return database_; }
  void set_database(std::string db) { database_ = std::move(db); }

 private:
  // Sends the greeting, reads and checks the authentication packet, answers it.
  // False when the connection is to be closed.
  bool handshake();
  void command_loop();

  ServerContext& server_;
  wire::Channel channel_;
  uint32_t thread_id_;
  std::string challenge_;
  uint16_t server_caps_;
  uint16_t client_caps_ = 0;
  uint16_t status_ = kStatusAutocommit;
  std::string user_;
  std::string database_;
};

// The text of the access-denied error for `user`.
std::string access_denied_text(std::string_view user, bool used_password);

}  // namespace peer

#endif  // TOOLS_PEER_SESSION_H
