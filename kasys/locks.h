// Locking for the library's own code, in one place for both builds.
//
// In orvexclient_r a guard locks a process-wide mutex (or a mutex of a record) for
// its scope; in orvexclient the same code compiles and the guard does nothing. Code
// names the global mutexes by role (global_lock::open), never by their exported
// names, so no caller needs an #ifdef.
#ifndef KASYS_LOCKS_H
#define KASYS_LOCKS_H

#include "ka_thread.h"

namespace kasys {

// The process-wide mutexes, by the state they guard.
enum class global_lock {
  malloc,         // checking allocator's block list and counters
  open,           // open-file registry, temporary files, directory reading
  keycache,
  lock,           // thread records and their id counter
  isam,
  kaisam,
  heap,
  net,            // address-to-text conversion
  charset,        // character-set registry; may be held while taking open
  gethostbyname,  // host lookup, held until the address is copied
  dbug,           // trace output
};

#ifdef ORVEX_THREAD_SAFE

// A mutex that exists in the thread-safe build only. A static one of the library's
// own (for state no exported mutex guards) is set up with KASYS_MUTEX_INITIALIZER
// and never destroyed, so it is sound before ka_init and after ka_end.
using mutex_type = pthread_mutex_t;
#define KASYS_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER

inline pthread_mutex_t *global_mutex(global_lock which) {
  switch (which) {
    case global_lock::malloc: return &THR_LOCK_malloc;
    case global_lock::open: return &THR_LOCK_open;
    case global_lock::keycache: return &THR_LOCK_keycache;
    case global_lock::lock: return &THR_LOCK_lock;
    case global_lock::isam: return &THR_LOCK_isam;
    case global_lock::kaisam: return &THR_LOCK_kaisam;
    case global_lock::heap: return &THR_LOCK_heap;
    case global_lock::net: return &THR_LOCK_net;
    case global_lock::charset: return &THR_LOCK_charset;
    case global_lock::gethostbyname: return &LOCK_gethostbyname_r;
    case global_lock::dbug: return &THR_LOCK_dbug;
  }
  return &THR_LOCK_lock;
}

// Locks and unlocks without a scope, for a lock held across calls.
inline void lock(global_lock which) { pthread_mutex_lock(global_mutex(which)); }
inline void unlock(global_lock which) { pthread_mutex_unlock(global_mutex(which)); }

// Holds a mutex from construction until release() or destruction.
class lock_guard {
 public:
  explicit lock_guard(global_lock which) : mutex_(global_mutex(which)) {
    pthread_mutex_lock(mutex_);
  }
  explicit lock_guard(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~lock_guard() { release(); }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;

  // Unlocks early; the destructor then does nothing.
  void release() {
    if (mutex_ != nullptr) {
      pthread_mutex_unlock(mutex_);
      mutex_ = nullptr;
    }
  }

 private:
  pthread_mutex_t *mutex_;
};

#else  // single-threaded build: the same interface, doing nothing

struct mutex_type {};
#define KASYS_MUTEX_INITIALIZER {}

inline void lock(global_lock) {}
inline void unlock(global_lock) {}

class lock_guard {
 public:
  explicit lock_guard(global_lock) {}
  explicit lock_guard(mutex_type *) {}
  ~lock_guard() {}
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;
  void release() {}
};

#endif  // ORVEX_THREAD_SAFE

}  // namespace kasys

#endif  // KASYS_LOCKS_H
