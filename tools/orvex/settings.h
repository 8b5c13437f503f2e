// What the user asked for: the option files (groups "client" and "orvex") followed by
// the command line, parsed with the library's option parser into one Settings record.
#ifndef TOOLS_ORVEX_SETTINGS_H
#define TOOLS_ORVEX_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/orvex/formats.h"

namespace orvex_cli {

// A password held in memory that is wiped when it is replaced or goes away; never
// copied.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  void assign(const char* text);
  void wipe();
  bool empty() const { return bytes_.size() <= 1; }
  const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }

 private:
  std::vector<char> bytes_;  // the text and its zero byte, or nothing
};

struct Settings {
  // Connection.
  const char* host = nullptr;
  const char* user = nullptr;
  const char* socket = nullptr;
  const char* database = nullptr;
  const char* init_command = nullptr;
  const char* charset_name = nullptr;
  const char* charset_dir = nullptr;
  uint32_t port = 0;
  uint32_t connect_timeout = 0;
  uint32_t max_allowed_packet = 0;
  uint32_t client_flag = 0;     // capability flags asked for by option-file keys
  bool compress = false;
  bool local_infile = false;
  bool replication_probe = false;
  bool parse_queries = false;
  SecretText password;
  bool password_given = false;  // a password option was seen
  bool prompt_password = false; // ... without a value: ask on the terminal

  // What to run and how to show it.
  std::vector<std::string> execute;  // -e texts, in order
  Format format = Format::batch;
  bool format_chosen = false;        // -B, -t or -E given
  bool column_names = true;
  bool quick = false;                // stream results instead of storing them
  bool force = false;                // go on after an error
};

// What parse_settings found the program should do.
enum class Action { run, help, version, print_defaults, fail };

// Reads the option files and argv into settings. argv is the program's own vector: a
// password given on the command line is overwritten there once copied. The returned
// Action says whether to run, to print help, version or the arguments, or that a
// message was printed and the program should exit with status 1.
class SettingsReader {
 public:
  SettingsReader() = default;
  ~SettingsReader();
  SettingsReader(const SettingsReader&) = delete;
  SettingsReader& operator=(const SettingsReader&) = delete;

  Action read(int argc, char** argv, Settings& settings);
  // The help screen: options, option files and the values after reading the options.
  void print_help() const;
  // The arguments the option files and the command line gave, passwords masked.
  void print_arguments() const;

 private:
  char** loaded_ = nullptr;           // the vector load_defaults built (owns file texts)
  std::vector<std::string> shown_;    // the arguments for print_arguments
};

// The option groups read from the option files.
extern const char* const kOptionGroups[];

}  // namespace orvex_cli

#endif  // TOOLS_ORVEX_SETTINGS_H
