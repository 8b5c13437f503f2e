// The live connections of one orvex-peer process, for the process list and for kill.
#ifndef TOOLS_PEER_SESSION_REGISTRY_H
#define TOOLS_PEER_SESSION_REGISTRY_H

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace peer {

class Session;

// One line of the process list.
struct SessionSnapshot {
  uint32_t id = 0;
  std::string user;
  std::string host;
  std::optional<std::string> db;
  std::string command;        // "Sleep", "Query", ...
  int64_t seconds = 0;        // in the current command (or idle)
  std::optional<std::string> state;
  std::optional<std::string> info;  // the running statement, cut to 100 bytes
  std::optional<std::string> tls;   // protocol and cipher; unset for clear text
};

// Invariant: a session is registered from just before its login is answered until just
// before it closes its socket, so a registered session's socket and handle are valid while the
// registry's lock is held.
class SessionRegistry {
 public:
  void add(Session* s);
  void remove(Session* s);
  // Every registered session, by id.
  std::vector<SessionSnapshot> snapshot() const;
  // Ends session `id` (interrupts its statement, shuts its socket down). False when
  // there is no such session.
  bool kill(uint32_t id);
  // Ends every registered session (at shutdown, so that running statements stop too).
  void end_all();

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, Session*> sessions_;
};

}  // namespace peer

#endif  // TOOLS_PEER_SESSION_REGISTRY_H
