/* The Orvex client API: connection handles, commands, results and library set-up.
 *
 * An application prepares a handle with orvex_init, may set options with
 * orvex_options, connects with orvex_real_connect (TCP/IP or a local Unix-domain
 * socket), sends commands, and ends with orvex_close. Every call that can fail returns
 * 0 / non-null on success and leaves the error number and message in the handle
 * (orvex_errno, orvex_error): a client error 2000..2027 from client_errors, or the
 * server's own number and text.
 *
 * A handle and everything it owns is used by one thread at a time. In orvexclient_r
 * every thread that did not prepare its handles with orvex_init calls
 * orvex_thread_init before using the library and orvex_thread_end before it ends.
 */
#ifndef ORVEX_H
#define ORVEX_H

#include "ka_global.h"
#include "ka_memory.h"
#include "ka_charset.h"
#include "orvex_net.h"

KA_EXTERN_C_BEGIN

/* Client library version, as text and as a number. */
#define ORVEX_CLIENT_VERSION "4.0.17"
#define ORVEX_CLIENT_VERSION_ID 40017
/* The only wire protocol version this library speaks. */
#define ORVEX_PROTOCOL_VERSION 10

/* ---- Capability flags (16 bits on the wire) ----------------------------------- */

#define CAP_FOUND_ROWS 0x0002u      /* affected rows count found rows */
#define CAP_LONG_FLAGS 0x0004u      /* column flags are two bytes long */
#define CAP_CONNECT_WITH_DB 0x0008u /* the database travels in the authentication */
#define CAP_COMPRESS 0x0020u        /* compressed protocol, when both sides have it */
#define CAP_LOCAL_FILES 0x0080u     /* the server may ask for local files */
#define CAP_INTERACTIVE 0x0400u     /* interactive client */
#define CAP_NO_SIGPIPE 0x1000u      /* orvexclient: guard calls against SIGPIPE */
#define CAP_STATUS_IN_OK 0x2000u    /* status replies carry the server status */

/* ---- Server status flags ------------------------------------------------------ */

#define STATUS_IN_TRANSACTION 0x0001u
#define STATUS_AUTOCOMMIT 0x0002u

/* ---- Command codes (first byte of a command packet) --------------------------- */

#define CMD_QUIT 1
#define CMD_SELECT_DB 2
#define CMD_QUERY 3
#define CMD_FIELD_LIST 4
#define CMD_REFRESH 7
#define CMD_SHUTDOWN 8
#define CMD_STATISTICS 9
#define CMD_PROCESS_INFO 10
#define CMD_PROCESS_KILL 12
#define CMD_DEBUG 13
#define CMD_PING 14
#define CMD_CHANGE_USER 17

/* ---- Handle states (orvex_conn.status) ---------------------------------------- */

#define CONN_READY 0u           /* a command may start */
#define CONN_RESULT_PENDING 1u  /* column descriptors read, rows not yet taken */
#define CONN_ROWS_STREAMING 2u  /* rows being read one by one */

/* ---- Client error numbers (texts in client_errors) ---------------------------- */

#define CLIENT_ERR_FIRST 2000
#define CLIENT_ERR_UNKNOWN 2000
#define CLIENT_ERR_UNIX_SOCKET 2001
#define CLIENT_ERR_LOCAL_CONNECT 2002
#define CLIENT_ERR_TCP_CONNECT 2003
#define CLIENT_ERR_TCP_SOCKET 2004
#define CLIENT_ERR_UNKNOWN_HOST 2005
#define CLIENT_ERR_SERVER_GONE 2006
#define CLIENT_ERR_VERSION 2007
#define CLIENT_ERR_OUT_OF_MEMORY 2008
#define CLIENT_ERR_HOST_INFO 2009
#define CLIENT_TEXT_LOCAL 2010
#define CLIENT_TEXT_TCP 2011
#define CLIENT_ERR_HANDSHAKE 2012
#define CLIENT_ERR_SERVER_LOST 2013
#define CLIENT_ERR_OUT_OF_SYNC 2014
#define CLIENT_TEXT_PIPE 2015
#define CLIENT_ERR_PIPE_WAIT 2016
#define CLIENT_ERR_PIPE_OPEN 2017
#define CLIENT_ERR_PIPE_STATE 2018
#define CLIENT_ERR_CHARSET 2019
#define CLIENT_ERR_PACKET_TOO_LARGE 2020
#define CLIENT_ERR_EMBEDDED 2021
#define CLIENT_ERR_PROBE_STATUS 2022
#define CLIENT_ERR_PROBE_HOSTS 2023
#define CLIENT_ERR_SLAVE_CONNECT 2024
#define CLIENT_ERR_MASTER_CONNECT 2025
#define CLIENT_ERR_SSL 2026
#define CLIENT_ERR_MALFORMED_PACKET 2027
#define CLIENT_ERR_LAST 2027
/* Entries of client_errors: one per number, then a null entry. */
#define CLIENT_ERR_COUNT 28

/* ---- Option codes of orvex_options -------------------------------------------- */

#define OPT_CONNECT_TIMEOUT 0 /* pointer to uint32: seconds, 0 = none */
#define OPT_COMPRESS 1        /* ignored: ask for the compressed protocol */
#define OPT_NAMED_PIPE 2      /* ignored: recorded only */
#define OPT_INIT_COMMAND 3    /* text: statement run after every connect */
#define OPT_OPTION_FILE 4     /* text: option file read at the next connect */
#define OPT_OPTION_GROUP 5    /* text: option group read at the next connect */
#define OPT_CHARSET_DIR 6     /* text: character-set directory */
#define OPT_CHARSET_NAME 7    /* text: character-set name */
#define OPT_LOCAL_FILES 8     /* null or pointer to uint32: allow local files unless 0 */
/* Read and write time-outs (option-file keys read-timeout, write-timeout): the seconds
   reading one packet, or writing one block of output, may wait for the server, counted
   across its partial transfers. 0 takes net_read_timeout / net_write_timeout (one
   year: no limit). Set at every connect and reconnect. A read that runs out of time is
   a lost connection (2013), a write one a failed send; the connection is closed. */
#define OPT_READ_TIMEOUT 9    /* pointer to uint32: seconds a read may wait; 0 = net_read_timeout */
#define OPT_WRITE_TIMEOUT 10  /* pointer to uint32: seconds a write may wait; 0 = net_write_timeout */
#define OPT_SSL_REQUIRED 11   /* null or pointer to uint32: connect only encrypted, unless 0 */
/* Pointer to uint32: bytes of row-pool blocks a connection keeps, once a stored result
   is freed, for its next stored result, so steady-state queries reuse warm memory;
   0 means the default of 1 MiB, and a value below 8192 (one block), such as 1, keeps
   nothing. Blocks of results freed after the connection is closed go to the heap. */
#define OPT_RESULT_MEMORY 12

/* ---- Column flags and statement classes --------------------------------------- */

/* Added by the library to the flags of numeric columns. */
#define FLAG_NUMERIC 0x8000u

/* Where a routed statement goes (orvex_rpl_query_type). */
#define ORVEX_RPL_TO_MASTER 0
#define ORVEX_RPL_TO_SLAVE 1
#define ORVEX_RPL_TO_SELF 2

/* ---- Records ------------------------------------------------------------------ */

/* One column descriptor. All texts live in the pool of the result (or handle) that
   holds the descriptor; table and base_table carry the same text. */
typedef struct orvex_field {
  char *name;              /* column name */
  char *table;             /* table name */
  char *base_table;        /* the same table name */
  char *default_value;     /* default value (field lists only), or null */
  uint32 length;           /* display width */
  uint32 max_value_length; /* longest value among stored rows, else 0 */
  uint32 flags;            /* column flags, FLAG_NUMERIC added by the library */
  uint32 decimals;         /* number of decimals */
  uint32 type;             /* type code */
} orvex_field;

/* One row: a text per column (null for a null value), then one entry pointing one
   byte past the last value's terminating zero. */
typedef char **orvex_row;

/* One stored row; the pointer array is followed in the same pool piece by the texts. */
typedef struct orvex_rows {
  struct orvex_rows *next; /* null at the end */
  orvex_row row;           /* the values */
} orvex_rows;

/* Every stored row of a result; the pool owns all of them. */
typedef struct orvex_data {
  uint64 num_rows;   /* stored rows */
  uint32 num_fields; /* columns of each row */
  orvex_rows *first; /* first row, null when there is none */
  mem_pool pool;     /* holds every row */
} orvex_data;

struct orvex_conn;

/* A result set, owned by the application until orvex_free_result. Allocated with
   room for num_fields lengths right behind it. A streamed result (stored null) reads
   from conn; its row values lie in the connection's packet buffer until the next
   fetch. */
typedef struct orvex_result {
  uint64 num_rows;          /* stored rows, or rows fetched so far when streaming */
  orvex_field *fields;      /* descriptors, in field_pool */
  orvex_data *stored;       /* rows of a stored result, else null */
  orvex_rows *cursor;       /* next stored row to fetch */
  uint32 *lengths;          /* num_fields lengths, in the same allocation */
  struct orvex_conn *conn;  /* connection of a stream, null once it ended */
  mem_pool field_pool;      /* holds fields, taken over from the connection */
  uint32 num_fields;        /* columns */
  uint32 field_pos;         /* the field cursor */
  orvex_row row_buffer;     /* streaming only: num_fields + 1 entries */
  orvex_row fetched_row;    /* the row fetched last, or null */
  byte at_end;              /* no further row will come */
} orvex_result;

/* Settings made before connecting; zero after orvex_init. The texts are owned by the
   handle and freed, and the whole block zeroed, by orvex_close (so also by a failed
   connect). */
typedef struct orvex_conn_options {
  uint32 connect_timeout;     /* seconds for the socket connect and the greeting; 0 none */
  uint32 client_flag;         /* capability flags added to those of the connect call */
  uint32 port;                /* default port */
  char *host;                 /* default host */
  char *init_command;         /* statement run after connecting */
  char *user;                 /* default user */
  char *password;             /* default password */
  char *unix_socket;          /* default socket path */
  char *db;                   /* default database */
  char *option_file;          /* read at the next connect, then cleared */
  char *option_group;         /* read at the next connect, then cleared */
  char *charset_dir;          /* character-set directory */
  char *charset_name;         /* character-set name */
  uint32 max_allowed_packet;  /* 0, or the read limit after connecting */
  byte compress;              /* ask for the compressed protocol */
  byte named_pipe;            /* recorded only */
  byte probe_replication;     /* probe master and slaves after connecting */
  byte parse_queries;         /* classify and route statements */
  byte no_reads_from_master;  /* recorded and reported only */
  uint32 read_timeout;        /* seconds a read may wait; 0: net_read_timeout */
  uint32 write_timeout;       /* seconds a write may wait; 0: net_write_timeout */
  char *ssl_key;              /* client key file (PEM) */
  char *ssl_cert;             /* client certificate file (PEM) */
  char *ssl_ca;               /* file of trusted CA certificates; verifies the server */
  char *ssl_capath;           /* directory of trusted CA certificates; verifies the server */
  char *ssl_cipher;           /* allowed ciphers, OpenSSL's list syntax */
  byte ssl_required;          /* fail the connect rather than go on in clear text */
  uint32 result_memory;       /* row memory kept for the next result (bytes); 0: the default */
} orvex_conn_options;

/* One connection. Connected means net.vio is non-null. host_info starts one block
   that also holds host, unix_socket and server_version; a non-null host_info marks a
   handle that has connected at least once. */
typedef struct orvex_conn {
  net_channel net;             /* packet channel; last_errno / last_error are the handle's */
  char *host;                  /* host name ("localhost" for a Unix-domain socket) */
  char *user;                  /* user name given to connect (owned) */
  char *password;              /* password used by connect (owned), kept for reconnects */
  char *unix_socket;           /* socket path of a Unix-domain connection, else null */
  char *server_version;        /* from the greeting */
  char *host_info;             /* "Localhost via UNIX socket" or "<host> via TCP/IP" */
  char *info;                  /* information text of the last status reply, or null */
  char *db;                    /* current database (owned), or null */
  charset_info *charset;       /* the connection's character set (not owned) */
  orvex_field *fields;         /* descriptors of the pending result, or null */
  mem_pool field_pool;         /* holds fields; block size 8192 */
  uint64 affected_rows;        /* all ones from the send of a command to a status reply */
  uint64 insert_id;            /* row id generated by the last statement */
  uint64 extra_info;           /* the number after a result set's column count */
  uint32 thread_id;            /* the server's number for this connection */
  uint32 packet_length;        /* length of the reply the last command read */
  uint32 port;                 /* port of a TCP/IP connection */
  uint32 client_flag;          /* capability flags sent at authentication */
  uint32 server_capabilities;  /* from the greeting */
  uint32 protocol_version;     /* from the greeting */
  uint32 field_count;          /* columns of the pending result */
  uint32 server_status;        /* STATUS_* */
  int32 server_language;       /* character-set number from the greeting */
  orvex_conn_options options;  /* settings made before connecting */
  uint32 status;               /* CONN_* */
  byte free_on_close;          /* allocated by orvex_init, freed by orvex_close */
  byte auto_reconnect;         /* commands may reconnect a lost connection */
  char challenge[9];           /* the greeting's challenge, zero-terminated */
  byte routing_head;           /* 1: prepared by orvex_init; 0: spawned by the library */
  struct orvex_conn *master_conn;     /* the group's master (the handle itself at first) */
  struct orvex_conn *slave_ring_next; /* next member of the ring that holds the handle */
  struct orvex_conn *last_slave_conn; /* member that took the last slave statement */
  struct orvex_conn *last_used_conn;  /* connection of the last statement */
  struct mem_block *kept_row_blocks;  /* emptied row-pool blocks for the next stored result */
  uint64 kept_row_bytes;              /* their total size, at most the options' result_memory */
  struct orvex_data *stored_rows;     /* stored results that give their blocks back here */
  struct orvex_async *async;          /* state of the non-blocking calls (owned), or null */
} orvex_conn;

/* ---- Exported data ------------------------------------------------------------ */

/* Texts of the client errors 2000..2027 in order, then a null entry. */
KA_API extern const char *client_errors[CLIENT_ERR_COUNT + 1];
/* Default TCP port; 0 until the library's set-up settles it. */
KA_API extern uint32 orvex_port;
/* Default Unix-domain socket path; null until the library's set-up settles it. */
KA_API extern const char *orvex_unix_port;

/* ---- Library and thread set-up ------------------------------------------------ */

/* The one-time set-up of the library (system layer, error table, default port and
   socket, SIGPIPE ignored); later calls set up the calling thread. 0 on success. */
KA_API int orvex_once_init(void);
/* Registers client_errors as the message table of the numbers 2000..2999. */
KA_API void init_client_errs(void);
/* Runs the one-time set-up; its arguments are not read. 0 on success. */
KA_API int orvex_server_init(int argc, char **argv, char **groups);
/* Ends the system layer if the library set it up (else only the calling thread's
   variables in orvexclient_r); the next orvex_init sets everything up again. */
KA_API void orvex_server_end(void);
/* Sets up the calling thread's variables (orvexclient_r); 0 on success. */
KA_API int orvex_thread_init(void);
/* Releases the calling thread's variables (orvexclient_r); nothing in orvexclient. */
KA_API void orvex_thread_end(void);
/* 1 in orvexclient_r, 0 in orvexclient. */
KA_API unsigned int orvex_thread_safe(void);
/* Does nothing in these builds. */
KA_API void orvex_debug(const char *control);
/* The client library version text, "4.0.17". */
KA_API const char *orvex_get_client_info(void);
/* The client library version number, 40017. */
KA_API unsigned long orvex_get_client_version(void);

/* ---- Connection ---------------------------------------------------------------- */

/* Prepares conn (zero-filled), or a new heap record freed later by orvex_close when
   conn is null. Null when the set-up or the allocation failed. */
KA_API orvex_conn *orvex_init(orvex_conn *conn);
/* Connects and authenticates; missing arguments come from the options, the
   environment and the defaults. Returns conn, or null with the error in the handle
   (whose texts and options are then gone). */
KA_API orvex_conn *orvex_real_connect(orvex_conn *conn, const char *host, const char *user,
                                      const char *passwd, const char *db, unsigned int port,
                                      const char *unix_socket, unsigned int client_flag);
/* Says goodbye to the server if connected and releases everything the handle owns
   (the record too when orvex_init allocated it). Null is ignored. */
KA_API void orvex_close(orvex_conn *conn);
/* Makes db the current database; 0, or non-zero with the error in the handle. */
KA_API int orvex_select_db(orvex_conn *conn, const char *db);
/* Authenticates anew on the open connection (null texts count as empty); 0 on
   success, 1 on failure with user, password and database unchanged. */
KA_API int orvex_change_user(orvex_conn *conn, const char *user, const char *passwd,
                             const char *db);
/* Sends one command and, unless skip_check, reads one reply (reconnecting first when
   the transport is gone). Null arg counts as "", length 0 as strlen(arg). 0 or -1. */
KA_API int simple_command(orvex_conn *conn, uint8 command, const char *arg, uint32 length,
                          bool skip_check);
/* Reads one reply packet: its length, or NET_PACKET_ERROR with the error in the handle
   (a lost connection also tears the link down). */
KA_API uint32 net_safe_read(orvex_conn *conn);
/* Sets connection option `option` (OPT_*) before connecting; 0, or -1 for an unknown
   code or a missing argument. */
KA_API int orvex_options(orvex_conn *conn, unsigned int option, const void *arg);
/* Records the encryption settings of the next connects, reconnects included (null
   clears one): PEM files of the client key and certificate (sent when the server asks
   for one), a CA file or a directory of hashed CA certificates, and an OpenSSL cipher
   list for TLS 1.2. Once any is set, or OPT_SSL_REQUIRED, a connect to a server that
   offers encryption runs the login and everything after it inside TLS (1.2 or later);
   a server that does not offer it gets a clear-text login unless OPT_SSL_REQUIRED is
   set. With a CA the server's certificate must chain to it and name the host
   connected to (the socket path's host is "localhost"); without one the connection is
   encrypted but the server is not authenticated. A handshake or verification failure,
   or required encryption not offered, fails the connect with 2026 and the reason in
   the text, never falling back to clear text. Returns 0. */
KA_API int orvex_ssl_set(orvex_conn *conn, const char *key, const char *cert, const char *ca,
                         const char *capath, const char *cipher);
/* Checks that the server answers (reconnecting first if the link is gone); 0 or -1. */
KA_API int orvex_ping(orvex_conn *conn);

/* ---- Non-blocking calls -------------------------------------------------------- */

/* For programs built around an event loop: a connect, and statements with their
   replies, driven by readiness instead of by waiting, on the same exchanges the
   blocking calls run. Many connections can be driven from one thread; each one from
   one thread at a time, as always.

   Every call that could wait returns one of the ORVEX_NB_* codes instead: DONE, or
   READ / WRITE (call again once orvex_socket(conn) is readable / writable), or ERROR
   (the error is in the handle, as for the blocking calls). orvex_time_left says how
   long the caller may wait before the connection counts as lost; a call made after
   that time reports the loss (2013; 2003 or 2002 during the socket connect).

   A connection made with orvex_connect_start stays in non-blocking operation: its
   descriptor never blocks, and a blocking call on it waits in poll instead, with the
   same time-outs. Statements may be pipelined: several sent with orvex_start_query
   before the first reply is taken; their replies are taken in order. An error reply
   fails only its own statement; a lost connection fails every outstanding one with
   2013; orvex_close with statements outstanding frees everything. While statements
   are outstanding the blocking calls that talk to the server fail with 2014.

   Not driven by readiness (they wait as the blocking calls do): reading the option
   files and looking up the host name in orvex_connect_start, the TLS handshake of an
   encrypted connect, the upload a statement's local-file request asks for,
   master/slave routing (the probe of OPT_PROBE_REPLICATION runs at the end of the
   connect; orvex_start_query always goes to the handle's own connection) and the
   instance-manager client. A lost link is not reconnected by these calls (2006). */

#define ORVEX_NB_ERROR (-1) /* failed: the error is in the handle */
#define ORVEX_NB_DONE 0     /* finished */
#define ORVEX_NB_READ 1     /* call again once the descriptor is readable */
#define ORVEX_NB_WRITE 2    /* call again once the descriptor is writable */

/* Starts connecting conn (prepared by orvex_init, not connected), with the arguments,
   defaults, options and errors of orvex_real_connect; continue with
   orvex_connect_poll. Returns READ or WRITE, or ERROR (the handle is then as after a
   failed orvex_real_connect). */
KA_API int orvex_connect_start(orvex_conn *conn, const char *host, const char *user,
                               const char *passwd, const char *db, unsigned int port,
                               const char *unix_socket, unsigned int client_flag);
/* Takes the connect as far as it can go without waiting: DONE once the handle is
   connected exactly as orvex_real_connect leaves it (database selected, init command
   run), READ or WRITE, or ERROR as orvex_real_connect fails. */
KA_API int orvex_connect_poll(orvex_conn *conn);
/* The descriptor to wait on, or -1 when the handle has no link. */
KA_API int orvex_socket(const orvex_conn *conn);
/* Milliseconds the caller may still wait for the descriptor before the connection
   counts as lost (its connect, read or write time-out), -1 for no limit. */
KA_API long orvex_time_left(const orvex_conn *conn);
/* Sends one statement (length 0: strlen(query)) without waiting for its reply, behind
   those already outstanding. DONE when all of it went out, WRITE when part of it waits
   in the handle (orvex_flush sends it), ERROR when it could not be sent (2006 on a
   lost link, 2014 while a result of this connection is still being read, also the
   rows of an earlier statement taken with orvex_take_result_rows). */
KA_API int orvex_start_query(orvex_conn *conn, const char *query, unsigned long length);
/* Sends what orvex_start_query left waiting: DONE, WRITE or ERROR. */
KA_API int orvex_flush(orvex_conn *conn);
/* Takes whatever input has arrived, without waiting. 0, or 1 with 2013 when the link
   is lost (every outstanding statement then fails with 2013). Taking input may move
   what the connection holds: the information text of the last status reply
   (orvex_info) and the row last fetched from a stream are valid only until the next
   call that takes input (this one, orvex_take_result, orvex_take_result_rows,
   orvex_fetch_row_nonblocking); copy what you keep. */
KA_API int orvex_consume_input(orvex_conn *conn);
/* 1 when the next reply (all of it, as orvex_take_result takes it; or the next row
   of a result taken row by row) has not fully arrived, so taking it would have to
   wait; 0 when it can be taken now, when nothing is outstanding, or when the link is
   lost (taking then reports it at once). Consumes nothing. */
KA_API int orvex_is_busy(orvex_conn *conn);
/* Takes the reply of the oldest outstanding statement, once it has arrived whole:
   DONE with *result null for a status reply (orvex_affected_rows, orvex_insert_id and
   orvex_info as after orvex_query) or a stored result as orvex_store_result gives it
   (freed with orvex_free_result); READ (or WRITE while the statement is still going
   out) when it has not arrived yet; ERROR when the statement failed (its error reply,
   or 2013) or none is outstanding (2014, also while the oldest one's rows are still
   being fetched row by row), *result null. A local-file request is answered only
   when no statement was sent behind the one that asked: the server would read those
   statements as the file, so the link is given up instead (2014 for this statement,
   2013 for the rest). */
KA_API int orvex_take_result(orvex_conn *conn, orvex_result **result);
/* Like orvex_take_result, but a result set is handed over as soon as its column
   descriptors have arrived, as orvex_use_result gives it: its rows are taken with
   orvex_fetch_row_nonblocking, and the next reply only after its last row. */
KA_API int orvex_take_result_rows(orvex_conn *conn, orvex_result **result);
/* The next row of a result from orvex_take_result_rows, once it has arrived: DONE with
   *row set, or null after the last row; READ when it has not arrived yet; ERROR with
   the error in the result's handle (2013 when the link was lost). */
KA_API int orvex_fetch_row_nonblocking(orvex_result *result, orvex_row *row);
/* Statements started with orvex_start_query whose reply has not been taken. */
KA_API unsigned int orvex_queries_outstanding(const orvex_conn *conn);

/* ---- Accessors (no side effects) ----------------------------------------------- */

/* The server's version text. */
KA_API const char *orvex_get_server_info(orvex_conn *conn);
/* "Localhost via UNIX socket" or "<host> via TCP/IP". */
KA_API const char *orvex_get_host_info(orvex_conn *conn);
/* The protocol version of the connection (10). */
KA_API unsigned int orvex_get_proto_info(orvex_conn *conn);
/* The number of the handle's last error, 0 for none. */
KA_API unsigned int orvex_errno(orvex_conn *conn);
/* The message of the handle's last error, empty for none. */
KA_API const char *orvex_error(orvex_conn *conn);
/* The information text of the last status reply, or null. */
KA_API const char *orvex_info(orvex_conn *conn);
/* The server's number for this connection. */
KA_API uint32 orvex_thread_id(orvex_conn *conn);
/* The name of the connection's character set (the default set before connecting). */
KA_API const char *orvex_character_set_name(orvex_conn *conn);
/* The cipher of an encrypted connection (e.g. "TLS_AES_256_GCM_SHA384"), valid while
   it stays connected; null when the handle is not connected or not encrypted. */
KA_API const char *orvex_get_ssl_cipher(orvex_conn *conn);
/* Affected rows of the last statement, read from the connection that carried it. */
KA_API uint64 orvex_affected_rows(orvex_conn *conn);
/* Insert id of the last statement, read from the connection that carried it. */
KA_API uint64 orvex_insert_id(orvex_conn *conn);
/* Columns of the pending result of the connection that carried the last statement. */
KA_API uint32 orvex_field_count(orvex_conn *conn);

/* Statements and result sets. */

/* Sends the statement (length bytes; 0 means strlen) and reads its outcome: a status
   reply, or the column descriptors of a result set whose rows are then taken with
   orvex_store_result or orvex_use_result. 0, or -1 with the error in the handle. */
KA_API int orvex_real_query(orvex_conn *conn, const char *query, uint32 length);
/* orvex_real_query with the statement's strlen. */
KA_API int orvex_query(orvex_conn *conn, const char *query);
/* Sends the statement without reading anything: 0 when sent, -1 when the command
   failed, 1 when the connection meant to carry it could not be connected. */
KA_API int orvex_send_query(orvex_conn *conn, const char *query, uint32 length);
/* Reads the outcome of the statement sent last (see orvex_real_query); 0 or -1. */
KA_API int orvex_read_query_result(orvex_conn *conn);
/* Reads every row of the pending result set into memory. Null when no result set is
   pending (no error) or on failure (error in the handle). */
KA_API orvex_result *orvex_store_result(orvex_conn *conn);
/* Starts streaming the pending result set: rows are read one by one by
   orvex_fetch_row, and the connection takes no other command until the stream ends or
   the result is freed. Null as for orvex_store_result. */
KA_API orvex_result *orvex_use_result(orvex_conn *conn);
/* The next row, or null at the end or on an error (see orvex_errno of the connection).
   A streamed row is valid until the next fetch. */
KA_API orvex_row orvex_fetch_row(orvex_result *res);
/* Byte lengths of the values of the row fetched last (0 for null), or null when no
   row has been fetched. */
KA_API uint32 *orvex_fetch_lengths(orvex_result *res);
/* Releases a result, first reading and discarding the rest of an unfinished stream so
   that its connection can be used again. Null is ignored. */
KA_API void orvex_free_result(orvex_result *res);
/* Makes row number offset (0-based) of a stored result the next to fetch; past the
   last row nothing more is fetched. */
KA_API void orvex_data_seek(orvex_result *res, uint64 offset);
/* Makes position (from orvex_row_tell) the next stored row; returns the previous one. */
KA_API orvex_rows *orvex_row_seek(orvex_result *res, orvex_rows *position);
/* The next stored row to fetch (null at the end). */
KA_API orvex_rows *orvex_row_tell(orvex_result *res);
/* Moves the field cursor to position; returns the previous position. */
KA_API uint32 orvex_field_seek(orvex_result *res, uint32 position);
/* The field cursor. */
KA_API uint32 orvex_field_tell(orvex_result *res);
/* The descriptor at the field cursor, advancing it; null past the last. */
KA_API orvex_field *orvex_fetch_field(orvex_result *res);
/* Descriptor n; n must be below orvex_num_fields (not checked). */
KA_API orvex_field *orvex_fetch_field_direct(orvex_result *res, uint32 n);
/* The array of all descriptors. */
KA_API orvex_field *orvex_fetch_fields(orvex_result *res);
/* Stored rows, or the rows fetched so far from a stream. */
KA_API uint64 orvex_num_rows(orvex_result *res);
/* Columns of the result. */
KA_API uint32 orvex_num_fields(orvex_result *res);
/* True for a stored result, and for a stream once its end (or an error) was read. */
KA_API bool orvex_eof(orvex_result *res);
/* The server's databases ("show databases"), those matching wild when it is non-null
   and non-empty; a stored result, or null on failure. */
KA_API orvex_result *orvex_list_dbs(orvex_conn *conn, const char *wild);
/* The tables of the current database ("show tables"), filtered like orvex_list_dbs. */
KA_API orvex_result *orvex_list_tables(orvex_conn *conn, const char *wild);
/* The column descriptors (with defaults) of table, those matching wild when non-null:
   a result with descriptors and no rows, or null on failure. */
KA_API orvex_result *orvex_list_fields(orvex_conn *conn, const char *table, const char *wild);
/* The server's connections and what they do, as a stored result; null on failure. */
KA_API orvex_result *orvex_list_processes(orvex_conn *conn);

/* String escaping and the password prompt. */

/* Escapes length bytes of from (NULs included) into to so that they can stand between
   quotes in a statement: NUL, line feed, carriage return, control-Z, both quotes and
   backslash become a backslash pair; every other byte is copied. to needs room for
   2 * length + 1 bytes. Writes a terminating NUL and returns the bytes before it. conn
   is not used and may be null. */
KA_API unsigned long orvex_real_escape_string(orvex_conn *conn, char *to, const char *from,
                                              unsigned long length);
/* orvex_real_escape_string without a connection. */
KA_API unsigned long orvex_escape_string(char *to, const char *from, unsigned long length);
/* Escapes from_length bytes of from into a buffer the caller can grow: to_length bytes
   are free at to. Whenever fewer than 6 remain before a byte, extend_buffer(param, to,
   &length) is called with length set to the bytes still to escape plus 512; it returns
   the new write position (bytes already written stay in front of it) and leaves in
   length the room from there. Returns the position after the last byte written (no
   NUL is added), or null when extend_buffer returns null or leaves no room for a
   byte. conn is not used. */
KA_API char *orvex_odbc_escape_string(orvex_conn *conn, char *to, unsigned long to_length,
                                      const char *from, unsigned long from_length, void *param,
                                      char *(*)(void *param, char *to, unsigned long *length));
/* Removes backslash escapes from the NUL-terminated name in place: a backslash and the
   character after it become that character; a final lone backslash stays. conn is not
   used. */
KA_API void kaodbc_remove_escape(orvex_conn *conn, char *name);
/* Reads a password from the terminal without echo, after prompt (or "Enter password: "
   when null). Returns at most its first 79 characters in a heap copy the caller frees
   (an allocation failure ends the program); the platform's copy of the answer is
   overwritten with zeros. A failed read gives an empty password. */
KA_API char *get_tty_password(const char *prompt);

/* Administrative commands. */

/* Each sends one command and waits for the reply, reconnecting first when the link is
   gone; 0, or -1 with the error in the handle (2014 while a result set is pending). */
/* Asks the server to shut down. */
KA_API int orvex_shutdown(orvex_conn *conn);
/* Asks the server to refresh what the low 8 bits of options name (the server's bits). */
KA_API int orvex_refresh(orvex_conn *conn, unsigned int options);
/* Asks the server to end connection `id` (sent as 4 bytes, little-endian). */
KA_API int orvex_kill(orvex_conn *conn, unsigned long id);
/* Asks the server to write its debug information to its own log. */
KA_API int orvex_dump_debug_info(orvex_conn *conn);
/* The server's statistics text, valid until the next command on the handle; on
   failure (also 2009 for an empty text) the handle's error message instead. */
KA_API const char *orvex_stat(orvex_conn *conn);

/* End of administrative commands. */

/* Master/slave routing. */

/* A handle prepared by orvex_init heads a group: a master (the handle itself at first)
   and a ring of slaves that always holds the handle. With routing switched on, writes
   go to the master, reads to the next ring member in turn, and the rest to the handle;
   the library opens the other members itself, on first use. Closing the handle closes
   them. */

/* The class of the statement's first length bytes: ORVEX_RPL_TO_MASTER,
   ORVEX_RPL_TO_SLAVE or ORVEX_RPL_TO_SELF, decided by its first letter (and the one
   after it). No letter at all gives ORVEX_RPL_TO_MASTER. */
KA_API int orvex_rpl_query_type(const char *query, uint32 length);
/* Sends the statement to the handle's master and reads its outcome (read it with the
   handle). 1 when the master can't be connected or the statement can't be sent, else
   orvex_read_query_result(conn). */
KA_API int orvex_master_query(orvex_conn *conn, const char *query, uint32 length);
/* As orvex_master_query without reading the outcome: 1 on a failed connect, else 0
   when sent and -1 when the send failed. */
KA_API int orvex_master_send_query(orvex_conn *conn, const char *query, uint32 length);
/* Sends the statement to the next member of the slave ring and reads its outcome; 1
   when that member can't be connected or the statement can't be sent. */
KA_API int orvex_slave_query(orvex_conn *conn, const char *query, uint32 length);
/* As orvex_slave_query without reading the outcome (1, 0 or -1 as for the master). */
KA_API int orvex_slave_send_query(orvex_conn *conn, const char *query, uint32 length);
/* Switches the routing of orvex_real_query / orvex_send_query on or off. */
KA_API void orvex_enable_rpl_parse(orvex_conn *conn);
KA_API void orvex_disable_rpl_parse(orvex_conn *conn);
/* 1 when statements are routed, else 0. */
KA_API int orvex_rpl_parse_enabled(orvex_conn *conn);
/* Record whether reads may go to the master (no routing decision depends on it). */
KA_API void orvex_enable_reads_from_master(orvex_conn *conn);
KA_API void orvex_disable_reads_from_master(orvex_conn *conn);
/* 1 unless orvex_disable_reads_from_master was called last. */
KA_API int orvex_reads_from_master_enabled(orvex_conn *conn);
/* Makes a new connection (not yet opened) the handle's master, closing a master the
   library spawned before. Missing host, user and password come from the handle. 0, or
   1 when out of memory (the handle is then its own master). */
KA_API int orvex_set_master(orvex_conn *conn, const char *host, uint32 port, const char *user,
                            const char *password);
/* Adds a new connection (not yet opened) to the slave ring, right after the handle.
   Missing host, user and password come from the handle. 0, or 1 when out of memory. */
KA_API int orvex_add_slave(orvex_conn *conn, const char *host, uint32 port, const char *user,
                           const char *password);
/* Asks the connected server for its master ("SHOW SLAVE STATUS") and its slaves ("SHOW
   SLAVE HOSTS") and makes them the handle's group, replacing the master and slaves set
   before. 0, or 1 with the error (if any) in the handle. */
KA_API int orvex_rpl_probe(orvex_conn *conn);

/* End of master/slave routing. */

KA_EXTERN_C_END

#endif /* ORVEX_H */
