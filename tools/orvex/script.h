// Runs statements as they come out of the splitter, from piped input, from -e texts
// and from the interactive loop alike: backslash commands are handled here, and
// without --force the first failure stops the run.
#ifndef TOOLS_ORVEX_SCRIPT_H
#define TOOLS_ORVEX_SCRIPT_H

#include <cstdio>
#include <string_view>

#include "tools/orvex/session.h"
#include "tools/orvex/splitter.h"

namespace orvex_cli {

class ScriptRunner {
 public:
  // With keep_going, a failed statement does not stop the run (--force, or a terminal).
  ScriptRunner(Session& session, bool keep_going) : session_(session), keep_going_(keep_going) {}

  // Splits text and runs what is complete. False once the run should stop: \q, or a
  // failure without keep_going.
  bool feed(std::string_view text);
  // End of input: also runs the last statement if it had no terminator.
  bool finish();
  // Reads the whole stream through feed and finish.
  bool run_stream(std::FILE* in);
  // Drops the statement typed so far.
  void clear() { splitter_.clear(); }

  SplitState state() const { return splitter_.state(); }
  bool stopped() const { return stopped_; }
  // Some statement or command failed.
  bool failed() const { return failed_; }

 private:
  void run_pieces();

  Session& session_;
  bool keep_going_;
  bool stopped_ = false;
  bool failed_ = false;
  StatementSplitter splitter_;
  std::vector<Piece> pieces_;
};

// The text \h prints.
extern const char kCommandHelp[];

}  // namespace orvex_cli

#endif  // TOOLS_ORVEX_SCRIPT_H
