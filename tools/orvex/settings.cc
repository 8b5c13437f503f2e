// Option files and command line; see settings.h.
#include "tools/orvex/settings.h"

#include <string.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ka_options.h"
#include "orvex.h"

namespace orvex_cli {

// The option-file groups that are read, ending with a null pointer because the list is passed
// without a length.
const char* const kOptionGroups[] = {"client", "orvex", nullptr};

void SecretText::assign(const char* text) {
  // Wiping first means that if the vector needs a larger buffer, the one it gives up is already
  // zeroed. text must therefore not point into this object.
  wipe();
  // The + 1 takes the terminating NUL along, so "abc" is stored as four bytes and can be read as a
  // C string.
  bytes_.assign(text, text + std::strlen(text) + 1);
}

void SecretText::wipe() {
  // An ordinary memset before clear() could be optimised away as a dead store. It must come first,
  // because clear() drops the size without erasing the bytes.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

namespace {

// Ids of the options without a short form.
enum : int {
  // Starts above the range of a character, so these ids cannot collide with short options such as
  // 'p'.
  kLocalInfile = 256,
  kConnectTimeout,
  kTimeout,
  kInitCommand,
  kCharsetName,
  kCharsetDir,
  kMaxAllowedPacket,
  kReturnFoundRows,
  kInteractiveTimeout,
  kReplicationProbe,
  kReplParseQuery,
  kReadsFromMaster,
  kIgnored,
  // Shared by all the ssl options; on_option names the one that was given through option->name.
  kIgnoredSsl,
};

// The output booleans; of the three formats the last one given wins.
struct OutputFlags {
  // Each option has its own flag, and on_option passes it to choose_format, which settles the
  // order between them.
  bool batch = false, table = false, vertical = false;
  bool skip_column_names = false;
};

// handle_options calls back without a context argument, so the record being filled
// during one read() is reached through these.
Settings* g_settings = nullptr;
// As these are plain globals, only one read() may run at a time.
OutputFlags* g_outputs = nullptr;
// Only noted during parsing and acted on at the end of read(), so a later bad option still fails
// the run.
bool g_help = false, g_version = false;
std::vector<const char*>* g_wiped = nullptr;  // password texts overwritten in place

// Fields not set here stay zero. Only the port passes a maximum, 65535.
ka_option option(const char* name, int id, const char* help, void* variable, uint32 kind,
                 uint32 argument, int64 default_value = 0, int64 max_value = 0) {
  ka_option o{};
  o.name = name;
  o.id = id;
  o.help_text = help;
  o.variable = variable;
  o.value_kind = kind;
  o.argument_kind = argument;
  o.default_value = default_value;
  o.max_value = max_value;
  return o;
}

// Turning a format off counts only if it is the current choice: after table, then vertical,
// turning table off leaves vertical. Turning the current one off does not bring an earlier one
// back; main then chooses by whether input is a terminal.
void choose_format(Format format, bool on) {
  if (on) {
    g_settings->format = format;
    g_settings->format_chosen = true;
  } else if (g_settings->format_chosen && g_settings->format == format) {
    g_settings->format_chosen = false;
  }
}

void take_password(char* argument) {
  Settings& s = *g_settings;
  s.password_given = true;
  // No value means ask later. The last password option wins: this branch drops a value given
  // earlier, and a later value cancels the question.
  if (argument == nullptr) {
    s.password.wipe();
    s.prompt_password = true;
    return;
  }
  // Must come before the overwriting below, or the stored password would be a row of x's.
  s.password.assign(argument);
  s.prompt_password = false;
  // Nothing else (a process listing, --print-defaults) may see it any more.
  std::memset(argument, 'x', std::strlen(argument));
  // Keeps the address, not the text: masked() uses it to find the argument that held the password.
  g_wiped->push_back(argument);
}

// Most options are stored through the variable in their table entry and need no case here. The
// cases are for those that have no variable, or where the order given matters.
void on_option(int id, const ka_option* option, char* argument) {
  Settings& s = *g_settings;
  switch (id) {
    case '?': g_help = true; break;
    case 'V': g_version = true; break;
    case 'p': take_password(argument); break;
    // Each text stays a separate entry, in the order given, since main splits every one on its
    // own.
    case 'e': s.execute.emplace_back(argument != nullptr ? argument : ""); break;
    case 'B': choose_format(Format::batch, g_outputs->batch); break;
    case 't': choose_format(Format::table, g_outputs->table); break;
    case 'E': choose_format(Format::vertical, g_outputs->vertical); break;
    // Added with |= so that the capability options can be combined.
    case kReturnFoundRows: s.client_flag |= CAP_FOUND_ROWS; break;
    case kInteractiveTimeout: s.client_flag |= CAP_INTERACTIVE; break;
    case kIgnoredSsl:
      std::fprintf(stderr,
                   "orvex: warning: --%s is ignored: this client makes no encrypted "
                   "connections\n",
                   option->name);
      break;
    default: break;
  }
}

// The entries point into s and f, so both must live as long as the table is used, printing help
// included. The password has no variable: its value reaches Settings only through take_password.
// The empty last entry marks the end, as handle_options gets no length.
std::vector<ka_option> build_table(Settings& s, OutputFlags& f) {
  constexpr const char* kNoEffect = "Accepted in option files; has no effect.";
  return {
      option("help", '?', "Display this help and exit.", nullptr, OPT_NONE, ARG_NONE),
      option("version", 'V', "Print the version and exit.", nullptr, OPT_NONE, ARG_NONE),
      option("host", 'h', "Connect to this host (localhost: the Unix socket).", &s.host, OPT_STR,
             ARG_REQUIRED),
      option("user", 'u', "User name to log in with.", &s.user, OPT_STR, ARG_REQUIRED),
      option("password", 'p',
             "Password to log in with. Without a value it is asked for on the terminal.",
             nullptr, OPT_STR, ARG_OPTIONAL),
      option("port", 'P', "TCP port to connect to.", &s.port, OPT_UINT, ARG_REQUIRED, 0, 65535),
      option("socket", 'S', "Unix socket file to connect through.", &s.socket, OPT_STR,
             ARG_REQUIRED),
      option("database", 'D', "Database to use.", &s.database, OPT_STR, ARG_REQUIRED),
      option("compress", 'C', "Use the compressed protocol when the server offers it.",
             &s.compress, OPT_BOOL, ARG_NONE),
      option("local-infile", kLocalInfile,
             "Let LOAD DATA LOCAL INFILE send files from this machine (off unless given).",
             &s.local_infile, OPT_BOOL, ARG_OPTIONAL),
      option("connect-timeout", kConnectTimeout, "Seconds to wait for the connection (0: no limit).",
             &s.connect_timeout, OPT_UINT, ARG_REQUIRED),
      option("execute", 'e', "Run these statements and exit (may be repeated).", nullptr, OPT_STR,
             ARG_REQUIRED),
      option("batch", 'B',
             "Tab-separated output without borders, special characters escaped (the default "
             "when standard input is not a terminal).",
             &f.batch, OPT_BOOL, ARG_NONE),
      option("table", 't', "Output in aligned tables.", &f.table, OPT_BOOL, ARG_NONE),
      option("vertical", 'E', "Output one line per column.", &f.vertical, OPT_BOOL, ARG_NONE),
      option("skip-column-names", 'N', "Do not write column names.", &f.skip_column_names,
             OPT_BOOL, ARG_NONE),
      option("quick", 'q', "Stream each result instead of storing it first (for large results).",
             &s.quick, OPT_BOOL, ARG_NONE),
      option("force", 'f', "Go on after a statement failed.", &s.force, OPT_BOOL, ARG_NONE),
      option("timeout", kTimeout, "The same as --connect-timeout.", &s.connect_timeout, OPT_UINT,
             ARG_REQUIRED),
      option("init-command", kInitCommand, "Statement to run after connecting.", &s.init_command,
             OPT_STR, ARG_REQUIRED),
      option("default-character-set", kCharsetName, "Character set of the connection.",
             &s.charset_name, OPT_STR, ARG_REQUIRED),
      option("character-sets-dir", kCharsetDir, "Directory of the character-set files.",
             &s.charset_dir, OPT_STR, ARG_REQUIRED),
      option("max-allowed-packet", kMaxAllowedPacket, "Largest packet to read from the server.",
             &s.max_allowed_packet, OPT_UINT, ARG_REQUIRED),
      option("return-found-rows", kReturnFoundRows, "Count found rows instead of changed rows.",
             nullptr, OPT_NONE, ARG_NONE),
      option("interactive-timeout", kInteractiveTimeout,
             "Tell the server this is an interactive client.", nullptr, OPT_NONE, ARG_OPTIONAL),
      option("replication-probe", kReplicationProbe, "Probe master and slaves after connecting.",
             &s.replication_probe, OPT_BOOL, ARG_NONE),
      option("repl-parse-query", kReplParseQuery, "Route statements to master and slaves.",
             &s.parse_queries, OPT_BOOL, ARG_NONE),
      option("enable-reads-from-master", kReadsFromMaster, kNoEffect, nullptr, OPT_NONE, ARG_NONE),
      option("pipe", kIgnored, kNoEffect, nullptr, OPT_NONE, ARG_OPTIONAL),
      option("debug", kIgnored, kNoEffect, nullptr, OPT_NONE, ARG_OPTIONAL),
      option("ssl-key", kIgnoredSsl, kNoEffect, nullptr, OPT_NONE, ARG_OPTIONAL),
      option("ssl-cert", kIgnoredSsl, kNoEffect, nullptr, OPT_NONE, ARG_OPTIONAL),
      option("ssl-ca", kIgnoredSsl, kNoEffect, nullptr, OPT_NONE, ARG_OPTIONAL),
      option("ssl-capath", kIgnoredSsl, kNoEffect, nullptr, OPT_NONE, ARG_OPTIONAL),
      option("ssl-cipher", kIgnoredSsl, kNoEffect, nullptr, OPT_NONE, ARG_OPTIONAL),
      ka_option{},
  };
}

// The special first arguments the loader reads: "--print-defaults" is taken out and
// handled here, after the options were parsed, so that a password is never printed.
bool take_print_defaults(std::vector<char*>& args) {
  // The option is looked for only in first place, or in second after a defaults-file option. For
  // "orvex --defaults-file=a --print-defaults", at becomes 2.
  size_t at = 1;
  if (args.size() > 2 && (std::strncmp(args[1], "--defaults-file=", 16) == 0 ||
                          std::strncmp(args[1], "--defaults-extra-file=", 22) == 0))
    at = 2;
  // args ends with a null pointer that counts in its size, so this test keeps strcmp off it:
  // "orvex" alone has size 2, and 2 > 2 is false.
  if (args.size() > at + 1 && std::strcmp(args[at], "--print-defaults") == 0) {
    args.erase(args.begin() + static_cast<long>(at));
    return true;
  }
  return false;
}

// The table lives for the program: ka_print_help and ka_print_variables read it after
// read() returned.
std::vector<ka_option> g_table;
// Global like g_table, whose entries point to it.
OutputFlags g_output_flags;

// arg as --print-defaults shows it: from a password overwritten in it on, "*****".
std::string masked(const char* arg, const std::vector<const char*>& wiped) {
  // Compared as integers, because ordering pointers into different arrays has no defined result.
  const auto begin = reinterpret_cast<uintptr_t>(arg);
  const size_t length = std::strlen(arg);
  for (const char* w : wiped) {
    const auto at = reinterpret_cast<uintptr_t>(w);
    // For "--password=abc" the overwritten text starts at offset 11, which gives
    // "--password=*****". The upper bound is inclusive so that an empty password at the very end
    // is masked too. The number of stars is fixed and does not show the length.
    if (at >= begin && at <= begin + length) return std::string(arg, at - begin) + "*****";
  }
  return arg;
}

}  // namespace

// settings can hold pointers from this argument array, such as the database name, so the reader
// must outlive their use; run() in main.cc keeps both in one scope.
SettingsReader::~SettingsReader() {
  if (loaded_ != nullptr) free_defaults(loaded_);
}

Action SettingsReader::read(int argc, char** argv, Settings& settings) {
  // A copy of the pointers, so that taking out --print-defaults leaves argv itself as it was. The
  // characters are still shared.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  const bool print_defaults = take_print_defaults(args);

  // Leaves out the null pointer added at the end.
  int count = static_cast<int>(args.size()) - 1;
  char** vector = args.data();
  if (load_defaults("ka", const_cast<const char**>(kOptionGroups), &count, &vector) != 0) {
    std::fprintf(stderr, "orvex: the option file given with --defaults-file does not exist\n");
    loaded_ = vector;
    return Action::fail;
  }
  // handle_options moves vector on, so the start is kept here for free_defaults.
  loaded_ = vector;
  // The full list of arguments, saved for --print-defaults before parsing consumes it.
  std::vector<char*> before(vector, vector + count);

  g_settings = &settings;
  g_outputs = &g_output_flags;
  std::vector<const char*> wiped;
  g_wiped = &wiped;
  // Built after the globals are set and before parsing, as on_option relies on them from the first
  // option on.
  g_table = build_table(settings, g_output_flags);
  const int parsed = handle_options(&count, &vector, g_table.data(), on_option);
  // wiped is local to this call, so the global must not keep pointing to it.
  g_wiped = nullptr;
  if (parsed != 0) return Action::fail;

  // Masking has to wait until parsing has recorded where the passwords were.
  for (const char* arg : before) shown_.push_back(masked(arg, wiped));
  settings.column_names = !g_output_flags.skip_column_names;

  for (int i = 0; i < count; ++i) {
    // A name from --database or an option file already fills this place, so "-D shop test" is
    // refused at "test".
    if (settings.database == nullptr) {
      settings.database = vector[i];
    } else {
      std::fprintf(stderr, "orvex: unexpected argument '%s' (one database name at most)\n",
                   vector[i]);
      return Action::fail;
    }
  }
  // Errors come first, then help, version and --print-defaults, whatever their order on the
  // command line.
  if (g_help) return Action::help;
  if (g_version) return Action::version;
  if (print_defaults) return Action::print_defaults;
  return Action::run;
}

// Needs the table that read() built, and shows the current values through its pointers into the
// settings.
void SettingsReader::print_help() const {
  std::printf("orvex %s, the Orvex command-line client\n", ORVEX_CLIENT_VERSION);
  std::printf("Usage: orvex [OPTIONS] [database]\n\n");
  ka_print_help(g_table.data());
  print_defaults("ka", const_cast<const char**>(kOptionGroups));
  ka_print_variables(g_table.data());
}

// Entry 0 is the program name, so the list starts at 1. Passwords were masked when shown_ was
// filled.
void SettingsReader::print_arguments() const {
  std::printf("%s would have been started with the following arguments:\n",
              shown_.empty() ? "orvex" : shown_[0].c_str());
  for (size_t i = 1; i < shown_.size(); ++i) std::printf("%s ", shown_[i].c_str());
  std::printf("\n");
}

}  // namespace orvex_cli
