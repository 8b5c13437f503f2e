// orvex-peer's database directory; see datadir.h.
#include "tools/peer/datadir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace peer {

namespace {

// Maps database names to files in one directory and makes, removes and lists those files; SQLite
// itself is never called here. `open` settles `path_` first, since the other methods build their
// paths from it. The file system is the only record of which databases exist, so `exists` and
// `list` ask it afresh on each call. Log gates are the exception: they live in memory, under a
// mutex separate from the one that serialises `create` and `drop`.
constexpr std::string_view kSuffix = ".sqlite";
// SQLite's side files next to a database file.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool valid_database_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxDatabaseName) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return name_char(static_cast<unsigned char>(c)); });
}

std::string printable_name(std::string_view name) {
  std::string out(name.substr(0, kMaxDatabaseName));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) c = '?';
  }
  return out;
}

DataDir::~DataDir() {
  if (!owned_ || path_.empty()) return;
  // Only plain files are ever made in the private directory.
  if (DIR* d = ::opendir(path_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      ::unlink((path_ + "/" + n).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(path_.c_str());
}

bool DataDir::open(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string templ = base + "/orvex-peer.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `templ` holds the real path
    // afterwards. `owned_` is set only after that succeeds, which keeps the destructor from
    // deleting a directory the caller named.
    if (::mkdtemp(templ.data()) == nullptr) {
      error = errno_text("cannot make a temporary data directory in " + base);
      return false;
    }
    path_ = templ;
    owned_ = true;
    return true;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a missing path leads to mkdir; for other stat errors the short-circuit leaves stat's
    // errno for the message. A missing parent makes mkdir fail too.
    if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
      error = errno_text("data directory " + dir);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    error = "data directory " + dir + " is not a directory";
    return false;
  }
  path_ = dir;
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  return true;
}

std::string DataDir::file_of(std::string_view name) const {
  return path_ + "/" + std::string(name) + std::string(kSuffix);
}

bool DataDir::exists(std::string_view name) const {
  if (!valid_database_name(name)) return false;
  struct stat st;
  return ::stat(file_of(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does not check `name`; the caller must have passed it through `valid_database_name`.
DataDir::Outcome DataDir::create(std::string_view name, std::string& error) {
  std::lock_guard<std::mutex> lock(create_drop_mu_);
  const std::string file = file_of(name);
  // An empty file is a valid empty SQLite database; O_EXCL makes "exists" exact.
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Outcome::exists;
    error = std::strerror(errno);
    return Outcome::failed;
  }
  ::close(fd);
  // Side files left from an earlier database of this name must not be taken for the new one's.
  for (const char* side : kSideSuffixes) ::unlink((file + side).c_str());
  return Outcome::done;
}

DataDir::Outcome DataDir::drop(std::string_view name, std::string& error) {
  std::lock_guard<std::mutex> lock(create_drop_mu_);
  const std::string file = file_of(name);
  // The main file goes first, as its result alone decides the outcome; side files may well be
  // absent.
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return Outcome::missing;
    error = std::strerror(errno);
    return Outcome::failed;
  }
  for (const char* side : kSideSuffixes) ::unlink((file + side).c_str());
  return Outcome::done;
}

std::vector<std::string> DataDir::list() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(path_.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // With `<=`, a file called just ".sqlite" is skipped, as it would leave an empty name.
    // "shop.sqlite" gives "shop"; "shop.sqlite-wal" fails the suffix test.
    if (n.size() <= kSuffix.size() || n.substr(n.size() - kSuffix.size()) != kSuffix) continue;
    n.remove_suffix(kSuffix.size());
    if (valid_database_name(n) && exists(n)) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

LogGate& DataDir::gate_of(std::string_view name) {
  std::lock_guard<std::mutex> lock(gates_mu_);
  auto it = gates_.find(name);
  // Entries are not erased, even by `drop`, so the returned reference stays good after the lock is
  // released, and a database made again under the same name gets the same gate.
  if (it == gates_.end()) it = gates_.emplace(std::string(name), std::make_unique<LogGate>()).first;
  return *it->second;
}

}  // namespace peer
