// The directory that holds orvex-peer's databases: one SQLite file per database,
// named <name>.sqlite. Database names are restricted to letters, digits, '_' and '$'
// (at most kMaxDatabaseName bytes), so no name can point outside the directory.
#ifndef TOOLS_PEER_DATADIR_H
#define TOOLS_PEER_DATADIR_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/log_gate.h"

namespace peer {

inline constexpr size_t kMaxDatabaseName = 64;

// True for a name of 1 to kMaxDatabaseName letters, digits, '_' or '$'.
bool valid_database_name(std::string_view name);

// A database name made safe to quote in a message: cut to kMaxDatabaseName bytes, every
// byte outside printable ASCII shown as '?'.
std::string printable_name(std::string_view name);

class DataDir {
 public:
  DataDir() = default;
  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  // Uses `dir` (created, one level, when missing), or with an empty `dir` a fresh private
  // directory under $TMPDIR or /tmp that the destructor removes with everything in it.
  // False with `error` set when neither works.
  bool open(const std::string& dir, std::string& error);

  const std::string& path() const { return path_; }
  // The file of database `name` (which must be valid).
  std::string file_of(std::string_view name) const;
  // True when database `name` is valid and its file exists.
  bool exists(std::string_view name) const;

  enum class Outcome { done, exists, missing, failed };
  // Creates an empty database; `exists` when there is one of that name already.
  Outcome create(std::string_view name, std::string& error);
  // Removes a database and SQLite's side files; `missing` when there is none.
  // Connections that still have it open keep working on the removed file.
  Outcome drop(std::string_view name, std::string& error);
  // The names of all databases, sorted.
  std::vector<std::string> list() const;
  // The gate of database `name`'s write-ahead log, shared by every connection that uses
  // it; it lives as long as the directory.
  LogGate& gate_of(std::string_view name);

 private:
  std::string path_;
  bool owned_ = false;   // a private temporary directory, removed at the end
  std::mutex create_drop_mu_;  // create and drop of one name must not interleave
  std::mutex gates_mu_;        // guards gates_
  std::map<std::string, std::unique_ptr<LogGate>, std::less<>> gates_;
};

}  // namespace peer

#endif  // TOOLS_PEER_DATADIR_H
