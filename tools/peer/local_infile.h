// LOAD DATA LOCAL INFILE: the peer asks the client for a file of its own and inserts
// one row per line.
//
//   LOAD DATA [LOW_PRIORITY | CONCURRENT] LOCAL INFILE 'file' [REPLACE | IGNORE]
//     INTO TABLE t
//     [FIELDS | COLUMNS [TERMINATED BY 'x'] [ESCAPED BY 'x']]
//     [LINES TERMINATED BY 'x']
//     [IGNORE n LINES]
//     [(column, ...)]
//
// Fields are separated by a tab and lines end with a line feed unless told otherwise.
// With the escape character (backslash unless told otherwise) \0 \b \n \r \t \Z stand
// for NUL, backspace, line feed, carriage return, tab and control-Z, a field of just \N
// for NULL, and the escape before any other byte (a separator too) for that byte. A
// line with fewer fields than columns leaves the rest at their defaults; extra fields
// are ignored; both count as warnings. The rows go in all together or not at all.
//
// The reply is a status reply whose affected rows are the rows inserted, with the info
// "Records: N  Deleted: 0  Skipped: S  Warnings: W" (S: rows an IGNORE left out). A
// client that sends no data at all (only the closing empty packet, as a client does
// when it can't or won't send the file) gets the same reply with 0 rows.
// LOAD DATA without LOCAL would read the peer's own files and is refused (1148).
#ifndef TOOLS_PEER_LOCAL_INFILE_H
#define TOOLS_PEER_LOCAL_INFILE_H

#include "tools/peer/statements.h"

namespace peer {

// The handler of LOAD DATA; `next` is the token after "LOAD DATA".
After load_data(Session& s, const Statement& st, size_t next);

}  // namespace peer

#endif  // TOOLS_PEER_LOCAL_INFILE_H
