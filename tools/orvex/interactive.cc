// The interactive loop; see interactive.h.
#include "tools/orvex/interactive.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvex_cli {
namespace {

// ORVEX_HISTFILE wins over HOME. With neither set the path is empty, and run_interactive then
// neither loads nor saves a history.
std::string history_path() {
  if (const char* file = std::getenv("ORVEX_HISTFILE")) return file;
  if (const char* home = std::getenv("HOME")) return std::string(home) + "/.orvex_history";
  return "";
}

// "quit" or "exit" typed alone (a trailing ';' allowed) ends the session.
bool is_quit_word(const std::string& line) {
  // Semicolons are stripped only at the end: " quit ; " matches, "; quit" does not. A line of
  // nothing but blanks and semicolons leaves end at npos and is no quit word. Case matters.
  size_t begin = line.find_first_not_of(" \t");
  size_t end = line.find_last_not_of(" \t;");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
  const std::string word = line.substr(begin, end - begin + 1);
  return word == "quit" || word == "exit";
}

void save_history(const std::string& path) {
  if (path.empty()) return;
  // History holds what was typed, so only its owner may read it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // A history that cannot be saved is given up silently; it does not change the outcome of the
  // session.
  if (fd < 0) return;
  ::close(fd);
  write_history(path.c_str());
}

}  // namespace

// Each prompt is seven characters wide, so continued lines stay aligned with the first.
const char* prompt_for(SplitState state) {
  switch (state) {
    case SplitState::empty: return "orvex> ";
    case SplitState::statement: return "    -> ";
    case SplitState::single_quote: return "    '> ";
    case SplitState::double_quote: return "    \"> ";
    case SplitState::backtick: return "    `> ";
    case SplitState::block_comment: return "   /*> ";
  }
  return "orvex> ";
}

void run_interactive(ScriptRunner& runner, orvex_conn* conn) {
  std::printf("Connected to %s, server version %s, connection id %u.\n",
              orvex_get_host_info(conn), orvex_get_server_info(conn), orvex_thread_id(conn));
  std::printf("Type \\h for help, \\c to drop a statement, \\q to quit.\n\n");
  std::fflush(stdout);

  rl_readline_name = const_cast<char*>("orvex");
  // Sets up the history list before read_history fills it.
  using_history();
  const std::string history = history_path();
  if (!history.empty()) read_history(history.c_str());

  while (!runner.stopped()) {
    char* typed = readline(prompt_for(runner.state()));
    if (typed == nullptr) {  // end of input: the cursor still stands after the prompt
      std::printf("\n");
      break;
    }
    std::string line(typed);
    std::free(typed);
    // Tested only between statements: inside an open statement or quote, "exit" is part of the
    // text being typed.
    if (runner.state() == SplitState::empty && is_quit_word(line)) break;
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    // readline strips the line end. Putting it back keeps "select" and "1" on two lines from
    // joining into "select1".
    line.push_back('\n');
    runner.feed(line);
  }
  // The end of input, a quit word and \q all arrive here. finish() is not called, so a statement
  // still open at that point is not sent.
  save_history(history);
  std::printf("Bye\n");
  std::fflush(stdout);
}

}  // namespace orvex_cli
