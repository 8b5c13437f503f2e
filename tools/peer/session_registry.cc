// The registry of live orvex-peer connections; see session_registry.h.
#include "tools/peer/session_registry.h"

#include "tools/peer/session.h"

namespace peer {

void SessionRegistry::add(Session* s) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second session with the same id would replace the first entry.
  sessions_[s->thread_id()] = s;
}

void SessionRegistry::remove(Session* s) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = sessions_.find(s->thread_id());
  // The pointer check keeps another session's entry under this id; removing an unregistered
  // session does nothing.
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

std::vector<SessionSnapshot> SessionRegistry::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SessionSnapshot> out;
  out.reserve(sessions_.size());
  // Holding the lock makes remove() wait, so no pointer leaves the map mid-loop.
  for (const auto& [id, s] : sessions_) out.push_back(s->snapshot());
  return out;
}

bool SessionRegistry::kill(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // Must not call back into this registry: mu_ is not recursive.
  it->second->end_from_outside();
  return true;
}

void SessionRegistry::end_all() {
  std::lock_guard<std::mutex> lock(mu_);
  // Entries stay until remove(); sessions added later are not ended.
  for (const auto& [id, s] : sessions_) s->end_from_outside();
}

}  // namespace peer
