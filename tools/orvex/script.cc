// Running split statements; see script.h.
#include "tools/orvex/script.h"

#include <string>

namespace orvex_cli {

// Of these, run_pieces has branches for \h and \q; a command piece with any other letter is
// reported as unknown.
const char kCommandHelp[] =
    "Statements end with ';', \\g or \\G. Commands:\n"
    "  \\c  drop the statement being typed\n"
    "  \\g  send the statement\n"
    "  \\G  send the statement and show its rows vertically (one line per column)\n"
    "  \\h  show this help\n"
    "  \\q  quit (also: quit, exit, or end of input)\n";

bool ScriptRunner::feed(std::string_view text) {
  if (stopped_) return false;
  // text may end anywhere, even inside a quote: the splitter keeps its state for the next call.
  splitter_.feed(text, pieces_);
  run_pieces();
  return !stopped_;
}

bool ScriptRunner::finish() {
  if (stopped_) return false;
  splitter_.finish(pieces_);
  run_pieces();
  return !stopped_;
}

bool ScriptRunner::run_stream(std::FILE* in) {
  char chunk[65536];
  size_t got;
  // A chunk may cut a statement in two; the next feed completes it. After a stop, finish is
  // skipped, so an unfinished rest does not run.
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
    if (!feed(std::string_view(chunk, got))) return false;
  return finish();
}

void ScriptRunner::run_pieces() {
  for (const Piece& piece : pieces_) {
    // Whatever follows \q or a fatal failure in the same text is dropped: "select 1; \q select 2;"
    // runs only the first statement.
    if (stopped_) break;
    bool ok = true;
    if (piece.kind == Piece::Kind::statement) {
      ok = session_.run(piece.text, piece.vertical);
    } else if (piece.command == 'q') {
      stopped_ = true;
    } else if (piece.command == 'h') {
      std::fputs(kCommandHelp, stdout);
      std::fflush(stdout);
    } else {
      const std::string message = std::string("unknown command '\\") + piece.command + "'";
      session_.report(message.c_str());
      ok = false;
    }
    if (!ok) {
      failed_ = true;
      // Failed output stops the run even with keep_going, as later results could not be shown
      // either.
      if (!keep_going_ || session_.output_failed()) stopped_ = true;
    }
  }
  pieces_.clear();
}

}  // namespace orvex_cli
