// Handlers of the commands orvex-peer answers, and the table that maps codes to them.
// To answer a new command, write a handler and add one line to kCommands.
#include "tools/peer/commands.h"

#include <cstdio>
#include <iterator>

#include "tools/peer/session.h"

namespace peer {

namespace {

constexpr uint8_t kCmdQuit = 1;
constexpr uint8_t kCmdSelectDb = 2;
constexpr uint8_t kCmdStatistics = 9;
constexpr uint8_t kCmdPing = 14;
constexpr uint8_t kCmdChangeUser = 17;

After quit(Session&, std::string_view) { return After::close; }

After ping(Session& s, std::string_view) {
  return s.send_ok() ? After::keep_open : After::close;
}

// Any database name is accepted until databases are backed by files.
After select_db(Session& s, std::string_view name) {
  if (name.empty()) {
    return s.send_error(kErrNoDatabase, "No database selected") ? After::keep_open : After::close;
  }
  s.set_database(std::string(name));
  return s.send_ok() ? After::keep_open : After::close;
}

After statistics(Session& s, std::string_view) {
  const ServerContext& server = s.server();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - server.started)
                          .count();
  const unsigned long long questions = server.questions.load();
  char text[256];
  std::snprintf(text, sizeof text,
                "Uptime: %lld  Threads: %d  Questions: %llu  Slow queries: 0  Opens: 0  "
                "Flush tables: 1  Open tables: 0  Queries per second avg: %.3f",
                static_cast<long long>(uptime), server.open_sessions.load(), questions,
                uptime > 0 ? static_cast<double>(questions) / static_cast<double>(uptime) : 0.0);
  return s.send_packet(text) ? After::keep_open : After::close;
}

// Data: user, zero, scramble of the connection's challenge, zero, database (no zero).
// A refused change keeps the connection and its current user.
After change_user(Session& s, std::string_view data) {
  const size_t user_end = data.find('\0');
  if (user_end == std::string_view::npos) {
    return s.send_error(kErrBadHandshake, "Bad handshake") ? After::keep_open : After::close;
  }
  const std::string_view user = data.substr(0, user_end);
  std::string_view rest = data.substr(user_end + 1);
  const size_t scramble_end = rest.find('\0');
  const std::string_view scramble = rest.substr(0, scramble_end);
  const std::string_view db =
      scramble_end == std::string_view::npos ? std::string_view{} : rest.substr(scramble_end + 1);
  if (s.server().accounts.check(user, scramble, s.challenge()) != Accounts::Verdict::accepted) {
    return s.send_error(kErrAccessDenied, access_denied_text(user, !scramble.empty()))
               ? After::keep_open
               : After::close;
  }
  s.set_user(std::string(user));
  s.set_database(std::string(db));
  return s.send_ok() ? After::keep_open : After::close;
}

constexpr CommandEntry kCommands[] = {
    {kCmdQuit, "quit", quit},
    {kCmdSelectDb, "select-db", select_db},
    {kCmdStatistics, "statistics", statistics},
    {kCmdPing, "ping", ping},
    {kCmdChangeUser, "change-user", change_user},
};

}  // namespace

const CommandEntry* find_command(uint8_t code) {
  for (const CommandEntry& e : kCommands) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace peer
