// A bounded formatter that knows only the conversions the library itself uses:
// %d, %u (optionally with l) and %s. Width and precision are skipped, not applied.
#include <stdarg.h>

#include "ka_charset.h"
#include "ka_string.h"

namespace {

// Room a number needs before the reserved last byte: its digits, sign and NUL with
// margin, so a conversion is either written whole or not at all.
constexpr long kNumberRoom = 16;

}  // namespace

extern "C" {

KA_API int ka_vsnprintf(char *to, unsigned size, const char *format, va_list arguments) {
  if (size == 0) return 0;  // no room even for the terminator
  char *const start = to;
  char *const end = to + size - 1;  // reserved for the NUL
  const charset_info *cs = default_charset_info;

  for (; *format != '\0'; format++) {
    if (*format != '%') {
      if (to == end) break;
      *to++ = *format;
      continue;
    }
    format++;
    while (ka_isdigit(cs, *format) || *format == '.' || *format == '-') format++;
    bool is_long = false;
    if (*format == 'l') {
      is_long = true;
      format++;
    }
    const char conversion = *format;
    if (conversion == 'd' || conversion == 'u') {
      if (end - to < kNumberRoom) break;
      // A long argument is fetched as a long and then taken as a 32-bit number.
      if (conversion == 'd') {
        long v = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
        to = int10_to_str(v, to, -10);
      } else {
        unsigned long v = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
        to = int10_to_str(static_cast<long>(static_cast<uint32>(v)), to, 10);
      }
    } else if (conversion == 's') {
      const char *text = va_arg(arguments, const char *);
      if (text == nullptr) text = "(null)";
      const long room = end - to;
      long length = 0;
      while (length < room && text[length] != '\0') length++;  // never scan past the room
      if (length >= room) length = room > 0 ? room - 1 : 0;
      for (long i = 0; i < length; i++) *to++ = text[i];
    } else {
      if (to == end) break;
      *to++ = '%';
      if (conversion == '\0') break;  // '%' ended the format
    }
  }
  *to = '\0';
  return static_cast<int>(to - start);
}

KA_API int ka_snprintf(char *to, unsigned size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = ka_vsnprintf(to, size, format, arguments);
  va_end(arguments);
  return written;
}

}  // extern "C"
