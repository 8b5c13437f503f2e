// The character-set loader on an "Index" file and a "fz.conf" table file made from
// the input, in a private directory: word reading, comments, numbers, short tables.
//
// Input: one byte with the set number to look up, the Index text, a zero byte, the
// table text. Every lookup path runs (by name, by number, listing, the default set),
// then the registry and the once-allocator are emptied for the next input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ka_charset.h"
#include "ka_memory.h"
#include "tests/fuzz/temp_dir.h"

namespace {

// Uses a loaded set's tables through the case and sort operations. The texts live in
// blocks of their exact size, so a comparison that runs past a text's end is caught.
void UseSet(charset_info *cs) {
  if (cs->ctype == nullptr || cs->to_lower == nullptr || cs->to_upper == nullptr ||
      cs->sort_order == nullptr || cs->name == nullptr)
    abort();
  charset_info *old_default = default_charset_info;
  default_charset_info = cs;
  std::vector<char> all(256);
  for (int i = 0; i < 255; i++) all[i] = static_cast<char>(i + 1);
  const std::string word_text = "Orvex", search_text = "xbz";
  std::vector<char> word(word_text.begin(), word_text.end() + 1);
  std::vector<char> search(search_text.begin(), search_text.end() + 1);
  std::vector<char> mapped = all;
  caseup_str(mapped.data());
  casedn(mapped.data(), 255);
  case_sort(mapped.data(), 255);
  (void)ka_casecmp(all.data(), word.data(), 5);
  (void)ka_sortncmp(all.data(), 255, word.data(), 5);
  (void)ka_strcasecmp(all.data(), word.data());
  (void)ka_strsortcmp(all.data(), word.data());
  (void)ka_strcasestr(word.data(), search.data());
  default_charset_info = old_default;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const std::string dir = fuzz::TempDir();
  charsets_dir = dir.c_str();
  unsigned number = data[0];
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t length = size - 1;
  const char *split = static_cast<const char *>(memchr(text, '\0', length));
  size_t index_length = split != nullptr ? static_cast<size_t>(split - text) : length;
  fuzz::WriteTempFile("Index", std::string(text, index_length));
  fuzz::WriteTempFile("fz.conf", split != nullptr ? std::string(split + 1, text + length)
                                                  : std::string());

  if (charset_info *cs = get_charset_by_name("fz", 0)) UseSet(cs);
  if (charset_info *cs = get_charset(number, 0)) UseSet(cs);
  // An index may name a set "?", so the name found is not checked against it.
  (void)get_charset_name(get_charset_number("fz"));
  if (set_default_charset(number, 0) == 0) default_charset_info = &compiled_charsets[0];
  if (char *names = list_charsets(KA_CS_COMPILED | KA_CS_CONFIG | KA_CS_INDEX | KA_CS_LOADED))
    ka_no_flags_free(names);

  free_charsets();
  ka_once_free();
  charsets_dir = nullptr;
  return 0;
}
