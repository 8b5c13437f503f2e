// Shared pieces of the debug trace: the settings stack element, the call-tracking
// record, the flag bits and the helpers the trace files call one another through.
#ifndef DBUG_TRACE_INTERNAL_H
#define DBUG_TRACE_INTERNAL_H

#include <stdio.h>

#include "ka_dbug.h"

namespace dbug {

// Flag bits of trace_settings::flags, set by the options of a control string.
enum : uint {
  TRACE_CALLS = 0x1,      // 't': entry and exit lines
  TRACE_DEBUG = 0x2,      // 'd': _db_doprnt_ and _db_dump_ output
  TRACE_FILE = 0x4,       // 'F': source file column
  TRACE_LINE = 0x8,       // 'L': source line column
  TRACE_DEPTH = 0x10,     // 'n': call depth column
  TRACE_PROCESS = 0x20,   // 'P': process name column
  TRACE_NUMBER = 0x40,    // 'N': output line number column
  TRACE_PROFILE = 0x80,   // 'g': profile records (single-threaded build)
  TRACE_THREAD = 0x100,   // 'i': thread name or process id column
  TRACE_SANITY = 0x200,   // 'S': recorded only
  TRACE_FLUSH = 0x400,    // 'A', 'O', output "-": flush after every output
};

// One name of a filter list. Node and text are one block: releasing the node
// releases the text.
struct name_link {
  char *text;
  name_link *next;
};

// Longest output file name kept in trace_settings::out_name, terminator included.
constexpr unsigned kOutNameSize = 512;

// One element of the settings stack. out_stream is where the element writes: a file
// it opened (owns_out_stream), stdout, or, without an output option, the stream
// that was current when it was pushed, so that a pop restores exactly that.
// profile_stream is null or a file the element opened. A null list lets every name
// pass.
struct trace_settings {
  uint flags;
  int max_depth;      // deepest level traced or printed
  int delay;          // seconds to sleep after each output, never negative
  int sub_level;      // levels subtracted from the indentation
  FILE *out_stream;
  FILE *profile_stream;
  char out_name[kOutNameSize];
  name_link *function_list;
  name_link *profile_function_list;
  name_link *keyword_list;
  name_link *process_list;
  trace_settings *previous;
  bool owns_out_stream;
};

// Call tracking of one thread (or of the process in the single-threaded build).
// function and file are never null once the record is handed out.
struct trace_state {
  int output_line;  // prefixed lines written so far
  int level;        // current call depth
  const char *function;
  const char *file;
  int jump_level;
  const char *jump_function;
  const char *jump_file;
  uint print_line;
  const char *print_keyword;
  int locked;         // 1 while the thread holds the output lock via _db_lock_file
  char **frame;       // innermost frame variable (profiling); null when unknown
  char **jump_frame;  // frame saved by _db_setjmp_
};

// ---- What differs between the two builds (build_variant.cc) ----

// The caller's tracking record, created on first use; null in the thread-safe
// build for a thread without its thread_var.
trace_state *current_state();
// Writes the 'i' column: the thread name, or the process id.
void write_thread_column(FILE *stream);
// Whether every output is flushed (and delayed) even without TRACE_FLUSH.
bool always_flush();
// Whether the option 'g' is available.
bool profiling_available();

// ---- Settings stack (settings.cc) ----

// The top of the stack; null before the first push.
trace_settings *top_settings();
// Pushes "" when nothing was pushed yet, so that a top exists.
void ensure_pushed();
// Applies one option (its letter and the text after ',', or null) to settings.
void apply_option(trace_settings *settings, char letter, char *values);
// A new filter list from the comma-separated names of values (null: no list). The
// chain holds the names in reverse order; empty names are skipped.
name_link *parse_list(char *values);
void free_list(name_link *list);
// Exact membership; a null list holds every name.
bool in_list(const name_link *list, const char *name);
// Closes stream unless it is null, stdout or stderr; a failing close is reported on
// the current output stream.
void close_stream(FILE *stream);

// ---- Call tracking (trace.cc) ----

// The body of _db_enter_; saved_frame is null in the thread-safe build.
void enter(const char *function, const char *file, uint line, const char **saved_function,
           const char **saved_file, int *saved_level, char **saved_frame);
// The stream trace lines go to.
FILE *output_stream();
// _db_process_, or "" when the application cleared it.
const char *process_name();

// ---- Profile (profile.cc) ----

// Opens the profile file for settings after a 'g' option with list.
void start_profile(trace_settings *settings, name_link *list);
// Profile records written on entry and on a matched return, when the profile
// test passes; both flush the profile stream.
void profile_enter(const trace_settings *settings, const trace_state *state, char **frame);
void profile_return(const trace_settings *settings, const trace_state *state);

// ---- Shared failure paths ----

// Prints "<process>: debugger aborting because out of memory" and exits with 1.
[[noreturn]] void abort_out_of_memory();
// A zero-filled block of size bytes from the library allocator; never null.
void *allocate(size_t size);
// Writes the platform's text for error, then a newline, to stream (what perror("")
// writes).
void write_error_text(FILE *stream, int error);

}  // namespace dbug

#endif  // DBUG_TRACE_INTERNAL_H
