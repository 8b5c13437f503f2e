// The character-set registry: the compiled sets, the list read from the "Index"
// file, the sets loaded from their ".conf" files, and the process default.
//
// The index and the loaded records live in the once-allocator and are never freed
// one by one. First-use initialisation and every search-and-load run under
// THR_LOCK_charset, so a set is loaded once even under concurrent lookups; the loader
// opens files (taking THR_LOCK_open) while holding it, which is the permitted order.
// A lookup given a directory of its own (a connection's setting) reads that
// directory's "Index" for the set's number without registering it; charsets_dir is
// only ever read.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "ka_charset.h"
#include "ka_containers.h"
#include "ka_error.h"
#include "ka_files.h"
#include "ka_memory.h"
#include "ka_string.h"
#include "kasys/charset_lookup.h"
#include "kasys/locks.h"

namespace {

// Where the character-set files live unless charsets_dir says otherwise: the share
// directory of the installed library, a build setting (/usr/share/orvex by default).
#ifndef ORVEX_SHARE_DIR
#define ORVEX_SHARE_DIR "/usr/share/orvex"
#endif
constexpr const char kShareDir[] = ORVEX_SHARE_DIR;
constexpr const char kCharsetSubdir[] = "charsets/";
constexpr unsigned kDirMax = 511;     // characters of a directory name, NUL excluded
constexpr unsigned kPathSize = 1024;  // room for a directory, a set name and ".conf"
constexpr unsigned kLineSize = 1024;  // line buffer of the index and table readers
constexpr unsigned kCtypeSize = 257;
constexpr unsigned kMapSize = 256;
constexpr unsigned kTableValues = kCtypeSize + 3 * kMapSize;  // values in a .conf file

// One name/number pair of the index file.
struct charset_index_entry {
  const char *name;
  unsigned number;
};

// Null-terminated array of index entries in file order; null until "Index" was read.
// Replaced as a whole (never modified), so readers take one snapshot of the pointer.
std::atomic<charset_index_entry **> charset_index{nullptr};
// Records loaded from files; storage only while the registry is initialised.
dynamic_array loaded_charsets;
// Set once the registry was initialised; tested before taking the lock.
std::atomic<bool> charsets_ready{false};

// Reads whitespace-separated words from a stream, line by line. A word that would
// begin at '#' ends the line (a comment); a '#' inside a word belongs to it.
class word_reader {
 public:
  explicit word_reader(FILE *file) : file_(file) { line_[0] = '\0'; }
  word_reader(const word_reader &) = delete;
  word_reader &operator=(const word_reader &) = delete;

  // The next word, terminated in place in the line buffer, or null at end of file.
  char *next() {
    const charset_info *cs = default_charset_info;
    for (;;) {
      while (ka_isspace(cs, *pos_)) pos_++;
      if (*pos_ != '\0' && *pos_ != '#') break;
      if (fgets(line_, sizeof line_, file_) == nullptr) return nullptr;
      pos_ = line_;
    }
    char *word = pos_;
    while (*pos_ != '\0' && !ka_isspace(cs, *pos_)) pos_++;
    if (*pos_ != '\0') *pos_++ = '\0';
    return word;
  }

 private:
  FILE *file_;
  char line_[kLineSize];
  char *pos_ = line_;
};

// Writes the character-set directory dir (null: the default under the share
// directory) into buf, ending in '/' within 512 bytes; returns its end.
char *directory_name(char *buf, const char *dir) {
  char *end;
  if (dir != nullptr) {
    end = strmake(buf, dir, kDirMax);
  } else if (kShareDir[0] == '/' || is_prefix(kShareDir, "/usr")) {
    end = strxnmov(buf, kDirMax, kShareDir, "/", kCharsetSubdir, static_cast<char *>(nullptr));
    *end = '\0';
  } else {
    end = strxnmov(buf, kDirMax, "/usr", "/", kShareDir, "/", kCharsetSubdir,
                   static_cast<char *>(nullptr));
    *end = '\0';
  }
  if (end == buf || (end[-1] != '/' && end[-1] != ':')) {
    if (end - buf == kDirMax) end--;  // keep room for the '/' within 512 bytes
    *end++ = '/';
    *end = '\0';
  }
  return end;
}

// The file file_name + suffix in directory dir (null: the process-wide one); false
// when it does not fit.
bool charset_path(char *path, const char *dir, const char *file_name, const char *suffix) {
  char *end = directory_name(path, dir != nullptr ? dir : charsets_dir);
  size_t used = static_cast<size_t>(end - path);
  if (used + strlen(file_name) + strlen(suffix) >= kPathSize) return false;
  strxmov(end, file_name, suffix, static_cast<char *>(nullptr));
  return true;
}

char *once_strdup(const char *text, ka_flags flags) {
  size_t length = strlen(text);
  char *copy = static_cast<char *>(ka_once_alloc(static_cast<uint>(length + 1), flags));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

// A positive index number, or 0 for a word that is none (atoi's reading).
unsigned index_number(const char *word) {
  long n = strtol(word, nullptr, 10);
  return n > 0 && n <= INT_MAX ? static_cast<unsigned>(n) : 0;
}

// Reads the name/number pairs of "<dir>Index" (dir null: the process-wide
// directory) in file order, handing each to visit(name, number), which returns false
// to give up. False when the file cannot be opened, a number is not positive (the
// whole index is void) or visit gave up; a lone name at the end is dropped.
template <typename Visit>
bool scan_index(const char *dir, ka_flags flags, Visit visit) {
  char path[kPathSize];
  if (!charset_path(path, dir, "Index", "")) return false;
  FILE *file = ka_fopen(path, O_RDONLY, flags);
  if (file == nullptr) return false;
  bool ok = true;
  word_reader words(file);
  char name[kLineSize];
  while (ok) {
    char *word = words.next();
    if (word == nullptr) break;
    strmake(name, word, sizeof name - 1);  // before the next word reuses the line
    char *number_word = words.next();
    if (number_word == nullptr) break;
    unsigned number = index_number(number_word);
    ok = number != 0 && visit(name, number);
  }
  ka_fclose(file, flags);
  return ok;
}

// Reads the process-wide "Index" and, on success, makes it the new charset_index.
bool read_index(ka_flags flags) {
  dynamic_array entries;  // of charset_index_entry *
  if (init_dynamic_array(&entries, sizeof(charset_index_entry *), 16, 16)) return false;
  bool ok = scan_index(nullptr, flags, [&entries, flags](const char *name, unsigned number) {
    char *name_copy = once_strdup(name, flags);
    auto *entry =
        static_cast<charset_index_entry *>(ka_once_alloc(sizeof(charset_index_entry), flags));
    if (name_copy == nullptr || entry == nullptr || insert_dynamic(&entries, &entry))
      return false;
    entry->name = name_copy;
    entry->number = number;
    return true;
  });
  if (ok) {
    uint count = entries.count;
    auto **list = static_cast<charset_index_entry **>(
        ka_once_alloc(static_cast<uint>((count + 1) * sizeof(charset_index_entry *)), flags));
    if (list == nullptr) {
      ok = false;
    } else {
      if (count != 0) memcpy(list, entries.items, count * sizeof(charset_index_entry *));
      list[count] = nullptr;
      charset_index.store(list, std::memory_order_release);
    }
  }
  delete_dynamic(&entries);
  return ok;
}

// What the "Index" of one directory says about a set name: its number and the name
// whose table file holds it (the first name with that number).
struct index_answer {
  unsigned number = 0;
  char file_name[kLineSize] = "";
};

// Looks name up in the "Index" of dir, without registering that index. False when
// the name is not there or the index is missing or void.
bool look_up_in_index(const char *dir, const char *name, index_answer *answer) {
  unsigned number = 0;
  bool ok = scan_index(dir, 0, [name, &number](const char *entry, unsigned entry_number) {
    if (number == 0 && strcmp(entry, name) == 0) number = entry_number;
    return true;
  });
  if (!ok || number == 0) return false;
  answer->number = number;
  return scan_index(dir, 0, [answer](const char *entry, unsigned entry_number) {
    if (entry_number == answer->number && answer->file_name[0] == '\0')
      strmake(answer->file_name, entry, sizeof answer->file_name - 1);
    return true;
  });
}

// First-use initialisation. False only when this call initialised the registry and
// reading "Index" failed.
bool init_available_charsets() {
  if (charsets_ready.load(std::memory_order_acquire)) return true;
  bool ok = true;
  kasys::lock_guard guard(kasys::global_lock::charset);
  if (loaded_charsets.items == nullptr) {
    if (init_dynamic_array(&loaded_charsets, sizeof(charset_info *), 16, 8)) ok = false;
    if (!read_index(0)) ok = false;
  }
  charsets_ready.store(true, std::memory_order_release);
  return ok;
}

charset_info *loaded_charset(uint index) {
  return reinterpret_cast<charset_info **>(loaded_charsets.items)[index];
}

charset_info *find_loaded(unsigned number) {
  for (uint i = 0; i < loaded_charsets.count; i++) {
    if (loaded_charset(i)->number == number) return loaded_charset(i);
  }
  return nullptr;
}

charset_info *find_loaded_by_name(const char *name) {
  for (uint i = 0; i < loaded_charsets.count; i++) {
    if (strcmp(loaded_charset(i)->name, name) == 0) return loaded_charset(i);
  }
  return nullptr;
}

// The name of the first index entry with that number, or null.
const char *index_name(unsigned number) {
  charset_index_entry **index = charset_index.load(std::memory_order_acquire);
  if (index == nullptr) return nullptr;
  for (; *index != nullptr; index++) {
    if ((*index)->number == number) return (*index)->name;
  }
  return nullptr;
}

unsigned index_number_of(const char *name) {
  charset_index_entry **index = charset_index.load(std::memory_order_acquire);
  if (index == nullptr) return 0;
  for (; *index != nullptr; index++) {
    if (strcmp((*index)->name, name) == 0) return (*index)->number;
  }
  return 0;
}

// The name of a compiled or indexed set, or "?"; does not initialise the registry,
// so it is safe under the registry lock.
const char *known_name(unsigned number) {
  charset_info *cs = find_compiled_charset(number);
  if (cs != nullptr) return cs->name;
  const char *name = index_name(number);
  return name != nullptr ? name : "?";
}

// The number of a compiled or indexed set, or 0; does not initialise the registry.
unsigned known_number(const char *name) {
  charset_info *cs = find_compiled_charset_by_name(name);
  return cs != nullptr ? cs->number : index_number_of(name);
}

// The name of the table file of set number in the process-wide index.
const char *table_file_name(unsigned number) {
  const char *file_name = index_name(number);
  return file_name != nullptr ? file_name : "?";
}

// Reads the four tables of set number from "<dir><file_name>.conf" (dir null: the
// process-wide directory) and registers a record under name. Runs under the registry
// lock. Null when the file is missing or holds fewer than the 1025 values, or when
// memory runs out.
charset_info *load_charset(const char *dir, unsigned number, const char *file_name,
                           const char *name, ka_flags flags) {
  if (number == 0) return nullptr;
  char path[kPathSize];
  if (!charset_path(path, dir, file_name, ".conf")) return nullptr;
  FILE *file = ka_fopen(path, O_RDONLY, flags);
  if (file == nullptr) return nullptr;

  unsigned char values[kTableValues];
  unsigned count = 0;
  word_reader words(file);
  while (count < kTableValues) {
    char *word = words.next();
    if (word == nullptr) break;
    values[count++] = static_cast<unsigned char>(strtol(word, nullptr, 16) & 0xff);
  }
  ka_fclose(file, flags);
  if (count < kTableValues) return nullptr;

  auto *cs = static_cast<charset_info *>(ka_once_alloc(sizeof(charset_info), KA_REPORT_ERROR));
  char *name_copy = cs != nullptr ? once_strdup(name, KA_REPORT_ERROR) : nullptr;
  auto *tables = name_copy != nullptr
                     ? static_cast<unsigned char *>(ka_once_alloc(kTableValues, KA_REPORT_ERROR))
                     : nullptr;
  if (tables == nullptr) return nullptr;
  memcpy(tables, values, kTableValues);

  *cs = charset_info{};
  cs->number = number;
  cs->name = name_copy;
  cs->ctype = tables;
  cs->to_lower = tables + kCtypeSize;
  cs->to_upper = tables + kCtypeSize + kMapSize;
  cs->sort_order = tables + kCtypeSize + 2 * kMapSize;
  cs->collate_factor = 1;
  cs->multi_byte_factor = 1;
  insert_dynamic(&loaded_charsets, &cs);  // unregistered, the record is still usable
  return cs;
}

// Reports a failed lookup of what (a name, or '#' and a number) with the path of the
// index of dir (null: the process-wide directory).
void report_unknown_charset(const char *dir, const char *what) {
  char path[kPathSize];
  if (!charset_path(path, dir, "Index", "")) strmake(path, "Index", kPathSize - 1);
  ka_error(KA_ERR_UNKNOWN_CHARSET, KA_MSG_BELL, what, path);
}

// Appends name and a space to list unless it already holds name as a whole word.
bool add_name(dynamic_string *list, const char *name, bool check_repeats) {
  if (check_repeats) {
    size_t length = strlen(name);
    for (const char *p = list->text; (p = strstr(p, name)) != nullptr; p++) {
      bool starts_word = p == list->text || p[-1] == ' ';
      bool ends_word = p[length] == ' ' || p[length] == '\0';
      if (starts_word && ends_word) return false;
    }
  }
  return dynstr_append(list, name) || dynstr_append(list, " ");
}

// Whether the table file of set number exists; an existence check only, nothing is
// reported.
bool conf_file_exists(unsigned number) {
  char path[kPathSize];
  if (!charset_path(path, nullptr, table_file_name(number), ".conf")) return false;
  struct stat status;
  return ka_stat(path, &status, 0) != nullptr;
}

void print_table(const char *title, const unsigned char *table, unsigned size) {
  printf("%s:\n", title);
  unsigned i = 0;
  if (size == kCtypeSize) printf("   %02x\n", table[i++]);  // the end-of-file entry alone
  for (unsigned line = 0; line < 16; line++) {
    printf("  ");
    for (unsigned j = 0; j < 16; j++) printf(" %02x", table[i++]);
    printf("\n");
  }
}

// Function pointers are printed with %p through a data-pointer view of them.
template <typename Hook>
void *hook_address(Hook hook) {
  return reinterpret_cast<void *>(hook);
}

}  // namespace

extern "C" {

KA_API const char *charsets_dir = nullptr;

KA_API char *get_charsets_dir(char *buf) { return directory_name(buf, charsets_dir); }

KA_API charset_info *find_compiled_charset(unsigned number) {
  for (charset_info *cs = compiled_charsets; cs->number != 0; cs++) {
    if (cs->number == number) return cs;
  }
  return nullptr;
}

KA_API charset_info *find_compiled_charset_by_name(const char *name) {
  for (charset_info *cs = compiled_charsets; cs->number != 0; cs++) {
    if (strcmp(cs->name, name) == 0) return cs;
  }
  return nullptr;
}

KA_API unsigned compiled_charset_number(const char *name) {
  charset_info *cs = find_compiled_charset_by_name(name);
  return cs != nullptr ? cs->number : 0;
}

KA_API const char *compiled_charset_name(unsigned number) {
  charset_info *cs = find_compiled_charset(number);
  return cs != nullptr ? cs->name : "?";
}

KA_API unsigned get_charset_number(const char *name) {
  unsigned number = compiled_charset_number(name);
  if (number != 0) return number;
  if (!init_available_charsets()) return 0;
  return index_number_of(name);
}

KA_API const char *get_charset_name(unsigned number) {
  charset_info *cs = find_compiled_charset(number);
  if (cs != nullptr) return cs->name;
  if (!init_available_charsets()) return "?";
  const char *name = index_name(number);
  return name != nullptr ? name : "?";
}

KA_API charset_info *get_charset(unsigned number, int flags) {
  init_available_charsets();
  charset_info *cs;
  {
    kasys::lock_guard guard(kasys::global_lock::charset);
    cs = find_loaded(number);
    if (cs == nullptr) cs = find_compiled_charset(number);
    if (cs == nullptr)
      cs = load_charset(nullptr, number, table_file_name(number), known_name(number), flags);
  }
  if (cs == nullptr && (flags & KA_REPORT_ERROR) != 0) {
    char text[16];
    text[0] = '#';
    int10_to_str(static_cast<long>(number), text + 1, 10);
    report_unknown_charset(nullptr, text);
  }
  return cs;
}

KA_API charset_info *get_charset_by_name(const char *name, int flags) {
  return kasys::charset_by_name_in(nullptr, name, flags);
}

KA_API int set_default_charset(unsigned number, int flags) {
  charset_info *cs = get_charset(number, flags);
  if (cs == nullptr) return 1;
  default_charset_info = cs;
  return 0;
}

KA_API int set_default_charset_by_name(const char *name, int flags) {
  charset_info *cs = get_charset_by_name(name, flags);
  if (cs == nullptr) return 1;
  default_charset_info = cs;
  return 0;
}

KA_API char *list_charsets(int what) {
  init_available_charsets();
  dynamic_string list;
  if (init_dynamic_string(&list, "", 256, 256)) return nullptr;
  bool failed = false;
  if ((what & KA_CS_COMPILED) != 0) {
    for (charset_info *cs = compiled_charsets; cs->number != 0 && !failed; cs++)
      failed = add_name(&list, cs->name, false);
  }
  charset_index_entry **index = charset_index.load(std::memory_order_acquire);
  if ((what & KA_CS_CONFIG) != 0 && index != nullptr) {
    for (charset_index_entry **e = index; *e != nullptr && !failed; e++) {
      if (conf_file_exists((*e)->number)) failed = add_name(&list, (*e)->name, true);
    }
  }
  if ((what & KA_CS_INDEX) != 0 && index != nullptr) {
    for (charset_index_entry **e = index; *e != nullptr && !failed; e++)
      failed = add_name(&list, (*e)->name, true);
  }
  if ((what & KA_CS_LOADED) != 0) {
    kasys::lock_guard guard(kasys::global_lock::charset);
    for (uint i = 0; i < loaded_charsets.count && !failed; i++)
      failed = add_name(&list, loaded_charset(i)->name, true);
  }
  char *result = nullptr;
  if (!failed) {
    if (list.length != 0) list.text[--list.length] = '\0';  // the last trailing space
    result = ka_strdup_with_length(list.text, list.length, KA_REPORT_ERROR);
  }
  dynstr_free(&list);
  return result;
}

// The loaded records stay in the once-allocator; the registry only forgets them. The
// index and a default that pointed at a loaded set are forgotten too, so nothing here
// still points into once-allocated memory when the once-allocator is released.
KA_API void free_charsets(void) {
  kasys::lock_guard guard(kasys::global_lock::charset);
  for (uint i = 0; i < loaded_charsets.count; i++) {
    if (default_charset_info == loaded_charset(i)) default_charset_info = &compiled_charsets[0];
  }
  delete_dynamic(&loaded_charsets);
  charset_index.store(nullptr, std::memory_order_release);
  charsets_ready.store(false, std::memory_order_release);
}

KA_API void _print_csinfo(charset_info *cs) {
  printf("%s #%d\n", cs->name, static_cast<int>(cs->number));
  print_table("ctype", cs->ctype, kCtypeSize);
  print_table("to_lower", cs->to_lower, kMapSize);
  print_table("to_upper", cs->to_upper, kMapSize);
  print_table("sort_order", cs->sort_order, kMapSize);
  const charset_collate_hooks &c = cs->collate_hooks;
  printf("collate:    %3s (%d, %p, %p, %p, %p, %p)\n", cs->collate_factor != 0 ? "yes" : "no",
         cs->collate_factor, hook_address(c.strcoll), hook_address(c.strxfrm),
         hook_address(c.strnncoll), hook_address(c.strnxfrm), hook_address(c.like_range));
  const charset_multi_byte_hooks &m = cs->multi_byte_hooks;
  printf("multi-byte: %3s (%d, %p, %p, %p)\n", cs->multi_byte_factor != 0 ? "yes" : "no",
         cs->multi_byte_factor, hook_address(m.ismbchar), hook_address(m.ismbhead),
         hook_address(m.mbcharlen));
  fflush(stdout);
}

}  // extern "C"

namespace kasys {

charset_info *charset_by_name_in(const char *dir, const char *name, ka_flags flags) {
  if (name == nullptr) return nullptr;
  init_available_charsets();
  charset_info *cs;
  {
    lock_guard guard(global_lock::charset);
    cs = find_loaded_by_name(name);
    if (cs == nullptr) cs = find_compiled_charset_by_name(name);
    if (cs == nullptr && dir == nullptr) {
      unsigned number = known_number(name);
      cs = load_charset(nullptr, number, table_file_name(number), name, flags);
    } else if (cs == nullptr) {
      // This directory's own index names the set; the process-wide one is not read.
      index_answer answer;
      if (look_up_in_index(dir, name, &answer))
        cs = load_charset(dir, answer.number, answer.file_name, name, flags);
    }
  }
  if (cs == nullptr && (flags & KA_REPORT_ERROR) != 0) report_unknown_charset(dir, name);
  return cs;
}

}  // namespace kasys
