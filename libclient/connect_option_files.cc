// Reading connection options from option files at connect time.
//
// The option-file loader hands back the lines of the groups "client" and the
// application's group as long options ("--name" or "--name=value"); each name is
// looked up in the key table below, where an unambiguous prefix in any case is
// enough, and its effect is applied to the options block. Unknown or ambiguous names,
// and keys that need a value but come without one, change nothing. A malformed file
// fails the connect instead of ending the process, as load_defaults would.
#include <limits.h>
#include <string.h>

#include "ka_charset.h"
#include "ka_options.h"
#include "kasys/option_file_loader.h"
#include "libclient/client_internal.h"

namespace libclient {
namespace {

// The keys, in table order; find_type numbers them from 1.
enum class Key : int {
  port = 1,
  socket,
  compress,
  password,
  pipe,
  timeout,
  user,
  init_command,
  host,
  database,
  debug,
  return_found_rows,
  ssl_key,
  ssl_cert,
  ssl_ca,
  ssl_capath,
  character_sets_dir,
  default_character_set,
  interactive_timeout,
  connect_timeout,
  local_infile,
  disable_local_infile,
  replication_probe,
  enable_reads_from_master,
  repl_parse_query,
  ssl_cipher,
  max_allowed_packet,
  read_timeout,
  write_timeout,
};

const char *key_names[] = {"port",
                           "socket",
                           "compress",
                           "password",
                           "pipe",
                           "timeout",
                           "user",
                           "init-command",
                           "host",
                           "database",
                           "debug",
                           "return-found-rows",
                           "ssl-key",
                           "ssl-cert",
                           "ssl-ca",
                           "ssl-capath",
                           "character-sets-dir",
                           "default-character-set",
                           "interactive-timeout",
                           "connect-timeout",
                           "local-infile",
                           "disable-local-infile",
                           "replication-probe",
                           "enable-reads-from-master",
                           "repl-parse-query",
                           "ssl-cipher",
                           "max-allowed-packet",
                           "read-timeout",
                           "write-timeout",
                           nullptr};

constexpr uint32 kKeyCount = sizeof(key_names) / sizeof(key_names[0]) - 1;
static_assert(kKeyCount == static_cast<uint32>(Key::write_timeout),
              "the key names and the Key numbers follow the same order");

const name_list key_table = {kKeyCount, "options", key_names};

// Characters of an option file's path that an error text shows.
constexpr size_t kShownPathLimit = 100;

// Reads a decimal number as atoi does: leading white space and one sign are allowed,
// reading stops at the first non-digit and text without digits is 0. Values past the
// range of int are held at its bounds rather than left undefined.
int decimal_value(const char *text) {
  constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;  // the size of INT_MIN
  const char *p = text;
  while (*p != '\0' && ka_isspace(default_charset_info, *p)) p++;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  if (negative) return static_cast<int>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

// Applies one key. `value` is null when the line had no '='.
void apply_key(orvex_conn_options *options, Key key, const char *value) {
  char **text = nullptr;     // the text slot a valued key replaces
  uint32 *number = nullptr;  // the number slot a valued key sets
  switch (key) {
    case Key::port: number = &options->port; break;
    case Key::socket: text = &options->unix_socket; break;
    case Key::compress: options->compress = 1; return;
    case Key::password: text = &options->password; break;
    case Key::pipe: options->named_pipe = 1; return;
    case Key::timeout:
    case Key::connect_timeout: number = &options->connect_timeout; break;
    case Key::user: text = &options->user; break;
    case Key::init_command: text = &options->init_command; break;
    case Key::host: text = &options->host; break;
    case Key::database: text = &options->db; break;
    case Key::return_found_rows: options->client_flag |= CAP_FOUND_ROWS; return;
    case Key::character_sets_dir: text = &options->charset_dir; break;
    case Key::default_character_set: text = &options->charset_name; break;
    case Key::interactive_timeout: options->client_flag |= CAP_INTERACTIVE; return;
    case Key::local_infile:
      if (value != nullptr && decimal_value(value) == 0)
        options->client_flag &= ~CAP_LOCAL_FILES;
      else
        options->client_flag |= CAP_LOCAL_FILES;
      return;
    case Key::disable_local_infile: options->client_flag &= ~CAP_LOCAL_FILES; return;
    case Key::replication_probe: options->probe_replication = 1; return;
    case Key::enable_reads_from_master: options->no_reads_from_master = 0; return;
    case Key::repl_parse_query: options->parse_queries = 1; return;
    case Key::max_allowed_packet: number = &options->max_allowed_packet; break;
    case Key::ssl_key: text = &options->ssl_key; break;
    case Key::ssl_cert: text = &options->ssl_cert; break;
    case Key::ssl_ca: text = &options->ssl_ca; break;
    case Key::ssl_capath: text = &options->ssl_capath; break;
    case Key::ssl_cipher: text = &options->ssl_cipher; break;
    case Key::read_timeout: number = &options->read_timeout; break;
    case Key::write_timeout: number = &options->write_timeout; break;
    case Key::debug: return;  // accepted and ignored
  }
  if (value == nullptr) return;
  if (text != nullptr) replace_text(text, value);
  if (number != nullptr) *number = static_cast<uint32>(decimal_value(value));
}

// Handles one entry of the loader's vector. The entry lives in the loader's pool
// until free_defaults, so the name is normalised in place.
void apply_entry(orvex_conn_options *options, char *entry) {
  if (entry[0] != '-' || entry[1] != '-') return;
  char *name = entry + 2;
  char *value = nullptr;
  for (char *p = name; *p != '\0'; p++) {
    if (*p == '=') {
      *p = '\0';
      value = p + 1;
      break;
    }
    if (*p == '_') *p = '-';
  }
  const int found = find_type(name, &key_table, FIND_TYPE_KEEP_WORD);
  if (found > 0) apply_key(options, static_cast<Key>(found), value);
}

}  // namespace

bool read_option_files(orvex_conn *conn, const char *file_name, const char *group) {
  const char *groups[] = {"client", group, nullptr};
  char program[] = "client";
  char *program_argv[] = {program, nullptr};
  int argc = 1;
  char **argv = program_argv;
  kasys::defaults_status status;
  // A missing file leaves the vector as it was; connect goes on with what it has.
  if (kasys::read_defaults(file_name, groups, &argc, &argv, &status) < 0) {
    if (status.problem == kasys::defaults_problem::out_of_memory) {
      set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    } else {
      // No client error is about option files; the generic one carries the
      // loader's own text, whose path is shortened so that the line stays in view.
      char message[sizeof conn->net.last_error];
      kasys::describe_defaults_problem(status, message, sizeof message, kShownPathLimit);
      set_server_error(conn, CLIENT_ERR_UNKNOWN, message, strlen(message));
    }
    return false;
  }
  for (int i = 1; i < argc; i++) apply_entry(&conn->options, argv[i]);
  free_defaults(argv);
  return true;
}

}  // namespace libclient
