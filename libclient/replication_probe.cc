// Building a handle's group by asking its server: "SHOW SLAVE STATUS" names the master
// the server replicates from (no row, or an empty host, when it is a master itself),
// and "SHOW SLAVE HOSTS" the slaves that replicate from it. Every value is checked
// before it is used: a host that is missing or a port that is not a number makes the
// reply malformed, and nothing past the columns the reply announced is read.
#include <string.h>

#include "libclient/client_internal.h"
#include "libclient/result_internal.h"
#include "libclient/routing_internal.h"
#include "net/codec.h"

namespace libclient {

namespace {

constexpr char kStatusStatement[] = "SHOW SLAVE STATUS";
constexpr char kHostsStatement[] = "SHOW SLAVE HOSTS";
// Column counts of the two forms of the slave list.
constexpr uint32 kShortHostsColumns = 5;  // id, host, port, ...
constexpr uint32 kLongHostsColumns = 7;   // id, host, user, password, port, ...
constexpr uint32 kHighestPort = 65535;

// Sets client error `code` with its table text followed directly by the message the
// handle held, which says why; the whole is cut to what last_error holds.
void prefix_error(orvex_conn *conn, unsigned code) {
  char *message = conn->net.last_error;
  const size_t room = sizeof conn->net.last_error - 1;
  char reason[sizeof conn->net.last_error];
  memcpy(reason, message, room);
  reason[room] = '\0';
  const char *text = client_error_text(code);
  size_t text_length = strlen(text);
  if (text_length > room) text_length = room;
  size_t reason_length = strlen(reason);
  if (reason_length > room - text_length) reason_length = room - text_length;
  memcpy(message, text, text_length);
  memcpy(message + text_length, reason, reason_length);
  message[text_length + reason_length] = '\0';
  conn->net.last_errno = code;
}

// Sets error `code` for a reply whose values can't be used.
void malformed(orvex_conn *conn, unsigned code) {
  set_error(conn, CLIENT_ERR_MALFORMED_PACKET);
  prefix_error(conn, code);
}

// Sends `statement` on the handle itself and stores its result set. Null on failure,
// and when the server answered with a status reply instead of rows.
orvex_result *ask(orvex_conn *conn, const char *statement) {
  conn->last_used_conn = conn;
  if (simple_command(conn, CMD_QUERY, statement, static_cast<uint32>(strlen(statement)), true) !=
          0 ||
      orvex_read_query_result(conn) != 0)
    return nullptr;
  return store_result_of(conn);
}

// A value usable as a host name: present, not empty, and without a zero byte inside.
bool is_host(const char *value, uint32 length) {
  return value != nullptr && length != 0 && memchr(value, '\0', length) == nullptr;
}

// Reads a port: a present value of decimal digits only, at most kHighestPort.
bool read_port(const char *value, uint32 length, uint32 *port) {
  return value != nullptr &&
         kanet::parse_digits(reinterpret_cast<const byte *>(value), length, kHighestPort, port);
}

// One entry of the slave list; user and password null when taken from the handle.
struct SlaveEntry {
  const char *host;
  const char *user;
  const char *password;
  uint32 port;
};

// Takes the row fetched last from a slave list of 5 or 7 columns apart; false when
// its host or port can't be used.
bool take_slave_entry(const orvex_conn *conn, orvex_result *res, orvex_row row,
                      SlaveEntry *entry) {
  const uint32 *lengths = orvex_fetch_lengths(res);
  uint32 port_column = 2;
  entry->host = row[1];
  if (res->num_fields == kShortHostsColumns) {
    entry->user = conn->user;
    entry->password = conn->password;
  } else {
    entry->user = row[2];
    entry->password = row[3];
    port_column = 4;
  }
  return is_host(row[1], lengths[1]) &&
         read_port(row[port_column], lengths[port_column], &entry->port);
}

// Makes the master named by the first row of a "SHOW SLAVE STATUS" result the
// handle's master, or the handle itself when there is none. 0, or 1 on failure.
int take_master(orvex_conn *conn, orvex_result *res) {
  orvex_row row = orvex_fetch_row(res);
  if (row == nullptr || res->num_fields == 0 || row[0] == nullptr || row[0][0] == '\0') {
    replace_master(conn, conn);
    return 0;
  }
  if (res->num_fields <= 2) return 1;
  const uint32 *lengths = orvex_fetch_lengths(res);
  uint32 port = 0;
  if (!is_host(row[0], lengths[0]) || !read_port(row[2], lengths[2], &port)) {
    malformed(conn, CLIENT_ERR_PROBE_STATUS);
    return 1;
  }
  orvex_conn *master = spawn_connection(conn, row[0], port, nullptr, nullptr);
  if (master == nullptr) return 1;
  replace_master(conn, master);
  return 0;
}

// Replaces the handle's slave ring by the slaves its server lists, the last row first
// in the ring. The whole list is checked before the ring changes, so a malformed
// list leaves it as it was. 0, or 1 on failure.
int read_slave_hosts(orvex_conn *conn) {
  if (conn->net.vio == nullptr &&
      orvex_real_connect(conn, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) == nullptr) {
    prefix_error(conn, CLIENT_ERR_MASTER_CONNECT);
    return 1;
  }
  orvex_result *res = ask(conn, kHostsStatement);
  if (res == nullptr) {
    prefix_error(conn, CLIENT_ERR_PROBE_HOSTS);
    return 1;
  }
  int outcome = 0;
  SlaveEntry entry;
  if (res->num_fields != kShortHostsColumns && res->num_fields != kLongHostsColumns) {
    outcome = 1;
  } else {
    for (orvex_row row; outcome == 0 && (row = orvex_fetch_row(res)) != nullptr;) {
      if (!take_slave_entry(conn, res, row, &entry)) {
        malformed(conn, CLIENT_ERR_PROBE_HOSTS);
        outcome = 1;
      }
    }
  }
  if (outcome == 0) {
    close_slaves(conn);
    orvex_data_seek(res, 0);
    for (orvex_row row; outcome == 0 && (row = orvex_fetch_row(res)) != nullptr;) {
      take_slave_entry(conn, res, row, &entry);
      orvex_conn *slave =
          spawn_connection(conn, entry.host, entry.port, entry.user, entry.password);
      if (slave == nullptr)
        outcome = 1;
      else
        insert_after_head(conn, slave);
    }
  }
  orvex_free_result(res);
  return outcome;
}

}  // namespace

int run_probe(orvex_conn *conn) {
  // The probe's statements are the library's own: a lost link fails the probe.
  ReconnectSuspended no_reconnect(conn);
  orvex_result *res = ask(conn, kStatusStatement);
  if (res == nullptr) {
    prefix_error(conn, CLIENT_ERR_PROBE_STATUS);
    return 1;
  }
  int outcome = take_master(conn, res);
  if (outcome == 0) outcome = read_slave_hosts(conn);
  orvex_free_result(res);
  return outcome;
}

}  // namespace libclient

int orvex_rpl_probe(orvex_conn *conn) { return libclient::run_probe(conn); }
