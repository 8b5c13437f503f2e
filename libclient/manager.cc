// The instance-manager client: connect and log in, send a command, fetch reply lines.
//
// Every length that arrives from the manager is checked against the packet the
// packet layer actually returned: a reply line too short to hold its status number
// and marker is refused instead of being read past its end. Writes block SIGPIPE for
// the calling thread, so a manager that went away gives an error, not a signal that
// ends the application.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "include/ka_memory.h"
#include "include/orvex_manager.h"
#include "include/orvex_net.h"
#include "kasys/secret.h"
#include "libclient/reply_decoder.h"
#include "net/host_lookup.h"

namespace {

constexpr int kOutOfMemory = 12;
// Longest user name and password the login line carries.
constexpr size_t kMaxLoginName = 16;
// Fetch-line needs a result buffer larger than this.
constexpr int kMinResultBuffer = 4;

void set_error(orvex_manager *con, int error, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void set_error(orvex_manager *con, int error, const char *format, ...) {
  con->last_errno = error;
  va_list args;
  va_start(args, format);
  vsnprintf(con->last_error, sizeof con->last_error, format, args);
  va_end(args);
}

// Blocks SIGPIPE for the calling thread while it lives and discards a SIGPIPE that
// arrived meanwhile, unless one was already pending before (that one is the
// application's). errno is the same after destruction as before it.
class BrokenPipeBlock {
 public:
  BrokenPipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~BrokenPipeBlock() {
    const int saved = errno;
    if (!was_pending_) {
      const timespec no_wait = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  BrokenPipeBlock(const BrokenPipeBlock &) = delete;
  BrokenPipeBlock &operator=(const BrokenPipeBlock &) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

bool connected(const orvex_manager *con) {
  return con->net.vio != nullptr && con->net.buffer != nullptr;
}

// Sends one packet and flushes it. False on failure, with *system_error the errno
// of the failing call (0 when the channel failed without a system error).
bool send_packet(orvex_manager *con, const byte *data, uint32 len, int *system_error) {
  BrokenPipeBlock guard;
  errno = 0;
  if (ka_net_write(&con->net, data, len) != 0 || net_flush(&con->net) != 0) {
    *system_error = errno;
    return false;
  }
  return true;
}

// Reads one packet; its length, or NET_PACKET_ERROR with *system_error set as above.
uint32 read_packet(orvex_manager *con, int *system_error) {
  errno = 0;
  const uint32 length = ka_net_read(&con->net);
  if (length == NET_PACKET_ERROR) *system_error = errno;
  return length;
}

// Ends the packet layer and the transport (which closes the socket).
void end_link(orvex_manager *con) {
  net_end(&con->net);
  if (con->net.vio != nullptr) {
    con->net.vio->ops.vio_delete(con->net.vio);
    con->net.vio = nullptr;
  }
}

// Releases a block of connection names; the password in it is wiped first.
void free_names(char *host_block, const char *password) {
  if (host_block == nullptr) return;
  if (password != nullptr) kasys::wipe(const_cast<char *>(password), strlen(password));
  ka_no_flags_free(host_block);
}

// The names of an earlier connection of the same record. They are taken out of the
// record when a connect starts and released when it ends, so arguments pointing into
// them (a caller passing con->host back) stay valid throughout.
class EarlierNames {
 public:
  explicit EarlierNames(orvex_manager *con) : host_(con->host), password_(con->password) {
    con->host = con->user = con->password = nullptr;
  }
  ~EarlierNames() { free_names(host_, password_); }
  EarlierNames(const EarlierNames &) = delete;
  EarlierNames &operator=(const EarlierNames &) = delete;

 private:
  char *host_;
  const char *password_;
};

// Releases what the record owns; the record itself too when free_record is set.
// The line buffer of a record that orvex_manager_init allocated lies in the record's
// own block and goes with it.
void release(orvex_manager *con, bool free_record) {
  free_names(con->host, con->password);
  con->host = con->user = con->password = nullptr;
  end_link(con);
  if (!con->free_on_close) ka_no_flags_free(con->line_buffer);
  con->line_buffer = con->line_buffer_pos = con->line_data_end = nullptr;
  con->line_buffer_size = 0;
  if (free_record) ka_no_flags_free(con);
}

// The failure exit of connect: the message is in the record; the connection is
// closed, but the record survives even when orvex_manager_init allocated it.
orvex_manager *fail(orvex_manager *con) {
  release(con, false);
  return nullptr;
}

// Copies host, user and password into one block that begins with host. False when
// the block could not be had (no report).
bool store_names(orvex_manager *con, const char *host, const char *user, const char *password) {
  const size_t host_size = strlen(host) + 1;
  const size_t user_size = strlen(user) + 1;
  const size_t password_size = strlen(password) + 1;
  const size_t total = host_size + user_size + password_size;
  if (total > UINT_MAX) return false;
  char *block = static_cast<char *>(ka_malloc(static_cast<uint>(total), 0));
  if (block == nullptr) return false;
  memcpy(block, host, host_size);
  memcpy(block + host_size, user, user_size);
  memcpy(block + host_size + user_size, password, password_size);
  con->host = block;
  con->user = block + host_size;
  con->password = block + host_size + user_size;
  return true;
}

// Connects to the first address of `host` that answers (IPv4 or IPv6) and opens the
// packet layer over it; false with the error set (for the last address tried when
// none connects).
bool open_link(orvex_manager *con, const char *host, unsigned int port) {
  kanet::HostAddresses addresses;
  const int resolver_code = addresses.resolve(host, static_cast<uint16>(port & 0xFFFFu));
  if (resolver_code != 0) {
    set_error(con, resolver_code, "Could not resolve host '%s'", host);
    return false;
  }
  kanet::ConnectFailure failure;
  const int fd = kanet::connect_first(addresses.list(), 0, &failure);
  if (fd < 0) {
    if (failure.in_socket)
      set_error(con, failure.error, "Cannot create socket");
    else
      set_error(con, failure.error, "Could not connect to %-.64s", host);
    return false;
  }
  con->net.vio = vio_new(fd, VIO_KIND_TCP, false);
  if (con->net.vio == nullptr) {
    close(fd);
    set_error(con, kOutOfMemory, "Cannot create network I/O object");
    return false;
  }
  bool was_blocking;
  con->net.vio->ops.vio_blocking(con->net.vio, true, &was_blocking);
  if (ka_net_init(&con->net, con->net.vio) != 0) {
    set_error(con, kOutOfMemory, "Cannot create network I/O object");
    return false;
  }
  return true;
}

// Reads the greeting, sends the login line and reads its reply; false with the error
// set. The login line is wiped from memory once sent.
bool log_in(orvex_manager *con, const char *user, const char *password) {
  int system_error = 0;
  if (read_packet(con, &system_error) == NET_PACKET_ERROR) {
    set_error(con, system_error, "Read error on socket");
    return false;
  }

  char line[kMaxLoginName + 1 + kMaxLoginName + 2];
  const int line_length = snprintf(line, sizeof line, "%-.16s %-.16s\n", user, password);
  const bool sent = send_packet(con, reinterpret_cast<const byte *>(line),
                                static_cast<uint32>(line_length), &system_error);
  kasys::wipe(line, sizeof line);
  // The packet went out of the channel's write buffer; its copy there goes too.
  const size_t buffered = NET_HEADER_SIZE + static_cast<size_t>(line_length);
  const size_t room = static_cast<size_t>(con->net.buffer_end - con->net.write_buffer);
  kasys::wipe(con->net.write_buffer, buffered < room ? buffered : room);
  if (!sent) {
    set_error(con, static_cast<int>(con->net.last_errno), "Write error on socket");
    return false;
  }

  const uint32 length = read_packet(con, &system_error);
  if (length == NET_PACKET_ERROR) {
    set_error(con, system_error, "Read error on socket");
    return false;
  }
  con->status_code = libclient::decode_manager_status(con->net.read_pos, length);
  if (con->status_code != 200) {
    snprintf(con->last_error, sizeof con->last_error, "Access denied");
    return false;
  }
  return true;
}

}  // namespace

orvex_manager *orvex_manager_init(orvex_manager *con) {
  if (con != nullptr) {
    memset(con, 0, sizeof *con);
    con->line_buffer = static_cast<char *>(ka_malloc(ORVEX_MANAGER_LINE_BUFFER_SIZE, 0));
    if (con->line_buffer == nullptr) return nullptr;
  } else {
    con = static_cast<orvex_manager *>(ka_malloc(
        sizeof(orvex_manager) + ORVEX_MANAGER_LINE_BUFFER_SIZE, KA_ZERO_FILL | KA_REPORT_ERROR));
    if (con == nullptr) return nullptr;
    con->free_on_close = 1;
    con->line_buffer = reinterpret_cast<char *>(con + 1);
  }
  con->line_buffer_pos = con->line_buffer;
  con->line_data_end = con->line_buffer;
  con->line_buffer_size = ORVEX_MANAGER_LINE_BUFFER_SIZE;
  return con;
}

orvex_manager *orvex_manager_connect(orvex_manager *con, const char *host, const char *user,
                                     const char *password, unsigned int port) {
  if (con == nullptr) return nullptr;
  if (host == nullptr) host = "localhost";
  if (user == nullptr) user = "root";
  if (password == nullptr) password = "";

  // A record that is still connected drops that connection first.
  EarlierNames earlier(con);
  end_link(con);

  if (!open_link(con, host, port)) return fail(con);
  if (!log_in(con, user, password)) return fail(con);
  if (!store_names(con, host, user, password)) {
    set_error(con, kOutOfMemory, "Out of memory");
    return fail(con);
  }
  return con;
}

int orvex_manager_command(orvex_manager *con, const char *cmd, int cmd_len) {
  if (con == nullptr) return 1;
  if (cmd == nullptr || cmd_len < 0) {
    set_error(con, EINVAL, "Invalid command");
    return 1;
  }
  if (!connected(con)) {
    set_error(con, ENOTCONN, "Write error on socket");
    return 1;
  }
  const size_t length = cmd_len == 0 ? strlen(cmd) : static_cast<size_t>(cmd_len);
  int system_error = 0;
  if (length > UINT32_MAX ||
      !send_packet(con, reinterpret_cast<const byte *>(cmd), static_cast<uint32>(length),
                   &system_error)) {
    set_error(con, system_error, "Write error on socket");
    return 1;
  }
  con->reply_done = 0;
  return 0;
}

int orvex_manager_fetch_line(orvex_manager *con, char *res_buf, int res_buf_size) {
  if (con == nullptr) return 1;
  if (res_buf == nullptr || res_buf_size <= kMinResultBuffer) {
    set_error(con, kOutOfMemory, "Result buffer too small");
    return 1;
  }
  if (!connected(con)) {
    set_error(con, ENOTCONN, "socket read failed");
    return 1;
  }
  int system_error = 0;
  const uint32 length = read_packet(con, &system_error);
  if (length == NET_PACKET_ERROR) {
    set_error(con, system_error, "socket read failed");
    return 1;
  }
  libclient::ManagerLine line;
  if (!libclient::decode_manager_line(con->net.read_pos, length, &line)) {
    set_error(con, EPROTO, "Malformed reply line");
    return 1;
  }
  con->reply_done = line.last ? 1 : 0;
  const size_t room = static_cast<size_t>(res_buf_size - 1);
  const size_t count = line.text_length < room ? line.text_length : room;
  memcpy(res_buf, line.text, count);
  res_buf[count] = '\0';
  return 0;
}

void orvex_manager_close(orvex_manager *con) {
  if (con == nullptr) return;
  release(con, con->free_on_close != 0);
}
