// Call tracking and output of the debug trace: entry and exit lines, tagged prints,
// memory dumps, the filters that decide what is written, and the prefix columns.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "dbug/trace_internal.h"
#include "ka_memory.h"
#include "kasys/locks.h"

// Keeps a per-thread record of the current call depth, function and file, and writes trace lines
// when the settings on top of the stack let them through. Entry saves the caller's values into
// variables the traced function owns, and the matching return puts them back, so the record
// follows the real call stack without a stack of its own. Output calls fetch the record, make sure
// a settings element exists, run the filters, and only then open an output block that holds the
// lock while the line is written. A print comes in two steps: its line and keyword are stored
// first, then the formatted text is written.
FILE *_db_fp_ = nullptr;
FILE *_db_pfp_ = nullptr;
int _db_on_ = 0;
int _db_pon_ = 0;
// Nonzero turns entry and return tracking off altogether; a push with a non-empty control string
// clears it.
int _no_db_ = 0;
const char *_db_process_ = "dbug";

namespace dbug {
namespace {

// Puts errno back as the caller left it when the trace call ends.
class errno_keeper {
 public:
  errno_keeper() : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;

 private:
  int saved_;
};

// Depth, function and process filters that every test shares.
bool passes_common(const trace_settings *settings, const trace_state *state,
                   const name_link *functions) {
  // The depth limit is inclusive: with max_depth 200, level 200 is still written and level 201 is
  // not. The filters suppress output only, so levels keep counting beyond the limit.
  return state->level <= settings->max_depth && in_list(functions, state->function) &&
         in_list(settings->process_list, _db_process_);
}

bool trace_test(const trace_settings *settings, const trace_state *state) {
  return (settings->flags & TRACE_CALLS) != 0 &&
         passes_common(settings, state, settings->function_list);
}

bool keyword_test(const trace_settings *settings, const trace_state *state, const char *keyword) {
  return (settings->flags & TRACE_DEBUG) != 0 &&
         passes_common(settings, state, settings->function_list) &&
         in_list(settings->keyword_list, keyword);
}

bool profile_test(const trace_settings *settings, const trace_state *state) {
  return (settings->flags & TRACE_PROFILE) != 0 &&
         passes_common(settings, state, settings->profile_function_list);
}

void sleep_seconds(int seconds) {
  struct timespec wait = {seconds, 0};
  // An interrupted nanosleep stores the remaining time back into wait, so a signal does not
  // shorten the delay.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// One block of output: takes the output lock (unless the thread holds it through
// _db_lock_file) and, when the block ends, flushes, waits the delay and unlocks.
class output_block {
 public:
  output_block(const trace_settings *settings, const trace_state *state)
      : settings_(settings), locked_(state->locked != 0) {
    // The choice is remembered in locked_, so the destructor releases the lock only if this block
    // took it.
    if (!locked_) kasys::lock(kasys::global_lock::dbug);
  }
  ~output_block() {
    if (always_flush() || (settings_->flags & TRACE_FLUSH) != 0) {
      fflush(output_stream());
      // The delay applies only to flushed output and passes with the lock still held, which keeps
      // other threads' trace lines waiting too.
      if (settings_->delay > 0) sleep_seconds(settings_->delay);
    }
    if (!locked_) kasys::unlock(kasys::global_lock::dbug);
  }
  output_block(const output_block &) = delete;
  output_block &operator=(const output_block &) = delete;

 private:
  const trace_settings *settings_;
  bool locked_;
};

const char *base_name(const char *file) {
  const char *slash = strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

// Counts the line and writes the prefix columns its settings ask for.
void write_prefix(FILE *out, const trace_settings *settings, trace_state *state, uint line) {
  // The count advances even when the number column is off, so switching the column on later shows
  // the true position.
  state->output_line++;
  uint flags = settings->flags;
  if (flags & TRACE_THREAD) write_thread_column(out);
  if (flags & TRACE_NUMBER) fprintf(out, "%5d: ", state->output_line);
  if (flags & TRACE_PROCESS) fprintf(out, "%s: ", process_name());
  if (flags & TRACE_FILE) fprintf(out, "%14s: ", base_name(state->file));
  if (flags & TRACE_LINE) fprintf(out, "%5u: ", line);
  if (flags & TRACE_DEPTH) fprintf(out, "%4d: ", state->level);
}

// Two characters per level below the settings' base, "| " each.
void write_indent(FILE *out, const trace_settings *settings, int depth) {
  // At depth 3 with sub_level 0 this gives 2 * (3 - 0 - 1) = 4 characters, "| | ". A depth at or
  // below the base gives zero or a negative count, and nothing is written.
  long count = 2L * (static_cast<long>(depth) - settings->sub_level - 1);
  for (long i = 0; i < count; i++) fputc(i % 2 == 0 ? '|' : ' ', out);
}

// What a print or dump line starts with: the prefix, then the indentation when
// calls are traced, or else the current function.
void write_print_lead(FILE *out, const trace_settings *settings, trace_state *state, uint line) {
  write_prefix(out, settings, state, line);
  if (settings->flags & TRACE_CALLS)
    write_indent(out, settings, state->level + 1);
  else
    fprintf(out, "%s: ", state->function);
}

// The caller's state and settings for an output call, pushing "" before the first
// trace output of the process; null state when the thread cannot trace.
trace_state *prepare() {
  trace_state *state = current_state();
  // The settings are pushed only for a thread that has a record; after a non-null result
  // top_settings() is therefore not null.
  if (state != nullptr) ensure_pushed();
  return state;
}

}  // namespace

FILE *output_stream() { return _db_fp_ != nullptr ? _db_fp_ : stderr; }

const char *process_name() { return _db_process_ != nullptr ? _db_process_ : ""; }

void enter(const char *function, const char *file, uint line, const char **saved_function,
           const char **saved_file, int *saved_level, char **saved_frame) {
  if (_no_db_ || saved_function == nullptr || saved_file == nullptr || saved_level == nullptr)
    return;
  // Declared before any output block, so it is destroyed after it and also undoes errno changes
  // made by the flush, the delay and the unlock.
  errno_keeper keep_errno;
  trace_state *state = prepare();
  if (state == nullptr) return;
  const trace_settings *settings = top_settings();

  *saved_function = state->function;
  *saved_file = state->file;
  // Raised before the filters run, so they and the indentation see the new function's depth. The
  // saved level is this raised value, which the return compares and then lowers by one.
  state->level++;
  state->function = function != nullptr ? function : "?func";
  state->file = file != nullptr ? file : "?file";
  *saved_level = state->level;

  // Links the frames into a chain: the caller's variable receives the previous innermost frame,
  // then its own address becomes the innermost. The link must exist before profile_enter, which
  // reads it to work out the stack distance between the two.
  if (saved_frame != nullptr) {
    *saved_frame = reinterpret_cast<char *>(state->frame);
    state->frame = saved_frame;
    if (profile_test(settings, state)) profile_enter(settings, state, saved_frame);
  }
  if (trace_test(settings, state)) {
    output_block block(settings, state);
    FILE *out = output_stream();
    write_prefix(out, settings, state, line);
    write_indent(out, settings, state->level);
    fprintf(out, ">%s\n", state->function);
  }
}

}  // namespace dbug

using namespace dbug;

void _db_return_(uint line, const char **saved_function, const char **saved_file,
                 int *saved_level) {
  if (_no_db_ || saved_function == nullptr || saved_file == nullptr || saved_level == nullptr)
    return;
  errno_keeper keep_errno;
  trace_state *state = prepare();
  if (state == nullptr) return;
  const trace_settings *settings = top_settings();

  // If A enters at level 1 and calls B, which leaves without its return macro, A's return finds
  // level 2 against its saved 1. The record still names B, so the message points at the function
  // that missed its return.
  bool matched = state->level == *saved_level;
  if (settings->flags & (TRACE_CALLS | TRACE_DEBUG | TRACE_PROFILE)) {
    output_block block(settings, state);
    FILE *out = output_stream();
    if (!matched) {
      fprintf(out, "%s: missing DBUG_RETURN or DBUG_VOID_RETURN macro in function \"%s\"\n",
              process_name(), state->function);
    } else {
      if (profile_test(settings, state)) profile_return(settings, state);
      if (trace_test(settings, state)) {
        write_prefix(out, settings, state, line);
        write_indent(out, settings, state->level);
        fprintf(out, "<%s\n", state->function);
      }
    }
  }
  // Runs whether or not anything was written, and after a mismatch too, so one missing return does
  // not shift the depth of later calls.
  state->level = *saved_level - 1;
  state->function = *saved_function;
  state->file = *saved_file;
  // The frame chain is only trusted while entries and returns pair up; after a
  // missing return the innermost frame variables may be gone.
  if (state->frame != nullptr)
    state->frame = matched ? reinterpret_cast<char **>(*state->frame) : nullptr;
}

// Only the keyword's pointer is stored, so the text must stay valid until the _db_doprnt_ that
// uses it.
void _db_pargs_(uint line, const char *keyword) {
  trace_state *state = current_state();
  if (state == nullptr) return;
  state->print_line = line;
  state->print_keyword = keyword;
}

bool _db_keyword_(const char *keyword) {
  errno_keeper keep_errno;
  trace_state *state = prepare();
  return state != nullptr && keyword_test(top_settings(), state, keyword);
}

void _db_doprnt_(const char *format, ...) {
  errno_keeper keep_errno;
  trace_state *state = prepare();
  // Filtering comes before the output block, so a rejected print never takes the lock.
  if (state == nullptr || !keyword_test(top_settings(), state, state->print_keyword)) return;
  const trace_settings *settings = top_settings();
  output_block block(settings, state);
  FILE *out = output_stream();
  write_print_lead(out, settings, state, state->print_line);
  fprintf(out, "%s: ", state->print_keyword != nullptr ? state->print_keyword : "");
  if (format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    vfprintf(out, format, arguments);
    va_end(arguments);
  }
  fputc('\n', out);
}

void _db_dump_(uint line, const char *keyword, const unsigned char *memory, uint length) {
  errno_keeper keep_errno;
  trace_state *state = prepare();
  if (state == nullptr || !keyword_test(top_settings(), state, keyword)) return;
  const trace_settings *settings = top_settings();
  output_block block(settings, state);
  FILE *out = output_stream();
  write_print_lead(out, settings, state, line);
  fprintf(out, "%s: Memory: %lx  Bytes: (%u)\n", keyword != nullptr ? keyword : "",
          reinterpret_cast<unsigned long>(memory), length);
  if (memory == nullptr) length = 0;
  static const char kHex[] = "0123456789ABCDEF";
  int column = 0;
  for (uint i = 0; i < length; i++) {
    // Each byte takes three columns. The 26th ends at column 78; the 27th would reach 81, so it
    // starts a new line and lines hold 26 bytes.
    column += 3;
    if (column >= 80) {
      fputc('\n', out);
      column = 3;
    }
    char text[3] = {kHex[memory[i] >> 4], kHex[memory[i] & 0xF], ' '};
    fwrite(text, 1, sizeof text, out);
  }
  fputc('\n', out);
}

// There is one save slot per record, so a later call replaces the earlier position.
void _db_setjmp_(void) {
  trace_state *state = current_state();
  if (state == nullptr) return;
  state->jump_level = state->level;
  state->jump_function = state->function;
  state->jump_file = state->file;
  state->jump_frame = state->frame;
}

// A long jump skips the returns of the functions it leaves; restoring the saved position lets the
// next return match its level again. Null saved names are ignored because function and file must
// never be null.
void _db_longjmp_(void) {
  trace_state *state = current_state();
  if (state == nullptr) return;
  state->level = state->jump_level;
  if (state->jump_function != nullptr) state->function = state->jump_function;
  if (state->jump_file != nullptr) state->file = state->jump_file;
  state->frame = state->jump_frame;
}

// Lets a thread keep several outputs together: while locked is set, output blocks neither take nor
// release the lock. Calling it again while holding the lock does nothing, so a single unlock
// releases it.
void _db_lock_file(void) {
  trace_state *state = current_state();
  if (state == nullptr || state->locked) return;  // the lock does not nest
  kasys::lock(kasys::global_lock::dbug);
  state->locked = 1;
}

void _db_unlock_file(void) {
  trace_state *state = current_state();
  if (state == nullptr || !state->locked) return;
  state->locked = 0;
  kasys::unlock(kasys::global_lock::dbug);
}
