// One orvex-peer connection; see session.h.
#include "tools/peer/session.h"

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

}  // namespace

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
                   (server.config.compress ? kCapCompress : 0)) {
  channel_.set_wake_fd(server.wake_fd);
}

void Session::run() {
  if (handshake()) command_loop();
  channel_.close();
}

bool Session::send_packet(std::string_view payload) { return channel_.write_packet(payload); }

bool Session::send_ok(uint64_t affected_rows, uint64_t insert_id, std::string_view info) {
  wire::Bytes out(1, '\0');
  wire::put_lenc(out, affected_rows);
  wire::put_lenc(out, insert_id);
  wire::put_int(out, status_, 2);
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
  return channel_.read_packet(out, kIdleTimeout);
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
  wire::put_int(g, status_, 2);
  g.append(13, '\0');
  if (!channel_.write_packet(g, 0)) return false;

  wire::Packet auth;
  const wire::IoStatus st = channel_.read_packet(auth, kHandshakeTimeout);
  if (st == wire::IoStatus::too_large) {
    send_error(kErrPacketTooLarge, "Got a packet bigger than 'max_allowed_packet'");
    return false;
  }
  if (st != wire::IoStatus::ok) return false;
  if (auth.seq != 1 || !auth.in_sequence) {
    send_error(kErrOutOfOrder, "Got packets out of order");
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
  user_.assign(user);
  database_.assign(db);
  if (!send_ok()) return false;
  // Both sides offered compression: everything after this reply travels in blocks.
  if ((client_caps_ & kCapCompress) && (server_caps_ & kCapCompress)) channel_.set_compressed(true);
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
      if (!send_error(kErrUnknownCommand, "Unknown command")) return;
      continue;
    }
    server_.questions.fetch_add(1);
    const auto code = static_cast<uint8_t>(p.payload[0]);
    const std::string_view data = std::string_view(p.payload).substr(1);
    const CommandEntry* entry = find_command(code);
    if (entry == nullptr) {
      if (!send_error(kErrUnknownCommand, "Unknown command")) return;
      continue;
    }
    if (entry->handler(*this, data) == After::close) return;
  }
}

}  // namespace peer
