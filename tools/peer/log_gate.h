// The gate through which every command of a database's connections passes, so that the
// database's write-ahead log can be started over while readers never stop.
//
// SQLite copies the log back into the database after commits, but it can start the
// log over (and so bound its size) only at a moment when no reader is inside it; with
// connections reading all the time that moment never comes and the log grows without
// end. The gate makes that moment: close() holds new commands back, waits for the
// running ones to finish and then runs the restart with nobody reading.
#ifndef TOOLS_PEER_LOG_GATE_H
#define TOOLS_PEER_LOG_GATE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace peer {

// Invariant (under mu_): inside_ counts the commands between enter() and leave();
// while closed_ is set, enter() waits and no new command gets in.
class LogGate {
 public:
  LogGate() = default;
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // Holds one command inside the gate for its scope.
  class Pass {
   public:
    explicit Pass(LogGate* gate) : gate_(gate) {
      if (gate_ != nullptr) gate_->enter();
    }
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    LogGate* gate_;
  };

  // Waits while the gate is closed, then counts the caller as inside.
  void enter();
  void leave();
  // Closes the gate, waits up to `wait` for the commands inside to finish and then runs
  // `work` with none inside; opens the gate again either way. False, without running
  // `work`, when the commands did not finish in time or another close is under way.
  bool close_and_run(std::chrono::milliseconds wait, const std::function<void()>& work);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace peer

#endif  // TOOLS_PEER_LOG_GATE_H
