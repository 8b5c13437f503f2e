// Numbered error reporting: the global message table, the expansion of a numbered
// template and the default printer behind the replaceable hooks.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ka_error.h"
#include "ka_string.h"

const char *globerrs[KA_ERR_LAST + 1] = {
    "File '%s' not found (Errcode: %d)",
    "Can't create/write to file '%s' (Errcode: %d)",
    "Error reading file '%s' (Errcode: %d)",
    "Error writing file '%s' (Errcode: %d)",
    "Error on close of '%s' (Errcode: %d)",
    "Out of memory (Needed %u bytes)",
    "Error on delete of '%s' (Errcode: %d)",
    "Error on rename of '%s' to '%s' (Errcode: %d)",
    "",
    "Unexpected eof found when reading file '%s' (Errcode: %d)",
    "Can't lock file (Errcode: %d)",
    "Can't unlock file (Errcode: %d)",
    "Can't read dir of '%s' (Errcode: %d)",
    "Can't get stat of '%s' (Errcode: %d)",
    "Can't change size of file (Errcode: %d)",
    "Can't open stream from handle (Errcode: %d)",
    "Can't get working dirctory (Errcode: %d)",
    "Can't change dir to '%s' (Errcode: %d)",
    "Warning: '%s' had %d links",
    "%d files and %d streams is left open\n",
    "Disk is full writing '%s'. Waiting for someone to free space...",
    "Can't create directory '%s' (Errcode: %d)",
    "Character set '%s' is not a compiled character set and is not specified in the '%s' file",
    "Out of resources when opening file '%s' (Errcode: %d)",
    "Can't read value for symlink '%s' (Error %d)",
    "Can't create symlink '%s' pointing at '%s' (Error %d)",
    "Error on realpath() on '%s' (Error %d)",
    "Can't sync file '%s' to disk (Errcode: %d)",
};

const char **ka_errmsg[4] = {nullptr, nullptr, nullptr, nullptr};
char errbuff[2][KA_ERRMSG_SIZE];
ka_error_hook error_handler_hook = ka_message_no_curses;
ka_error_hook fatal_error_handler_hook = ka_message_no_curses;
void (*ka_abort_hook)(int status) = exit;
const char *ka_progname = nullptr;
bool kasys_uses_curses = false;

namespace {

// The expansion buffer: one message plus slack for the last substituted value.
constexpr size_t kExpandSize = KA_ERRMSG_SIZE + 20;
// A value is substituted only while the estimated length stays within this.
constexpr size_t kEstimateLimit = KA_ERRMSG_SIZE + 1;

// A slot of ka_errmsg, read as its registration stores it: a table may be
// registered by one thread while another reports.
const char **error_table(int slot) {
  return std::atomic_ref<const char **>(ka_errmsg[slot]).load(std::memory_order_acquire);
}

// The template of error, or null when its table is not registered or the number lies
// beyond it. Tables other than globerrs end with a null entry.
const char *find_template(int error) {
  if (error < 0 || error / 1000 >= 4) return nullptr;
  const char **table = error_table(error / 1000);
  int index = error % 1000;
  if (table == nullptr) return nullptr;
  if (table == globerrs) return index <= KA_ERR_LAST ? globerrs[index] : nullptr;
  for (int i = 0; i < index; i++)
    if (table[i] == nullptr) return nullptr;
  return table[index];
}

// Appends text to the expansion, never past the end of the buffer.
struct expansion {
  char text[kExpandSize];
  size_t length = 0;

  void put(char c) {
    if (length < kExpandSize - 1) text[length++] = c;
  }
  void put(const char *s, size_t n) {
    size_t room = kExpandSize - 1 - length;
    if (n > room) n = room;
    memcpy(text + length, s, n);
    length += n;
  }
  const char *finish() {
    text[length] = '\0';
    return text;
  }
};

bool is_width_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

void init_glob_errs(void) {
  std::atomic_ref<const char **>(ka_errmsg[0]).store(globerrs, std::memory_order_release);
}

int ka_error(int error, ka_flags message_flags, ...) {
  if (error >= 0 && error / 1000 == 0 && error_table(0) == nullptr) init_glob_errs();

  expansion out;
  const char *format = find_template(error);
  if (format == nullptr) {
    // No registered text: say which number it was rather than print nothing.
    char number[16];
    int10_to_str(error, number, -10);
    out.put("Unknown error ", 14);
    out.put(number, strlen(number));
    return error_handler_hook(error, out.finish(), message_flags);
  }

  va_list values;
  va_start(values, message_flags);
  size_t estimate = strlen(format);
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    if (p[1] == '%') {
      out.put('%');
      p++;
      estimate--;
      continue;
    }
    const char *letter = p + 1;
    while (is_width_char(*letter)) letter++;
    if (*letter == 'l') letter++;

    char number[16];
    const char *value = nullptr;
    size_t value_length = 0;
    if (*letter == 's') {
      value = va_arg(values, const char *);
      value_length = strlen(value);
    } else if (*letter == 'd' || *letter == 'u') {
      int n = va_arg(values, int);
      value = number;
      value_length = *letter == 'd' ? int10_to_str(n, number, -10) - number
                                    : int10_to_str(static_cast<uint>(n), number, 10) - number;
    }
    if (value != nullptr && estimate + value_length <= kEstimateLimit) {
      out.put(value, value_length);
      estimate += value_length - 2;
      p = letter;
      continue;
    }
    // Not substituted: a single '%', the width characters dropped, and the letter
    // copied as plain text.
    out.put('%');
    if (*letter == '\0') break;
    out.put(*letter);
    p = letter;
  }
  va_end(values);
  return error_handler_hook(error, out.finish(), message_flags);
}

int ka_printf_error(int error, const char *format, ka_flags message_flags, ...) {
  char text[kExpandSize];
  va_list values;
  va_start(values, message_flags);
  vsnprintf(text, sizeof text, format, values);
  va_end(values);
  return error_handler_hook(error, text, message_flags);
}

int ka_message(int error, const char *message, ka_flags message_flags) {
  return error_handler_hook(error, message, message_flags);
}

int ka_message_no_curses(int, const char *message, ka_flags message_flags) {
  fflush(stdout);
  if (message_flags & KA_MSG_BELL) fputc('\007', stderr);
  if (ka_progname != nullptr) {
    fputs(ka_progname, stderr);
    fputs(": ", stderr);
  }
  fputs(message, stderr);
  fputc('\n', stderr);
  fflush(stderr);
  return 0;
}
