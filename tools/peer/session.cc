// One orvex-peer connection; see session.h.
#include "tools/peer/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "tools/peer/commands.h"

namespace peer {

namespace {

// How long the client may take to answer the greeting.
constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(30);

// A fresh challenge of printable characters other than blank ('!' to '~'), so it
// never holds the zero byte that would end it early or a blank the hash would skip.
std::string make_challenge() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick('!', '~');
  std::string s(8, ' ');
  for (char& c : s) c = static_cast<char>(pick(gen));
  return s;
}

// Splits "text\0rest" at the first zero: returns the text, leaves `in` after the zero.
// Without a zero the whole input is the text and `found_zero` is false.
std::string_view take_until_zero(std::string_view& in, bool& found_zero) {
  const size_t z = in.find('\0');
  found_zero = z != std::string_view::npos;
  const std::string_view text = in.substr(0, found_zero ? z : in.size());
  in.remove_prefix(found_zero ? z + 1 : in.size());
  return text;
}

// Where the client connects from, as the process list shows it.
std::string peer_host(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return "localhost";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  return "localhost";
}

// Largest packet gathered by queue_packet before it writes.
constexpr size_t kQueueFlushBytes = 256 * 1024;
// The process list shows this much of a running statement.
constexpr size_t kActivityInfoBytes = 100;

}  // namespace

void ServerContext::request_stop() const {
  if (stop_fd < 0) return;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd, &b, 1);
}

std::string access_denied_text(std::string_view user, bool used_password) {
  return "Access denied for user '" + std::string(user.substr(0, 64)) +
         "' (using password: " + (used_password ? "YES" : "NO") + ")";
}

Session::Session(ServerContext& server, int fd)
    : server_(server),
      channel_(fd, kMaxClientPacket),
      thread_id_(server.next_thread_id.fetch_add(1)),
      challenge_(make_challenge()),
      server_caps_(kCapLongFlags | kCapConnectWithDb | kCapLocalFiles | kCapStatusInOk |
                   (server.config.compress ? kCapCompress : 0) | (server.tls != nullptr ? kCapTls : 0)) {
  channel_.set_wake_fd(server.wake_fd);
  host_ = peer_host(channel_.fd());
}

void Session::run() {
  std::string error;
  if (!db_.open_empty(facts(), error)) {
    send_error(kErrUnknown, error);
  } else {
    if (handshake()) command_loop();
    server_.registry.remove(this);
  }
  flush_packets();  // a refusal or a last error reply
  channel_.close();
}

ConnectionFacts Session::facts() {
  return ConnectionFacts{thread_id_, &user_, &host_, &database_, &ended_from_outside_};
}

uint16_t Session::status() const {
  return static_cast<uint16_t>((autocommit_ ? kStatusAutocommit : 0) |
                               (db_.in_transaction() ? kStatusInTransaction : 0));
}

void Session::set_user(std::string user) {
  std::lock_guard<std::mutex> lock(mu_);
  user_ = std::move(user);
}

bool Session::use_database(std::string_view name, ServerError& error) {
  if (!valid_database_name(name)) {
    error = {kErrWrongDbName, "Incorrect database name '" + printable_name(name) + "'"};
    return false;
  }
  std::string message;
  Database fresh;
  // The facts point at database_, which takes the new name below.
  const bool opened = server_.datadir.exists(name) && fresh.open_file(server_.datadir.file_of(name), facts(), message);
  if (!opened) {
    // A database that exists but cannot be opened says why; only a missing one (perhaps
    // dropped just now) is unknown.
    if (server_.datadir.exists(name)) {
      error = {kErrUnknown, "Cannot open database '" + printable_name(name) + "': " + message};
    } else {
      error = {kErrUnknownDatabase, "Unknown database '" + printable_name(name) + "'"};
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(db_, fresh);
    database_.assign(name);
  }
  gate_ = &server_.datadir.gate_of(name);
  return true;  // `fresh` now holds the previous handle and closes it
}

void Session::leave_database() {
  Database none;
  std::string error;
  none.open_empty(facts(), error);
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(db_, none);
  database_.clear();
  gate_ = nullptr;
}

void Session::set_activity(const char* command, std::string_view info) {
  std::lock_guard<std::mutex> lock(mu_);
  command_ = command;
  info_.assign(info.substr(0, kActivityInfoBytes));
  since_ = std::chrono::steady_clock::now();
}

SessionSnapshot Session::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  SessionSnapshot s;
  s.id = thread_id_;
  s.user = user_;
  s.host = host_;
  if (!database_.empty()) s.db = database_;
  s.command = command_;
  s.seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_).count();
  if (command_ != "Sleep") s.state = "executing";
  if (!info_.empty()) s.info = info_;
  s.tls = tls_;
  return s;
}

void Session::end_from_outside() {
  ended_from_outside_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_.handle() != nullptr) sqlite3_interrupt(db_.handle());
  channel_.shutdown();
}

bool Session::queue_packet(wire::Bytes payload) {
  // Earlier packets go out once enough have gathered; the newest always stays back, so
  // the reply's last packet is written by finish_command.
  if (pending_bytes_ >= kQueueFlushBytes) flush_packets();
  pending_bytes_ += payload.size();
  pending_.push_back(std::move(payload));
  return !write_failed_;
}

bool Session::flush_packets() {
  if (!pending_.empty() && !write_failed_) write_failed_ = !channel_.write_packets(pending_);
  pending_.clear();
  pending_bytes_ = 0;
  return !write_failed_;
}

bool Session::send_packet(std::string_view payload) { return queue_packet(wire::Bytes(payload)); }

void Session::bound_log() {
  // How long new commands may be held back while the running ones finish.
  constexpr std::chrono::milliseconds kGateWait{500};
  if (gate_ == nullptr || !db_.log_restart_due()) return;
  gate_->close_and_run(kGateWait, [&] { db_.restart_log(); });
}

bool Session::finish_command() {
  set_activity("Sleep");
  return flush_packets();
}

bool Session::send_ok(uint64_t affected_rows, uint64_t insert_id, std::string_view info) {
  wire::Bytes out(1, '\0');
  wire::put_lenc(out, affected_rows);
  wire::put_lenc(out, insert_id);
  wire::put_int(out, status(), 2);
  if (!info.empty()) wire::put_lenc_text(out, info);
  return send_packet(out);
}

bool Session::send_error(uint16_t number, std::string_view message) {
  wire::Bytes out(1, static_cast<char>(255));
  wire::put_int(out, number, 2);
  out += message;
  return send_packet(out);
}

wire::IoStatus Session::read_packet(wire::Packet& out) {
  if (!flush_packets()) return wire::IoStatus::closed;
  // The client numbers its packets on from the peer's last one.
  const uint8_t expected = channel_.next_seq();
  const wire::IoStatus st = channel_.read_packet(out, kIdleTimeout);
  if (st == wire::IoStatus::ok && (out.seq != expected || !out.in_sequence)) return wire::IoStatus::malformed;
  return st;
}

bool Session::handshake() {
  wire::Bytes g;
  wire::put_int(g, kProtocolVersion, 1);
  g += kServerVersion;
  g.push_back('\0');
  wire::put_int(g, thread_id_, 4);
  g += challenge_;
  g.push_back('\0');
  wire::put_int(g, server_caps_, 2);
  wire::put_int(g, kServerCharset, 1);
  wire::put_int(g, status(), 2);
  g.append(13, '\0');
  if (!channel_.write_packet(g, 0)) return false;

  wire::Packet auth;
  // A client that asks for encryption sends only its capability flags first, then the
  // authentication packet inside TLS, numbered on.
  for (uint8_t expected = 1;; expected = 2) {
    const wire::IoStatus st = channel_.read_packet(auth, kHandshakeTimeout);
    if (st == wire::IoStatus::too_large) {
      send_error(kErrPacketTooLarge, "Got a packet bigger than 'max_allowed_packet'");
      return false;
    }
    if (st != wire::IoStatus::ok) return false;
    if (auth.seq != expected || !auth.in_sequence) {
      send_error(kErrOutOfOrder, "Got packets out of order");
      return false;
    }
    const bool asks_for_tls = expected == 1 && (server_caps_ & kCapTls) && auth.payload.size() == 2 &&
                              (wire::get_int(auth.payload.data(), 2) & kCapTls);
    if (!asks_for_tls) break;
    if (!start_tls()) return false;
  }
  if (!channel_.has_stream() && server_.tls != nullptr && server_.tls->requires_client_certificates()) {
    send_error(kErrAccessDenied, "Access denied: this server accepts only encrypted connections with a client certificate");
    return false;
  }

  // Capabilities (2), packet limit (3), user and zero, scramble, [zero, database].
  std::string_view in = auth.payload;
  if (in.size() < 5) {
    send_error(kErrBadHandshake, "Bad handshake");
    return false;
  }
  client_caps_ = static_cast<uint16_t>(wire::get_int(in.data(), 2));
  in.remove_prefix(5);
  bool zero = false;
  const std::string_view user = take_until_zero(in, zero);
  if (!zero) {
    send_error(kErrBadHandshake, "Bad handshake");
    return false;
  }
  const std::string_view scramble = take_until_zero(in, zero);
  const std::string_view db = zero && (client_caps_ & kCapConnectWithDb) ? in : std::string_view{};

  if (server_.accounts.check(user, scramble, challenge_) != Accounts::Verdict::accepted) {
    send_error(kErrAccessDenied, access_denied_text(user, !scramble.empty()));
    return false;
  }
  set_user(std::string(user));
  if (!db.empty()) {
    ServerError e;
    if (!use_database(db, e)) {
      send_error(e);
      return false;
    }
  }
  // Listed before the answer goes out, so a client that has its answer finds itself.
  set_activity("Sleep");
  server_.registry.add(this);
  if (!send_ok() || !flush_packets()) return false;
  // Both sides offered compression: everything after this reply travels in blocks.
  if ((client_caps_ & kCapCompress) && (server_caps_ & kCapCompress)) channel_.set_compressed(true);
  return true;
}

bool Session::start_tls() {
  std::string description, error;
  std::unique_ptr<wire::Stream> stream =
      server_.tls->accept(channel_.fd(), channel_.take_unparsed(), kHandshakeTimeout, server_.wake_fd, description, error);
  if (stream == nullptr) return false;
  channel_.set_stream(std::move(stream));
  std::lock_guard<std::mutex> lock(mu_);
  tls_ = description;
  return true;
}

void Session::command_loop() {
  for (;;) {
    wire::Packet p;
    const wire::IoStatus st = channel_.read_packet(p, kIdleTimeout);
    if (st == wire::IoStatus::too_large) {
      send_error(kErrPacketTooLarge, "Got a packet bigger than 'max_allowed_packet'");
      return;
    }
    if (st != wire::IoStatus::ok) return;
    // Every command starts a new numbering at 0; anything else means the two sides
    // have lost step, and the connection can't be trusted any more.
    if (p.seq != 0 || !p.in_sequence) {
      send_error(kErrOutOfOrder, "Got packets out of order");
      return;
    }
    if (p.payload.empty()) {
      if (!send_error(kErrUnknownCommand, "Unknown command") || !finish_command()) return;
      continue;
    }
    server_.questions.fetch_add(1);
    const auto code = static_cast<uint8_t>(p.payload[0]);
    const std::string_view data = std::string_view(p.payload).substr(1);
    const CommandEntry* entry = find_command(code);
    if (entry == nullptr) {
      if (!send_error(kErrUnknownCommand, "Unknown command") || !finish_command()) return;
      continue;
    }
    set_activity(entry->name, code == kCmdQuery ? data : std::string_view{});
    After after;
    {
      // Held on the database the command starts on, even if it selects another.
      LogGate::Pass pass(gate_);
      after = entry->handler(*this, data);
    }
    bound_log();
    if (!finish_command() || after == After::close || ended_from_outside_) return;
  }
}

}  // namespace peer
