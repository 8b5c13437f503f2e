// Master/slave routing of statements: the classifier that tells writes from reads by
// a statement's first word, the rule that picks the connection to carry a statement,
// the explicit master and slave calls, and the handle's routing switches.
#include <string.h>

#include "libclient/client_internal.h"
#include "libclient/routing_internal.h"

namespace {

// Sends a statement on the connection chosen for it; `target` null means that it
// could not be opened. 1 for that, else 0 when sent and -1 when the send failed.
int send_on(orvex_conn *target, const char *query, uint32 length) {
  if (target == nullptr) return 1;
  return libclient::send_statement(target, query, length);
}

// As send_on, then reads the outcome through the handle; 1 when nothing was sent.
int query_on(orvex_conn *conn, orvex_conn *target, const char *query, uint32 length) {
  if (send_on(target, query, length) != 0) return 1;
  return orvex_read_query_result(conn);
}

}  // namespace

namespace libclient {

int send_statement(orvex_conn *target, const char *query, uint32 length) {
  const bool in_transaction = (target->server_status & STATUS_IN_TRANSACTION) != 0;
  int sent = simple_command(target, CMD_QUERY, query, length, true);
  if (sent == 0 || target->routing_head != 0 || in_transaction || target->net.vio != nullptr)
    return sent;
  // The member's link was found dead while sending. The round trip's own reconnect is
  // refused to members (it would copy a new record over this one); do it in place.
  if (connect_member(nullptr, target) != 0) return -1;
  if (simple_command(target, CMD_QUERY, query, length, true) != 0) {
    set_error(target, CLIENT_ERR_SERVER_GONE);
    return -1;
  }
  return 0;
}

orvex_conn *slave_target(orvex_conn *head) {
  orvex_conn *member = head->last_slave_conn != nullptr ? head->last_slave_conn->slave_ring_next
                                                        : head->slave_ring_next;
  head->last_slave_conn = head->last_used_conn = member;
  return connect_member(head, member) == 0 ? member : nullptr;
}

orvex_conn *master_target(orvex_conn *head) {
  orvex_conn *master = head->master_conn;
  if (connect_member(head, master) != 0) return nullptr;
  head->last_used_conn = master;
  return master;
}

orvex_conn *route_statement(orvex_conn *conn, const char *query, uint32 length) {
  if (!conn->options.parse_queries || !conn->routing_head) {
    conn->last_used_conn = conn;
    return conn;
  }
  // A length of 0 sends the whole text, so the whole text is what gets classified.
  if (length == 0 && query != nullptr) length = static_cast<uint32>(strlen(query));
  switch (orvex_rpl_query_type(query, length)) {
    case ORVEX_RPL_TO_SLAVE:
      return slave_target(conn);
    case ORVEX_RPL_TO_SELF:
      conn->last_used_conn = conn;
      return conn;
    default:
      return master_target(conn);
  }
}

}  // namespace libclient

int orvex_rpl_query_type(const char *query, uint32 length) {
  if (query == nullptr) return ORVEX_RPL_TO_MASTER;
  const charset_info *cs = default_charset_info;
  const char *end = query + length;
  const char *letter = query;
  while (letter < end && !ka_isalpha(cs, *letter)) ++letter;
  if (letter == end) return ORVEX_RPL_TO_MASTER;

  const unsigned char c = ka_tolower(cs, *letter);
  // The letter after it decides between SHOW and SET, CHECK/CHANGE and CREATE/COMMIT.
  const bool next_is_h = letter + 1 < end && ka_tolower(cs, letter[1]) == 'h';
  switch (c) {
    case 'a': case 'd': case 'i': case 'l': case 'u':
      return ORVEX_RPL_TO_MASTER;
    case 'c':
      return next_is_h ? ORVEX_RPL_TO_SELF : ORVEX_RPL_TO_MASTER;
    case 'f': case 'g': case 'r':
      return ORVEX_RPL_TO_SELF;
    case 's':
      return next_is_h ? ORVEX_RPL_TO_SELF : ORVEX_RPL_TO_SLAVE;
    default:
      return ORVEX_RPL_TO_SLAVE;
  }
}

int orvex_master_query(orvex_conn *conn, const char *query, uint32 length) {
  return query_on(conn, libclient::master_target(conn), query, length);
}

int orvex_master_send_query(orvex_conn *conn, const char *query, uint32 length) {
  return send_on(libclient::master_target(conn), query, length);
}

int orvex_slave_query(orvex_conn *conn, const char *query, uint32 length) {
  return query_on(conn, libclient::slave_target(conn), query, length);
}

int orvex_slave_send_query(orvex_conn *conn, const char *query, uint32 length) {
  return send_on(libclient::slave_target(conn), query, length);
}

void orvex_enable_rpl_parse(orvex_conn *conn) { conn->options.parse_queries = 1; }

void orvex_disable_rpl_parse(orvex_conn *conn) { conn->options.parse_queries = 0; }

int orvex_rpl_parse_enabled(orvex_conn *conn) { return conn->options.parse_queries; }

void orvex_enable_reads_from_master(orvex_conn *conn) { conn->options.no_reads_from_master = 0; }

void orvex_disable_reads_from_master(orvex_conn *conn) { conn->options.no_reads_from_master = 1; }

int orvex_reads_from_master_enabled(orvex_conn *conn) {
  return conn->options.no_reads_from_master == 0 ? 1 : 0;
}
