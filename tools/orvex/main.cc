// orvex, the command-line client: reads its settings, connects, and runs statements
// from -e, from piped input, or typed on a terminal. Exit status 0 when every
// statement succeeded, 1 otherwise.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "ka_error.h"
#include "orvex.h"
#include "tools/orvex/interactive.h"
#include "tools/orvex/script.h"
#include "tools/orvex/session.h"
#include "tools/orvex/settings.h"

namespace orvex_cli {
namespace {

// Asks for the password on the terminal. Without one to ask on (getpass would read the
// statements on standard input instead) the run fails.
bool ask_password(Settings& settings) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    std::fprintf(stderr, "orvex: no terminal to ask for the password on; give it a value\n");
    return false;
  }
  ::close(tty);
  char* answer = get_tty_password(nullptr);
  settings.password.assign(answer);
  explicit_bzero(answer, strlen(answer));
  ka_no_flags_free(answer);
  return true;
}

int run(int argc, char** argv) {
  Settings settings;
  SettingsReader reader;
  switch (reader.read(argc, argv, settings)) {
    case Action::fail: return 1;
    case Action::help: reader.print_help(); return 0;
    case Action::version:
      std::printf("orvex %s (client library %s, protocol %d)\n", ORVEX_CLIENT_VERSION,
                  orvex_get_client_info(), ORVEX_PROTOCOL_VERSION);
      return 0;
    case Action::print_defaults: reader.print_arguments(); return 0;
    case Action::run: break;
  }

  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  const bool interactive = terminal && settings.execute.empty();
  if (settings.prompt_password && !ask_password(settings)) return 1;

  Session session(stdout, stderr);
  if (!session.connect(settings)) return 1;
  OutputSettings& output = session.output();
  output.format = settings.format_chosen ? settings.format : terminal ? Format::table : Format::batch;
  output.column_names = settings.column_names;
  output.quick = settings.quick;
  output.summaries = output.format != Format::batch;
  output.blank_line = interactive;

  bool failed = false;
  if (!settings.execute.empty()) {
    for (const std::string& text : settings.execute) {
      // Each -e text is split on its own, so an open quote in one does not swallow the next.
      ScriptRunner runner(session, settings.force);
      runner.feed(text);
      runner.finish();
      failed = failed || runner.failed();
      if (runner.stopped()) break;
    }
  } else if (interactive) {
    ScriptRunner runner(session, true);
    run_interactive(runner, session.connection());
    failed = runner.failed();
  } else {
    ScriptRunner runner(session, settings.force);
    runner.run_stream(stdin);
    failed = runner.failed();
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace orvex_cli

int main(int argc, char** argv) {
  ka_progname = "orvex";
  if (orvex_server_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "orvex: the client library could not be set up\n");
    return 1;
  }
  const int status = orvex_cli::run(argc, argv);
  orvex_server_end();
  return status;
}
