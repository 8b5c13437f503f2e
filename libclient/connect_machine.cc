// The connect as a machine driven by readiness, and the non-blocking connect calls;
// see connect_machine.h.
#include "libclient/connect_machine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>

#include "kasys/charset_lookup.h"
#include "kasys/secret.h"
#include "libclient/async_state.h"
#include "libclient/client_internal.h"
#include "libclient/reply_scan.h"
#include "libclient/routing_internal.h"
#include "libclient/sigpipe.h"
#include "net/nonblocking.h"

namespace libclient {
namespace {

// Offered on every connect: 0x0001, long column flags and the status in status replies.
constexpr uint32 kAlwaysOffered = 0x0001u | CAP_LONG_FLAGS | CAP_STATUS_IN_OK;
// Longest socket path a Unix-domain address carries (its array less the zero byte).
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The failure exit: the link is torn down and the handle closed, but a record that
// orvex_init allocated stays allocated (the caller still holds it and reads the
// error from it).
void close_failed(orvex_conn *conn) {
  byte free_on_close = conn->free_on_close;
  end_server_link(conn);
  conn->free_on_close = 0;
  orvex_close(conn);
  conn->free_on_close = free_on_close;
}

// Gives the socket `fd` to the handle as its transport object. False with error 2008
// (and the socket closed) when the object could not be had.
bool adopt_socket(orvex_conn *conn, int fd, int kind, bool is_local) {
  conn->net.vio = vio_new(fd, kind, is_local);
  if (conn->net.vio == nullptr) {
    close(fd);
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

// Deletes the transport of a socket that never connected.
void drop_socket(orvex_conn *conn) {
  if (conn->net.vio == nullptr) return;
  conn->net.vio->ops.vio_delete(conn->net.vio);
  conn->net.vio = nullptr;
}

// True when `fd` is ready for `events` now, without waiting.
bool ready_now(int fd, short events) {
  struct pollfd fds = {fd, events, 0};
  const int ready = poll(&fds, 1, 0);
  return ready != 0;  // a failing poll is left to the call that follows
}

// Takes the greeting's values into the handle. False with the error set when the
// greeting is not one this library can answer.
bool take_greeting(orvex_conn *conn, uint32 length, Greeting &greeting) {
  switch (parse_greeting(conn->net.read_pos, length, greeting)) {
    case GreetingResult::wrong_protocol:
      conn->protocol_version = greeting.protocol;
      set_error(conn, CLIENT_ERR_VERSION, int{greeting.protocol}, ORVEX_PROTOCOL_VERSION);
      return false;
    case GreetingResult::malformed:
      set_error(conn, CLIENT_ERR_HANDSHAKE);
      return false;
    case GreetingResult::ok:
      break;
  }
  conn->protocol_version = greeting.protocol;
  conn->thread_id = greeting.thread_id;
  memcpy(conn->challenge, greeting.challenge, sizeof conn->challenge);
  // Parts the greeting lacks count as 0, never as what an earlier server said.
  conn->server_capabilities = greeting.has_capabilities ? greeting.capabilities : 0;
  conn->server_language = greeting.has_language ? greeting.language : 0;
  if (greeting.has_language) conn->server_status = greeting.status;
  return true;
}

// Picks the connection's character set: the one named in the options, else the
// server's, else the default. False with error 2019 when none is found.
bool choose_charset(orvex_conn *conn) {
  const orvex_conn_options &options = conn->options;
  charset_info *cs;
  char number_text[16];
  const char *name = "unknown";
  if (options.charset_name != nullptr) {
    name = options.charset_name;
    cs = kasys::charset_by_name_in(options.charset_dir, options.charset_name, KA_REPORT_ERROR);
  } else if (conn->server_language != 0) {
    snprintf(number_text, sizeof number_text, "%d", int{conn->server_language});
    name = number_text;
    cs = get_charset(static_cast<unsigned>(conn->server_language), 0);
    if (cs == nullptr) cs = default_charset_info;
  } else {
    cs = default_charset_info;
  }
  if (cs == nullptr) {
    char dir[1024];
    const char *shown = options.charset_dir;
    if (shown == nullptr) {
      get_charsets_dir(dir);
      shown = dir;
    }
    set_error(conn, CLIENT_ERR_CHARSET, name, shown);
    return false;
  }
  conn->charset = cs;
  return true;
}

// A text pointer as ka_multi_malloc's variable arguments expect it.
void **piece(char **text) { return reinterpret_cast<void **>(text); }

// Copies the connection's texts into the handle: one block for host_info, host,
// unix_socket (when set) and server_version, and copies of user and password.
bool store_texts(orvex_conn *conn, const char *host_info, const char *host,
                 const char *unix_socket, const Greeting &greeting, const char *user,
                 const char *passwd) {
  char *info_text = nullptr, *host_text = nullptr, *socket_text = nullptr, *version_text = nullptr;
  uint info_size = static_cast<uint>(strlen(host_info) + 1);
  uint host_size = static_cast<uint>(strlen(host) + 1);
  uint version_size = static_cast<uint>(greeting.version_length + 1);
  void *block;
  if (unix_socket != nullptr) {
    uint socket_size = static_cast<uint>(strlen(unix_socket) + 1);
    block = ka_multi_malloc(0, piece(&info_text), info_size, piece(&host_text), host_size,
                            piece(&socket_text), socket_size, piece(&version_text), version_size,
                            nullptr);
  } else {
    block = ka_multi_malloc(0, piece(&info_text), info_size, piece(&host_text), host_size,
                            piece(&version_text), version_size, nullptr);
  }
  char *user_copy = ka_strdup(user, 0);
  char *password_copy = ka_strdup(passwd, 0);
  if (block == nullptr || user_copy == nullptr || password_copy == nullptr) {
    ka_no_flags_free(block);
    ka_no_flags_free(user_copy);
    kasys::free_secret_text(password_copy);
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return false;
  }
  memcpy(info_text, host_info, info_size);
  memcpy(host_text, host, host_size);
  if (socket_text != nullptr) memcpy(socket_text, unix_socket, strlen(unix_socket) + 1);
  memcpy(version_text, greeting.version, greeting.version_length);
  version_text[greeting.version_length] = '\0';
  conn->host_info = info_text;
  conn->host = host_text;
  conn->unix_socket = socket_text;
  conn->server_version = version_text;
  conn->user = user_copy;
  conn->password = password_copy;
  return true;
}

// The capability flags this connection asks for.
uint32 negotiate_flags(const orvex_conn *conn, uint32 client_flag, const char *db) {
  uint32 flags = client_flag | conn->options.client_flag | kAlwaysOffered;
  if (db != nullptr) flags |= CAP_CONNECT_WITH_DB;
  bool want_compress = (flags & CAP_COMPRESS) != 0 || conn->options.compress;
  if (want_compress && (conn->server_capabilities & CAP_COMPRESS) != 0)
    flags |= CAP_COMPRESS;
  else
    flags &= ~CAP_COMPRESS;
  return flags;
}

// Whether the whole reply to the statement just sent can be read without waiting,
// taking what has arrived first. Always on a blocking channel.
bool statement_reply_ready(orvex_conn *conn) {
  if (conn->net.vio == nullptr || !kanet::is_nonblocking(&conn->net)) return true;
  for (;;) {
    if (reply_at_hand(&conn->net, static_cast<uint8>(conn->net.seq_nr))) return true;
    switch (kanet::fill_input(&conn->net, static_cast<uint8>(conn->net.compress_seq_nr))) {
      case kanet::Fill::got: break;
      case kanet::Fill::nothing: return false;
      case kanet::Fill::lost: return true;  // the reader reports the lost link
    }
  }
}

}  // namespace

ConnectMachine::EarlierTexts::EarlierTexts(orvex_conn *conn)
    : host_info_(conn->host_info), user_(conn->user), password_(conn->password), db_(conn->db) {
  conn->host_info = conn->user = conn->password = conn->db = nullptr;
  conn->host = conn->unix_socket = conn->server_version = nullptr;
}

ConnectMachine::EarlierTexts::~EarlierTexts() {
  ka_no_flags_free(host_info_);
  ka_no_flags_free(user_);
  kasys::free_secret_text(password_);
  ka_no_flags_free(db_);
}

ConnectMachine::ConnectMachine(orvex_conn *conn, const ConnectArguments &args, Mode mode)
    : conn_(conn), mode_(mode), earlier_(conn), args_(args), tls_(conn) {}

ConnectMachine::~ConnectMachine() {
  ka_no_flags_free(copies_[0]);
  ka_no_flags_free(copies_[1]);
  kasys::free_secret_text(copies_[2]);
  ka_no_flags_free(copies_[3]);
  ka_no_flags_free(copies_[4]);
}

ConnectMachine *ConnectMachine::create(orvex_conn *conn, const ConnectArguments &args) {
  void *memory = ka_malloc(sizeof(ConnectMachine), KA_REPORT_ERROR);
  if (memory == nullptr) {
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto *machine = new (memory) ConnectMachine(conn, args, Mode::nonblocking);
  if (!machine->copy_arguments()) {
    destroy(machine);
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return machine;
}

void ConnectMachine::destroy(ConnectMachine *machine) {
  if (machine == nullptr) return;
  machine->~ConnectMachine();
  ka_no_flags_free(machine);
}

// The caller's texts need not outlive orvex_connect_start: the machine keeps copies.
bool ConnectMachine::copy_arguments() {
  const char **texts[5] = {&args_.host, &args_.user, &args_.passwd, &args_.db,
                           &args_.unix_socket};
  for (int i = 0; i < 5; ++i) {
    if (*texts[i] == nullptr) continue;
    copies_[i] = ka_strdup(*texts[i], KA_REPORT_ERROR);
    if (copies_[i] == nullptr) return false;
    *texts[i] = copies_[i];
  }
  return true;
}

int ConnectMachine::descriptor() const {
  return conn_->net.vio != nullptr ? conn_->net.vio->fd : -1;
}

Wait ConnectMachine::move_to(Phase phase, Wait wait) {
  phase_ = phase;
  ++progress_;
  return wait;
}

Wait ConnectMachine::fail() {
  // The handle's non-blocking state must not reach this machine while the handle is
  // closed: its owner frees it once the step returns.
  if (conn_->async != nullptr && conn_->async->connect == this) conn_->async->connect = nullptr;
  close_failed(conn_);
  phase_ = Phase::failed;
  return Wait::done;
}

Wait ConnectMachine::step() {
  const Wait wait = take_step();
  // A round trip that turns from sending to reading has moved on, as has a new step.
  if (wait != last_wait_) {
    last_wait_ = wait;
    ++progress_;
  }
  return wait;
}

Wait ConnectMachine::take_step() {
  switch (phase_) {
    case Phase::prepare: return prepare();
    case Phase::socket_connect: return socket_connect();
    case Phase::greeting: return greeting();
    case Phase::authentication: return authentication();
    case Phase::select_db: return select_db();
    case Phase::init_send: return init_send();
    case Phase::init_reply: return init_reply();
    case Phase::connected:
    case Phase::failed: break;
  }
  return Wait::done;
}

bool ConnectMachine::wait(Wait what) {
  if (phase_ == Phase::socket_connect || (phase_ == Phase::greeting && deadline_ != 0))
    return kanet::poll_until(descriptor(),
                             what == Wait::readable ? POLLIN | POLLPRI : POLLOUT, deadline_);
  return kanet::wait_ready(&conn_->net, what);
}

uint32 ConnectMachine::wait_seconds(Wait what) const {
  if (phase_ == Phase::socket_connect) return conn_->options.connect_timeout;
  if (phase_ == Phase::greeting && conn_->options.connect_timeout != 0)
    return conn_->options.connect_timeout;
  return what == Wait::readable ? conn_->net.read_timeout : conn_->net.write_timeout;
}

void ConnectMachine::timed_out() {
  switch (phase_) {
    case Phase::socket_connect:
      // A connect that takes too long fails as an interrupted one; the next address
      // gets the whole time-out again.
      socket_failed(false, EINTR);
      return;
    case Phase::greeting:
      end_server_link(conn_);
      set_error(conn_, CLIENT_ERR_SERVER_LOST);
      fail();
      return;
    case Phase::connected:
    case Phase::failed:
      return;
    default:
      time_out(conn_);
      fail();
      return;
  }
}

// Option files, defaults and the choice of transport, then the start of the socket
// connect. The host name lookup waits here.
Wait ConnectMachine::prepare() {
  orvex_conn_options &options = conn_->options;
  if (options.option_file != nullptr || options.option_group != nullptr) {
    // A malformed file fails this attempt before anything else changed, so the next
    // attempt reads the files again.
    if (!read_option_files(conn_, options.option_file ? options.option_file : "ka",
                           options.option_group)) {
      if (conn_->async != nullptr && conn_->async->connect == this) conn_->async->connect = nullptr;
      phase_ = Phase::failed;
      return Wait::done;
    }
    ka_no_flags_free(options.option_file);
    ka_no_flags_free(options.option_group);
    options.option_file = options.option_group = nullptr;
  }

  ConnectArguments &a = args_;
  if (a.host == nullptr || *a.host == '\0') a.host = options.host;
  if (a.user == nullptr || *a.user == '\0') a.user = options.user;
  if (a.passwd == nullptr) {
    a.passwd = options.password;
    if (a.passwd == nullptr) a.passwd = getenv("ORVEX_PWD");
  }
  if (a.db == nullptr || *a.db == '\0') a.db = options.db;
  if (a.port == 0) a.port = options.port;
  if (a.unix_socket == nullptr) a.unix_socket = options.unix_socket;

  conn_->server_status = STATUS_AUTOCOMMIT;
  // Nothing inside a connect reconnects: a link lost during the login, the database
  // selection, the init command or the probe fails the connect. Commands the
  // application sends afterwards may reconnect again.
  conn_->auto_reconnect = 0;

  if ((a.host == nullptr || strcmp(a.host, "localhost") == 0) &&
      (a.unix_socket != nullptr || orvex_unix_port != nullptr)) {
    a.host = "localhost";
    if (a.unix_socket == nullptr) a.unix_socket = orvex_unix_port;
    snprintf(host_info_, sizeof host_info_, "%s", client_error_text(CLIENT_TEXT_LOCAL));
    return start_unix_socket();
  }
  a.unix_socket = nullptr;
  if (a.port == 0) a.port = orvex_port;
  if (a.host == nullptr) a.host = "localhost";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(host_info_, sizeof host_info_, client_error_text(CLIENT_TEXT_TCP), a.host);
#pragma GCC diagnostic pop
  tcp_ = true;
  const int resolver_code = addresses_.resolve(a.host, static_cast<uint16>(a.port));
  if (resolver_code != 0) {
    set_error(conn_, CLIENT_ERR_UNKNOWN_HOST, a.host, resolver_code);
    return fail();
  }
  failure_ = kanet::ConnectFailure{false, ECONNREFUSED};
  address_ = addresses_.list();
  return next_address();
}

Wait ConnectMachine::start_unix_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    set_error(conn_, CLIENT_ERR_UNIX_SOCKET, errno);
    return fail();
  }
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, args_.unix_socket, strnlen(args_.unix_socket, kMaxSocketPath));
  if (!adopt_socket(conn_, fd, VIO_KIND_UNIX, true)) return fail();
  return start_socket_connect(reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// Tries the addresses of the host from address_ on, each with a socket of its family.
Wait ConnectMachine::next_address() {
  for (; address_ != nullptr; address_ = address_->ai_next) {
    const int fd = socket(address_->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
      failure_ = kanet::ConnectFailure{true, errno};
      continue;
    }
    if (!adopt_socket(conn_, fd, VIO_KIND_TCP, false)) return fail();
    return start_socket_connect(address_->ai_addr, address_->ai_addrlen);
  }
  if (failure_.in_socket)
    set_error(conn_, CLIENT_ERR_TCP_SOCKET, failure_.error);
  else
    set_error(conn_, CLIENT_ERR_TCP_CONNECT, args_.host, failure_.error);
  return fail();
}

// Starts connecting the handle's new socket. A blocking connect without a connect
// time-out keeps its socket blocking, so the connect itself waits as long as it takes;
// otherwise the socket waits in poll, up to the time-out: for the server's first bytes
// when there is one (they count as the connection made, so the time-out covers the
// set-up and the greeting together), else until it is writable.
Wait ConnectMachine::start_socket_connect(const sockaddr *address, unsigned length) {
  const uint32 timeout = conn_->options.connect_timeout;
  vio *transport = conn_->net.vio;
  bool old_mode;
  if ((mode_ == Mode::nonblocking || timeout != 0) &&
      transport->ops.vio_blocking(transport, false, &old_mode) != 0)
    return socket_failed(false, errno);
  const int error = kanet::connect_start(transport->fd, address, length);
  if (error == 0) return channel();
  if (error != EINPROGRESS) return socket_failed(false, error);
  deadline_ = kanet::deadline_after(timeout);
  connect_wait_ = timeout != 0 ? Wait::readable : Wait::writable;
  return move_to(Phase::socket_connect, connect_wait_);
}

Wait ConnectMachine::socket_connect() {
  const int fd = descriptor();
  if (!ready_now(fd, connect_wait_ == Wait::readable ? POLLIN | POLLPRI : POLLOUT))
    return connect_wait_;
  const int error = kanet::connect_finish(fd);
  if (error != 0) return socket_failed(false, error);
  return channel();
}

// The socket of the address being tried failed: the next address is tried, or the
// connect fails with this failure.
Wait ConnectMachine::socket_failed(bool in_socket, int error) {
  drop_socket(conn_);
  if (!tcp_) {
    set_error(conn_, CLIENT_ERR_LOCAL_CONNECT, args_.unix_socket, error);
    return fail();
  }
  failure_ = kanet::ConnectFailure{in_socket, error};
  address_ = address_->ai_next;
  ++progress_;
  return next_address();
}

// The connected socket becomes the connection's channel.
Wait ConnectMachine::channel() {
  vio *transport = conn_->net.vio;
  bool old_mode;
  if (mode_ == Mode::blocking) transport->ops.vio_blocking(transport, true, &old_mode);
  if (ka_net_init(&conn_->net, transport) != 0) {
    transport->ops.vio_delete(transport);
    conn_->net.vio = nullptr;
    set_error(conn_, CLIENT_ERR_OUT_OF_MEMORY);
    return fail();
  }
  const orvex_conn_options &options = conn_->options;
  // The handle's time-outs replace the global defaults the channel started with; the
  // transport honours them from the greeting on.
  if (options.read_timeout != 0) conn_->net.read_timeout = options.read_timeout;
  if (options.write_timeout != 0) conn_->net.write_timeout = options.write_timeout;
  transport->ops.vio_keepalive(transport, true);
  conn_->protocol_version = ORVEX_PROTOCOL_VERSION;
  if (mode_ == Mode::nonblocking && !kanet::set_nonblocking(&conn_->net, true)) {
    set_error(conn_, tcp_ ? CLIENT_ERR_TCP_SOCKET : CLIENT_ERR_UNIX_SOCKET, errno);
    return fail();
  }
  // The connect time-out, when set, also covers the wait for the greeting.
  deadline_ = kanet::deadline_after(options.connect_timeout);
  return move_to(Phase::greeting, Wait::readable);
}

Wait ConnectMachine::greeting() {
  if (!reply_ready(conn_)) return Wait::readable;
  const uint32 length = read_reply(conn_);
  if (length == NET_PACKET_ERROR) return fail();
  Greeting greeting;
  if (!take_greeting(conn_, length, greeting)) return fail();
  if (!choose_charset(conn_)) return fail();

  ConnectArguments &a = args_;
  if (a.user == nullptr) a.user = "";
  if (a.passwd == nullptr) a.passwd = "";
  // The greeting's version text still lies in the channel buffer: nothing has been
  // read since.
  if (!store_texts(conn_, host_info_, a.host, a.unix_socket, greeting, a.user, a.passwd))
    return fail();
  conn_->port = a.port;
  return login();
}

// Encryption when asked for, then the authentication packet goes out.
Wait ConnectMachine::login() {
  ConnectArguments &a = args_;
  flags_ = negotiate_flags(conn_, a.client_flag, a.db);
  conn_->client_flag = flags_;
  // Encryption, when asked for and offered, starts here: the login travels inside it.
  // Its handshake waits, with the socket blocking for it.
  if (!run_blocking([](ConnectMachine *m) { return m->tls_.run(m->args_.host, &m->flags_); }))
    return fail();
  conn_->client_flag = flags_;

  const char *login = a.user;
  size_t login_limit = kMaxUserSent;
  if (*a.user == '\0') {
    default_user_name(environment_user_, sizeof environment_user_);
    login = environment_user_;
    login_limit = kMaxEnvironmentUserSent;
  }
  const bool db_in_auth = a.db != nullptr && (conn_->server_capabilities & CAP_CONNECT_WITH_DB) != 0;
  const size_t packet_length =
      build_auth_packet(packet_, flags_, max_allowed_packet, login, login_limit,
                        conn_->challenge, a.passwd, db_in_auth ? a.db : nullptr);
  if (db_in_auth) {
    conn_->db = ka_strdup(a.db, KA_REPORT_ERROR);
    if (conn_->db == nullptr) {
      set_error(conn_, CLIENT_ERR_OUT_OF_MEMORY);
      return fail();
    }
    a.db = nullptr;
  }
  // The authentication round trip; the server's refusal arrives as its error.
  exchange_ = Exchange::packet(packet_, static_cast<uint32>(packet_length));
  return move_to(Phase::authentication, Wait::writable);
}

Wait ConnectMachine::authentication() {
  const Wait wait = exchange_.step(conn_);
  if (wait != Wait::done) return wait;
  if (exchange_.result() != 0) {
    tls_.explain_failed_login();
    return fail();
  }
  return after_login();
}

Wait ConnectMachine::after_login() {
  if ((flags_ & CAP_COMPRESS) != 0) conn_->net.compress = true;
  if (conn_->options.max_allowed_packet != 0)
    conn_->net.max_packet_size = conn_->options.max_allowed_packet;
  if (args_.db != nullptr) {
    exchange_ = Exchange::command(CMD_SELECT_DB, reinterpret_cast<const byte *>(args_.db),
                                  static_cast<uint32>(strlen(args_.db)), false);
    return move_to(Phase::select_db, Wait::writable);
  }
  return start_init();
}

// The database, selected as orvex_select_db selects it.
Wait ConnectMachine::select_db() {
  const Wait wait = exchange_.step(conn_);
  if (wait != Wait::done) return wait;
  if (exchange_.reached_read()) conn_->packet_length = exchange_.length();
  if (exchange_.result() != 0) return fail();
  replace_text(&conn_->db, args_.db);
  return start_init();
}

// The init command, sent as orvex_query sends a statement. One the handle's routing
// sends to another connection of its group runs there, blocking.
Wait ConnectMachine::start_init() {
  const char *text = conn_->options.init_command;
  if (text == nullptr) return probe();
  const uint32 length = static_cast<uint32>(strlen(text));
  orvex_conn *target = route_statement(conn_, text, length);
  if (target == nullptr) return fail();
  if (target != conn_) {
    if (send_statement(target, text, length) != 0 || orvex_read_query_result(conn_) != 0)
      return fail();
    orvex_free_result(orvex_use_result(conn_));
    return probe();
  }
  exchange_ = Exchange::command(CMD_QUERY, reinterpret_cast<const byte *>(text), length, true);
  return move_to(Phase::init_send, Wait::writable);
}

Wait ConnectMachine::init_send() {
  const Wait wait = exchange_.step(conn_);
  if (wait != Wait::done) return wait;
  if (exchange_.result() != 0) return fail();
  return move_to(Phase::init_reply, Wait::readable);
}

// The init command's reply is taken whole once it has all arrived; any rows it
// returned are not wanted.
Wait ConnectMachine::init_reply() {
  if (!statement_reply_ready(conn_)) return Wait::readable;
  if (orvex_read_query_result(conn_) != 0) return fail();
  orvex_free_result(orvex_use_result(conn_));
  return probe();
}

Wait ConnectMachine::probe() {
  if (conn_->options.probe_replication && !run_blocking([](ConnectMachine *m) {
        return run_probe(m->conn_) == 0;
      }))
    return fail();
  conn_->auto_reconnect = 1;
  return move_to(Phase::connected, Wait::done);
}

// Runs a step that waits as a blocking connect does; a channel in non-blocking
// operation is blocking for its time. False when the step failed (its error is in the
// handle).
bool ConnectMachine::run_blocking(bool (*run)(ConnectMachine *)) {
  if (mode_ == Mode::blocking) return run(this);
  if (!kanet::set_nonblocking(&conn_->net, false)) {
    set_error(conn_, CLIENT_ERR_SERVER_LOST);
    return false;
  }
  const bool ok = run(this);
  if (ok && conn_->net.vio != nullptr && !kanet::set_nonblocking(&conn_->net, true)) {
    set_error(conn_, CLIENT_ERR_SERVER_LOST);
    return false;
  }
  return ok;
}

void abandon_connect(orvex_conn *conn) {
  if (conn->async == nullptr || conn->async->connect == nullptr) return;
  ConnectMachine *machine = conn->async->connect;
  conn->async->connect = nullptr;
  // A half-made link carries no session to say goodbye to.
  end_server_link(conn);
  ConnectMachine::destroy(machine);
}

namespace {

// Takes the connect as far as it goes without waiting and says what it waits for.
int drive_connect(orvex_conn *conn, ConnectMachine *machine) {
  for (;;) {
    const uint32 progress = machine->progress();
    const Wait wait = machine->step();
    if (machine->ended()) {
      const bool ok = machine->succeeded();
      // A failed connect has already detached the machine (the handle was closed).
      if (ok) {
        conn->async->connect = nullptr;
        disarm_deadline(conn);
      }
      ConnectMachine::destroy(machine);
      return ok ? ORVEX_NB_DONE : ORVEX_NB_ERROR;
    }
    if (machine->progress() != progress) disarm_deadline(conn);
    // Go on at once while the socket is ready for what the step waits for.
    const int fd = conn->net.vio != nullptr ? conn->net.vio->fd : -1;
    if (fd >= 0 && ready_now(fd, wait == Wait::readable ? POLLIN : POLLOUT)) {
      if (machine->progress() != progress || wait == Wait::writable) continue;
      // Readable but nothing taken: what arrived is not yet enough for the step.
    }
    arm_deadline(conn, machine->wait_seconds(wait));
    return wait == Wait::readable ? ORVEX_NB_READ : ORVEX_NB_WRITE;
  }
}

}  // namespace
}  // namespace libclient

int orvex_connect_start(orvex_conn *conn, const char *host, const char *user, const char *passwd,
                        const char *db, unsigned int port, const char *unix_socket,
                        unsigned int client_flag) {
  if (conn == nullptr) return ORVEX_NB_ERROR;
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (conn->net.vio != nullptr || (conn->async != nullptr && conn->async->connect != nullptr)) {
    // Still connected, or connecting: a second connect would leak the live link.
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return ORVEX_NB_ERROR;
  }
  orvex_async *async = libclient::async_state(conn);
  if (async == nullptr) return ORVEX_NB_ERROR;
  const libclient::ConnectArguments args = {host, user, passwd, db, port, unix_socket, client_flag};
  libclient::ConnectMachine *machine = libclient::ConnectMachine::create(conn, args);
  if (machine == nullptr) return ORVEX_NB_ERROR;
  async->connect = machine;
  libclient::disarm_deadline(conn);
  return libclient::drive_connect(conn, machine);
}

int orvex_connect_poll(orvex_conn *conn) {
  if (conn == nullptr) return ORVEX_NB_ERROR;
  libclient::ConnectMachine *machine = conn->async != nullptr ? conn->async->connect : nullptr;
  if (machine == nullptr) {
    libclient::set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return ORVEX_NB_ERROR;
  }
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (libclient::deadline_expired(conn)) {
    libclient::disarm_deadline(conn);
    machine->timed_out();
  }
  return libclient::drive_connect(conn, machine);
}
