// The statements of a query command: the few that orvex-peer answers itself (SHOW
// DATABASES, SHOW TABLES, SHOW SLAVE STATUS/HOSTS, CREATE/DROP DATABASE, USE, LOAD
// DATA LOCAL INFILE, SET AUTOCOMMIT, SET NAMES and the transaction commands), found
// through one table of statement handlers, and every other one, which goes to SQLite.
#ifndef TOOLS_PEER_STATEMENTS_H
#define TOOLS_PEER_STATEMENTS_H

#include <array>
#include <string_view>
#include <vector>

#include "tools/peer/commands.h"
#include "tools/peer/dialect.h"

namespace peer {

class Session;

// Answers the statement `text` of a query command.
After answer_query(Session& s, std::string_view text);

// A statement as its handler sees it.
struct Statement {
  std::string_view text;
  const std::vector<Token>& tokens;
};

// A handler gets the statement and the index of the first token after its leading
// words, and sends the reply itself.
using StatementHandler = After (*)(Session& s, const Statement& st, size_t next);

struct StatementEntry {
  std::array<std::string_view, 3> lead;  // the leading words (case ignored); "" = unused
  StatementHandler handler;
};

// The entry whose leading words begin `tokens`, or null for a statement SQLite runs.
const StatementEntry* find_statement(const std::vector<Token>& tokens);

// --- Small parsing helpers shared by statement handlers --------------------------------

// True when only semicolons remain from token `k` on.
bool at_statement_end(const std::vector<Token>& tokens, size_t k);
// The syntax error reply for a statement that goes wrong at token `k`.
After syntax_error(Session& s, const Statement& st, size_t k);

}  // namespace peer

#endif  // TOOLS_PEER_STATEMENTS_H
