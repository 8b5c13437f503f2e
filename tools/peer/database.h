// One connection's SQLite handle, and the mapping of SQLite's errors to error replies.
//
// Error numbers: unique or primary key 1062, not null 1048, foreign key 1216, busy or
// locked 1205, interrupted 1317, read-only 1036, disk full 1114, out of memory 1037,
// refused by the peer (ATTACH) 1142; for plain errors by SQLite's message: "no such
// table" 1146, "no such column" 1054, "table ... already exists" 1050, "index ...
// already exists" 1061, "duplicate column name" 1060, "no such index" 1091, syntax
// errors ("near ...", "incomplete input", "unrecognized token", "no such function")
// 1064; anything else 1105. The text is always SQLite's own message.
#ifndef TOOLS_PEER_DATABASE_H
#define TOOLS_PEER_DATABASE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace peer {

struct ServerError {
  uint16_t number = 0;
  std::string message;
};

// What the SQL functions database(), user() and connection_id() report; the pointed-to
// texts belong to the session and outlive the handle.
struct ConnectionFacts {
  uint32_t thread_id = 0;
  const std::string* user = nullptr;
  const std::string* host = nullptr;
  const std::string* database = nullptr;  // empty: none selected
  // Once set, running statements stop with SQLITE_INTERRUPT and lock waits end.
  const std::atomic<bool>* stop = nullptr;
};

// How long a statement waits for another connection's lock before it fails with 1205.
inline constexpr int kBusyTimeoutMs = 10000;
// A wait for a lock sleeps this long between tries.
inline constexpr int kBusyPollMs = 2;
// A database's write-ahead log is started over once a commit leaves it this long:
// 16 MB of 4 KB pages.
inline constexpr int kWalRestartPages = 4096;
// The largest value a statement may make (a row must fit a client's packet), and the
// largest statement SQLite is given.
inline constexpr int kMaxValueBytes = 64 << 20;
inline constexpr int kMaxSqlBytes = 256 << 20;

class Database {
 public:
  Database() = default;
  ~Database() { close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept
      : db_(other.db_), empty_(other.empty_), facts_(std::move(other.facts_)), log_(std::move(other.log_)) {
    other.db_ = nullptr;
  }
  Database& operator=(Database&& other) noexcept;

  // Opens the existing database file `path` for reading and writing, in WAL mode with
  // a busy timeout, so that connections writing at once wait for each other (also the
  // first ones, which switch a fresh file to WAL together). ATTACH of files is refused,
  // so SQL cannot reach outside the data directory.
  bool open_file(const std::string& path, const ConnectionFacts& facts, std::string& error);
  // Opens an empty read-only in-memory database: what a connection without a database
  // runs its statements on (a SELECT without tables still works there).
  bool open_empty(const ConnectionFacts& facts, std::string& error);
  void close();

  sqlite3* handle() const { return db_; }
  // True for the handle of open_empty.
  bool empty() const { return empty_; }
  // True while a transaction is open on the handle.
  bool in_transaction() const;

  // True when this handle's last commit left the write-ahead log at kWalRestartPages or
  // longer and a restart is due (after a failed one, not before the log has grown by
  // another kWalRestartPages).
  bool log_restart_due() const;
  // Copies the whole log back into the database and empties it, without waiting for
  // any lock: a transaction left open by another connection makes it fail (false), to
  // be tried again later. Call it with the database's LogGate closed.
  bool restart_log();

 private:
  bool configure(const ConnectionFacts& facts, std::string& error);

  // What the commit hook learns about the log, and when to restart it next.
  struct LogState {
    int pages = 0;                      // length of the log after the last commit
    int restart_at = kWalRestartPages;  // length at which log_restart_due holds
  };

  sqlite3* db_ = nullptr;
  bool empty_ = false;
  std::unique_ptr<ConnectionFacts> facts_;  // what the SQL functions read; stable address
  std::unique_ptr<LogState> log_;           // the commit hook's record; stable address
};

// The error reply for SQLite result code `rc` on `db` (with its current message).
ServerError error_from_sqlite(sqlite3* db, int rc);

}  // namespace peer

#endif  // TOOLS_PEER_DATABASE_H
