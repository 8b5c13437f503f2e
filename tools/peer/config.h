// orvex-peer's settings and their command line.
#ifndef TOOLS_PEER_CONFIG_H
#define TOOLS_PEER_CONFIG_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peer {

struct Config {
  std::string socket_path;            // Unix socket to listen on; empty: none
  std::optional<unsigned> port;       // TCP port; 0 picks a free one; unset: none
  std::string bind_address = "127.0.0.1";
  std::string datadir;                // where databases live; empty: a private temporary one
  std::vector<std::string> databases; // databases made at start-up when missing
  // Accounts as (name, password); empty: any user name with an empty password.
  std::vector<std::pair<std::string, std::string>> users;
  bool compress = true;               // offer the compressed protocol
  // Encryption: offered when a certificate is given (PEM files). The key may be in the
  // certificate's file; with a CA, clients must present a certificate it signed.
  std::string tls_cert;
  std::string tls_key;                // empty: the key is in tls_cert's file
  std::string tls_ca;
};

// The port used when neither --socket nor --port is given.
inline constexpr unsigned kDefaultPort = 3306;

// What parse_command_line decided.
struct ParseOutcome {
  enum class Action { run, help, version, fail } action = Action::run;
  std::string error;  // for fail: one line saying what is wrong
};

// Fills `config` from argv (program name first). Accepts "--opt value" and "--opt=value".
ParseOutcome parse_command_line(int argc, char** argv, Config& config);

// The --help text, with the defaults.
std::string usage_text(const char* program);
// The --version line: the program's version and the SQLite it runs on.
std::string version_text();

}  // namespace peer

#endif  // TOOLS_PEER_CONFIG_H
