// Administrative commands: shutdown, refresh, kill, debug dump and statistics. Each is
// one trip through simple_command, so each reconnects a lost link first and refuses
// with "out of sync" while a result set is pending.
#include "libclient/client_internal.h"

namespace {

// Bytes of the connection number that follows CMD_PROCESS_KILL.
constexpr uint32 kKillIdBytes = 4;

}  // namespace

int orvex_shutdown(orvex_conn *conn) {
  return simple_command(conn, CMD_SHUTDOWN, nullptr, 0, false);
}

int orvex_refresh(orvex_conn *conn, unsigned int options) {
  // Only the low byte travels; what its bits mean is the server's business.
  const char data[1] = {static_cast<char>(options & 0xffu)};
  return simple_command(conn, CMD_REFRESH, data, sizeof data, false);
}

int orvex_kill(orvex_conn *conn, unsigned long id) {
  char data[kKillIdBytes];
  for (uint32 i = 0; i < kKillIdBytes; ++i) {
    data[i] = static_cast<char>((id >> (8 * i)) & 0xffu);
  }
  // An explicit length: a zero length would make simple_command take strlen of data.
  return simple_command(conn, CMD_PROCESS_KILL, data, kKillIdBytes, false);
}

int orvex_dump_debug_info(orvex_conn *conn) {
  return simple_command(conn, CMD_DEBUG, nullptr, 0, false);
}

const char *orvex_stat(orvex_conn *conn) {
  if (simple_command(conn, CMD_STATISTICS, nullptr, 0, false) != 0) return conn->net.last_error;
  // The packet layer keeps a spare byte behind every payload, so the zero lands inside
  // the buffer; the text itself stays in the buffer until the next command.
  char *text = reinterpret_cast<char *>(conn->net.read_pos);
  text[conn->packet_length] = '\0';
  if (text[0] == '\0') {
    libclient::set_error(conn, CLIENT_ERR_HOST_INFO);
    return conn->net.last_error;
  }
  return text;
}
