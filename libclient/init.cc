// Library and thread set-up: the one-time initialisation, handle preparation, and
// the per-thread calls. This file holds the client layer's only thread-build switch
// outside the broken-pipe guard.
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ka_init.h"
#include "ka_thread.h"
#include "kasys/locks.h"
#include "libclient/client_internal.h"

uint32 orvex_port = 0;
const char *orvex_unix_port = nullptr;

namespace {

constexpr uint32 kDefaultPort = 3306;
constexpr const char kDefaultSocket[] = "/var/orvex/orvex.sock";

// Whether the one-time set-up has run, and whether the system layer had been set up
// by someone else before it (then orvex_server_end leaves the system layer alone).
// Both change only under setup_mutex, which makes two first calls at once run the
// set-up once; orvex_server_end may undo it, so it cannot be pthread_once.
kasys::mutex_type setup_mutex = KASYS_MUTEX_INITIALIZER;
bool setup_done = false;
bool system_layer_was_ready = false;

#ifdef ORVEX_THREAD_SAFE
constexpr bool kThreadSafe = true;
bool set_up_thread() { return ka_thread_init(); }
void end_thread() { ka_thread_end(); }
#else
constexpr bool kThreadSafe = false;
bool set_up_thread() { return false; }
void end_thread() {}
#endif

void settle_default_port() {
  if (orvex_port != 0) return;
  orvex_port = kDefaultPort;
  if (const servent *service = getservbyname("orvex", "tcp"); service != nullptr)
    orvex_port = ntohs(static_cast<uint16>(service->s_port));
  if (const char *env = getenv("ORVEX_TCP_PORT"); env != nullptr)
    orvex_port = static_cast<uint32>(atoi(env));
}

void settle_default_socket() {
  if (orvex_unix_port != nullptr) return;
  orvex_unix_port = kDefaultSocket;
  if (const char *env = getenv("ORVEX_UNIX_PORT"); env != nullptr) orvex_unix_port = env;
}

}  // namespace

int orvex_once_init(void) {
  kasys::lock_guard guard(&setup_mutex);
  if (setup_done) return set_up_thread() ? 1 : 0;
  system_layer_was_ready = std::atomic_ref<bool>(ka_init_done).load(std::memory_order_acquire);
  if (ka_init()) return 1;
  init_client_errs();
  settle_default_port();
  settle_default_socket();
  signal(SIGPIPE, SIG_IGN);
  setup_done = true;
  return 0;
}

orvex_conn *orvex_init(orvex_conn *conn) {
  if (orvex_once_init() != 0) return nullptr;
  if (conn == nullptr) {
    conn = static_cast<orvex_conn *>(ka_malloc(sizeof *conn, KA_REPORT_ERROR | KA_ZERO_FILL));
    if (conn == nullptr) return nullptr;
    conn->free_on_close = 1;
  } else {
    memset(conn, 0, sizeof *conn);
  }
  init_alloc_root(&conn->field_pool, libclient::kFieldPoolBlockSize, 0);
  conn->master_conn = conn->slave_ring_next = conn->last_used_conn = conn;
  conn->routing_head = 1;
  return conn;
}

int orvex_server_init(int, char **, char **) { return orvex_once_init(); }

void orvex_server_end(void) {
  kasys::lock_guard guard(&setup_mutex);
  if (!setup_done) return;  // nothing of ours to end
  if (!system_layer_was_ready)
    ka_end(0);
  else
    end_thread();
  system_layer_was_ready = false;
  setup_done = false;
}

int orvex_thread_init(void) { return set_up_thread() ? 1 : 0; }

void orvex_thread_end(void) { end_thread(); }

unsigned int orvex_thread_safe(void) { return kThreadSafe ? 1 : 0; }
