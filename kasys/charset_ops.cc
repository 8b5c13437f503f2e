// Case folding and case-insensitive and ordered comparison through the tables of
// the default character set. Every byte is mapped by itself (no multi-byte sets);
// the default is read afresh on every call, so a new default takes effect at once.
#include "ka_charset.h"

namespace {

inline unsigned char byte_at(const char *p) { return static_cast<unsigned char>(*p); }

// Maps length bytes in place through table.
void map_bytes(char *bytes, unsigned length, const unsigned char *table) {
  for (; length != 0; length--, bytes++) *bytes = static_cast<char>(table[byte_at(bytes)]);
}

// Maps a NUL-terminated text in place through table.
void map_text(char *text, const unsigned char *table) {
  for (; *text != '\0'; text++) *text = static_cast<char>(table[byte_at(text)]);
}

}  // namespace

extern "C" {

KA_API void caseup_str(char *text) { map_text(text, default_charset_info->to_upper); }

KA_API void casedn_str(char *text) { map_text(text, default_charset_info->to_lower); }

KA_API void caseup(char *bytes, unsigned length) {
  map_bytes(bytes, length, default_charset_info->to_upper);
}

KA_API void casedn(char *bytes, unsigned length) {
  map_bytes(bytes, length, default_charset_info->to_lower);
}

KA_API void case_sort(char *bytes, unsigned length) {
  map_bytes(bytes, length, default_charset_info->sort_order);
}

KA_API char *ka_strcasestr(const char *str, const char *search) {
  const unsigned char *up = default_charset_info->to_upper;
  if (*search == '\0') return nullptr;
  for (; *str != '\0'; str++) {
    const char *i = str;
    const char *j = search;
    // A byte of str may share its upper-case form with the NUL, so the end of str
    // stops the match as well.
    while (*j != '\0' && *i != '\0' && up[byte_at(i)] == up[byte_at(j)]) {
      i++;
      j++;
    }
    if (*j == '\0') return const_cast<char *>(str);
  }
  return nullptr;
}

// The upper-case entries are compared as signed 8-bit values, so that a byte whose
// upper-case form is 128 or more orders before every ASCII character. A loaded set
// may map a byte to the same entry as the NUL, so the walk ends at the end of either
// text: equal entries there mean equal texts.
KA_API int ka_strcasecmp(const char *s, const char *t) {
  const unsigned char *up = default_charset_info->to_upper;
  for (;; s++, t++) {
    int a = static_cast<signed char>(up[byte_at(s)]);
    int b = static_cast<signed char>(up[byte_at(t)]);
    if (a != b) return a - b;
    if (*s == '\0' || *t == '\0') return 0;
  }
}

KA_API int ka_casecmp(const char *s, const char *t, unsigned length) {
  const unsigned char *up = default_charset_info->to_upper;
  for (unsigned i = 0; i < length; i++) {
    if (up[byte_at(s + i)] != up[byte_at(t + i)]) return static_cast<int>(length - i);
  }
  return 0;
}

// Ends at the end of either text, as ka_strcasecmp does.
KA_API int ka_strsortcmp(const char *s, const char *t) {
  const unsigned char *w = default_charset_info->sort_order;
  for (;; s++, t++) {
    int a = w[byte_at(s)];
    int b = w[byte_at(t)];
    if (a != b) return a - b;
    if (*s == '\0' || *t == '\0') return 0;
  }
}

KA_API int ka_sortcmp(const char *s, const char *t, unsigned length) {
  const unsigned char *w = default_charset_info->sort_order;
  for (unsigned i = 0; i < length; i++) {
    int a = w[byte_at(s + i)];
    int b = w[byte_at(t + i)];
    if (a != b) return a - b;
  }
  return 0;
}

KA_API int ka_sortncmp(const char *s, unsigned s_length, const char *t, unsigned t_length) {
  unsigned common = s_length < t_length ? s_length : t_length;
  int result = ka_sortcmp(s, t, common);
  if (result != 0) return result;
  return static_cast<int>(s_length) - static_cast<int>(t_length);
}

}  // extern "C"
