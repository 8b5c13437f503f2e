// The broken-pipe guard of the single-threaded build.
//
// The library ignores SIGPIPE process-wide from its first set-up on. A
// single-threaded application may still have installed its own SIGPIPE handler
// since; when a handle's client_flag holds CAP_NO_SIGPIPE, the calls that talk to
// the server install a handler that does nothing for as long as they run, and put
// the previous handler back afterwards. The thread-safe build cannot swap a
// process-wide handler per call, so there the guard does nothing.
#ifndef LIBCLIENT_SIGPIPE_H
#define LIBCLIENT_SIGPIPE_H

#include <signal.h>

#include "orvex.h"

namespace libclient {

#ifndef ORVEX_THREAD_SAFE

inline void ignore_broken_pipe(int) {}

class BrokenPipeGuard {
 public:
  // Installs the guard when client_flag holds CAP_NO_SIGPIPE.
  explicit BrokenPipeGuard(uint32 client_flag) : active_((client_flag & CAP_NO_SIGPIPE) != 0) {
    if (!active_) return;
    struct sigaction quiet = {};
    quiet.sa_handler = ignore_broken_pipe;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    active_ = sigaction(SIGPIPE, &quiet, &previous_) == 0;
  }
  ~BrokenPipeGuard() {
    if (active_) sigaction(SIGPIPE, &previous_, nullptr);
  }
  BrokenPipeGuard(const BrokenPipeGuard &) = delete;
  BrokenPipeGuard &operator=(const BrokenPipeGuard &) = delete;

 private:
  bool active_;
  struct sigaction previous_;  // set only while active_: a row read must not pay for it
};

#else

class BrokenPipeGuard {
 public:
  explicit BrokenPipeGuard(uint32) {}
  BrokenPipeGuard(const BrokenPipeGuard &) = delete;
  BrokenPipeGuard &operator=(const BrokenPipeGuard &) = delete;
};

#endif

}  // namespace libclient

#endif  // LIBCLIENT_SIGPIPE_H
