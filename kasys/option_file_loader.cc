// The option-file loader: reads the option files that apply, keeps the lines of the
// wanted groups as long options ("--name" or "--name=value") and puts them ahead of
// the program's own arguments.
//
// Everything one load_defaults call builds lives in one private pool. Its last piece
// holds a copy of the pool's control record followed by the new argument vector, so
// free_defaults needs nothing but that vector to release it all. Option lines may
// hold passwords, so the pool, the stream buffers and the line buffer are wiped
// before they are released.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ka_charset.h"
#include "ka_containers.h"
#include "ka_files.h"
#include "ka_memory.h"
#include "ka_options.h"
#include "ka_string.h"
#include "kasys/current_error.h"
#include "kasys/option_file_loader.h"
#include "kasys/secret.h"

const char *default_directories[5] = {"/etc/", "/var/orvex/data", "", "~/", nullptr};
const char *defaults_extra_file = nullptr;

namespace kasys {
namespace {

constexpr uint kPoolBlockSize = 512;
constexpr uint kArgumentGrowth = 32;
// Characters one read takes from a line (the buffer holds them and a terminator).
constexpr int kLineBuffer = 4095;
// Longest directory plus file name that is looked at.
constexpr size_t kMaxDirectoryAndName = 508;
// The pool's control record, rounded so that the vector after it stays aligned.
constexpr size_t kPoolRecordSize = KA_ALIGN_SIZE(sizeof(mem_pool));

constexpr char kNoDefaults[] = "--no-defaults";
constexpr char kPrintDefaults[] = "--print-defaults";
constexpr char kDefaultsFile[] = "--defaults-file=";
constexpr char kDefaultsExtraFile[] = "--defaults-extra-file=";

// The bytes of a stream buffer the reader hands to stdio, so that it can wipe them.
constexpr size_t kStreamBuffer = 4096;

// Where a header of a pool block ends and its pieces begin.
constexpr size_t kBlockHeader = KA_ALIGN_SIZE(sizeof(mem_block));

[[noreturn]] void FatalError() {
  fputs("Fatal error in defaults handling. Program aborted\n", stderr);
  exit(1);
}

// Wipes every piece of a chain of pool blocks (the headers stay readable).
void WipeChain(mem_block *block) {
  for (; block != nullptr; block = block->next)
    wipe(reinterpret_cast<char *>(block) + kBlockHeader, block->size - kBlockHeader);
}

// Wipes what the pool holds, then releases it.
void FreeWipedPool(mem_pool *pool) {
  WipeChain(pool->free_chain);
  WipeChain(pool->full_chain);
  free_root(pool, 0);
}

bool IsSpace(char c) { return ka_isspace(default_charset_info, c) != 0; }

// What the file reader needs from its caller, and where it leaves why it stopped.
struct ReadContext {
  mem_pool *pool;
  dynamic_array *options;  // of char *, in the order collected
  const name_list *groups;
  defaults_status *status;
};

// Records a malformed line of path; the reader's result is then -1.
int Malformed(ReadContext *context, defaults_problem problem, const char *path, int line) {
  context->status->problem = problem;
  strmake(context->status->path, path, sizeof(context->status->path) - 1);
  context->status->line = line;
  return -1;
}

// Ends the line at its first '#' outside single or double quotes.
void RemoveEndComment(char *line) {
  char quote = '\0';
  for (char *p = line; *p != '\0'; p++) {
    if ((*p == '\'' || *p == '"') && (quote == '\0' || quote == *p)) {
      quote = quote == '\0' ? *p : '\0';
    } else if (*p == '#' && quote == '\0') {
      *p = '\0';
      return;
    }
  }
}

// Copies value (length characters) to to, replacing the escapes a backslash starts;
// returns the end of what was written.
char *CopyUnescaped(char *to, const char *value, size_t length) {
  const char *end = value + length;
  for (const char *p = value; p < end; p++) {
    if (*p != '\\' || p + 1 == end) {
      *to++ = *p;
      continue;
    }
    char escaped;
    switch (p[1]) {
      case '"': escaped = '"'; break;
      case '\'': escaped = '\''; break;
      case '\\': escaped = '\\'; break;
      case 'b': escaped = '\b'; break;
      case 'n': escaped = '\n'; break;
      case 'r': escaped = '\r'; break;
      case 's': escaped = ' '; break;
      case 't': escaped = '\t'; break;
      default:
        *to++ = *p;  // not an escape: both characters stay
        continue;
    }
    *to++ = escaped;
    p++;
  }
  return to;
}

// Turns one option line of a wanted group into a pooled long option and collects
// it. False when the pool or the array is exhausted.
bool AddOption(ReadContext *context, char *line) {
  RemoveEndComment(line);
  char *equals = strchr(line, '=');
  char *name_end = equals != nullptr ? equals : line + strlen(line);
  while (name_end > line && IsSpace(name_end[-1])) name_end--;
  size_t name_length = static_cast<size_t>(name_end - line);

  const char *value = nullptr;
  size_t value_length = 0;
  if (equals != nullptr) {
    value = equals + 1;
    while (*value != '\0' && IsSpace(*value)) value++;
    const char *value_end = value + strlen(value);
    while (value_end > value && IsSpace(value_end[-1])) value_end--;
    value_length = static_cast<size_t>(value_end - value);
    if (value_length >= 2 && (value[0] == '"' || value[0] == '\'') &&
        value[value_length - 1] == value[0]) {
      value++;
      value_length -= 2;
    }
  }

  size_t size = name_length + 3 + (equals != nullptr ? value_length + 1 : 0);
  char *option = static_cast<char *>(alloc_root(context->pool, static_cast<uint>(size)));
  if (option == nullptr) return false;
  char *end = option;
  *end++ = '-';
  *end++ = '-';
  memcpy(end, line, name_length);
  end += name_length;
  if (equals != nullptr) {
    *end++ = '=';
    end = CopyUnescaped(end, value, value_length);
  }
  *end = '\0';
  return !insert_dynamic(context->options, &option);
}

// Builds the name of the option file dir/file_name+extension into path. False when
// it would not fit a name buffer.
bool BuildPath(char *path, const char *dir, const char *file_name, const char *extension) {
  size_t dir_length = strlen(dir);
  bool slash = dir_length != 0 && dir[dir_length - 1] != '/' && dir[dir_length - 1] != ':';
  bool dot = dir[0] == '~';
  size_t length = dir_length + slash + dot + strlen(file_name) + strlen(extension);
  if (length >= KA_NAME_BUFFER_SIZE) return false;
  strxmov(path, dir, slash ? "/" : "", dot ? "." : "", file_name, extension,
         static_cast<char *>(nullptr));
  return true;
}

// Reads one option file. dir may be null (file_name is then the whole name). Returns
// 0 when the file was read, skipped or unreadable, 1 when it does not exist, -1 when
// it is malformed or memory ran out (its error line has been printed).
int ReadOptionFile(ReadContext *context, const char *dir, const char *file_name,
                   const char *extension) {
  size_t dir_length = dir != nullptr ? strlen(dir) : 0;
  if (dir_length + strlen(file_name) > kMaxDirectoryAndName) return 0;
  char path[KA_NAME_BUFFER_SIZE];
  if (dir != nullptr) {
    if (!BuildPath(path, dir, file_name, extension)) return 0;
  } else {
    strmake(path, file_name, sizeof(path) - 1);
  }
  fn_format(path, path, "", "", FN_UNPACK_DIR);

  struct stat status;
  if (stat(path, &status) != 0) {
    set_current_errno(errno);
    return 1;
  }
  if (S_ISREG(status.st_mode) && (status.st_mode & S_IWOTH)) {
    fprintf(stderr, "warning: World-writeable config file %s is ignored\n", path);
    return 0;
  }
  FILE *file = ka_fopen(path, O_RDONLY, 0);
  if (file == nullptr) return 0;
  // Our own stream buffer, so that what it held can be wiped after the close.
  char *stream_buffer = static_cast<char *>(ka_malloc(kStreamBuffer, 0));
  if (stream_buffer != nullptr) setvbuf(file, stream_buffer, _IOFBF, kStreamBuffer);

  char buff[kLineBuffer];
  int line_number = 0;
  bool found_group = false;
  bool wanted = false;
  int result = 0;
  while (result == 0 && fgets(buff, sizeof(buff), file) != nullptr) {
    line_number++;
    char *line = buff;
    while (*line != '\0' && IsSpace(*line)) line++;
    if (*line == '\0' || *line == '#' || *line == ';') continue;
    if (*line == '[') {
      char *close = strchr(line, ']');
      if (close == nullptr) {
        result = Malformed(context, defaults_problem::bad_group_header, path, line_number);
        continue;
      }
      found_group = true;
      char *name = line + 1;
      while (close > name && IsSpace(close[-1])) close--;
      *close = '\0';
      wanted = find_type(name, context->groups, FIND_TYPE_WHOLE_WORD | FIND_TYPE_KEEP_WORD) > 0;
      continue;
    }
    if (!found_group) {
      result = Malformed(context, defaults_problem::option_outside_group, path, line_number);
      continue;
    }
    if (!wanted) continue;
    if (!AddOption(context, line)) {
      context->status->problem = defaults_problem::out_of_memory;
      result = -1;
    }
  }
  ka_fclose(file, 0);
  free_secret(stream_buffer, kStreamBuffer);
  wipe(buff, sizeof(buff));
  return result;
}

// Reads the files that apply, in search order. Returns the result of the single
// forced file (or conf_file with a directory part), else 0; -1 is fatal.
int ReadAllFiles(ReadContext *context, const char *conf_file, const char *forced_file) {
  if (forced_file != nullptr) return ReadOptionFile(context, nullptr, forced_file, "");
  if (dirname_length(conf_file) != 0) return ReadOptionFile(context, nullptr, conf_file, "");
  for (const char **dir = default_directories; *dir != nullptr; dir++) {
    int result;
    if (**dir == '\0') {
      if (defaults_extra_file == nullptr) continue;
      result = ReadOptionFile(context, nullptr, defaults_extra_file, "");
    } else {
      result = ReadOptionFile(context, *dir, conf_file, ".cnf");
    }
    if (result < 0) return result;
  }
  return 0;
}

// The last piece of the pool: room for the control record and a vector of entries
// pointers, or null.
char **AllocateVector(mem_pool *pool, size_t entries) {
  size_t size = kPoolRecordSize + entries * sizeof(char *);
  if (size > UINT32_MAX) return nullptr;
  char *block = static_cast<char *>(alloc_root(pool, static_cast<uint>(size)));
  if (block == nullptr) return nullptr;
  return reinterpret_cast<char **>(block + kPoolRecordSize);
}

// Stores the pool's record ahead of vector, after the pool's last allocation.
void SealPool(const mem_pool *pool, char **vector) {
  memcpy(reinterpret_cast<char *>(vector) - kPoolRecordSize, pool, sizeof(mem_pool));
}

// The failure exit of read_defaults: everything built so far is released.
int Failed(mem_pool *pool, dynamic_array *options, defaults_status *status) {
  if (status->problem == defaults_problem::none) status->problem = defaults_problem::out_of_memory;
  if (options != nullptr) delete_dynamic(options);
  FreeWipedPool(pool);
  return -1;
}

}  // namespace

int read_defaults(const char *conf_file, const char **groups, int *argc, char ***argv,
                  defaults_status *status) {
  *status = defaults_status{};
  mem_pool pool;
  init_alloc_root(&pool, kPoolBlockSize, 0);
  int count = *argc;
  char **args = *argv;
  char *program = count >= 1 ? args[0] : const_cast<char *>("");

  if (count >= 2 && strcmp(args[1], kNoDefaults) == 0) {
    char **vector = AllocateVector(&pool, static_cast<size_t>(count));
    if (vector == nullptr) return Failed(&pool, nullptr, status);
    vector[0] = program;
    for (int i = 2; i < count; i++) vector[i - 1] = args[i];
    vector[count - 1] = nullptr;
    SealPool(&pool, vector);
    *argc = count - 1;
    *argv = vector;
    return 0;
  }

  const char *forced_file = nullptr;
  int consumed = 0;
  if (count >= 2) {
    if (is_prefix(args[1], kDefaultsFile)) {
      forced_file = strchr(args[1], '=') + 1;
      consumed = 1;
    } else if (is_prefix(args[1], kDefaultsExtraFile)) {
      defaults_extra_file = strchr(args[1], '=') + 1;
      consumed = 1;
    }
  }

  static const char *no_groups[] = {nullptr};
  if (groups == nullptr) groups = no_groups;
  uint32 group_count = 0;
  while (groups[group_count] != nullptr) group_count++;
  name_list group_list = {group_count, "defaults", groups};
  dynamic_array options;
  if (init_dynamic_array(&options, sizeof(char *), count > 0 ? static_cast<uint>(count) : 0,
                         kArgumentGrowth))
    return Failed(&pool, nullptr, status);

  ReadContext context = {&pool, &options, &group_list, status};
  int result = ReadAllFiles(&context, conf_file, forced_file);
  if (result < 0) return Failed(&pool, &options, status);

  // The caller's arguments after the program name and the consumed one.
  int first_rest = 1 + consumed;
  if (first_rest < count && strcmp(args[first_rest], kPrintDefaults) == 0) {
    status->print_requested = true;
    first_rest++;
  }
  int rest = count > first_rest ? count - first_rest : 0;
  size_t new_count = 1 + options.count + static_cast<size_t>(rest);
  char **vector = new_count <= INT32_MAX ? AllocateVector(&pool, new_count + 1) : nullptr;
  if (vector == nullptr) return Failed(&pool, &options, status);
  vector[0] = program;
  if (options.count != 0) memcpy(vector + 1, options.items, options.count * sizeof(char *));
  for (int i = 0; i < rest; i++) vector[1 + options.count + i] = args[first_rest + i];
  vector[new_count] = nullptr;
  SealPool(&pool, vector);
  delete_dynamic(&options);
  *argc = static_cast<int>(new_count);
  *argv = vector;
  return result;
}

void describe_defaults_problem(const defaults_status &status, char *buf, size_t size,
                               size_t path_limit) {
  const char *path = status.path;
  size_t length = strlen(path);
  const char *cut = "";
  if (length > path_limit) {
    cut = "...";
    path += length - (path_limit > 3 ? path_limit - 3 : 0);
  }
  if (status.problem == defaults_problem::bad_group_header)
    snprintf(buf, size, "Wrong group definition in config file: %s%s at line %d", cut, path,
             status.line);
  else if (status.problem == defaults_problem::option_outside_group)
    snprintf(buf, size, "Found option without preceding group in config file: %s%s at line: %d",
             cut, path, status.line);
  else if (size != 0)
    buf[0] = '\0';
}

}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

int load_defaults(const char *conf_file, const char **groups, int *argc, char ***argv) {
  defaults_status status;
  int result = read_defaults(conf_file, groups, argc, argv, &status);
  if (result < 0) {
    if (status.problem != defaults_problem::out_of_memory) {
      char message[KA_NAME_BUFFER_SIZE + 80];
      describe_defaults_problem(status, message, sizeof(message), sizeof(status.path));
      fprintf(stderr, "error: %s\n", message);
    }
    FatalError();
  }
  if (status.print_requested) {
    char **vector = *argv;
    printf("%s would have been started with the following arguments:\n", vector[0]);
    for (int i = 1; i < *argc; i++) printf("%s ", vector[i]);
    putchar('\n');
    exit(0);
  }
  return result;
}

void free_defaults(char **argv) {
  // The record lives inside the pool it describes: copy it out before freeing.
  mem_pool pool;
  memcpy(&pool, reinterpret_cast<char *>(argv) - kPoolRecordSize, sizeof(mem_pool));
  FreeWipedPool(&pool);
}

void print_defaults(const char *conf_file, const char **groups) {
  fputs("\nDefault options are read from the following files in the given order:\n", stdout);
  if (dirname_length(conf_file) != 0) {
    fputs(conf_file, stdout);
    putchar('\n');
  } else {
    for (const char **dir = default_directories; *dir != nullptr; dir++) {
      const char *d = *dir;
      if (*d == '\0') {
        if (defaults_extra_file != nullptr) printf("%s ", defaults_extra_file);
        continue;
      }
      size_t length = strlen(d);
      bool slash = d[length - 1] != '/' && d[length - 1] != ':';
      printf("%s%s%s%s.cnf ", d, slash ? "/" : "", d[0] == '~' ? "." : "", conf_file);
    }
    putchar('\n');
  }
  fputs("The following groups are read:", stdout);
  for (const char **group = groups; group != nullptr && *group != nullptr; group++)
    printf(" %s", *group);
  fputs("\nThe following options may be given as the first argument:\n"
        "--print-defaults\tPrint the program argument list and exit\n"
        "--no-defaults\t\tDon't read default options from any options file\n"
        "--defaults-file=#\tOnly read default options from the given file #\n"
        "--defaults-extra-file=# Read this file after the global files are read\n",
        stdout);
}
