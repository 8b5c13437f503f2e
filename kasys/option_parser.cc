// The command-line option parser: matches a program's arguments against its table of
// ka_option records, converts and limits each value, stores it straight into the
// program's variable, calls the program's callback, and leaves the arguments that are
// not options at the front of the vector.
//
// Numbers are converted without overflow: scaling by a suffix, subtracting and
// rounding saturate at the limits of 64 bits, and values for 32-bit variables are
// clamped to the range of the variable before they are stored.

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ka_memory.h"
#include "ka_options.h"
#include "ka_string.h"

namespace kasys {
namespace {

char disabled_text[] = "0";
char enabled_text[] = "1";

// Column at which help texts start, and how much of a help text fits on one line.
constexpr unsigned kHelpColumn = 22;
constexpr size_t kHelpWidth = 57;
// Column at which ka_print_variables prints the values.
constexpr size_t kValueColumn = 34;

// The special prefixes of long options, in the order they are tried.
enum class Prefix { kSkip, kDisable, kEnable, kMaximum, kLoose };
struct PrefixText {
  const char *text;
  unsigned length;
  Prefix prefix;
};
constexpr PrefixText kPrefixes[] = {
    {"skip", 4, Prefix::kSkip},
    {"disable", 7, Prefix::kDisable},
    {"enable", 6, Prefix::kEnable},
    {"maximum", 7, Prefix::kMaximum},
    {"loose", 5, Prefix::kLoose},
};

// One handle_options call. Invariant: args[0..next) have been looked at; the kept
// ones stand compacted in args[0..kept).
struct Parser {
  const char *progname;
  const ka_option *options;
  ka_option_callback callback;
  int *argc;
  char **args;
  int total;  // arguments after the program name
  int next;   // index of the next argument to look at
};

// Prints one of the parser's messages unless the program has silenced them.
__attribute__((format(printf, 1, 2))) void Complain(const char *format, ...) {
  if (!ka_getopt_print_errors) return;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
}

const char *NameOf(const ka_option *option) {
  return option->name != nullptr ? option->name : "";
}

// Consumes the next argument as the value of the current option; null when none is
// left.
char *TakeNextArgument(Parser &parser) {
  if (parser.next >= parser.total) return nullptr;
  (*parser.argc)--;
  return parser.args[parser.next++];
}

void Notify(const Parser &parser, const ka_option *option, char *argument) {
  if (parser.callback != nullptr) parser.callback(option->id, option, argument);
}

bool IsTextKind(uint32 kind) { return kind == OPT_STR || kind == OPT_STR_ALLOC; }
bool IsNumberKind(uint32 kind) { return kind >= OPT_INT && kind <= OPT_ULONGLONG; }

// Stores the option's defaults: booleans take the low byte, 32-bit kinds the low 32
// bits, 64-bit kinds all of default_value (and of max_value for max_variable).
void StoreDefault(void *target, uint32 kind, int64 value) {
  switch (kind) {
    case OPT_BOOL:
      *static_cast<byte *>(target) = static_cast<byte>(value);
      break;
    case OPT_INT:
    case OPT_UINT:
    case OPT_LONG:
    case OPT_ULONG:
      *static_cast<uint32 *>(target) = static_cast<uint32>(value);
      break;
    case OPT_LONGLONG:
    case OPT_ULONGLONG:
      *static_cast<int64 *>(target) = value;
      break;
    default:
      break;
  }
}

void SetDefaults(const ka_option *options) {
  for (const ka_option *option = options; option->name != nullptr; option++) {
    if (option->variable == nullptr) continue;
    StoreDefault(option->variable, option->value_kind, option->default_value);
    if (option->max_variable != nullptr)
      StoreDefault(option->max_variable, option->value_kind, option->max_value);
  }
}

// The factor a unit suffix stands for; 0 (after printing why) for an unknown one.
int64 SuffixFactor(char suffix, const ka_option *option, const char *argument) {
  switch (suffix) {
    case '\0':
      return 1;
    case 'k':
    case 'K':
      return 1024;
    case 'm':
    case 'M':
      return 1024 * 1024;
    case 'g':
    case 'G':
      return 1024 * 1024 * 1024;
    default:
      fprintf(stderr, "Unknown suffix '%c' used for variable '%s' (value '%s')\n", suffix,
              NameOf(option), argument);
      return 0;
  }
}

// Reads a signed decimal number with an optional k, m or g suffix. An unknown
// suffix gives 0 and sets *bad_suffix. A product beyond 64 bits saturates.
int64 ReadSigned(const char *argument, const ka_option *option, bool *bad_suffix) {
  char *end;
  long long number = strtoll(argument, &end, 10);
  int64 factor = SuffixFactor(*end, option, argument);
  if (factor == 0) {
    *bad_suffix = true;
    return 0;
  }
  int64 product;
  if (__builtin_mul_overflow(static_cast<int64>(number), factor, &product))
    return number < 0 ? INT64_MIN : INT64_MAX;
  return product;
}

// The unsigned counterpart: a text with a minus sign is read as signed and taken
// modulo 2^64; any other is read over the whole unsigned range.
uint64 ReadUnsigned(const char *argument, const ka_option *option, bool *bad_suffix) {
  const char *p = argument;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (*p == '-') return static_cast<uint64>(ReadSigned(argument, option, bad_suffix));
  char *end;
  unsigned long long number = strtoull(argument, &end, 10);
  int64 factor = SuffixFactor(*end, option, argument);
  if (factor == 0) {
    *bad_suffix = true;
    return 0;
  }
  uint64 product;
  if (__builtin_mul_overflow(static_cast<uint64>(number), static_cast<uint64>(factor),
                             &product))
    return UINT64_MAX;
  return product;
}

// Applies min_value, max_value, subtract_value and rounding_unit to a signed number.
int64 SignedLimitValue(int64 number, const ka_option *option) {
  if (number < option->min_value) {
    number = option->min_value;
  } else if (number > 0 && option->max_value != 0 &&
             static_cast<uint64>(number) > static_cast<uint64>(option->max_value)) {
    number = option->max_value;
  }
  int64 difference;
  if (__builtin_sub_overflow(number, option->subtract_value, &difference))
    difference = option->subtract_value > 0 ? INT64_MIN : INT64_MAX;
  number = difference;
  int64 unit = option->rounding_unit;
  if (unit > 0) {
    int64 remainder = number % unit;
    if (remainder < 0) remainder += unit;  // round negative numbers down as well
    int64 rounded;
    if (__builtin_sub_overflow(number, remainder, &rounded)) rounded = number + (unit - remainder);
    number = rounded;
  }
  return number;
}

int32 ClampSigned32(int64 number) {
  if (number < INT32_MIN) return INT32_MIN;
  if (number > INT32_MAX) return INT32_MAX;
  return static_cast<int32>(number);
}

uint32 ClampUnsigned32(int64 number) {
  if (number < 0) return 0;
  if (number > static_cast<int64>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32>(number);
}

// Stores argument into the option's variable (or its max_variable) by kind. Returns
// 0 or a KA_GETOPT_ code, after printing the error-while-setting line.
int SetValue(const Parser &parser, const ka_option *option, char *argument, bool to_maximum) {
  if (option->variable == nullptr || argument == nullptr) return 0;
  void *target = to_maximum ? option->max_variable : option->variable;
  int error = 0;
  bool bad_suffix = false;
  if (target == nullptr) {
    error = KA_GETOPT_NO_MAX_VARIABLE;
  } else {
    switch (option->value_kind) {
      case OPT_INT:
      case OPT_LONG:
        *static_cast<int32 *>(target) =
            ClampSigned32(SignedLimitValue(ReadSigned(argument, option, &bad_suffix), option));
        break;
      case OPT_UINT:
      case OPT_ULONG:
        *static_cast<uint32 *>(target) =
            ClampUnsigned32(SignedLimitValue(ReadSigned(argument, option, &bad_suffix), option));
        break;
      case OPT_LONGLONG:
        *static_cast<int64 *>(target) =
            SignedLimitValue(ReadSigned(argument, option, &bad_suffix), option);
        break;
      case OPT_ULONGLONG:
        *static_cast<uint64 *>(target) =
            getopt_ull_limit_value(ReadUnsigned(argument, option, &bad_suffix), option);
        break;
      case OPT_STR:
        *static_cast<char **>(target) = argument;
        break;
      case OPT_STR_ALLOC: {
        // Copy first, so that a failed copy leaves the old text in place.
        char *copy = ka_strdup(argument, KA_REPORT_ERROR);
        if (copy == nullptr) {
          error = KA_GETOPT_OUT_OF_MEMORY;
        } else {
          ka_no_flags_free(*static_cast<char **>(target));
          *static_cast<char **>(target) = copy;
        }
        break;
      }
      default:  // OPT_NONE and OPT_BOOL store nothing from an argument
        break;
    }
    if (bad_suffix) error = KA_GETOPT_UNKNOWN_SUFFIX;
  }
  if (error != 0)
    fprintf(stderr, "%s: Error while setting value '%s' to '%s'\n", parser.progname, argument,
            NameOf(option));
  return error;
}

// Looks name (length characters) up among the long names, in table order. An option
// whose name is exactly that long wins at once; otherwise every prefix match counts,
// *first_name is the first one and *found the last. Returns the number of matches.
int FindOption(const ka_option *options, const char *name, size_t length,
               const ka_option **found, const char **first_name) {
  *found = nullptr;
  *first_name = nullptr;
  if (length == 0) return 0;  // an empty name stands for no option
  int matches = 0;
  for (const ka_option *option = options; option->name != nullptr; option++) {
    if (option->name[0] == '\0') continue;  // short form only
    if (getopt_compare_strings(name, option->name, static_cast<unsigned>(length)) != 0)
      continue;
    *found = option;
    if (*first_name == nullptr) *first_name = option->name;
    if (strlen(option->name) == length) {
      *first_name = option->name;
      return 1;
    }
    matches++;
  }
  return matches;
}

// Handles a long option (text after "--") or a variable assignment (text after "-O"
// or "--set-variable"): "name" or "name=value".
int HandleNamed(Parser &parser, char *text, bool variable_form) {
  char *equals = strchr(text, '=');
  size_t name_length = equals != nullptr ? static_cast<size_t>(equals - text) : strlen(text);
  char *argument = equals != nullptr ? equals + 1 : nullptr;
  const ka_option *option;
  const char *first_name;
  bool to_maximum = false;
  bool loose = false;
  int matches = FindOption(parser.options, text, name_length, &option, &first_name);
  if (matches == 0) {
    if (!variable_form) {
      if (equals != nullptr) variable_form = true;
      for (const PrefixText &prefix : kPrefixes) {
        if (getopt_compare_strings(prefix.text, text, prefix.length) != 0 ||
            text[prefix.length] != '-')
          continue;
        // The text is at least the prefix, its '-' and a name: '=' cannot come before.
        text += prefix.length + 1;
        name_length -= prefix.length + 1;
        if (prefix.prefix == Prefix::kLoose) loose = true;
        matches = FindOption(parser.options, text, name_length, &option, &first_name);
        if (matches == 0) continue;
        if (matches > 1) {
          Complain("%s: ambiguous option '--%s-%s' (--%s-%s)\n", parser.progname, prefix.text,
                   text, prefix.text, first_name);
          return KA_GETOPT_AMBIGUOUS_OPTION;
        }
        bool zero = argument != nullptr && strcmp(argument, "0") == 0;
        switch (prefix.prefix) {
          case Prefix::kSkip:
          case Prefix::kDisable:
            argument = zero ? enabled_text : disabled_ka_option;
            break;
          case Prefix::kEnable:
            argument = zero ? disabled_ka_option : enabled_text;
            break;
          case Prefix::kMaximum:
            to_maximum = true;
            variable_form = true;
            break;
          case Prefix::kLoose:
            break;
        }
        break;
      }
    }
    if (matches == 0) {
      const char *level = loose ? "WARNING" : "ERROR";
      if (variable_form)
        Complain("%s: %s: unknown variable '%s'\n", parser.progname, level, text);
      else
        Complain("%s: %s: unknown option '--%s'\n", parser.progname, level, text);
      if (loose) return 0;  // dropped; parsing goes on
      return variable_form ? KA_GETOPT_UNKNOWN_VARIABLE : KA_GETOPT_UNKNOWN_OPTION;
    }
  } else if (matches > 1) {
    if (variable_form) {
      Complain("%s: variable prefix '%s' is not unique\n", parser.progname, text);
      return KA_GETOPT_VAR_PREFIX_NOT_UNIQUE;
    }
    Complain("%s: ambiguous option '--%s' (%s, %s)\n", parser.progname, text, first_name,
             option->name);
    return KA_GETOPT_AMBIGUOUS_OPTION;
  }

  if (variable_form && option->value_kind == OPT_NONE) {
    Complain("%s: option '%s' cannot take an argument\n", parser.progname, option->name);
    return KA_GETOPT_NO_ARGUMENT_ALLOWED;
  }
  bool is_bool = option->value_kind == OPT_BOOL;
  if (option->argument_kind == ARG_NONE) {
    if (argument != nullptr && !is_bool) {
      Complain("%s: option '--%s' cannot take an argument\n", parser.progname, option->name);
      return KA_GETOPT_NO_ARGUMENT_ALLOWED;
    }
    if (is_bool) {
      if (option->variable != nullptr)
        *static_cast<byte *>(option->variable) = argument == nullptr || argument[0] == '1';
      Notify(parser, option, nullptr);
      return 0;
    }
  } else if (option->argument_kind == ARG_OPTIONAL && is_bool) {
    if (option->variable != nullptr) {
      byte value;
      if (argument == disabled_ka_option)
        value = 0;
      else if (argument == nullptr)
        value = 1;
      else  // atoi's value, read without overflow; only its low 8 bits count
        value = (static_cast<uint64>(strtoll(argument, nullptr, 10)) & 0xff) != 0;
      *static_cast<byte *>(option->variable) = value;
    }
    Notify(parser, option, nullptr);
    return 0;
  } else if (option->argument_kind == ARG_REQUIRED && argument == nullptr) {
    argument = TakeNextArgument(parser);
    if (argument == nullptr) {
      Complain("%s: option '--%s' requires an argument\n", parser.progname, option->name);
      return KA_GETOPT_ARGUMENT_REQUIRED;
    }
  }
  int error = SetValue(parser, option, argument, to_maximum);
  if (error != 0) return error;
  Notify(parser, option, argument);
  return 0;
}

// Handles a group of short options such as "-abc", "-xvalue" or "-x value".
int HandleShortGroup(Parser &parser, char *group) {
  for (char *c = group; *c != '\0'; c++) {
    int id = static_cast<unsigned char>(*c);
    bool found = false;
    for (const ka_option *option = parser.options; option->id != 0; option++) {
      if (option->id != id) continue;
      found = true;
      if (option->value_kind == OPT_BOOL && option->argument_kind == ARG_NONE) {
        // Every boolean that shares the character is set.
        if (option->variable != nullptr) *static_cast<byte *>(option->variable) = 1;
        Notify(parser, option, nullptr);
        continue;
      }
      char *argument = nullptr;
      bool rest_taken = false;
      if (option->argument_kind == ARG_OPTIONAL || option->argument_kind == ARG_REQUIRED) {
        if (c[1] != '\0') {
          argument = c + 1;
          rest_taken = true;
        } else if (option->argument_kind == ARG_REQUIRED) {
          argument = TakeNextArgument(parser);
          if (argument == nullptr) {
            Complain("%s: option '-%c' requires an argument\n", parser.progname, *c);
            return KA_GETOPT_ARGUMENT_REQUIRED;
          }
        }
      }
      int error = SetValue(parser, option, argument, false);
      if (error != 0) return error;
      Notify(parser, option, argument);
      if (rest_taken) return 0;
      break;
    }
    if (!found) {
      Complain("%s: unknown option '-%c'\n", parser.progname, *c);
      return KA_GETOPT_UNKNOWN_OPTION;
    }
  }
  return 0;
}

// Handles one argument that begins with '-' and is not "-" or "--".
int HandleOption(Parser &parser, char *arg) {
  if (arg[1] == 'O') {
    char *text = arg + 2;
    if (*text == '\0') {
      text = TakeNextArgument(parser);
      if (text == nullptr) {
        Complain("%s: Option '-O' requires an argument\n", parser.progname);
        return KA_GETOPT_ARGUMENT_REQUIRED;
      }
    }
    return HandleNamed(parser, text, true);
  }
  constexpr char kSetVariable[] = "-set-variable";
  constexpr unsigned kSetVariableLength = sizeof(kSetVariable) - 1;
  if (getopt_compare_strings(arg + 1, kSetVariable, kSetVariableLength) == 0) {
    char *rest = arg + 1 + kSetVariableLength;
    char *text = nullptr;
    if (*rest == '=') {
      text = rest + 1;
      if (*text == '\0') text = nullptr;
    } else if (*rest == '\0') {
      text = TakeNextArgument(parser);
    } else {
      // "--set-variableX..." is an ordinary option text and matches no option.
      return HandleNamed(parser, arg + 1, false);
    }
    if (text == nullptr) {
      Complain("%s: Option '--set-variable' requires an argument\n", parser.progname);
      return KA_GETOPT_ARGUMENT_REQUIRED;
    }
    return HandleNamed(parser, text, true);
  }
  if (arg[1] == '-') return HandleNamed(parser, arg + 2, false);
  return HandleShortGroup(parser, arg + 1);
}

// Writes a help text from the help column on, in lines of at most kHelpWidth
// characters broken at spaces; a run without a space is broken where it is full.
void PrintHelpText(const char *text) {
  size_t left = strlen(text);
  while (left > kHelpWidth) {
    size_t cut = kHelpWidth;
    while (cut > 0 && text[cut] != ' ') cut--;
    size_t skip = 1;
    if (text[cut] != ' ') {
      cut = kHelpWidth;
      skip = 0;
    }
    fwrite(text, 1, cut, stdout);
    printf("\n%*s", static_cast<int>(kHelpColumn), "");
    text += cut + skip;
    left -= cut + skip;
  }
  fputs(text, stdout);
}

}  // namespace
}  // namespace kasys

byte ka_getopt_print_errors = 1;
char *disabled_ka_option = kasys::disabled_text;

int getopt_compare_strings(const char *s, const char *t, unsigned length) {
  if (length == 0) return 0;
  if (s == nullptr || t == nullptr) return 1;
  for (unsigned i = 0; i < length; i++) {
    char a = s[i] == '-' ? '_' : s[i];
    char b = t[i] == '-' ? '_' : t[i];
    if (a != b) return 1;
    if (a == '\0') return 0;  // both ended together: never read past either text
  }
  return 0;
}

unsigned long long getopt_ull_limit_value(unsigned long long number, const ka_option *option) {
  uint64 maximum = static_cast<uint64>(option->max_value);
  if (maximum != 0 && number > maximum) number = maximum;
  if (option->rounding_unit > 1) number -= number % static_cast<uint64>(option->rounding_unit);
  if (number < static_cast<uint64>(option->min_value))
    number = static_cast<uint64>(option->min_value);
  return number;
}

int handle_options(int *argc, char ***argv, const ka_option *options,
                   ka_option_callback callback) {
  static const ka_option no_options = {};
  if (options == nullptr) options = &no_options;
  kasys::SetDefaults(options);
  if (argc == nullptr || argv == nullptr || *argv == nullptr || *argc < 1) {
    if (argc != nullptr && *argc < 0) *argc = 0;
    return 0;
  }

  kasys::Parser parser;
  parser.progname = (*argv)[0] != nullptr ? (*argv)[0] : "";
  parser.options = options;
  parser.callback = callback;
  parser.argc = argc;
  (*argv)++;
  (*argc)--;
  parser.args = *argv;
  // A count beyond the vector's terminating null is taken to end at the null.
  parser.total = 0;
  while (parser.total < *argc && parser.args[parser.total] != nullptr) parser.total++;
  *argc = parser.total;
  parser.next = 0;

  int kept = 0;
  bool end_of_options = false;
  while (parser.next < parser.total) {
    char *arg = parser.args[parser.next++];
    if (end_of_options || arg[0] != '-' || arg[1] == '\0') {
      parser.args[kept++] = arg;
      continue;
    }
    (*argc)--;
    if (arg[1] == '-' && arg[2] == '\0') {
      end_of_options = true;
      continue;
    }
    int error = kasys::HandleOption(parser, arg);
    if (error != 0) return error;
  }
  // The slot after the kept arguments held a consumed one, or is the old terminator.
  if (kept < parser.total) parser.args[kept] = nullptr;
  return 0;
}

void ka_print_help(const ka_option *options) {
  if (options == nullptr) return;
  for (const ka_option *option = options; option->id != 0; option++) {
    bool has_long_name = option->name != nullptr && option->name[0] != '\0';
    unsigned column;
    if (option->id >= 256) {
      fputs("  ", stdout);
      column = 2;
    } else {
      printf("  -%c%s", static_cast<char>(option->id), has_long_name ? ", " : "  ");
      column = 6;
    }
    if (has_long_name) {
      printf("--%s", option->name);
      column += 2 + static_cast<unsigned>(strlen(option->name));
      bool optional = option->argument_kind == ARG_OPTIONAL;
      const char *open = optional ? "[" : "";
      const char *close = optional ? "]" : "";
      if (kasys::IsTextKind(option->value_kind)) {
        printf("%s=name%s ", open, close);
        column += optional ? 8 : 6;
      } else if (kasys::IsNumberKind(option->value_kind)) {
        printf("%s=#%s ", open, close);
        column += optional ? 5 : 3;
      } else {
        putchar(' ');
        column += 1;
      }
      if (column > kasys::kHelpColumn && option->help_text != nullptr) {
        putchar('\n');
        column = 0;
      }
    }
    for (; column < kasys::kHelpColumn; column++) putchar(' ');
    if (option->help_text != nullptr) kasys::PrintHelpText(option->help_text);
    putchar('\n');
  }
}

void ka_print_variables(const ka_option *options) {
  puts("\nVariables (--variable-name=value)");
  puts("and boolean options {FALSE|TRUE}  Value (after reading options)");
  puts("--------------------------------- -----------------------------");
  if (options == nullptr) return;
  for (const ka_option *option = options; option->id != 0; option++) {
    const void *variable = option->variable;
    // Only kinds with a value to show are listed.
    if (variable == nullptr || option->value_kind < OPT_BOOL || option->value_kind > OPT_STR_ALLOC)
      continue;
    const char *name = kasys::NameOf(option);
    fputs(name, stdout);
    // Pad to the value column, and keep at least one space after a long name.
    size_t length = strlen(name);
    do {
      putchar(' ');
    } while (++length < kasys::kValueColumn);
    char number[24];
    switch (option->value_kind) {
      case OPT_BOOL:
        puts(*static_cast<const byte *>(variable) ? "TRUE" : "FALSE");
        break;
      case OPT_INT:
      case OPT_LONG:
        printf("%d\n", static_cast<int>(*static_cast<const int32 *>(variable)));
        break;
      case OPT_UINT:
      case OPT_ULONG:
        printf("%u\n", static_cast<unsigned>(*static_cast<const uint32 *>(variable)));
        break;
      case OPT_LONGLONG:
        puts(llstr(*static_cast<const int64 *>(variable), number));
        break;
      case OPT_ULONGLONG:
        longlong2str(static_cast<long long>(*static_cast<const uint64 *>(variable)), number, 10);
        puts(number);
        break;
      default: {  // the text kinds
        const char *text = *static_cast<char *const *>(variable);
        puts(text != nullptr ? text : "(No default value)");
        break;
      }
    }
  }
}
