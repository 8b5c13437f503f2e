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

inline void ignore_broken_pipe(int) {
  // Some platforms reset the disposition on delivery; install ourselves again.
  signal(SIGPIPE, ignore_broken_pipe);
}

class BrokenPipeGuard {
 public:
  // Installs the guard when client_flag holds CAP_NO_SIGPIPE.
  explicit BrokenPipeGuard(uint32 client_flag)
      : active_((client_flag & CAP_NO_SIGPIPE) != 0),
        previous_(active_ ? signal(SIGPIPE, ignore_broken_pipe) : SIG_DFL) {}
  ~BrokenPipeGuard() {
    if (active_) signal(SIGPIPE, previous_);
  }
  BrokenPipeGuard(const BrokenPipeGuard &) = delete;
  BrokenPipeGuard &operator=(const BrokenPipeGuard &) = delete;

 private:
  bool active_;
  void (*previous_)(int);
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
