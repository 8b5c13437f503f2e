// The write-ahead log's gate; see log_gate.h.
#include "tools/peer/log_gate.h"

namespace peer {

void LogGate::enter() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return !closed_; });
  inside_++;
}

void LogGate::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--inside_ == 0) changed_.notify_all();
}

bool LogGate::close_and_run(std::chrono::milliseconds wait, const std::function<void()>& work) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return false;
  closed_ = true;
  // Opens the gate again when this call ends, however it ends.
  struct Reopen {
    LogGate* gate;
    std::unique_lock<std::mutex>& lock;
    ~Reopen() {
      if (!lock.owns_lock()) lock.lock();
      gate->closed_ = false;
      gate->changed_.notify_all();
    }
  } reopen{this, lock};
  if (!changed_.wait_for(lock, wait, [&] { return inside_ == 0; })) return false;
  lock.unlock();
  work();
  return true;
}

}  // namespace peer
