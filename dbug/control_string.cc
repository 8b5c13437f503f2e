// The options of a control string: each one is a letter, optionally followed by ','
// and a comma-separated list of values, and changes the settings being pushed.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "dbug/trace_internal.h"
#include "ka_memory.h"

namespace dbug {
namespace {

// The leading integer of text (optional sign, then digits), clamped to the range
// of int; 0 when there is none.
int parse_int(const char *text) {
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    value = value * 10 + (*text - '0');
    if (value > INT_MAX) {
      value = INT_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

// Moves a given list into *slot, replacing the list there; no list keeps *slot.
void adopt_list(name_link **slot, name_link **list) {
  if (*list == nullptr) return;
  free_list(*slot);
  *slot = *list;
  *list = nullptr;
}

// Makes stream the settings' output (and the current one), closing a file the
// settings opened before.
void use_output(trace_settings *settings, FILE *stream, bool owned) {
  if (settings->owns_out_stream && settings->out_stream != stream) close_stream(settings->out_stream);
  settings->out_stream = stream;
  settings->owns_out_stream = owned;
  _db_fp_ = stream;
}

// Options 'o', 'a', 'O' and 'A': the last file named, or standard output for none
// or "-".
void open_output(trace_settings *settings, char letter, const name_link *list) {
  const char *name = list != nullptr ? list->text : nullptr;
  bool flush = letter == 'O' || letter == 'A';
  if (name == nullptr || strcmp(name, "-") == 0) {
    use_output(settings, stdout, false);
    flush = true;
  } else {
    FILE *stream = fopen(name, letter == 'o' || letter == 'O' ? "w" : "a+");
    if (stream == nullptr) {
      int error = errno;
      fprintf(stderr, "%s: can't open debug output stream \"%s\": ", process_name(), name);
      write_error_text(stderr, error);
    } else {
      use_output(settings, stream, true);
    }
  }
  if (name != nullptr) {
    strncpy(settings->out_name, name, kOutNameSize - 1);
    settings->out_name[kOutNameSize - 1] = '\0';
  }
  if (flush) settings->flags |= TRACE_FLUSH;
}

}  // namespace

name_link *parse_list(char *values) {
  if (values == nullptr) return nullptr;
  name_link *head = nullptr;
  char *name = values;
  for (;;) {
    char *end = strchr(name, ',');
    size_t length = end != nullptr ? static_cast<size_t>(end - name) : strlen(name);
    if (length > 0) {
      auto *link = static_cast<name_link *>(allocate(sizeof(name_link) + length + 1));
      link->text = reinterpret_cast<char *>(link + 1);
      memcpy(link->text, name, length);
      link->text[length] = '\0';
      link->next = head;
      head = link;
    }
    if (end == nullptr) break;
    name = end + 1;
  }
  return head;
}

void free_list(name_link *list) {
  while (list != nullptr) {
    name_link *next = list->next;
    ka_no_flags_free(list);
    list = next;
  }
}

bool in_list(const name_link *list, const char *name) {
  if (list == nullptr) return true;
  if (name == nullptr) return false;
  for (; list != nullptr; list = list->next) {
    if (strcmp(list->text, name) == 0) return true;
  }
  return false;
}

void apply_option(trace_settings *settings, char letter, char *values) {
  name_link *list = parse_list(values);
  switch (letter) {
    case 'd':
      _db_on_ = 1;
      settings->flags |= TRACE_DEBUG;
      adopt_list(&settings->keyword_list, &list);
      break;
    case 'D': {
      int delay = list != nullptr ? parse_int(list->text) / 10 : 0;
      settings->delay = delay > 0 ? delay : 0;
      break;
    }
    case 'f':
      adopt_list(&settings->function_list, &list);
      break;
    case 'F': settings->flags |= TRACE_FILE; break;
    case 'i': settings->flags |= TRACE_THREAD; break;
    case 'L': settings->flags |= TRACE_LINE; break;
    case 'n': settings->flags |= TRACE_DEPTH; break;
    case 'N': settings->flags |= TRACE_NUMBER; break;
    case 'P': settings->flags |= TRACE_PROCESS; break;
    case 'S': settings->flags |= TRACE_SANITY; break;
    case 'o':
    case 'a':
    case 'O':
    case 'A':
      open_output(settings, letter, list);
      break;
    case 'p':
      adopt_list(&settings->process_list, &list);
      break;
    case 'r': {
      trace_state *state = current_state();
      settings->sub_level = state != nullptr ? state->level : 0;
      break;
    }
    case 't':
      settings->flags |= TRACE_CALLS;
      if (list != nullptr) settings->max_depth = parse_int(list->text);
      break;
    case 'g':
      if (profiling_available()) {
        start_profile(settings, list);
        list = nullptr;
      }
      break;
    default:  // unknown letters are ignored
      break;
  }
  free_list(list);
}

}  // namespace dbug
