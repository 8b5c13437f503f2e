// The master/slave group of a handle: spawning members, putting them in place,
// opening them on first use, and closing them with the handle (or when a new master
// or a new slave list replaces them).

#include "libclient/client_internal.h"
#include "libclient/result_internal.h"
#include "libclient/routing_internal.h"
#include "libclient/tls_connect.h"

namespace libclient {

namespace {

// A private copy of `text` in *slot; false when out of memory (reported). Null text
// leaves the slot null.
bool copy_text(char **slot, const char *text) {
  *slot = nullptr;
  if (text == nullptr) return true;
  *slot = ka_strdup(text, KA_REPORT_ERROR);
  return *slot != nullptr;
}

// Points the head's record of recent members away from a member about to be closed,
// and ends a stream still reading from it (the head then reports the lost rows).
void forget_member(orvex_conn *head, orvex_conn *member) {
  if (head->last_used_conn == member) head->last_used_conn = head;
  if (head->last_slave_conn == member) head->last_slave_conn = nullptr;
  detach_streams(member, head);
}

}  // namespace

orvex_conn *spawn_connection(const orvex_conn *source, const char *host, uint32 port,
                             const char *user, const char *password) {
  orvex_conn *member = orvex_init(nullptr);
  if (member == nullptr) return nullptr;
  if (user == nullptr) user = source->user != nullptr ? source->user : source->options.user;
  if (password == nullptr)
    password = source->password != nullptr ? source->password : source->options.password;
  if (host == nullptr) host = source->host != nullptr ? source->host : source->options.host;
  const char *db = source->db != nullptr ? source->db : source->options.db;

  orvex_conn_options &options = member->options;
  // A member of an encrypted connection's group is encrypted (and verified) the same way.
  if (!copy_text(&options.user, user) || !copy_text(&options.password, password) ||
      !copy_text(&options.host, host) || !copy_text(&options.db, db) ||
      !copy_tls_settings(source->options, &options)) {
    orvex_close(member);  // frees the copies made so far and the record
    return nullptr;
  }
  options.port = port;
  member->routing_head = 0;
  return member;
}

void insert_after_head(orvex_conn *head, orvex_conn *member) {
  member->slave_ring_next = head->slave_ring_next;
  head->slave_ring_next = member;
}

void replace_master(orvex_conn *head, orvex_conn *master) {
  orvex_conn *old = head->master_conn;
  head->master_conn = master;
  // Only a master the library spawned belongs to the head; one the application made
  // is the application's to close.
  if (old != head && old != master && old->routing_head == 0) {
    forget_member(head, old);
    orvex_close(old);
  }
}

void close_slaves(orvex_conn *head) {
  orvex_conn *member = head->slave_ring_next;
  head->slave_ring_next = head;
  while (member != nullptr && member != head) {
    orvex_conn *next = member->slave_ring_next;
    forget_member(head, member);
    orvex_close(member);
    if (next == member) break;  // a member cut out of the ring ends the walk
    member = next;
  }
  head->last_slave_conn = nullptr;
}

int connect_member(orvex_conn *head, orvex_conn *member) {
  if (member == head || member->net.vio != nullptr) return 0;
  if (member->host_info != nullptr && (member->server_status & STATUS_IN_TRANSACTION) != 0) {
    // The server rolled the open transaction back when the link went; a silent new
    // connection would hide that, exactly as the automatic reconnect refuses to.
    member->server_status &= ~STATUS_IN_TRANSACTION;
    set_error(member, CLIENT_ERR_SERVER_GONE);
    return 1;
  }
  // A failed connect empties the options; the member keeps its settings so that it
  // reaches the same server next time instead of falling back to the defaults.
  orvex_conn_options kept;
  if (!copy_options(member->options, &kept)) {
    set_error(member, CLIENT_ERR_OUT_OF_MEMORY);
    return 1;
  }
  if (orvex_real_connect(member, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) == nullptr) {
    free_options(&member->options);
    member->options = kept;
    return 1;
  }
  free_options(&kept);
  // The automatic reconnect copies a new record over the old one and would cut a
  // member out of its ring; members are reopened here, in place, instead.
  if (member->routing_head == 0) member->auto_reconnect = 0;
  return 0;
}

void close_group(orvex_conn *conn) {
  // The fields are pointed back at the handle, so that a handle closed twice, or
  // connected again after a failed connect, never reaches a freed member.
  if (conn->routing_head) {
    close_slaves(conn);
    conn->last_used_conn = conn;
  }
  if (conn->master_conn != conn) {
    orvex_conn *master = conn->master_conn;
    conn->master_conn = conn;
    forget_member(conn, master);
    orvex_close(master);
  }
}

void repair_group_after_move(orvex_conn *conn, const orvex_conn *old_address) {
  auto fix = [&](orvex_conn *&pointer) {
    if (pointer == old_address) pointer = conn;
  };
  fix(conn->master_conn);
  fix(conn->last_used_conn);
  fix(conn->last_slave_conn);
  // The ring always comes back to its head; the member that closes it still names
  // the old address (it may be the handle itself).
  orvex_conn *member = conn;
  while (member->slave_ring_next != old_address && member->slave_ring_next != conn &&
         member->slave_ring_next != member)
    member = member->slave_ring_next;
  fix(member->slave_ring_next);
}

}  // namespace libclient

int orvex_set_master(orvex_conn *conn, const char *host, uint32 port, const char *user,
                     const char *password) {
  libclient::replace_master(conn, conn);
  orvex_conn *master = libclient::spawn_connection(conn, host, port, user, password);
  if (master == nullptr) return 1;
  conn->master_conn = master;
  return 0;
}

int orvex_add_slave(orvex_conn *conn, const char *host, uint32 port, const char *user,
                    const char *password) {
  orvex_conn *slave = libclient::spawn_connection(conn, host, port, user, password);
  if (slave == nullptr) return 1;
  libclient::insert_after_head(conn, slave);
  return 0;
}
