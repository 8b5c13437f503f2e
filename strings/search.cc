// Searching and testing routines over NUL-terminated texts.
#include "ka_string.h"

extern "C" {

KA_API char *strend(const char *s) {
  while (*s != '\0') s++;
  return const_cast<char *>(s);
}

// The terminator ends the scan just as a match does, so the result is never null: the caller looks
// at the character it points to.
KA_API char *strcend(const char *s, int c) {
  const char wanted = static_cast<char>(c);
  for (;; s++) {
    if (*s == wanted || *s == '\0') return const_cast<char *>(s);
  }
}

KA_API char *strcont(const char *s, const char *set) {
  for (; *s != '\0'; s++) {
    for (const char *p = set; *p != '\0'; p++) {
      if (*p == *s) return const_cast<char *>(s);
    }
  }
  return nullptr;
}

// The position counts from 1, so 0 can mean no match: "cd" in "abcd" gives 3. An empty search text
// also gives 0.
KA_API unsigned strinstr(const char *s, const char *search) {
  if (*search == '\0') return 0;
  for (const char *start = s; *start != '\0'; start++) {
    const char *i = start;
    const char *j = search;
    while (*j != '\0' && *i == *j) {
      i++;
      j++;
    }
    if (*j == '\0') return static_cast<unsigned>(start - s) + 1;
  }
  return 0;
}

// A text shorter than the prefix fails at its own NUL, before anything beyond it is read; an empty
// prefix matches everything.
KA_API int is_prefix(const char *s, const char *prefix) {
  while (*prefix != '\0') {
    if (*s++ != *prefix++) return 0;
  }
  return 1;
}

}  // extern "C"
