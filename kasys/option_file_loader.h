// The option-file loader without its exits, for callers that must not end the
// process (a connect reading option files). load_defaults is this plus the
// documented exits.
#ifndef KASYS_OPTION_FILE_LOADER_H
#define KASYS_OPTION_FILE_LOADER_H

#include <stddef.h>

#include "ka_files.h"

namespace kasys {

// Why a load stopped short.
enum class defaults_problem {
  none,
  bad_group_header,      // a '[' line without its ']'
  option_outside_group,  // an option line before the first group header of its file
  out_of_memory,         // the pool or the collecting array could not grow
};

// What read_defaults tells its caller besides its result.
struct defaults_status {
  defaults_problem problem = defaults_problem::none;
  char path[KA_NAME_BUFFER_SIZE] = "";  // the malformed file
  int line = 0;                         // its line, counted from 1
  bool print_requested = false;         // "--print-defaults" was given and consumed
};

// Does what load_defaults does, but returns -1 instead of ending the process when a
// file is malformed or memory runs out, with the cause in *status; *argc and *argv
// are then untouched and nothing stays allocated. "--print-defaults" only sets
// status->print_requested. Otherwise the result is load_defaults' (0, or 1 when the
// single named file is missing) and the vector is released with free_defaults.
int read_defaults(const char *conf_file, const char **groups, int *argc, char ***argv,
                  defaults_status *status);

// Writes the message of a malformed file (its path and line) into buf, e.g. "Found
// option without preceding group in config file: /etc/ka.cnf at line: 3". A path of
// more than path_limit characters keeps only its end, after "...", so that the line
// number always fits. Writes an empty text for other problems.
void describe_defaults_problem(const defaults_status &status, char *buf, size_t size,
                               size_t path_limit);

}  // namespace kasys

#endif  // KASYS_OPTION_FILE_LOADER_H
