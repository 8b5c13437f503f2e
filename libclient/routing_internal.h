// The master/slave group of a handle, shared by the routing rule, the explicit
// master/slave calls and the replication probe; none of it is exported.
//
// Invariants of a group headed by `head` (routing_head 1):
// - the ring head -> slave_ring_next -> ... -> head holds the head and only spawned
//   members, newest first; the head owns every member and a master other than itself;
// - a spawned member (routing_head 0) is a heap record that frees itself on close, its
//   own master_conn and last_used_conn name itself, and its auto_reconnect stays 0:
//   it is reconnected in place by connect_member, never by the library's record-copying
//   reconnect, which would cut it out of the ring;
// - last_slave_conn and last_used_conn of the head name the head, a live member, or
//   (last_slave_conn only) nothing.
#ifndef LIBCLIENT_ROUTING_INTERNAL_H
#define LIBCLIENT_ROUTING_INTERNAL_H

#include "orvex.h"

namespace libclient {

// A new, unconnected handle whose options name host, port, user and password, each
// missing one taken from `source` (its connected values, else its options), plus the
// source's database. Null when out of memory (reported by the allocator).
orvex_conn *spawn_connection(const orvex_conn *source, const char *host, uint32 port,
                             const char *user, const char *password);

// Puts `member` into the head's ring directly after the head.
void insert_after_head(orvex_conn *head, orvex_conn *member);

// Makes `master` the head's master, first closing a previous master the library
// spawned (routing_head 0).
void replace_master(orvex_conn *head, orvex_conn *master);

// Closes every spawned member of the head's ring, leaving a ring of one.
void close_slaves(orvex_conn *head);

// Opens `member` of the head's group (head may be null) if it has no transport. A
// member that was open before and lost its link in an open transaction is refused with
// 2006, as the automatic reconnect refuses. The head itself is left to the command
// round trip, which reconnects it with its own stored values. Returns 0, or 1 with the
// error in the member, whose connection settings are kept for the next try.
int connect_member(orvex_conn *head, orvex_conn *member);

// Sends a statement as a query command on `target` without reading the outcome: 0
// when sent, -1 on failure (error in the target). A spawned member whose link turns out
// to be dead is reopened in place and the statement sent once more, as the command
// round trip does for a handle, unless a transaction was open on it.
int send_statement(orvex_conn *target, const char *query, uint32 length);

// The member that takes the next slave-bound statement: the successor of the last one
// in the ring. Becomes last_slave_conn and last_used_conn before it is opened. Null
// when it can't be opened (error in the member).
orvex_conn *slave_target(orvex_conn *head);

// The head's master, opened if needed; it becomes last_used_conn once it is open.
// Null when it can't be opened (error in the master).
orvex_conn *master_target(orvex_conn *head);

// The connection that carries `length` bytes of `query` sent through `conn` (routed
// when the handle heads a group and parse_queries is set), made conn's last_used_conn.
// Null when the chosen member can't be opened.
orvex_conn *route_statement(orvex_conn *conn, const char *query, uint32 length);

}  // namespace libclient

#endif  // LIBCLIENT_ROUTING_INTERNAL_H
