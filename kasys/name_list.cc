// Name lists: turning a word typed by a user into its number in a list, and back.
//
// Words are compared through the default character set's upper-case map, so the
// lookup ignores case the way the rest of the library does, not the platform locale.

#include <stdlib.h>

#include "ka_charset.h"
#include "ka_options.h"
#include "ka_string.h"

namespace kasys {
namespace {

bool SameLetter(char a, char b) {
  return ka_toupper(default_charset_info, a) == ka_toupper(default_charset_info, b);
}

// The number at the start of text, read as atoi reads it but clamped, so that an
// overlong number cannot overflow (it is then simply out of the list's range).
long NumericForm(const char *text) { return strtol(text, nullptr, 10); }

}  // namespace
}  // namespace kasys

int find_type(char *word, const name_list *list, unsigned flags) {
  if (list == nullptr || list->count == 0 || list->names == nullptr) return 0;
  int prefix_matches = 0;
  int prefix_number = 0;
  for (int index = 0; list->names[index] != nullptr; index++) {
    const char *w = word;
    const char *name = list->names[index];
    while (*name != '\0' && kasys::SameLetter(*w, *name)) {
      w++;
      name++;
    }
    if (*name == '\0') {
      while (*w == ' ') w++;
      if (*w == '\0') return index + 1;  // an exact match ends the walk at once
    } else if (*w == '\0' && !(flags & FIND_TYPE_WHOLE_WORD)) {
      prefix_matches++;
      prefix_number = index + 1;
    }
  }
  if (prefix_matches > 0) {
    if (word[0] == '\0') return 0;
    if (prefix_matches > 1) return -1;
    if (!(flags & FIND_TYPE_KEEP_WORD)) strmov(word, list->names[prefix_number - 1]);
    return prefix_number;
  }
  if ((flags & FIND_TYPE_NUMBER) && word[0] == '#' && strend(word)[-1] == '#') {
    long number = kasys::NumericForm(word + 1);
    if (number >= 1 && number <= static_cast<long>(list->count)) {
      const char *found = get_type(list, static_cast<unsigned>(number - 1));
      if (!(flags & FIND_TYPE_KEEP_WORD)) strmov(word, found);
      return static_cast<int>(number);
    }
  }
  return 0;
}

void make_type(char *to, unsigned number, const name_list *list) {
  if (number == 0) {
    *to = '\0';
    return;
  }
  strmov(to, get_type(list, number - 1));
}

const char *get_type(const name_list *list, unsigned index) {
  if (list == nullptr || list->names == nullptr || index >= list->count) return "?";
  // A list whose names end before count says so with its null.
  for (unsigned i = 0; i <= index; i++)
    if (list->names[i] == nullptr) return "?";
  return list->names[index];
}
