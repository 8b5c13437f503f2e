// The connect of a handle as a machine driven by readiness: choosing the transport,
// the socket connect, the greeting, encryption, the login and the steps after it
// (compression, database, init command, replication probe). Each step does what it
// can without waiting and says what it waits for next, as an Exchange does.
//
// orvex_real_connect drives the machine to its end with a wait on the descriptor
// between steps; orvex_connect_start and orvex_connect_poll drive the same machine on
// a channel in non-blocking operation, one call at a time. Not exported.
//
// Not driven by readiness (they wait as a blocking connect does): the option files,
// the host name lookup, the TLS handshake, the upload a local-file request of the init
// command asks for, and the replication probe.
#ifndef LIBCLIENT_CONNECT_MACHINE_H
#define LIBCLIENT_CONNECT_MACHINE_H

#include "orvex.h"
#include "libclient/connection.h"
#include "libclient/handshake.h"
#include "libclient/tls_connect.h"
#include "net/host_lookup.h"

namespace libclient {

// The arguments of a connect as the caller gave them, before any default is applied.
struct ConnectArguments {
  const char *host;
  const char *user;
  const char *passwd;
  const char *db;
  unsigned port;
  const char *unix_socket;
  unsigned client_flag;
};

// One connect of one handle. Invariant: the phase only moves forward and, once
// ended(), step() does nothing more; until then the handle has no usable connection
// (conn->auto_reconnect is 0) and the texts of its earlier connection are the
// machine's.
class ConnectMachine {
 public:
  enum class Mode {
    blocking,     // the channel stays in blocking operation; the arguments are borrowed
    nonblocking,  // the channel is put into non-blocking operation; arguments are copied
  };

  // A machine for connecting `conn` (prepared by orvex_init, without a link). It
  // takes the texts of an earlier connection out of the handle at once and releases
  // them when it is destroyed, so arguments pointing into them stay valid; in blocking
  // mode the arguments must stay valid as long as the machine.
  ConnectMachine(orvex_conn *conn, const ConnectArguments &args, Mode mode);
  // Frees whatever of the connect is not yet the handle's (an earlier connection's
  // texts, copies of the arguments, the looked-up addresses).
  ~ConnectMachine();
  // A machine on the heap (the library's allocator) for a non-blocking connect. Null
  // with 2008 in the handle when memory runs out.
  static ConnectMachine *create(orvex_conn *conn, const ConnectArguments &args);
  static void destroy(ConnectMachine *machine);

  // Takes the next step: Wait::done once the connect has ended (see succeeded()),
  // else what it waits for. A failed connect leaves the handle as a failed
  // orvex_real_connect does.
  Wait step();
  // Waits, blocking, for what step() asked; false when the wait's time-out passed
  // first (then call timed_out()).
  bool wait(Wait what);
  // The wait step() reported took too long: the next address is tried, or the
  // connect fails with the error of that time-out.
  void timed_out();
  // Seconds the wait step() reported may take: the connect time-out during the socket
  // connect and the greeting (0 without one), the channel's read or write time-out
  // after.
  uint32 wait_seconds(Wait what) const;
  // A number that changes whenever the connect moved to a new step or turned from
  // sending to reading; a wait is timed from the first time it was reported since.
  uint32 progress() const { return progress_; }

  bool ended() const { return phase_ == Phase::connected || phase_ == Phase::failed; }
  bool succeeded() const { return phase_ == Phase::connected; }

  ConnectMachine(const ConnectMachine &) = delete;
  ConnectMachine &operator=(const ConnectMachine &) = delete;

 private:
  enum class Phase {
    prepare, socket_connect, greeting, authentication, select_db, init_send,
    init_reply, connected, failed,
  };

  // The texts of an earlier connection of the same handle, taken out of the handle
  // when a connect starts and released when it ends, so that arguments pointing into
  // them (a caller passing the handle's own host or database) stay valid.
  class EarlierTexts {
   public:
    explicit EarlierTexts(orvex_conn *conn);
    ~EarlierTexts();
    EarlierTexts(const EarlierTexts &) = delete;
    EarlierTexts &operator=(const EarlierTexts &) = delete;

   private:
    char *host_info_;
    char *user_;
    char *password_;
    char *db_;
  };

  bool copy_arguments();
  Wait take_step();

  Wait prepare();
  Wait start_unix_socket();
  Wait next_address();
  Wait start_socket_connect(const sockaddr *address, unsigned length);
  Wait socket_connect();
  Wait socket_failed(bool in_socket, int error);
  Wait channel();
  Wait greeting();
  Wait login();
  Wait authentication();
  Wait after_login();
  Wait select_db();
  Wait start_init();
  Wait init_send();
  Wait init_reply();
  Wait probe();

  Wait move_to(Phase phase, Wait wait);
  Wait fail();
  bool run_blocking(bool (*run)(ConnectMachine *));
  int descriptor() const;

  orvex_conn *conn_;
  Mode mode_;
  Phase phase_ = Phase::prepare;
  uint32 progress_ = 0;
  Wait last_wait_ = Wait::done;  // what the last step waited for
  EarlierTexts earlier_;
  ConnectArguments args_;
  char *copies_[5] = {};  // the arguments' texts when copied (non-blocking mode)
  char host_info_[128] = "";
  bool tcp_ = false;
  kanet::HostAddresses addresses_;
  const addrinfo *address_ = nullptr;  // the address being connected to
  kanet::ConnectFailure failure_;      // why the last address tried failed
  Wait connect_wait_ = Wait::writable; // what the socket connect waits for
  int64 deadline_ = 0;                 // of the socket connect and the greeting (0: none)
  uint32 flags_ = 0;                   // the login's capability flags
  TlsStep tls_;
  byte packet_[kAuthPacketMax];        // the authentication packet, sent from here
  char environment_user_[256] = "";
  Exchange exchange_;                  // the round trip under way
};

// Ends a connect under way on `conn` (orvex_connect_start without its end): frees the
// machine and tears the half-made link down. Nothing when no connect is under way.
// Called when the handle's non-blocking state is freed.
void abandon_connect(orvex_conn *conn);

}  // namespace libclient

#endif  // LIBCLIENT_CONNECT_MACHINE_H
