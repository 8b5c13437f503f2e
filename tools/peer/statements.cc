// The statements orvex-peer answers itself, and the road of every other statement to
// SQLite. To answer a new statement, write a handler and add one line to kStatements.
#include "tools/peer/statements.h"

#include <sqlite3.h>

#include <memory>

#include "tools/peer/datadir.h"
#include "tools/peer/local_infile.h"
#include "tools/peer/session.h"
#include "tools/peer/sql_runner.h"

namespace peer {

namespace {

After keep(bool sent) { return sent ? After::keep_open : After::close; }

bool is_punct(const std::vector<Token>& t, size_t k, char c) {
  return k < t.size() && t[k].kind == Token::Kind::punct && t[k].text[0] == c;
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads an optional LIKE '<pattern>' at token `k` (advanced past it). The pattern keeps
// \% and \_ so they match a literal '%' or '_'. False for a LIKE without a string.
bool optional_like(const Statement& st, size_t& k, std::optional<std::string>& pattern) {
  if (k >= st.tokens.size() || !is_word(st.tokens[k], "like")) return true;
  if (k + 1 >= st.tokens.size() || st.tokens[k + 1].kind != Token::Kind::string) return false;
  const Token& lit = st.tokens[k + 1];
  pattern = decode_literal(st.text.substr(lit.begin, lit.end - lit.begin), true);
  k += 2;
  return true;
}

ColumnDef name_column(std::string name) {
  ColumnDef c;
  c.name = std::move(name);
  c.width = kMaxDatabaseName;
  c.type = kTypeVarString;
  c.flags = kFlagNotNull;
  return c;
}

// SHOW DATABASES [LIKE 'pattern']
After show_databases(Session& s, const Statement& st, size_t k) {
  std::optional<std::string> pattern;
  if (!optional_like(st, k, pattern) || !at_statement_end(st.tokens, k)) return syntax_error(s, st, k);
  std::vector<TextRow> rows;
  for (std::string& name : s.server().datadir.list()) {
    if (!pattern || like_match(name, *pattern)) rows.push_back({std::move(name)});
  }
  return send_result(s, {name_column("Database")}, rows);
}

// The names of the tables and views of an open database, sorted.
bool table_names(sqlite3* db, std::vector<std::string>& names, ServerError& error) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT name FROM sqlite_master WHERE type IN ('table','view') "
                              "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                              -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(raw, 0)));
    }
  }
  if (rc == SQLITE_DONE) return true;
  error = error_from_sqlite(db, rc);
  return false;
}

// SHOW TABLES [FROM|IN db] [LIKE 'pattern']
After show_tables(Session& s, const Statement& st, size_t k) {
  std::string db_name = s.database();
  if (k < st.tokens.size() && (is_word(st.tokens[k], "from") || is_word(st.tokens[k], "in"))) {
    if (k + 1 >= st.tokens.size() || name_of(st.tokens[k + 1]).empty()) return syntax_error(s, st, k);
    db_name = name_of(st.tokens[k + 1]);
    k += 2;
  }
  std::optional<std::string> pattern;
  if (!optional_like(st, k, pattern) || !at_statement_end(st.tokens, k)) return syntax_error(s, st, k);
  if (db_name.empty()) return keep(s.send_error(kErrNoDatabase, "No database selected"));

  Database other;
  sqlite3* handle = s.db().handle();
  if (db_name != s.database()) {
    std::string message;
    if (!valid_database_name(db_name)) {
      return keep(s.send_error(kErrWrongDbName, "Incorrect database name '" + printable_name(db_name) + "'"));
    }
    if (!s.server().datadir.exists(db_name) ||
        !other.open_file(s.server().datadir.file_of(db_name), ConnectionFacts{}, message)) {
      return keep(s.send_error(kErrUnknownDatabase, "Unknown database '" + printable_name(db_name) + "'"));
    }
    handle = other.handle();
  }
  std::vector<std::string> names;
  ServerError error;
  if (!table_names(handle, names, error)) return keep(s.send_error(error));
  std::vector<TextRow> rows;
  for (std::string& name : names) {
    if (!pattern || like_match(name, *pattern)) rows.push_back({std::move(name)});
  }
  return send_result(s, {name_column("Tables_in_" + db_name)}, rows);
}

// Reads "[IF [NOT] EXISTS] name ;" from token `k`; the name stays empty on a syntax error.
std::string database_operand(const Statement& st, size_t k, bool with_not, bool& conditional) {
  const auto& t = st.tokens;
  conditional = false;
  if (k < t.size() && is_word(t[k], "if")) {
    size_t j = k + 1;
    if (with_not && !(j < t.size() && is_word(t[j++], "not"))) return {};
    if (!(j < t.size() && is_word(t[j++], "exists"))) return {};
    conditional = true;
    k = j;
  }
  if (k >= t.size() || !at_statement_end(t, k + 1)) return {};
  return name_of(t[k]);
}

After bad_name(Session& s, std::string_view name) {
  return keep(s.send_error(kErrWrongDbName, "Incorrect database name '" + printable_name(name) + "'"));
}

// CREATE DATABASE|SCHEMA [IF NOT EXISTS] name
After create_database(Session& s, const Statement& st, size_t k) {
  bool conditional = false;
  const std::string name = database_operand(st, k, true, conditional);
  if (name.empty()) return syntax_error(s, st, k);
  if (!valid_database_name(name)) return bad_name(s, name);
  std::string error;
  switch (s.server().datadir.create(name, error)) {
    case DataDir::Outcome::done: return keep(s.send_ok(1));
    case DataDir::Outcome::exists:
      if (conditional) return keep(s.send_ok(0));
      return keep(s.send_error(kErrDbCreateExists, "Can't create database '" + name + "'; database exists"));
    default:
      return keep(s.send_error(kErrUnknown, "Can't create database '" + name + "': " + error));
  }
}

// DROP DATABASE|SCHEMA [IF EXISTS] name. The connection that drops its own database is
// left without one.
After drop_database(Session& s, const Statement& st, size_t k) {
  bool conditional = false;
  const std::string name = database_operand(st, k, false, conditional);
  if (name.empty()) return syntax_error(s, st, k);
  if (!valid_database_name(name)) return bad_name(s, name);
  if (s.database() == name) s.leave_database();
  std::string error;
  switch (s.server().datadir.drop(name, error)) {
    case DataDir::Outcome::done: return keep(s.send_ok(0));
    case DataDir::Outcome::missing:
      if (conditional) return keep(s.send_ok(0));
      return keep(s.send_error(kErrDbDropMissing, "Can't drop database '" + name + "'; database doesn't exist"));
    default:
      return keep(s.send_error(kErrUnknown, "Can't drop database '" + name + "': " + error));
  }
}

// USE name
After use_database(Session& s, const Statement& st, size_t k) {
  if (k >= st.tokens.size() || name_of(st.tokens[k]).empty() || !at_statement_end(st.tokens, k + 1)) {
    return syntax_error(s, st, k);
  }
  ServerError error;
  if (!s.use_database(name_of(st.tokens[k]), error)) return keep(s.send_error(error));
  return keep(s.send_ok());
}

// Runs a transaction command on the handle; false with the error sent.
bool exec_or_reply(Session& s, const char* sql) {
  const int rc = sqlite3_exec(s.db().handle(), sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  s.send_error(statement_error(s, rc));
  return false;
}

// SET AUTOCOMMIT = 0|1|OFF|ON. Turning it on commits an open transaction.
After set_autocommit(Session& s, const Statement& st, size_t k) {
  if (!is_punct(st.tokens, k, '=') || k + 1 >= st.tokens.size() || !at_statement_end(st.tokens, k + 2)) {
    return syntax_error(s, st, k);
  }
  const Token& v = st.tokens[k + 1];
  bool on;
  if (is_word(v, "1") || is_word(v, "on") || is_word(v, "true")) on = true;
  else if (is_word(v, "0") || is_word(v, "off") || is_word(v, "false")) on = false;
  else return syntax_error(s, st, k + 1);
  if (on && s.db().in_transaction() && !exec_or_reply(s, "COMMIT")) return After::keep_open;
  s.set_autocommit(on);
  return keep(s.send_ok());
}

// SET NAMES ...: the peer keeps every byte as it comes, so there is nothing to switch.
After set_names(Session& s, const Statement&, size_t) { return keep(s.send_ok()); }

// BEGIN [WORK] / START TRANSACTION: commits an open transaction first, then opens one.
After begin_transaction(Session& s, const Statement& st, size_t k) {
  if (k < st.tokens.size() && is_word(st.tokens[k], "work")) ++k;
  if (s.db().in_transaction() && !exec_or_reply(s, "COMMIT")) return After::keep_open;
  if (at_statement_end(st.tokens, k)) {
    if (!exec_or_reply(s, "BEGIN")) return After::keep_open;
    return keep(s.send_ok());
  }
  // BEGIN IMMEDIATE and the like are SQLite's.
  return run_sql(s, rewrite_for_sqlite(st.text, st.tokens), "begin");
}

// COMMIT [WORK] / ROLLBACK [WORK]: without an open transaction there is nothing to do.
// ROLLBACK TO SAVEPOINT goes to SQLite.
After end_transaction(Session& s, const Statement& st, size_t k) {
  if (k < st.tokens.size() && is_word(st.tokens[k], "work")) ++k;
  const bool commit = is_word(st.tokens[0], "commit");
  if (!at_statement_end(st.tokens, k)) return run_sql(s, rewrite_for_sqlite(st.text, st.tokens), commit ? "commit" : "rollback");
  if (s.db().in_transaction() && !exec_or_reply(s, commit ? "COMMIT" : "ROLLBACK")) return After::keep_open;
  return keep(s.send_ok());
}

// A result set with the named columns and no rows.
After empty_result(Session& s, const Statement& st, size_t k, std::initializer_list<const char*> names) {
  if (!at_statement_end(st.tokens, k)) return syntax_error(s, st, k);
  std::vector<ColumnDef> columns;
  for (const char* n : names) columns.push_back(name_column(n));
  return send_result(s, columns, {});
}

// SHOW SLAVE STATUS: the peer replicates from no master, so the status has no row.
After show_slave_status(Session& s, const Statement& st, size_t k) {
  return empty_result(s, st, k,
                      {"Master_Host", "Master_User", "Master_Port", "Connect_retry", "Master_Log_File",
                       "Read_Master_Log_Pos", "Relay_Log_File", "Relay_Log_Pos", "Relay_Master_Log_File",
                       "Slave_IO_Running", "Slave_SQL_Running", "Replicate_do_db", "Replicate_ignore_db",
                       "Last_errno", "Last_error", "Skip_counter", "Exec_master_log_pos", "Relay_log_space"});
}

// SHOW SLAVE HOSTS: no slave has registered with the peer.
After show_slave_hosts(Session& s, const Statement& st, size_t k) {
  return empty_result(s, st, k, {"Server_id", "Host", "Port", "Rpl_recovery_rank", "Master_id"});
}

constexpr StatementEntry kStatements[] = {
    {{"show", "databases"}, show_databases},
    {{"show", "tables"}, show_tables},
    {{"show", "slave", "status"}, show_slave_status},
    {{"show", "slave", "hosts"}, show_slave_hosts},
    {{"create", "database"}, create_database},
    {{"create", "schema"}, create_database},
    {{"drop", "database"}, drop_database},
    {{"drop", "schema"}, drop_database},
    {{"use"}, use_database},
    {{"load", "data"}, load_data},
    {{"set", "autocommit"}, set_autocommit},
    {{"set", "names"}, set_names},
    {{"begin"}, begin_transaction},
    {{"start", "transaction"}, begin_transaction},
    {{"commit"}, end_transaction},
    {{"rollback"}, end_transaction},
};

}  // namespace

bool at_statement_end(const std::vector<Token>& tokens, size_t k) {
  for (; k < tokens.size(); ++k) {
    if (!is_punct(tokens, k, ';')) return false;
  }
  return true;
}

After syntax_error(Session& s, const Statement& st, size_t k) {
  const size_t at = k < st.tokens.size() ? st.tokens[k].begin : st.text.size();
  std::string near(st.text.substr(at, 80));
  for (char& c : near) {
    if (c == '\0') c = ' ';
  }
  return keep(s.send_error(kErrSyntax, "You have an error in your SQL syntax near '" + near + "'"));
}

const StatementEntry* find_statement(const std::vector<Token>& tokens) {
  for (const StatementEntry& e : kStatements) {
    size_t k = 0;
    bool match = true;
    for (std::string_view word : e.lead) {
      if (word.empty()) break;
      if (k >= tokens.size() || !is_word(tokens[k], word)) {
        match = false;
        break;
      }
      ++k;
    }
    if (match) return &e;
  }
  return nullptr;
}

After answer_query(Session& s, std::string_view text) {
  // Only a failed allocation in SQLite leaves a connection without a handle.
  if (s.db().handle() == nullptr) return keep(s.send_error(1037, "Out of memory"));
  std::vector<Token> tokens;
  std::string error;
  if (!tokenize(text, tokens, error)) {
    return keep(s.send_error(kErrSyntax, "You have an error in your SQL syntax: " + error));
  }
  if (at_statement_end(tokens, 0)) return keep(s.send_error(kErrEmptyQuery, "Query was empty"));
  const Statement st{text, tokens};
  if (const StatementEntry* e = find_statement(tokens)) {
    size_t lead = 0;
    while (lead < e->lead.size() && !e->lead[lead].empty()) ++lead;
    return e->handler(s, st, lead);
  }
  const std::string verb = tokens[0].kind == Token::Kind::word ? lower_text(tokens[0].text) : std::string();
  return run_sql(s, rewrite_for_sqlite(text, tokens), verb);
}

}  // namespace peer
