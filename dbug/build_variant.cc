// The parts of the trace that differ between the two builds: where the call-tracking
// record lives, what the 'i' column shows, the flush policy and profiling. Everything
// else is shared.
#include <unistd.h>

#include "dbug/trace_internal.h"
#include "ka_thread.h"

namespace dbug {
namespace {

// A record as first use hands it out: zero, with placeholder names.
void reset_state(trace_state *state) {
  *state = trace_state{};
  state->function = "?func";
  state->file = "?file";
}

}  // namespace

#ifdef ORVEX_THREAD_SAFE

namespace {

// Each thread's tracking record. Living in thread storage, it goes away with its
// thread; the thread's thread_var points at it while the record exists.
thread_local trace_state thread_state;

}  // namespace

trace_state *current_state() {
  thread_var *record = _ka_thread_var();
  if (record == nullptr) return nullptr;
  // A new record (the first, or one made after ka_thread_end) starts a fresh state.
  if (record->trace_state == nullptr) {
    reset_state(&thread_state);
    record->trace_state = &thread_state;
  }
  return static_cast<trace_state *>(record->trace_state);
}

void write_thread_column(FILE *stream) { fprintf(stream, "%-7s: ", ka_thread_name()); }

bool always_flush() { return true; }

bool profiling_available() { return false; }

}  // namespace dbug

// The frame variable links frames for the profile, which this build does not have.
void _db_enter_(const char *function, const char *file, uint line, const char **saved_function,
                const char **saved_file, int *saved_level, char **) {
  dbug::enter(function, file, line, saved_function, saved_file, saved_level, nullptr);
}

#else  // single-threaded build

namespace {

trace_state process_state;
bool process_state_ready = false;

}  // namespace

trace_state *current_state() {
  if (!process_state_ready) {
    reset_state(&process_state);
    process_state_ready = true;
  }
  return &process_state;
}

void write_thread_column(FILE *stream) { fprintf(stream, "%5d: ", static_cast<int>(getpid())); }

bool always_flush() { return false; }

bool profiling_available() { return true; }

}  // namespace dbug

void _db_enter_(const char *function, const char *file, uint line, const char **saved_function,
                const char **saved_file, int *saved_level, char **saved_frame) {
  dbug::enter(function, file, line, saved_function, saved_file, saved_level, saved_frame);
}

#endif  // ORVEX_THREAD_SAFE
