// The master/slave group of a handle, as far as connecting and closing need it.
#include "libclient/client_internal.h"

namespace libclient {

// Groups are only ever a ring of one (the handle itself) in this build: there are no
// spawned members to close.
void close_group(orvex_conn *) {}

// Replication probing arrives together with statement routing; until then a probe
// changes nothing and succeeds.
int run_probe(orvex_conn *) { return 0; }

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
  while (member->slave_ring_next != old_address && member->slave_ring_next != conn)
    member = member->slave_ring_next;
  fix(member->slave_ring_next);
}

}  // namespace libclient
