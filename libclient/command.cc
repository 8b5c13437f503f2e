// The command round trip and the reader of one reply: the two blocking entry points
// that drive the connection's exchange machine (connection.h) to its end.
#include <string.h>

#include "libclient/client_internal.h"
#include "libclient/connection.h"
#include "libclient/sigpipe.h"

uint32 net_safe_read(orvex_conn *conn) {
  libclient::BrokenPipeGuard guard(conn->client_flag);
  return libclient::wait_and_read_reply(conn);
}

int simple_command(orvex_conn *conn, uint8 command, const char *arg, uint32 length,
                   bool skip_check) {
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (arg == nullptr) arg = "";
  if (length == 0) length = static_cast<uint32>(strlen(arg));
  libclient::Exchange exchange = libclient::Exchange::command(
      command, reinterpret_cast<const byte *>(arg), length, skip_check);
  const int result = libclient::run(conn, exchange);
  if (exchange.reached_read()) conn->packet_length = exchange.length();
  return result;
}

int orvex_ping(orvex_conn *conn) { return simple_command(conn, CMD_PING, nullptr, 0, false); }
