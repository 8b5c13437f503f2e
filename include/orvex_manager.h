/* The instance-manager client: login and line-oriented commands over TCP/IP.
 *
 * The server's instance manager is a separate service that speaks text lines inside
 * the packet framing of orvex_net.h, without the database handshake: it greets, the
 * client answers with one login line ("user password\n"), and from then on each
 * command is one packet and each reply is one or more one-line packets. A reply line
 * starts with a three-digit status number; its fourth byte is a blank on the last
 * line of the reply and any other character on the lines before it. The packet
 * sequence number is never reset on a manager connection.
 *
 * The manager's login carries the password in clear text (the service expects it
 * so): use it over the loopback interface or a network you trust.
 *
 * Calling order: orvex_manager_init, orvex_manager_connect, then any number of
 * orvex_manager_command each followed by orvex_manager_fetch_line until reply_done is
 * 1, and finally orvex_manager_close. A record is used by one thread at a time.
 */
#ifndef ORVEX_MANAGER_H
#define ORVEX_MANAGER_H

#include "ka_global.h"
#include "orvex_net.h"

KA_EXTERN_C_BEGIN

/* Size of the line buffer that orvex_manager_init reserves. */
#define ORVEX_MANAGER_LINE_BUFFER_SIZE 2048
/* Size of orvex_manager.last_error. */
#define ORVEX_MANAGER_ERROR_SIZE 256

/* One manager connection. net comes first, so the packet functions take the record
   itself. host, user and password are null, or point into one block that begins at
   host (freeing host frees all three). reply_done is 1 once the last line of the
   current reply was fetched. line_buffer is reserved by orvex_manager_init (null
   after a failed connect released it); no operation reads or writes through it. */
typedef struct orvex_manager {
  net_channel net;          /* packet-layer state */
  char *host;               /* names of the last successful connect, or null */
  char *user;               /* in the same block as host */
  char *password;           /* in the same block as host */
  byte free_on_close;       /* orvex_manager_init allocated the record */
  byte reply_done;          /* the current reply is complete */
  int status_code;          /* number at the start of the login reply */
  int last_errno;           /* error number of the last failure */
  char *line_buffer;        /* ORVEX_MANAGER_LINE_BUFFER_SIZE bytes, or null */
  char *line_buffer_pos;    /* == line_buffer */
  char *line_data_end;      /* == line_buffer */
  int line_buffer_size;     /* ORVEX_MANAGER_LINE_BUFFER_SIZE, 0 once released */
  char last_error[ORVEX_MANAGER_ERROR_SIZE]; /* message of the last failure */
} orvex_manager;

/* Zero-fills con and gives it a line buffer of its own, or (con null) allocates a
   record that orvex_manager_close frees. Null when an allocation failed. */
KA_API orvex_manager *orvex_manager_init(orvex_manager *con);
/* Connects to host:port (null host: "localhost") and logs in as user (null: "root")
   with password (null: ""), each cut to 16 characters in the login line. Returns con,
   or null with last_errno and last_error set and the record closed but not freed. */
KA_API orvex_manager *orvex_manager_connect(orvex_manager *con, const char *host,
                                            const char *user, const char *password,
                                            unsigned int port);
/* Sends cmd_len bytes of cmd (0: its NUL-terminated length) as one command and clears
   reply_done. 0, or 1 with the error in the record. */
KA_API int orvex_manager_command(orvex_manager *con, const char *cmd, int cmd_len);
/* Reads one reply line into res_buf (more than 4 bytes): its text without the status
   number, up to a carriage return and cut to res_buf_size - 1 bytes, NUL-terminated;
   sets reply_done. 0, or 1 with the error in the record. */
KA_API int orvex_manager_fetch_line(orvex_manager *con, char *res_buf, int res_buf_size);
/* Ends the connection and releases what the record owns (the record too when
   orvex_manager_init allocated it). Null is ignored. */
KA_API void orvex_manager_close(orvex_manager *con);

KA_EXTERN_C_END

#endif /* ORVEX_MANAGER_H */
