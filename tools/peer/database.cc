// SQLite handles of orvex-peer connections; see database.h.
#include "tools/peer/database.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <string_view>

#include "tools/peer/session.h"

namespace peer {

namespace {

// Refuses ATTACH of any file (VACUUM's own attach of a temporary database has no name).
int authorize(void*, int action, const char* a, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH && a != nullptr && *a != '\0') return SQLITE_DENY;
  return SQLITE_OK;
}

bool stopped(const ConnectionFacts* f) { return f->stop != nullptr && f->stop->load(); }

// Called by SQLite every so many steps of a statement: non-zero ends it. A flag checked
// here cannot be missed the way sqlite3_interrupt is before a statement has started.
int check_progress(void* facts) { return stopped(static_cast<const ConnectionFacts*>(facts)) ? 1 : 0; }

// Waits for another connection's lock in short sleeps, up to kBusyTimeoutMs, and not at
// all once the connection is being ended.
int wait_for_lock(void* facts, int tries) {
  if (stopped(static_cast<const ConnectionFacts*>(facts))) return 0;
  if (tries >= kBusyTimeoutMs / kBusyPollMs) return 0;
  sqlite3_sleep(kBusyPollMs);
  return 1;
}

// Replaces SQLite's own checkpoint after a commit (which the hook switches off): the
// same passive copy for a short log, and a note of the log's length for
// log_restart_due. A passive copy never starts the log over while readers are in it.
int after_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  constexpr int kPassivePages = 1000;  // where SQLite's own checkpoint would run
  *static_cast<int*>(arg) = pages;  // LogState::pages
  if (pages >= kPassivePages) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

// Runs one set-up statement; SQLite's result code, with its message in `error` on failure.
int run_setup(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc;
}

const ConnectionFacts& facts_of(sqlite3_context* ctx) {
  return *static_cast<const ConnectionFacts*>(sqlite3_user_data(ctx));
}

void fn_database(sqlite3_context* ctx, int, sqlite3_value**) {
  const std::string* db = facts_of(ctx).database;
  if (db == nullptr || db->empty()) sqlite3_result_null(ctx);
  else sqlite3_result_text(ctx, db->data(), static_cast<int>(db->size()), SQLITE_TRANSIENT);
}

void fn_user(sqlite3_context* ctx, int, sqlite3_value**) {
  const ConnectionFacts& f = facts_of(ctx);
  const std::string text = (f.user ? *f.user : std::string()) + "@" + (f.host ? *f.host : std::string());
  sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void fn_connection_id(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int64(ctx, facts_of(ctx).thread_id);
}

void fn_version(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_text(ctx, kServerVersion, -1, SQLITE_STATIC);
}

void fn_last_insert_id(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int64(ctx, sqlite3_last_insert_rowid(sqlite3_context_db_handle(ctx)));
}

void fn_now(sqlite3_context* ctx, int, sqlite3_value**) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  sqlite3_result_text(ctx, text, static_cast<int>(n), SQLITE_TRANSIENT);
}

struct SqlFunction {
  const char* name;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  bool deterministic_per_statement;  // may not be folded across statements
};
constexpr SqlFunction kFunctions[] = {
    {"database", fn_database, false},       {"schema", fn_database, false},
    {"user", fn_user, false},               {"current_user", fn_user, false},
    {"connection_id", fn_connection_id, false}, {"version", fn_version, true},
    {"last_insert_id", fn_last_insert_id, false}, {"now", fn_now, false},
};

bool starts_with(const char* text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

}  // namespace

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    empty_ = other.empty_;
    facts_ = std::move(other.facts_);
    log_ = std::move(other.log_);
    other.db_ = nullptr;
  }
  return *this;
}

void Database::close() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  facts_.reset();
  log_.reset();
}

bool Database::configure(const ConnectionFacts& facts, std::string& error) {
  sqlite3_extended_result_codes(db_, 1);
  facts_ = std::make_unique<ConnectionFacts>(facts);
  sqlite3_busy_handler(db_, wait_for_lock, facts_.get());
  sqlite3_progress_handler(db_, 1000, check_progress, facts_.get());
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 1);  // enough for VACUUM's own
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlBytes);
  sqlite3_set_authorizer(db_, authorize, nullptr);
  for (const SqlFunction& f : kFunctions) {
    const int flags = SQLITE_UTF8 | (f.deterministic_per_statement ? SQLITE_DETERMINISTIC : 0);
    if (sqlite3_create_function(db_, f.name, 0, flags, facts_.get(), f.fn, nullptr, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

bool Database::open_file(const std::string& path, const ConnectionFacts& facts, std::string& error) {
  close();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  db_ = db;
  empty_ = false;
  if (rc != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    close();
    return false;
  }
  if (!configure(facts, error)) {
    close();
    return false;
  }
  // A log started over by SQLite itself is cut back to the bound as well.
  const std::string size_limit = "PRAGMA journal_size_limit=" +
                                 std::to_string(static_cast<long long>(kWalRestartPages) * 4096);
  rc = run_setup(db_, size_limit.c_str(), error);
  if (rc == SQLITE_OK) {
    // The first switch of a fresh file to WAL needs the file to itself, and SQLite
    // answers a connection that meets another one doing the same with "busy" at once,
    // without asking the busy handler: wait for the other one here, as for any lock.
    rc = run_setup(db_, "PRAGMA journal_mode=WAL", error);
    for (int tries = 0; (rc & 0xff) == SQLITE_BUSY && wait_for_lock(facts_.get(), tries); ++tries) {
      rc = run_setup(db_, "PRAGMA journal_mode=WAL", error);
    }
  }
  if (rc != SQLITE_OK) {
    close();
    return false;
  }
  log_ = std::make_unique<LogState>();
  sqlite3_wal_hook(db_, after_commit, &log_->pages);
  return true;
}

bool Database::log_restart_due() const { return log_ != nullptr && log_->pages >= log_->restart_at; }

bool Database::restart_log() {
  if (log_ == nullptr) return false;
  // With the gate closed only a transaction another client left open can hold the log,
  // and it will not end while we wait: try once.
  sqlite3_busy_handler(db_, nullptr, nullptr);
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_handler(db_, wait_for_lock, facts_.get());
  if (rc == SQLITE_OK) {
    log_->pages = 0;
    log_->restart_at = kWalRestartPages;
    return true;
  }
  log_->restart_at = log_->pages + kWalRestartPages;
  return false;
}

bool Database::open_empty(const ConnectionFacts& facts, std::string& error) {
  close();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READONLY, nullptr);
  db_ = db;
  empty_ = true;
  if (rc != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    close();
    return false;
  }
  if (!configure(facts, error)) {
    close();
    return false;
  }
  return true;
}

bool Database::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

ServerError error_from_sqlite(sqlite3* db, int rc) {
  ServerError e;
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xff;
  switch (rc) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE: e.number = 1062; return e;
    case SQLITE_CONSTRAINT_NOTNULL: e.number = 1048; return e;
    case SQLITE_CONSTRAINT_FOREIGNKEY: e.number = 1216; return e;
    default: break;
  }
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: e.number = 1205; return e;
    case SQLITE_INTERRUPT: e.number = 1317; return e;
    case SQLITE_READONLY: e.number = 1036; return e;
    case SQLITE_FULL: e.number = 1114; return e;
    case SQLITE_NOMEM: e.number = 1037; return e;
    case SQLITE_AUTH: e.number = 1142; return e;
    case SQLITE_ERROR: break;
    default: e.number = 1105; return e;
  }
  struct ByMessage {
    std::string_view prefix;
    std::string_view contains;  // also required, when not empty
    uint16_t number;
  };
  static constexpr ByMessage kByMessage[] = {
      {"no such table", "", 1146},      {"no such column", "", 1054},
      {"table ", "already exists", 1050}, {"index ", "already exists", 1061},
      {"duplicate column name", "", 1060}, {"no such index", "", 1091},
      {"near ", "", 1064},              {"incomplete input", "", 1064},
      {"unrecognized token", "", 1064}, {"no such function", "", 1064},
  };
  for (const ByMessage& m : kByMessage) {
    if (starts_with(e.message.c_str(), m.prefix) &&
        (m.contains.empty() || e.message.find(m.contains) != std::string::npos)) {
      e.number = m.number;
      return e;
    }
  }
  e.number = 1105;
  return e;
}

}  // namespace peer
