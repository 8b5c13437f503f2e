// The loop on a terminal: line editing and history through libedit, a prompt that
// shows whether a statement, a quoted text or a comment is open, and statements that
// may span many lines.
#ifndef TOOLS_ORVEX_INTERACTIVE_H
#define TOOLS_ORVEX_INTERACTIVE_H

#include "tools/orvex/script.h"

namespace orvex_cli {

// Reads lines until \q, quit, exit or the end of input, running the statements on the
// runner's session. History is kept in $ORVEX_HISTFILE, else ~/.orvex_history (made
// readable by its owner only).
void run_interactive(ScriptRunner& runner, orvex_conn* conn);

// The prompt for the splitter's state.
const char* prompt_for(SplitState state);

}  // namespace orvex_cli

#endif  // TOOLS_ORVEX_INTERACTIVE_H
