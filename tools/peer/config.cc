// Command-line parsing for orvex-peer; see config.h.
#include "tools/peer/config.h"

#include "tools/peer/datadir.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace peer {

namespace {

// port is set only on success. The digit test refuses forms strtoul would take, such as "+80" or "
// 80", while leading zeros pass: "00080" is 80.
bool parse_port(const std::string& text, unsigned& port) {
  // Five digits are enough for the largest port and keep the value at 99999 or less, so strtoul
  // cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > 65535) return false;
  port = static_cast<unsigned>(v);
  return true;
}

}  // namespace

// Options are written into config as they are met, so after a failure it holds whatever came
// before the bad argument. The first help, version or error ends the parse: "--help --bad" shows
// the help, "--bad --help" fails.
ParseOutcome parse_command_line(int argc, char** argv, Config& config) {
  auto fail = [](std::string why) { return ParseOutcome{ParseOutcome::Action::fail, std::move(why)}; };
  // Set by --socket and --port whatever the value, so "--port 0" counts too; --bind does not, and
  // alone it goes with the default port.
  bool listen_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    // Only the first '=' splits, so "--user=ann:a=b" gives "--user" and "ann:a=b". arg is a copy,
    // so argv stays whole for the error message.
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto flag = [&](std::string_view name) { return arg == name; };
    // Takes the option's value from "=value" or the next argument.
    std::string value;
    // An inline value is used even when empty: "--socket=" does not reach for the next argument,
    // and the caller's empty test refuses it. Otherwise ++i moves the loop's own index, so the
    // value is not parsed again as an option.
    auto take = [&]() -> bool {
      if (inline_value) {
        value = *inline_value;
        return true;
      }
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };

    if (flag("--help") || flag("-h")) return {ParseOutcome::Action::help, {}};
    if (flag("--version") || flag("-V")) return {ParseOutcome::Action::version, {}};
    if (flag("--no-compress")) {
      if (inline_value) return fail("--no-compress takes no value");
      config.compress = false;
    } else if (flag("--socket")) {
      if (!take() || value.empty()) return fail("--socket needs a path");
      config.socket_path = value;
      listen_given = true;
    } else if (flag("--port")) {
      unsigned port = 0;
      if (!take() || !parse_port(value, port)) return fail("--port needs a number from 0 to 65535");
      config.port = port;
      listen_given = true;
    } else if (flag("--bind")) {
      if (!take() || value.empty()) return fail("--bind needs an address");
      config.bind_address = value;
    } else if (flag("--datadir")) {
      if (!take() || value.empty()) return fail("--datadir needs a directory");
      config.datadir = value;
    } else if (flag("--database")) {
      if (!take() || !valid_database_name(value)) {
        return fail("--database needs a name of letters, digits, '_' and '$' (at most " +
                    std::to_string(kMaxDatabaseName) + ")");
      }
      config.databases.push_back(value);
    } else if (flag("--user")) {
      if (!take()) return fail("--user needs NAME:PASSWORD");
      // Splits at the first colon: "ann:a:b" is user ann with password "a:b", so a name cannot
      // hold a colon. "ann:" gives an empty password; ":x" and "ann" are refused.
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) return fail("--user needs NAME:PASSWORD (got '" + value + "')");
      std::string name = value.substr(0, colon);
      std::string password = value.substr(colon + 1);
      bool replaced = false;
      // A repeated name takes the last password and keeps its place in the list, so no second
      // entry is added for it.
      for (auto& u : config.users) {
        if (u.first == name) {
          u.second = password;
          replaced = true;
        }
      }
      if (!replaced) config.users.emplace_back(std::move(name), std::move(password));
    } else if (flag("--ssl-cert") || flag("--ssl-key") || flag("--ssl-ca")) {
      if (!take() || value.empty()) return fail(arg + " needs a file");
      (flag("--ssl-cert") ? config.tls_cert : flag("--ssl-key") ? config.tls_key : config.tls_ca) = value;
    } else {
      // argv[i] still has the "=value" that arg has lost; no value was taken, so i still points at
      // the unknown argument.
      return fail("unknown argument '" + std::string(argv[i]) + "' (try --help)");
    }
  }
  // Checked after the loop, so the three options may come in any order. With both key and CA but
  // no certificate, the message names --ssl-key.
  if (config.tls_cert.empty() && (!config.tls_key.empty() || !config.tls_ca.empty())) {
    return fail(std::string(config.tls_key.empty() ? "--ssl-ca" : "--ssl-key") + " needs --ssl-cert");
  }
  if (!listen_given) config.port = kDefaultPort;
  return {};
}

// The option list is kept by hand: an option added to parse_command_line needs its line here too.
// program may be null, as argv[0] is when argc is 0.
std::string usage_text(const char* program) {
  std::string p = program != nullptr ? program : "orvex-peer";
  return "Usage: " + p +
         " [--socket PATH] [--port N] [--bind ADDR] [--datadir DIR]\n"
         "       [--database NAME]... [--user NAME:PASSWORD]... [--no-compress]\n"
         "       [--ssl-cert FILE [--ssl-key FILE] [--ssl-ca FILE]]\n"
         "\n"
         "A small Orvex-protocol server for tests and development; it runs SQL on\n"
         "SQLite databases, one file per database in the data directory.\n"
         "\n"
         "  --socket PATH         listen on the Unix socket PATH (a stale socket file is replaced)\n"
         "  --port N              listen on TCP port N; 0 picks a free port\n"
         "                        (default: port " + std::to_string(kDefaultPort) +
         " when neither --socket nor --port is given)\n"
         "  --bind ADDR           IPv4 or IPv6 address for the TCP port, :: for both (default: 127.0.0.1)\n"
         "  --datadir DIR         directory of the databases, one NAME.sqlite file each\n"
         "                        (made when missing; default: a private temporary\n"
         "                        directory, removed when the peer stops)\n"
         "  --database NAME       make database NAME at start-up unless it exists; repeatable\n"
         "  --user NAME:PASSWORD  accept user NAME with PASSWORD (may be empty); repeatable.\n"
         "                        Default when no --user is given: any user name is accepted\n"
         "                        with an empty password, and refused with any other.\n"
         "  --no-compress         do not offer the compressed protocol\n"
         "  --ssl-cert FILE       offer encrypted connections with this PEM certificate (chain)\n"
         "  --ssl-key FILE        its PEM private key (default: in the certificate's file)\n"
         "  --ssl-ca FILE         require client certificates signed by these PEM CA certificates\n"
         "                        (clients that do not encrypt are then refused)\n"
         "  --help                show this text\n"
         "  --version             show the version and exit\n"
         "\n"
         "Once listening it prints one line, 'ready port=N socket=PATH' (the parts that\n"
         "apply), on standard output. SIGTERM, SIGINT or the shutdown command stops it\n"
         "cleanly (exit status 0).\n";
}

std::string version_text() {
  // sqlite3_libversion reports the library in use at run time, which may differ from the header
  // the peer was built with.
  return std::string("orvex-peer ") + PEER_VERSION + " (SQLite " + sqlite3_libversion() + ")\n";
}

}  // namespace peer
