// The stack of trace settings: _db_push_ parses a control string into a fresh
// element on top, _db_pop_ returns to the one below. The stack is process-wide and
// unlocked; pushes and pops come from one thread.
#include <errno.h>
#include <string.h>

#include "dbug/trace_internal.h"
#include "ka_memory.h"

namespace dbug {
namespace {

// The top of the stack; null until the first push. Once something was pushed the
// stack never empties: a pop with nothing below keeps the element.
trace_settings *stack_top = nullptr;

// Default settings: trace nothing, write where output goes now.
void init_settings(trace_settings *settings) {
  settings->flags = 0;
  settings->max_depth = 200;
  settings->delay = 0;
  settings->sub_level = 0;
  settings->out_stream = _db_fp_;
  settings->owns_out_stream = false;
  settings->profile_stream = nullptr;
}

// Splits text at single ':' characters, turning each "::" into a literal ':', and
// applies every option in order. text is modified in place.
void apply_control(trace_settings *settings, char *text) {
  char *read = text;
  while (*read != '\0') {
    char *option = read;
    char *write = read;
    while (*read != '\0') {
      if (*read == ':') {
        if (read[1] == ':') {
          *write++ = ':';
          read += 2;
          continue;
        }
        read++;
        break;
      }
      *write++ = *read++;
    }
    *write = '\0';  // write never passes read, so this stays inside the option
    if (option[0] == '\0') continue;
    apply_option(settings, option[0], option[1] == ',' ? option + 2 : nullptr);
  }
}

}  // namespace

trace_settings *top_settings() { return stack_top; }

void ensure_pushed() {
  if (stack_top == nullptr) _db_push_("");
}

void close_stream(FILE *stream) {
  if (stream == nullptr || stream == stdout || stream == stderr) return;
  if (fclose(stream) != 0) {
    int error = errno;
    fprintf(output_stream(), "%s: can't close debug file: ", process_name());
    write_error_text(output_stream(), error);
  }
}

}  // namespace dbug

using namespace dbug;

void _db_push_(const char *control) {
  int saved_errno = errno;
  if (_db_fp_ == nullptr) _db_fp_ = stderr;
  if (control == nullptr) control = "";
  if (*control == '-') {
    control++;
    if (*control == '#') control++;
  }
  if (*control != '\0') _no_db_ = 0;

  size_t length = strlen(control);
  char *copy = static_cast<char *>(allocate(length + 1));
  memcpy(copy, control, length + 1);

  auto *settings = static_cast<trace_settings *>(allocate(sizeof(trace_settings)));
  init_settings(settings);
  settings->previous = stack_top;
  stack_top = settings;

  apply_control(settings, copy);
  ka_no_flags_free(copy);
  errno = saved_errno;
}

void _db_pop_(void) {
  int saved_errno = errno;
  trace_settings *popped = stack_top;
  if (popped == nullptr || popped->previous == nullptr) {
    _db_on_ = 0;
    errno = saved_errno;
    return;
  }
  trace_settings *below = popped->previous;
  stack_top = below;
  _db_fp_ = below->out_stream;
  _db_pfp_ = below->profile_stream;

  free_list(popped->function_list);
  free_list(popped->profile_function_list);
  free_list(popped->keyword_list);
  free_list(popped->process_list);
  if (popped->owns_out_stream) close_stream(popped->out_stream);
  close_stream(popped->profile_stream);
  ka_no_flags_free(popped);

  if ((below->flags & TRACE_DEBUG) == 0) _db_on_ = 0;
  errno = saved_errno;
}
