// Handlers of the commands orvex-peer answers, and the table that maps codes to them.
// To answer a new command, write a handler and add one line to kCommands.
#include "tools/peer/commands.h"

#include <cstdio>
#include <iterator>

#include "tools/peer/dialect.h"
#include "tools/peer/session.h"
#include "tools/peer/sql_runner.h"
#include "tools/peer/statements.h"
#include "tools/peer/table_schema.h"

namespace peer {

namespace {

After keep(bool sent) { return sent ? After::keep_open : After::close; }

After quit(Session&, std::string_view) { return After::close; }

After ping(Session& s, std::string_view) { return keep(s.send_ok()); }

After select_db(Session& s, std::string_view name) {
  if (name.empty()) return keep(s.send_error(kErrNoDatabase, "No database selected"));
  ServerError error;
  if (!s.use_database(name, error)) return keep(s.send_error(error));
  return keep(s.send_ok());
}

After query(Session& s, std::string_view text) { return answer_query(s, text); }

// Data: table name, zero, wildcard. The reply: one 6-entry descriptor per column whose
// name matches the wildcard (all for an empty one), then the end marker.
After field_list(Session& s, std::string_view data) {
  const size_t zero = data.find('\0');
  const std::string_view table = data.substr(0, zero);
  const std::string_view wild = zero == std::string_view::npos ? std::string_view{} : data.substr(zero + 1);
  if (!s.has_database()) return keep(s.send_error(kErrNoDatabase, "No database selected"));
  TableShape shape;
  if (table.empty() || !read_table_shape(s.db().handle(), "main", table, shape)) {
    return keep(s.send_error(kErrNoSuchTable,
                             "Table '" + s.database() + "." + printable_name(table) + "' doesn't exist"));
  }
  for (const ColumnShape& c : shape.columns) {
    if (wild.empty() || like_match(c.name, wild)) s.queue_packet(column_packet(describe_table_column(table, c), true));
  }
  return keep(s.queue_packet(end_packet()));
}

// The refresh options belong to a real server; the peer has nothing to flush.
After refresh(Session& s, std::string_view) { return keep(s.send_ok()); }

// Answers, then stops the whole peer as SIGTERM does.
After shutdown(Session& s, std::string_view) {
  // The answer goes out before the stop, which ends every connection.
  s.send_ok();
  s.flush_packets();
  s.server().request_stop();
  return After::close;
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
  return keep(s.send_packet(text));
}

ColumnDef list_column(const char* name, uint8_t type, uint32_t width, uint16_t flags = 0) {
  ColumnDef c;
  c.name = name;
  c.type = type;
  c.width = width;
  c.flags = flags;
  return c;
}

// A result set with one row per connection. A peer that offers encryption adds a last
// column, Tls: the protocol and cipher of an encrypted connection, NULL for clear text.
After process_info(Session& s, std::string_view) {
  std::vector<ColumnDef> columns = {
      list_column("Id", kTypeLongLong, 11, kFlagNotNull),
      list_column("User", kTypeVarString, 16, kFlagNotNull),
      list_column("Host", kTypeVarString, 64, kFlagNotNull),
      list_column("db", kTypeVarString, 64),
      list_column("Command", kTypeVarString, 16, kFlagNotNull),
      list_column("Time", kTypeLong, 7, kFlagNotNull),
      list_column("State", kTypeVarString, 30),
      list_column("Info", kTypeVarString, 100),
  };
  const bool offers_tls = s.server().tls != nullptr;
  if (offers_tls) columns.push_back(list_column("Tls", kTypeVarString, 64));
  std::vector<TextRow> rows;
  for (SessionSnapshot& p : s.server().registry.snapshot()) {
    rows.push_back({std::to_string(p.id), std::move(p.user), std::move(p.host), std::move(p.db),
                    std::move(p.command), std::to_string(p.seconds), std::move(p.state), std::move(p.info)});
    if (offers_tls) rows.back().push_back(std::move(p.tls));
  }
  return send_result(s, columns, rows);
}

// Data: the 4-byte number of the connection to end.
After process_kill(Session& s, std::string_view data) {
  if (data.size() < 4) return keep(s.send_error(kErrUnknown, "Malformed packet"));
  const auto id = static_cast<uint32_t>(wire::get_int(data.data(), 4));
  if (id == s.thread_id()) {
    s.send_ok();
    return After::close;
  }
  if (!s.server().registry.kill(id)) {
    return keep(s.send_error(kErrUnknownThread, "Unknown thread id: " + std::to_string(id)));
  }
  return keep(s.send_ok());
}

// A real server writes its state to its log; the peer has none to write.
After debug(Session& s, std::string_view) { return keep(s.send_ok()); }

// Data: user, zero, scramble of the connection's challenge, zero, database (no zero).
// A refused change keeps the connection, its user and its database. An accepted one
// starts afresh on a new handle (an open transaction is rolled back), autocommit on.
After change_user(Session& s, std::string_view data) {
  const size_t user_end = data.find('\0');
  if (user_end == std::string_view::npos) return keep(s.send_error(kErrBadHandshake, "Bad handshake"));
  const std::string_view user = data.substr(0, user_end);
  std::string_view rest = data.substr(user_end + 1);
  const size_t scramble_end = rest.find('\0');
  const std::string_view scramble = rest.substr(0, scramble_end);
  const std::string_view db =
      scramble_end == std::string_view::npos ? std::string_view{} : rest.substr(scramble_end + 1);
  if (s.server().accounts.check(user, scramble, s.challenge()) != Accounts::Verdict::accepted) {
    return keep(s.send_error(kErrAccessDenied, access_denied_text(user, !scramble.empty())));
  }
  if (db.empty()) {
    s.leave_database();
  } else {
    ServerError error;
    if (!s.use_database(db, error)) return keep(s.send_error(error));
  }
  s.set_user(std::string(user));
  s.set_autocommit(true);
  return keep(s.send_ok());
}

constexpr CommandEntry kCommands[] = {
    {kCmdQuit, "Quit", quit},
    {kCmdSelectDb, "Init DB", select_db},
    {kCmdQuery, "Query", query},
    {kCmdFieldList, "Field List", field_list},
    {kCmdRefresh, "Refresh", refresh},
    {kCmdShutdown, "Shutdown", shutdown},
    {kCmdStatistics, "Statistics", statistics},
    {kCmdProcessInfo, "Processlist", process_info},
    {kCmdProcessKill, "Kill", process_kill},
    {kCmdDebug, "Debug", debug},
    {kCmdPing, "Ping", ping},
    {kCmdChangeUser, "Change user", change_user},
};

}  // namespace

const CommandEntry* find_command(uint8_t code) {
  for (const CommandEntry& e : kCommands) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace peer
