// Thread support of orvexclient_r: the global mutexes, the per-thread records, the
// priority wrappers and the sigwait emulation. The plain build compiles nothing here.
#ifdef ORVEX_THREAD_SAFE

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ka_memory.h"
#include "ka_thread.h"
#include "kasys/locks.h"

// Statically initialised as well, so that a lock taken before ka_init is sound.
pthread_mutex_t THR_LOCK_malloc = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_open = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_keycache = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_isam = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_kaisam = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_heap = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_net = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_charset = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t LOCK_gethostbyname_r = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t THR_LOCK_dbug = PTHREAD_MUTEX_INITIALIZER;

pthread_key_t THR_KEY_kasys;
int ka_pthread_create_detached = 1;

namespace {

// The ten mutexes ka_thread_global_init creates, in their order.
pthread_mutex_t *const kGlobalMutexes[] = {
    &THR_LOCK_malloc, &THR_LOCK_open,  &THR_LOCK_keycache, &THR_LOCK_lock,
    &THR_LOCK_isam,   &THR_LOCK_kaisam, &THR_LOCK_heap,    &THR_LOCK_net,
    &THR_LOCK_charset, &LOCK_gethostbyname_r,
};

// Whether THR_KEY_kasys currently names a key of ours. Before the global set-up (or
// after its end) the key's value would belong to whoever holds that key number, so
// lookups must not use it.
std::atomic<bool> key_ready{false};

// Sequence numbers of records, never reset; guarded by THR_LOCK_lock.
unsigned long thread_id_counter = 0;

void init_mutexes() {
  for (pthread_mutex_t *mutex : kGlobalMutexes) pthread_mutex_init(mutex, nullptr);
}

void destroy_mutexes() {
  for (pthread_mutex_t *mutex : kGlobalMutexes) pthread_mutex_destroy(mutex);
}

}  // namespace

bool ka_thread_global_init(void) {
  // A second set-up would orphan the first key and every record under it.
  if (key_ready.load(std::memory_order_acquire)) return ka_thread_init();
  int error = pthread_key_create(&THR_KEY_kasys, nullptr);
  if (error != 0) {
    fprintf(stderr, "Can't initialize threads: error %d\n", error);
    return true;
  }
  key_ready.store(true, std::memory_order_release);
  init_mutexes();
  if (ka_thread_init()) {
    key_ready.store(false, std::memory_order_release);
    pthread_key_delete(THR_KEY_kasys);
    destroy_mutexes();
    return true;
  }
  return false;
}

void ka_thread_global_end(void) {
  // Without a set-up the key number may belong to someone else by now.
  if (!key_ready.load(std::memory_order_acquire)) return;
  key_ready.store(false, std::memory_order_release);
  pthread_key_delete(THR_KEY_kasys);
  destroy_mutexes();
}

bool ka_thread_init(void) {
  if (!key_ready.load(std::memory_order_acquire)) return true;
  kasys::lock_guard guard(kasys::global_lock::lock);
  if (pthread_getspecific(THR_KEY_kasys) != nullptr) return false;
  auto *record = static_cast<thread_var *>(ka_malloc(sizeof(thread_var), KA_ZERO_FILL));
  if (record == nullptr) return true;
  if (pthread_setspecific(THR_KEY_kasys, record) != 0) {
    ka_no_flags_free(record);
    return true;
  }
  record->id = ++thread_id_counter;
  pthread_mutex_init(&record->mutex, nullptr);
  pthread_cond_init(&record->suspend, nullptr);
  record->initialized = true;
  return false;
}

void ka_thread_end(void) {
  if (!key_ready.load(std::memory_order_acquire)) return;
  auto *record = static_cast<thread_var *>(pthread_getspecific(THR_KEY_kasys));
  if (record != nullptr && record->initialized) {
    pthread_cond_destroy(&record->suspend);
    pthread_mutex_destroy(&record->mutex);
    ka_no_flags_free(record);
  }
  pthread_setspecific(THR_KEY_kasys, nullptr);
}

thread_var *_ka_thread_var(void) {
  if (!key_ready.load(std::memory_order_acquire)) return nullptr;
  return static_cast<thread_var *>(pthread_getspecific(THR_KEY_kasys));
}

unsigned long ka_thread_id(void) {
  // Linux has no per-thread sequence number of its own; the record's id is one.
  thread_var *record = _ka_thread_var();
  return record != nullptr ? record->id : 0;
}

const char *ka_thread_name(void) { return "no_name"; }

void ka_pthread_setprio(pthread_t thread, int priority) {
  sched_param parameters{};
  parameters.sched_priority = priority;
  pthread_setschedparam(thread, SCHED_OTHER, &parameters);
}

int ka_pthread_getprio(pthread_t thread) {
  sched_param parameters{};
  int policy;
  if (pthread_getschedparam(thread, &policy, &parameters) != 0) return -1;
  return parameters.sched_priority;
}

void ka_pthread_attr_setprio(pthread_attr_t *attributes, int priority) {
  sched_param parameters{};
  pthread_attr_getschedparam(attributes, &parameters);
  parameters.sched_priority = priority;
  pthread_attr_setschedparam(attributes, &parameters);
}

int pthread_dummy(int value) { return value; }

int pthread_no_free(void *) { return 0; }

// ---- sigwait emulation ----
// Signals 1 to 32 as bit k for signal k + 1. The sets are process-wide and serve one
// signal-handling thread; received_set is also written by the handler, hence atomic.

namespace {

constexpr int kLastSignal = 32;

uint32 wait_set = 0;
sigset_t suspend_mask;
std::atomic<uint32> received_set{0};
static_assert(std::atomic<uint32>::is_always_lock_free, "the handler needs a lock-free set");

constexpr uint32 signal_bit(int signal_number) { return uint32{1} << (signal_number - 1); }

uint32 to_bits(const sigset_t *set) {
  uint32 bits = 0;
  for (int s = 1; s <= kLastSignal; s++)
    if (sigismember(set, s) == 1) bits |= signal_bit(s);
  return bits;
}

}  // namespace

void px_handle_sig(int signal_number) {
  if (signal_number >= 1 && signal_number <= kLastSignal)
    received_set.fetch_or(signal_bit(signal_number), std::memory_order_relaxed);
}

void sigwait_setup(const sigset_t *set) {
  struct sigaction catching {};
  catching.sa_handler = px_handle_sig;
  catching.sa_mask = *set;
  catching.sa_flags = 0;

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  default_action.sa_flags = 0;

  sigset_t unblock;
  sigemptyset(&unblock);
  pthread_sigmask(SIG_BLOCK, nullptr, &suspend_mask);

  for (int s = 1; s <= kLastSignal; s++) {
    bool was_waited = (wait_set & signal_bit(s)) != 0;
    if (sigismember(set, s) == 1) {
      sigdelset(&suspend_mask, s);
      if (!was_waited) sigaction(s, &catching, nullptr);
    } else {
      received_set.fetch_and(~signal_bit(s), std::memory_order_relaxed);
      if (was_waited) {
        sigaddset(&unblock, s);
        sigdelset(&suspend_mask, s);
        sigaction(s, &default_action, nullptr);
      }
    }
  }
  wait_set = to_bits(set);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

int ka_sigwait(const sigset_t *set, int *signal_number) {
  if (to_bits(set) != wait_set) sigwait_setup(set);
  for (;;) {
    uint32 received = received_set.load(std::memory_order_relaxed);
    if (received != 0) {
      int lowest = __builtin_ctz(received);
      received_set.fetch_and(~(uint32{1} << lowest), std::memory_order_relaxed);
      *signal_number = lowest + 1;
      return 0;
    }
    sigsuspend(&suspend_mask);
  }
}

#endif  // ORVEX_THREAD_SAFE
