// Helpers shared by the client API's files; none of them is exported.
//
// Error texts: every error that lands in a handle goes through set_error or
// set_server_error, so the message always fits net_channel.last_error (at most 199
// characters and a zero byte).
#ifndef LIBCLIENT_CLIENT_INTERNAL_H
#define LIBCLIENT_CLIENT_INTERNAL_H

#include "orvex.h"
#include "libclient/connection.h"

namespace libclient {

// Block size of a handle's field pool, used whenever the pool is (re)initialised.
inline constexpr uint kFieldPoolBlockSize = 8192;

// The table text of client error `code` (2000..2027); "" for a number outside it.
const char *client_error_text(unsigned code);

// Sets the handle's error to client error `code` with its table text used as a
// printf format for the arguments that follow (none for a plain text).
void set_error(orvex_conn *conn, unsigned code, ...);

// Sets the handle's error to a server error: `number` and `length` bytes of `text`,
// cut to what last_error holds.
void set_server_error(orvex_conn *conn, unsigned number, const char *text, size_t length);

// Clears the handle's error.
void clear_error(orvex_conn *conn);


// Frees every text of an options block (the password wiped first) and zeroes it.
void free_options(orvex_conn_options *options);

// A deep copy of an options block into *to; false, with nothing held, when out of
// memory (reported by the allocator).
bool copy_options(const orvex_conn_options &from, orvex_conn_options *to);

// Replaces *slot by a copy of text (made with error reporting); the old text is
// wiped and freed after the copy, so text may be the old value itself (and a slot
// that held a password leaves nothing behind). Null text clears it.
void replace_text(char **slot, const char *text);

// Applies the option files named by file_name (a base name such as "ka") and the
// groups "client" and `group` to the handle's options block. False, with the error
// in the handle and the options unchanged, when a file is malformed (the text names
// the file and the line) or memory runs out.
bool read_option_files(orvex_conn *conn, const char *file_name, const char *group);

// Asks the server for its master and slaves and builds the handle's group from the
// answer. Returns 0, or 1 with the error (if any) in the handle.
int run_probe(orvex_conn *conn);

// Closes the members of the handle's master/slave group that the handle owns.
void close_group(orvex_conn *conn);

// After the record at `old_address` was copied over `conn`, points every group
// pointer that still names the old address at `conn`.
void repair_group_after_move(orvex_conn *conn, const orvex_conn *old_address);

}  // namespace libclient

#endif  // LIBCLIENT_CLIENT_INTERNAL_H
