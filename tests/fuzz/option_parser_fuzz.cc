// The command-line option parser on an argument vector made from the input (the
// arguments are the input's zero-separated pieces) against a fixed table with every
// kind of variable, argument and limit: prefixes, groups of short options, -O and
// --set-variable assignments, numbers with suffixes, errors.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ka_memory.h"
#include "ka_options.h"
#include "tests/fuzz/pieces.h"

namespace {

// The program's variables, one or two per kind.
struct Variables {
  byte flag, optional_flag;
  int32 int_value, long_value;
  uint32 uint_value, ulong_value, uint_max;
  int64 longlong_value, longlong_max;
  uint64 ulonglong_value;
  char *text;
  char *copied_text;
};
Variables vars;

constexpr int64 kBig = int64{1} << 40;

// name, id, help, variable, max_variable, extra, kind, argument, default, min, max,
// subtract, rounding unit, extra number.
const ka_option kOptions[] = {
    {"flag", 'f', "a boolean", &vars.flag, nullptr, nullptr, OPT_BOOL, ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"optional-flag", 'o', "a boolean with an optional value", &vars.optional_flag, nullptr,
     nullptr, OPT_BOOL, ARG_OPTIONAL, 1, 0, 0, 0, 0, 0},
    {"int-value", 'i', "an int", &vars.int_value, nullptr, nullptr, OPT_INT, ARG_REQUIRED, 10,
     -100, 100000, 0, 0, 0},
    {"long_value", 'l', "a long, rounded", &vars.long_value, nullptr, nullptr, OPT_LONG,
     ARG_REQUIRED, 4096, 1024, 1 << 30, 0, 1024, 0},
    {"uint-value", 'u', "an unsigned with a maximum", &vars.uint_value, &vars.uint_max, nullptr,
     OPT_UINT, ARG_OPTIONAL, 7, 1, 1000000, 0, 0, 0},
    {"ulong-value", 256, "an unsigned long, subtracted", &vars.ulong_value, nullptr, nullptr,
     OPT_ULONG, ARG_REQUIRED, 0, 0, 0, 5, 0, 0},
    {"longlong-value", 257, "a 64-bit number", &vars.longlong_value, &vars.longlong_max, nullptr,
     OPT_LONGLONG, ARG_REQUIRED, -1, INT64_MIN, kBig, 0, 3, 0},
    {"ulonglong-value", 'U', "an unsigned 64-bit number", &vars.ulonglong_value, nullptr,
     nullptr, OPT_ULONGLONG, ARG_REQUIRED, 0, 16, 0, 0, 16, 0},
    {"text", 't', "a text", &vars.text, nullptr, nullptr, OPT_STR, ARG_REQUIRED, 0, 0, 0, 0, 0,
     0},
    {"copied-text", 'c', "a copied text", &vars.copied_text, nullptr, nullptr, OPT_STR_ALLOC,
     ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"no-variable", 258, "an option without a variable", nullptr, nullptr, nullptr, OPT_NONE,
     ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"no-variable-value", 259, nullptr, nullptr, nullptr, nullptr, OPT_NONE, ARG_REQUIRED, 0, 0,
     0, 0, 0, 0},
    {"", 'x', "a short-only option", nullptr, nullptr, nullptr, OPT_NONE, ARG_NONE, 0, 0, 0, 0, 0,
     0},
    {"help", '?', "the help screen", nullptr, nullptr, nullptr, OPT_NONE, ARG_NONE, 0, 0, 0, 0, 0,
     0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, OPT_NONE, ARG_NONE, 0, 0, 0, 0, 0, 0},
};

// The callback sees only options of the table.
void CheckOption(int id, const ka_option *option, char *) {
  if (option < kOptions || option >= kOptions + sizeof kOptions / sizeof kOptions[0] - 1 ||
      option->id != id)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ka_getopt_print_errors = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The arguments, each with its zero byte, behind the program name.
  std::vector<std::string> words = {"fuzz"};
  const char *text = reinterpret_cast<const char *>(data);
  for (size_t at = 0; at <= size && words.size() <= fuzz::kMaxElements;) {
    const char *end = static_cast<const char *>(memchr(text + at, '\0', size - at));
    size_t length = (end != nullptr ? static_cast<size_t>(end - text) : size) - at;
    words.emplace_back(text + at, length);
    at += length + 1;
  }
  std::vector<char *> args;
  for (std::string &word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const std::vector<char *> given = args;

  int argc = static_cast<int>(words.size());
  char **argv = args.data();
  int result = handle_options(&argc, &argv, kOptions, CheckOption);
  if (result == 0) {
    // What is left is a null-terminated run of the given arguments, in order.
    if (argc < 0 || argv != args.data() + 1 || argv[argc] != nullptr) abort();
    size_t from = 1;
    for (int i = 0; i < argc; i++) {
      while (from < given.size() - 1 && given[from] != argv[i]) from++;
      if (from == given.size() - 1) abort();
      from++;
    }
    ka_print_variables(kOptions);
  }
  // The values stay within their limits whatever the arguments said.
  if (vars.flag > 1 || vars.int_value < -100 || vars.int_value > 100000 ||
      vars.long_value % 1024 != 0 || vars.ulonglong_value % 16 != 0)
    abort();
  ka_no_flags_free(vars.copied_text);
  vars = Variables{};
  return 0;
}
