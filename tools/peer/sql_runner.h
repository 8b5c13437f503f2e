// Running SQL on a connection's SQLite handle and sending the outcome back.
#ifndef TOOLS_PEER_SQL_RUNNER_H
#define TOOLS_PEER_SQL_RUNNER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/peer/commands.h"
#include "tools/peer/database.h"
#include "tools/peer/result_encoding.h"

namespace peer {

class Session;

// Runs one statement, already in SQLite's form, and sends its outcome: a result set
// when it yields columns, else a status reply, or an error reply. `verb` is the
// statement's first word in lower case; INSERT, REPLACE, UPDATE and DELETE report the
// rows they changed (INSERT and REPLACE also the new row id, and an information text
// when more than one row went in; UPDATE always). With autocommit off a transaction is
// opened first, as every statement but the transaction commands runs inside one.
After run_sql(Session& s, std::string_view sql, std::string_view verb);

using TextRow = std::vector<std::optional<std::string>>;
// Sends a result set made by the peer itself.
After send_result(Session& s, const std::vector<ColumnDef>& columns, const std::vector<TextRow>& rows);

// The error reply for a failed statement on the session's handle: SQLite's, or "No
// database selected" when the statement needed a database and none is selected.
ServerError statement_error(Session& s, int rc);

}  // namespace peer

#endif  // TOOLS_PEER_SQL_RUNNER_H
