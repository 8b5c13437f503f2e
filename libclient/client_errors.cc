// The client error table (numbers 2000..2027) and set_error, the rule by which every
// error, the client's own or the server's, lands in a handle.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ka_error.h"
#include "libclient/client_internal.h"

const char *client_errors[CLIENT_ERR_COUNT + 1] = {
    "Unknown Orvex error",
    "Can't create UNIX socket (%d)",
    "Can't connect to local Orvex server through socket '%-.100s' (%d)",
    "Can't connect to Orvex server on '%-.100s' (%d)",
    "Can't create TCP/IP socket (%d)",
    "Unknown Orvex Server Host '%-.100s' (%d)",
    "Orvex server has gone away",
    "Protocol mismatch. Server Version = %d Client Version = %d",
    "Orvex client run out of memory",
    "Wrong host info",
    "Localhost via UNIX socket",
    "%-.100s via TCP/IP",
    "Error in server handshake",
    "Lost connection to Orvex server during query",
    "Commands out of sync;  You can't run this command now",
    "%-.100s via named pipe",
    "Can't wait for named pipe to host: %-.64s  pipe: %-.32s (%lu)",
    "Can't open named pipe to host: %-.64s  pipe: %-.32s (%lu)",
    "Can't set state of named pipe to host: %-.64s  pipe: %-.32s (%lu)",
    "Can't initialize character set %-.32s (path: %-.100s)",
    "Got packet bigger than 'max_allowed_packet'",
    "Embedded server",
    "Error on SHOW SLAVE STATUS:",
    "Error on SHOW SLAVE HOSTS:",
    "Error connecting to slave:",
    "Error connecting to master:",
    "SSL connection error",
    "Malformed packet",
    nullptr,
};

void init_client_errs(void) { ka_errmsg[CLIENT_ERR_FIRST / 1000] = client_errors; }

namespace libclient {

const char *client_error_text(unsigned code) {
  if (code < CLIENT_ERR_FIRST || code > CLIENT_ERR_LAST) return "";
  return client_errors[code - CLIENT_ERR_FIRST];
}

void set_error(orvex_conn *conn, unsigned code, ...) {
  conn->net.last_errno = code;
  va_list args;
  va_start(args, code);
  // The table texts are the formats; their arguments are checked by each caller
  // against the table. snprintf cuts the text to what last_error holds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsnprintf(conn->net.last_error, sizeof conn->net.last_error, client_error_text(code), args);
#pragma GCC diagnostic pop
  va_end(args);
}

void set_server_error(orvex_conn *conn, unsigned number, const char *text, size_t length) {
  conn->net.last_errno = number;
  if (length > sizeof conn->net.last_error - 1) length = sizeof conn->net.last_error - 1;
  memcpy(conn->net.last_error, text, length);
  conn->net.last_error[length] = '\0';
}

void clear_error(orvex_conn *conn) {
  conn->net.last_errno = 0;
  conn->net.last_error[0] = '\0';
}

}  // namespace libclient
