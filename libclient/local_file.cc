// Sending a local file the server asked for (a statement that loads a client-side
// file): the file goes out as packets, and an empty packet ends the transfer.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "ka_error.h"
#include "ka_files.h"
#include "ka_string.h"
#include "libclient/client_internal.h"
#include "libclient/result_internal.h"

namespace {

// The read buffer is a whole number of these.
constexpr uint32 kReadUnit = 4096;
// Room a packet header and the like take out of the channel buffer.
constexpr uint32 kPacketOverhead = 16;

// The smallest multiple of kReadUnit not below the channel buffer less the packet
// overhead (8192 with the default buffer), so one read fills about one packet.
uint32 read_buffer_size(const net_channel &net) {
  uint32 wanted = net.buffer_size > kPacketOverhead ? net.buffer_size - kPacketOverhead : 1;
  return (wanted + kReadUnit - 1) / kReadUnit * kReadUnit;
}

// Sends the empty packet that tells the server the file is complete. False when the
// link failed.
bool end_transfer(net_channel *net) {
  return ka_net_write(net, reinterpret_cast<const byte *>(""), 0) == 0 && net_flush(net) == 0;
}

// Leaves global error `number` (a file error of the system layer) in the handle,
// its text filled with the file's name and the platform's error code.
void set_file_error(orvex_conn *conn, int number, const char *name, int cause) {
  conn->net.last_errno = static_cast<uint32>(number);
  ka_snprintf(conn->net.last_error, NET_ERROR_SIZE, globerrs[number], name, cause);
}

}  // namespace

namespace libclient {

int send_local_file(orvex_conn *conn, const char *file_name, size_t name_length) {
  net_channel *net = &conn->net;
  if (!(conn->client_flag & CAP_LOCAL_FILES)) {
    // The application did not allow this; the empty transfer keeps the server from
    // waiting for a file that will not come.
    end_transfer(net);
    set_error(conn, CLIENT_ERR_UNKNOWN);
    return 1;
  }
  // The name lies in the packet buffer, which the packets written below overwrite.
  char name[KA_NAME_BUFFER_SIZE];
  strmake(name, file_name, name_length < sizeof name - 1 ? name_length : sizeof name - 1);

  const uint32 size = read_buffer_size(*net);
  byte *buffer = static_cast<byte *>(ka_malloc(size, 0));
  if (buffer == nullptr) {
    end_transfer(net);  // the server is waiting for the file
    set_error(conn, CLIENT_ERR_OUT_OF_MEMORY);
    return 1;
  }
  char path[KA_NAME_BUFFER_SIZE];
  fn_format(path, name, "", "", FN_UNPACK_DIR);
  int fd = ka_open(path, O_RDONLY, 0);
  if (fd < 0) {
    int cause = errno;
    end_transfer(net);
    set_file_error(conn, KA_ERR_FILE_NOT_FOUND, path, cause);
    ka_no_flags_free(buffer);
    return 1;
  }

  int result = 0;
  unsigned int got = 0;
  int read_cause = 0;
  for (;;) {
    got = ka_read(fd, buffer, size, 0);
    if (got == KA_IO_FAILED) read_cause = errno;
    if (got == 0 || got == KA_IO_FAILED) break;
    if (ka_net_write(net, buffer, got) != 0) {
      set_error(conn, CLIENT_ERR_SERVER_LOST);
      result = 1;
      break;
    }
  }
  if (result == 0) {
    if (!end_transfer(net)) {
      set_error(conn, CLIENT_ERR_SERVER_LOST);
      result = 1;
    } else if (got == KA_IO_FAILED) {
      set_file_error(conn, KA_ERR_READ, path, read_cause);
      result = 1;
    }
  }
  ka_close(fd, 0);
  ka_no_flags_free(buffer);
  return result;
}

}  // namespace libclient
