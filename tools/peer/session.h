// One client connection of orvex-peer: greeting, authentication, then commands until the
// client quits or goes away.
#ifndef TOOLS_PEER_SESSION_H
#define TOOLS_PEER_SESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/accounts.h"
#include "tools/peer/config.h"
#include "tools/peer/database.h"
#include "tools/peer/datadir.h"
#include "tools/peer/session_registry.h"
#include "tools/peer/tls.h"
#include "tools/peer/wire.h"

namespace peer {

// Capability and status bits the peer uses.
inline constexpr uint16_t kCapLongFlags = 0x0004;
inline constexpr uint16_t kCapConnectWithDb = 0x0008;
inline constexpr uint16_t kCapCompress = 0x0020;
inline constexpr uint16_t kCapLocalFiles = 0x0080;
inline constexpr uint16_t kCapStatusInOk = 0x2000;
inline constexpr uint16_t kStatusInTransaction = 0x0001;
inline constexpr uint16_t kStatusAutocommit = 0x0002;

// Error numbers and texts the peer sends.
inline constexpr uint16_t kErrDbCreateExists = 1007;    // "Can't create database '%s'; database exists"
inline constexpr uint16_t kErrDbDropMissing = 1008;     // "Can't drop database '%s'; database doesn't exist"
inline constexpr uint16_t kErrBadHandshake = 1043;      // "Bad handshake"
inline constexpr uint16_t kErrAccessDenied = 1045;      // "Access denied for user '%s' ..."
inline constexpr uint16_t kErrNoDatabase = 1046;        // "No database selected"
inline constexpr uint16_t kErrUnknownCommand = 1047;    // "Unknown command"
inline constexpr uint16_t kErrUnknownDatabase = 1049;   // "Unknown database '%s'"
inline constexpr uint16_t kErrSyntax = 1064;            // syntax errors
inline constexpr uint16_t kErrEmptyQuery = 1065;        // "Query was empty"
inline constexpr uint16_t kErrUnknownThread = 1094;     // "Unknown thread id: %lu"
inline constexpr uint16_t kErrWrongDbName = 1102;       // "Incorrect database name '%s'"
inline constexpr uint16_t kErrUnknown = 1105;           // anything else
inline constexpr uint16_t kErrNoSuchTable = 1146;       // "Table '%s.%s' doesn't exist"
inline constexpr uint16_t kErrNotAllowed = 1148;        // a statement form the peer refuses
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
  ServerContext(const Config& c, const Accounts& a, DataDir& d) : config(c), accounts(a), datadir(d) {}
  const Config& config;
  const Accounts& accounts;
  DataDir& datadir;
  const TlsServer* tls = nullptr;  // set when encryption is offered
  SessionRegistry registry;
  std::atomic<uint32_t> next_thread_id{1};
  std::atomic<uint64_t> questions{0};
  std::atomic<int> open_sessions{0};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int wake_fd = -1;  // readable once the server shuts down
  int stop_fd = -1;  // a byte written here stops the server as SIGTERM does

  // Asks the server to stop (the shutdown command).
  void request_stop() const;
};

class Session {
 public:
  // Takes ownership of the connected descriptor.
  Session(ServerContext& server, int fd);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Plays the whole connection; returns when it has ended (the descriptor is closed).
  void run();

  // --- Replies, for command handlers ------------------------------------------------------
  // A command's reply packets are gathered and written in large pieces, and the last of
  // them only once the command is over and the session is marked idle: a client that
  // has its whole answer always finds the connection asleep.
  // Each queues one reply packet with the next sequence number; false once writing has
  // failed (the client is gone).
  bool send_ok(uint64_t affected_rows = 0, uint64_t insert_id = 0, std::string_view info = {});
  bool send_error(uint16_t number, std::string_view message);
  bool send_error(const ServerError& e) { return send_error(e.number, e.message); }
  bool send_packet(std::string_view payload);
  bool queue_packet(wire::Bytes payload);
  // Writes every queued packet now (before a read of the same exchange, or before the
  // peer stops); false once writing has failed.
  bool flush_packets();
  // Reads one further packet of the current exchange (e.g. the data of a local file);
  // what was queued goes out first.
  wire::IoStatus read_packet(wire::Packet& out);

  ServerContext& server() { return server_; }
  uint32_t thread_id() const { return thread_id_; }
  const std::string& challenge() const { return challenge_; }
  uint16_t server_caps() const { return server_caps_; }
  uint16_t client_caps() const { return client_caps_; }
  // The server status of status replies: autocommit and an open transaction.
  uint16_t status() const;
  const std::string& user() const { return user_; }
  void set_user(std::string user);
  const std::string& host() const { return host_; }

  // --- The connection's database --------------------------------------------------------
  const std::string& database() const { return database_; }
  bool has_database() const { return !database_.empty(); }
  // The handle statements run on: the selected database's, or an empty read-only one.
  Database& db() { return db_; }
  // Selects database `name`; on failure (invalid name 1102, unknown 1049, an existing
  // file SQLite cannot open 1105 with its reason) nothing changes.
  // An open transaction on the previous database is rolled back.
  bool use_database(std::string_view name, ServerError& error);
  // Leaves the current database: none is selected afterwards.
  void leave_database();
  bool autocommit() const { return autocommit_; }
  void set_autocommit(bool on) { autocommit_ = on; }

  // --- For the process list and kill (callable from other threads) ------------------------
  // What the connection is doing: a command name and, for statements, their text.
  void set_activity(const char* command, std::string_view info = {});
  SessionSnapshot snapshot() const;
  // Interrupts the running statement and shuts the socket down; the session then ends.
  void end_from_outside();

 private:
  // Sends the greeting, reads and checks the authentication packet, answers it.
  // False when the connection is to be closed.
  bool handshake();
  // Runs the TLS handshake the client asked for; from then on the channel is encrypted.
  // False when it failed (the connection is then closed without a reply).
  bool start_tls();
  void command_loop();
  // Ends a command: marks the session idle, then writes its reply. False when the
  // client is gone.
  bool finish_command();
  // Starts the database's write-ahead log over when this connection's commits left it
  // long, with the database's gate closed for that moment.
  void bound_log();
  // What this connection's SQLite handles report about it and watch for.
  ConnectionFacts facts();

  ServerContext& server_;
  wire::Channel channel_;
  uint32_t thread_id_;
  std::string challenge_;
  uint16_t server_caps_;
  uint16_t client_caps_ = 0;
  bool autocommit_ = true;
  std::string user_;
  std::string host_;
  std::string database_;  // empty: none selected
  Database db_;
  LogGate* gate_ = nullptr;  // the gate of database_'s log; null with none selected
  std::vector<wire::Bytes> pending_;
  size_t pending_bytes_ = 0;
  bool write_failed_ = false;
  std::atomic<bool> ended_from_outside_{false};

  // Guards what other threads read: user_, database_, db_'s handle, the activity.
  mutable std::mutex mu_;
  std::string command_ = "Connect";
  std::optional<std::string> tls_;  // protocol and cipher of an encrypted connection
  std::string info_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// The text of the access-denied error for `user`.
std::string access_denied_text(std::string_view user, bool used_password);

}  // namespace peer

#endif  // TOOLS_PEER_SESSION_H
