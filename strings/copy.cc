// Copying routines that return the end of what they wrote, so texts are built by
// chained calls, and the two overlapping byte moves.
#include <stdarg.h>
#include <string.h>

#include "ka_string.h"

extern "C" {

KA_API char *strmov(char *dst, const char *src) {
  while ((*dst = *src++) != '\0') dst++;
  return dst;
}

KA_API char *strxmov(char *dst, const char *src, ...) {
  va_list texts;
  va_start(texts, src);
  while (src != nullptr) {
    while ((*dst = *src++) != '\0') dst++;
    src = va_arg(texts, const char *);
  }
  va_end(texts);
  *dst = '\0';
  return dst;
}

KA_API char *strxnmov(char *dst, unsigned length, const char *src, ...) {
  char *end = dst + length;
  va_list texts;
  va_start(texts, src);
  while (src != nullptr) {
    while (*src != '\0') {
      if (dst == end) {  // limit reached: stop without a terminator
        va_end(texts);
        return dst;
      }
      *dst++ = *src++;
    }
    src = va_arg(texts, const char *);
  }
  va_end(texts);
  if (dst == end) return dst;  // everything fitted exactly, but there is no room for the NUL
  *dst = '\0';
  return dst;
}

KA_API char *strnmov(char *dst, const char *src, unsigned length) {
  while (length-- != 0) {
    if ((*dst = *src++) == '\0') return dst;
    dst++;
  }
  return dst;
}

KA_API char *strmake(char *dst, const char *src, unsigned length) {
  while (length-- != 0) {
    if ((*dst = *src++) == '\0') return dst;
    dst++;
  }
  *dst = '\0';
  return dst;
}

KA_API char *strfill(char *dst, unsigned length, char fill) {
  while (length-- != 0) *dst++ = fill;
  *dst = '\0';
  return dst;
}

KA_API void bmove_upp(char *dst_end, const char *src_end, unsigned length) {
  while (length-- != 0) *--dst_end = *--src_end;
}

KA_API void bchange(char *dst, unsigned old_length, const char *src, unsigned new_length,
                    unsigned total_length) {
  unsigned rest = total_length - old_length;
  if (old_length < new_length)
    bmove_upp(dst + rest + new_length, dst + total_length, rest);
  else
    memmove(dst + new_length, dst + old_length, rest);
  memcpy(dst, src, new_length);
}

}  // extern "C"
