// Connecting and authenticating: choosing the transport, reading the greeting,
// switching to TLS when asked, answering with the authentication packet, and the
// steps that follow a successful login (compression, database, init command,
// replication probe).
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "kasys/charset_lookup.h"
#include "kasys/secret.h"
#include "libclient/client_internal.h"
#include "libclient/handshake.h"
#include "libclient/sigpipe.h"
#include "libclient/tls_connect.h"
#include "net/host_lookup.h"

namespace {

using libclient::set_error;

// Offered on every connect: 0x0001, long column flags and the status in status replies.
constexpr uint32 kAlwaysOffered = 0x0001u | CAP_LONG_FLAGS | CAP_STATUS_IN_OK;
// Longest socket path a Unix-domain address carries (its array less the zero byte).
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The texts of an earlier connection of the same handle. They are taken out of the
// handle when a connect starts and released when it ends, so that arguments pointing
// into them (a caller passing the handle's own host or database) stay valid.
class EarlierTexts {
 public:
  explicit EarlierTexts(orvex_conn *conn)
      : host_info_(conn->host_info), user_(conn->user), password_(conn->password),
        db_(conn->db) {
    conn->host_info = conn->user = conn->password = conn->db = nullptr;
    conn->host = conn->unix_socket = conn->server_version = nullptr;
  }
  ~EarlierTexts() {
    ka_no_flags_free(host_info_);
    ka_no_flags_free(user_);
    kasys::free_secret_text(password_);
    ka_no_flags_free(db_);
  }
  EarlierTexts(const EarlierTexts &) = delete;
  EarlierTexts &operator=(const EarlierTexts &) = delete;

 private:
  char *host_info_;
  char *user_;
  char *password_;
  char *db_;
};

// The failure exit: the link is torn down and the handle closed, but a record that
// orvex_init allocated stays allocated (the caller still holds it and reads the
// error from it).
orvex_conn *fail(orvex_conn *conn) {
  byte free_on_close = conn->free_on_close;
  libclient::end_server_link(conn);
  conn->free_on_close = 0;
  orvex_close(conn);
  conn->free_on_close = free_on_close;
  return nullptr;
}

// Gives the connected socket `fd` to the handle as its transport object. False with
// error 2008 (and the socket closed) when the object could not be had.
bool adopt_socket(orvex_conn *conn, int fd, int kind, bool is_local) {
  conn->net.vio = vio_new(fd, kind, is_local);
  if (conn->net.vio == nullptr) {
    close(fd);
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

bool open_unix_socket(orvex_conn *conn, const char *path, uint32 timeout) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    set_error(conn, CLIENT_ERR_UNIX_SOCKET, errno);
    return false;
  }
  if (!adopt_socket(conn, fd, VIO_KIND_UNIX, true)) return false;
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, strnlen(path, kMaxSocketPath));
  if (ka_connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address, timeout) != 0) {
    set_error(conn, CLIENT_ERR_LOCAL_CONNECT, path, errno);
    return false;
  }
  return true;
}

// Connects to the first address of `host` that answers, IPv4 or IPv6, each address
// tried with the whole connect time-out. The errors are those of one address: 2005
// when the host has none, else the last address's failure (2004 for its socket,
// 2003 for its connect).
bool open_tcp_socket(orvex_conn *conn, const char *host, uint32 port, uint32 timeout) {
  kanet::HostAddresses addresses;
  const int resolver_code = addresses.resolve(host, static_cast<uint16>(port));
  if (resolver_code != 0) {
    set_error(conn, CLIENT_ERR_UNKNOWN_HOST, host, resolver_code);
    return false;
  }
  kanet::ConnectFailure failure;
  const int fd = kanet::connect_first(addresses.list(), timeout, &failure);
  if (fd < 0) {
    if (failure.in_socket)
      set_error(conn, CLIENT_ERR_TCP_SOCKET, failure.error);
    else
      set_error(conn, CLIENT_ERR_TCP_CONNECT, host, failure.error);
    return false;
  }
  return adopt_socket(conn, fd, VIO_KIND_TCP, false);
}

// Takes the greeting's values into the handle. False with the error set when the
// greeting is not one this library can answer.
bool take_greeting(orvex_conn *conn, uint32 length, libclient::Greeting &greeting) {
  switch (libclient::parse_greeting(conn->net.read_pos, length, greeting)) {
    case libclient::GreetingResult::wrong_protocol:
      conn->protocol_version = greeting.protocol;
      set_error(conn, CLIENT_ERR_VERSION, int{greeting.protocol}, ORVEX_PROTOCOL_VERSION);
      return false;
    case libclient::GreetingResult::malformed:
      set_error(conn, CLIENT_ERR_HANDSHAKE);
      return false;
    case libclient::GreetingResult::ok:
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
                 const char *unix_socket, const libclient::Greeting &greeting,
                 const char *user, const char *passwd) {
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

}  // namespace

orvex_conn *orvex_real_connect(orvex_conn *conn, const char *host, const char *user,
                               const char *passwd, const char *db, unsigned int port,
                               const char *unix_socket, unsigned int client_flag) {
  if (conn == nullptr) return nullptr;
  libclient::BrokenPipeGuard guard(conn->client_flag);
  if (conn->net.vio != nullptr) {
    // Still connected: a second connect would leak the live link.
    set_error(conn, CLIENT_ERR_OUT_OF_SYNC);
    return nullptr;
  }
  EarlierTexts earlier(conn);
  orvex_conn_options &options = conn->options;

  if (options.option_file != nullptr || options.option_group != nullptr) {
    // A malformed file fails this attempt before anything else changed, so the next
    // attempt reads the files again.
    if (!libclient::read_option_files(conn, options.option_file ? options.option_file : "ka",
                                      options.option_group))
      return nullptr;
    ka_no_flags_free(options.option_file);
    ka_no_flags_free(options.option_group);
    options.option_file = options.option_group = nullptr;
  }

  if (host == nullptr || *host == '\0') host = options.host;
  if (user == nullptr || *user == '\0') user = options.user;
  if (passwd == nullptr) {
    passwd = options.password;
    if (passwd == nullptr) passwd = getenv("ORVEX_PWD");
  }
  if (db == nullptr || *db == '\0') db = options.db;
  if (port == 0) port = options.port;
  if (unix_socket == nullptr) unix_socket = options.unix_socket;

  conn->server_status = STATUS_AUTOCOMMIT;
  // Nothing inside a connect reconnects: a link lost during the login, the database
  // selection, the init command or the probe fails the connect. Commands the
  // application sends afterwards may reconnect again.
  conn->auto_reconnect = 0;

  char host_info[128];
  if ((host == nullptr || strcmp(host, "localhost") == 0) &&
      (unix_socket != nullptr || orvex_unix_port != nullptr)) {
    host = "localhost";
    if (unix_socket == nullptr) unix_socket = orvex_unix_port;
    snprintf(host_info, sizeof host_info, "%s", libclient::client_error_text(CLIENT_TEXT_LOCAL));
    if (!open_unix_socket(conn, unix_socket, options.connect_timeout)) return fail(conn);
  } else {
    unix_socket = nullptr;
    if (port == 0) port = orvex_port;
    if (host == nullptr) host = "localhost";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(host_info, sizeof host_info, libclient::client_error_text(CLIENT_TEXT_TCP), host);
#pragma GCC diagnostic pop
    if (!open_tcp_socket(conn, host, port, options.connect_timeout)) return fail(conn);
  }

  vio *transport = conn->net.vio;
  if (ka_net_init(&conn->net, transport) != 0) {
    transport->ops.vio_delete(transport);
    conn->net.vio = nullptr;
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return fail(conn);
  }
  // The handle's time-outs replace the global defaults the channel started with; the
  // transport honours them from the greeting on.
  if (options.read_timeout != 0) conn->net.read_timeout = options.read_timeout;
  if (options.write_timeout != 0) conn->net.write_timeout = options.write_timeout;
  transport->ops.vio_keepalive(transport, true);
  conn->protocol_version = ORVEX_PROTOCOL_VERSION;

  if (options.connect_timeout != 0 && vio_poll_read(transport, options.connect_timeout)) {
    set_error(conn, CLIENT_ERR_SERVER_LOST);
    return fail(conn);
  }
  uint32 length = net_safe_read(conn);
  if (length == NET_PACKET_ERROR) return fail(conn);
  libclient::Greeting greeting;
  if (!take_greeting(conn, length, greeting)) return fail(conn);
  if (!choose_charset(conn)) return fail(conn);

  if (user == nullptr) user = "";
  if (passwd == nullptr) passwd = "";
  // The greeting's version text still lies in the channel buffer: nothing has been
  // read since.
  if (!store_texts(conn, host_info, host, unix_socket, greeting, user, passwd))
    return fail(conn);
  conn->port = port;

  uint32 flags = negotiate_flags(conn, client_flag, db);
  conn->client_flag = flags;
  // Encryption, when asked for and offered, starts here: the login travels inside it.
  libclient::TlsStep tls(conn);
  if (!tls.run(host, &flags)) return fail(conn);
  conn->client_flag = flags;

  char environment_user[256];
  const char *login = user;
  size_t login_limit = libclient::kMaxUserSent;
  if (*user == '\0') {
    libclient::default_user_name(environment_user, sizeof environment_user);
    login = environment_user;
    login_limit = libclient::kMaxEnvironmentUserSent;
  }
  bool db_in_auth = db != nullptr && (conn->server_capabilities & CAP_CONNECT_WITH_DB) != 0;
  byte packet[libclient::kAuthPacketMax];
  size_t packet_length =
      libclient::build_auth_packet(packet, flags, max_allowed_packet, login, login_limit,
                                   conn->challenge, passwd, db_in_auth ? db : nullptr);
  if (db_in_auth) {
    conn->db = ka_strdup(db, KA_REPORT_ERROR);
    if (conn->db == nullptr) {
      set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
      return fail(conn);
    }
    db = nullptr;
  }
  // The authentication round trip; the server's refusal arrives as its error.
  libclient::Exchange authentication =
      libclient::Exchange::packet(packet, static_cast<uint32>(packet_length));
  if (libclient::run(conn, authentication) != 0) {
    tls.explain_failed_login();
    return fail(conn);
  }

  if ((flags & CAP_COMPRESS) != 0) conn->net.compress = true;
  if (options.max_allowed_packet != 0) conn->net.max_packet_size = options.max_allowed_packet;
  if (db != nullptr && orvex_select_db(conn, db) != 0) return fail(conn);
  if (options.init_command != nullptr) {
    if (orvex_query(conn, options.init_command) != 0) return fail(conn);
    orvex_free_result(orvex_use_result(conn));  // any rows it returned are not wanted
  }
  if (options.probe_replication && libclient::run_probe(conn) != 0) return fail(conn);
  conn->auto_reconnect = 1;
  return conn;
}
