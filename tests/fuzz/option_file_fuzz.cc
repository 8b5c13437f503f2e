// The option-file loader on a file made from the input: groups, comments, quoting,
// escapes, blanks and odd bytes, read through load_defaults with --defaults-file.
//
// The loader ends the process on a group line without ']' or an option before any
// group, which is its documented answer to such a file. The input is adjusted so that
// neither happens (a group is opened first, a lone '[' gets its ']') and no line is
// longer than one read of the loader, so every input exercises the parsing paths.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ka_charset.h"
#include "ka_options.h"
#include "tests/fuzz/pieces.h"
#include "tests/fuzz/temp_dir.h"

namespace {

// Longest line kept; the loader reads lines of up to 4094 characters at once.
constexpr size_t kMaxLine = 4000;

bool IsBlank(char c) { return ka_isspace(default_charset_info, c) != 0; }

// The input as a file the loader accepts: at most kMaxElements lines of at most
// kMaxLine characters, each '[' that opens a group line without ']' closed at once.
std::string OptionFileOf(const uint8_t *data, size_t size) {
  std::string file = "[client]\n";
  const char *text = reinterpret_cast<const char *>(data);
  size_t lines = 0;
  for (size_t at = 0; at < size && lines < fuzz::kMaxElements; lines++) {
    const char *end = static_cast<const char *>(memchr(text + at, '\n', size - at));
    size_t length = (end != nullptr ? static_cast<size_t>(end - text) : size) - at;
    std::string line(text + at, length < kMaxLine ? length : kMaxLine);
    at += length + 1;
    size_t first = 0;
    while (first < line.size() && line[first] != '\0' && IsBlank(line[first])) first++;
    if (first < line.size() && line[first] == '[' &&
        strchr(line.c_str() + first, ']') == nullptr)
      line.insert(first + 1, 1, ']');
    file += line;
    file += '\n';
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = fuzz::WriteTempFile("fuzz.cnf", OptionFileOf(data, size));
  std::string forced = "--defaults-file=" + path;
  char program[] = "fuzz";
  char rest[] = "rest";
  char *args[] = {program, forced.data(), rest, nullptr};
  int argc = 3;
  char **argv = args;
  const char *groups[] = {"client", "fuzz", "orvex", nullptr};
  if (load_defaults(path.c_str(), groups, &argc, &argv) != 0) abort();

  // The program name, then one long option per collected line, then the rest.
  if (argc < 2 || argv[0] != program || argv[argc - 1] != rest || argv[argc] != nullptr)
    abort();
  for (int i = 1; i < argc - 1; i++) {
    if (strncmp(argv[i], "--", 2) != 0) abort();
  }
  free_defaults(argv);
  return 0;
}
