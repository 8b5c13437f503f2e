/* Name lists, the option-file loader and the command-line option parser.
 *
 * A name_list turns a word typed by a user into a number (case-insensitive, with
 * unique-prefix matching and a numeric form). load_defaults reads the option files
 * that apply, turns the lines of the wanted groups into long options ("--name" or
 * "--name=value") and places them ahead of the program's own arguments, so that a
 * later parser sees file settings first and command-line settings last.
 * handle_options is that parser: it parses an argument vector against a program's
 * table of option records and stores each value straight into its variable.
 */
#ifndef KA_OPTIONS_H
#define KA_OPTIONS_H

#include "ka_global.h"

KA_EXTERN_C_BEGIN

/* A named table of words. Invariant: names holds count words followed by a null. */
typedef struct name_list {
  uint32 count;          /* number of words */
  const char *list_name; /* name of the list as a whole; not used by the lookups */
  const char **names;    /* the words, in order, then a null pointer */
} name_list;

/* find_type flag bits. */
#define FIND_TYPE_WHOLE_WORD 1u /* no prefix matching */
#define FIND_TYPE_KEEP_WORD 2u  /* never overwrite word with the full word found */
#define FIND_TYPE_NUMBER 4u     /* accept the numeric form #n# */

/* The 1-based number of word in list, 0 when it is not there, -1 when it is an
   ambiguous prefix. Unless FIND_TYPE_KEEP_WORD is set, a word found by prefix or by
   number is overwritten with the full word (word needs room for it). */
KA_API int find_type(char *word, const name_list *list, unsigned flags);
/* Writes word number (1-based) into to: empty for 0, "?" beyond the list. */
KA_API void make_type(char *to, unsigned number, const name_list *list);
/* Word index (0-based), or "?" when index is not below count. */
KA_API const char *get_type(const name_list *list, unsigned index);

/* Directories searched for option files, in order, ending with a null: an empty entry
   stands for defaults_extra_file, one beginning with '~' for the home directory. */
KA_API extern const char *default_directories[5];
/* The file given by "--defaults-extra-file="; null until a call sees one. */
KA_API extern const char *defaults_extra_file;

/* Reads the option files for conf_file (a base name such as "ka", or a path) and the
   null-terminated groups, and rewrites *argc and *argv: the program name, the options
   found, then the caller's remaining arguments. Returns 0, or 1 when the single file
   named by "--defaults-file=" or by a conf_file with a directory part is missing.
   A malformed file ends the process with status 1; "--print-defaults" prints the
   arguments and ends it with status 0. Release the vector with free_defaults. */
KA_API int load_defaults(const char *conf_file, const char **groups, int *argc, char ***argv);
/* Prints the option files searched, the groups and the special first arguments on
   standard output. */
KA_API void print_defaults(const char *conf_file, const char **groups);
/* Frees everything one load_defaults call built; argv is the vector it produced. */
KA_API void free_defaults(char **argv);

/* ---- Command-line option parser ----
   handle_options parses a program's arguments against a table of ka_option records:
   long options by unique prefix ('-' and '_' interchangeable, with the prefixes
   "skip-", "disable-", "enable-", "maximum-" and "loose-"), short options alone or in
   groups, and variable assignments with "-O name=value" or "--set-variable=name=value".
   It stores each value straight into the program's variable and calls the program's
   callback for every option it accepts. */

/* Kinds of variable an option writes (ka_option.value_kind). */
enum ka_option_value_kind {
  OPT_NONE = 0,      /* no variable; nothing is stored */
  OPT_BOOL = 1,      /* one byte, 0 or 1, set by the parser itself */
  OPT_INT = 2,       /* int32 */
  OPT_UINT = 3,      /* uint32 */
  OPT_LONG = 4,      /* int32 */
  OPT_ULONG = 5,     /* uint32 */
  OPT_LONGLONG = 6,  /* int64 */
  OPT_ULONGLONG = 7, /* uint64 */
  OPT_STR = 8,       /* char *, pointed at the argument text itself */
  OPT_STR_ALLOC = 9  /* char *, a ka_malloc'd copy; the old text (null or from ka_malloc)
                        is freed */
};

/* Whether an option takes an argument (ka_option.argument_kind). */
enum ka_option_argument_kind { ARG_NONE = 0, ARG_OPTIONAL = 1, ARG_REQUIRED = 2 };

/* One option of a program. A table is an array of records ended by one whose name is
   null and whose id is 0. Invariant: id is the short option character (1 to 255) or
   256 and above for an option without a short form. */
typedef struct ka_option {
  const char *name;      /* long name without "--"; "" for a short-only option */
  int32 id;              /* short option character, or >= 256; handed to the callback */
  const char *help_text; /* one-line description for ka_print_help, or null */
  void *variable;        /* the program variable that receives the value, or null */
  void *max_variable;    /* receives a "maximum-" setting, or null */
  void *extra_pointer;   /* not read by the library */
  uint32 value_kind;     /* a ka_option_value_kind */
  uint32 argument_kind;  /* a ka_option_argument_kind */
  int64 default_value;   /* stored into the variable before parsing */
  int64 min_value;       /* lower limit of numbers */
  int64 max_value;       /* upper limit of numbers, 0 for none; max_variable's default */
  int64 subtract_value;  /* subtracted from signed numbers after limiting */
  int32 rounding_unit;   /* numbers are rounded down to a multiple of it (0: not) */
  int32 extra_number;    /* not read by the library */
} ka_option;

/* Called for every accepted option with its id, its record and its argument text (null
   when there is none, and always for booleans). */
typedef void (*ka_option_callback)(int id, const ka_option *option, char *argument);

/* Return codes of handle_options besides 0. */
#define KA_GETOPT_UNKNOWN_OPTION 2
#define KA_GETOPT_AMBIGUOUS_OPTION 3
#define KA_GETOPT_NO_ARGUMENT_ALLOWED 4
#define KA_GETOPT_ARGUMENT_REQUIRED 5
#define KA_GETOPT_VAR_PREFIX_NOT_UNIQUE 6
#define KA_GETOPT_UNKNOWN_VARIABLE 7
#define KA_GETOPT_OUT_OF_MEMORY 8
#define KA_GETOPT_UNKNOWN_SUFFIX 9
#define KA_GETOPT_NO_MAX_VARIABLE 10

/* When 0 the parser prints none of its messages but the two about bad values
   ("Error while setting value" and "Unknown suffix"). Initially 1. */
KA_API extern byte ka_getopt_print_errors;
/* The text "0": the argument of an option reached through "skip-" or "disable-"; an
   optional-argument boolean recognises it by pointer identity. */
KA_API extern char *disabled_ka_option;

/* Gives every option its default, then parses *argv (whose first element is the
   program name) against options, storing values and calling callback (may be null)
   for each accepted option. On success returns 0 with *argv advanced past the program
   name and holding, in order and followed by a null, the *argc arguments that were
   not options. On failure prints a message to standard error and returns one of the
   KA_GETOPT_ codes, with *argc and *argv partly rewritten. */
KA_API int handle_options(int *argc, char ***argv, const ka_option *options,
                          ka_option_callback callback);
/* 0 when the first length characters of s and t match, '-' and '_' counting as the
   same character; 1 otherwise. Texts shorter than length match when they end
   together. */
KA_API int getopt_compare_strings(const char *s, const char *t, unsigned length);
/* number limited by option's max_value (when not 0), rounded down to a multiple of
   its rounding_unit (when above 1), then raised to its min_value, all unsigned. */
KA_API unsigned long long getopt_ull_limit_value(unsigned long long number,
                                                 const ka_option *option);
/* Prints a help screen for the table on standard output: short and long forms, the
   kind of argument, and the help text wrapped at column 79. */
KA_API void ka_print_help(const ka_option *options);
/* Prints every option that has a variable, with the variable's current value, on
   standard output. */
KA_API void ka_print_variables(const ka_option *options);

KA_EXTERN_C_END

#endif /* KA_OPTIONS_H */
