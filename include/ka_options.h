/* Name lists and the option-file loader.
 *
 * A name_list turns a word typed by a user into a number (case-insensitive, with
 * unique-prefix matching and a numeric form). load_defaults reads the option files
 * that apply, turns the lines of the wanted groups into long options ("--name" or
 * "--name=value") and places them ahead of the program's own arguments, so that a
 * later parser sees file settings first and command-line settings last.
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

KA_EXTERN_C_END

#endif /* KA_OPTIONS_H */
