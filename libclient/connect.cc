// The blocking connect: the connect machine (connect_machine.h) driven to its end,
// waiting on the descriptor between its steps.
#include "libclient/async_state.h"
#include "libclient/client_internal.h"
#include "libclient/connect_machine.h"
#include "libclient/sigpipe.h"

orvex_conn *orvex_real_connect(orvex_conn *conn, const char *host, const char *user,
                               const char *passwd, const char *db, unsigned int port,
                               const char *unix_socket, unsigned int client_flag) {
  if (conn == nullptr) return nullptr;
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (conn->net.vio != nullptr || (conn->async != nullptr && conn->async->connect != nullptr)) {
    // Still connected, or connecting: a second connect would leak the live link.
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return nullptr;
  }
  libclient::ConnectMachine machine(conn, {host, user, passwd, db, port, unix_socket, client_flag},
                                    libclient::ConnectMachine::Mode::blocking);
  for (kanet::Wait wait = machine.step(); !machine.ended(); wait = machine.step()) {
    if (!machine.wait(wait)) machine.timed_out();
  }
  return machine.succeeded() ? conn : nullptr;
}
