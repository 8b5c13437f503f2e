/* Wire protocol and transport: packets, the socket object and the password scramble.
 *
 * A net_channel turns the byte stream of one connection into numbered packets (a
 * 4-byte header: 3-byte little-endian length, 1-byte sequence number) and back,
 * optionally inside zlib-compressed blocks with a 7-byte header. It owns a vio, the
 * socket object, and reaches it only through the vio's operation slots, so another
 * transport can be substituted by filling the slots differently. The scramble
 * functions compute the password answer to the server's challenge; they are pure
 * computations with no shared state.
 */
#ifndef ORVEX_NET_H
#define ORVEX_NET_H

#include "ka_global.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

KA_EXTERN_C_BEGIN

/* ---- Socket transport ---------------------------------------------------------- */

/* Transport kinds (vio.kind). */
#define VIO_KIND_CLOSED 0
#define VIO_KIND_TCP 1
#define VIO_KIND_UNIX 2
#define VIO_KIND_PIPE 3

/* Room for the description text: at most 20 characters and the zero byte. */
#define VIO_DESCRIPTION_SIZE 21

/* A transport: one connected stream socket (below). */
typedef struct vio vio;

/* The thirteen operations of a transport, in their fixed order. vio_new fills them
   with the socket functions below; callers always go through these slots. */
typedef struct vio_operations {
  void (*vio_delete)(vio *v);                     /* closes and frees the transport */
  int (*vio_errno)(vio *v);                       /* error number of the last call */
  int (*vio_read)(vio *v, void *buf, int size);   /* reads up to size bytes */
  int (*vio_write)(vio *v, const void *buf, int size); /* writes size bytes */
  int (*vio_blocking)(vio *v, bool set_blocking, bool *old_mode); /* sets the mode */
  bool (*vio_is_blocking)(vio *v);                /* the blocking mode */
  int (*vio_keepalive)(vio *v, bool on);          /* switches keep-alive */
  int (*vio_fastsend)(vio *v);                    /* sends small packets at once */
  int (*vio_peer_addr)(vio *v, char *buf, uint16 *port); /* the peer's address */
  void (*vio_in_addr)(vio *v, uint32 *addr);      /* the peer's IPv4 address */
  bool (*vio_should_retry)(vio *v);               /* the last call was interrupted */
  int (*vio_close)(vio *v);                       /* closes the socket */
  void (*vio_timeout)(vio *v, unsigned seconds);  /* sets the time-out */
} vio_operations;

/* Size of a transport's read-ahead buffer: reads smaller than this are served from
   one read of this many bytes. */
#define VIO_READ_AHEAD_SIZE 16384

/* One connected stream socket. fd is -1 and kind VIO_KIND_CLOSED once closed;
   file_flags mirrors the descriptor's status flags as last read or set, so the
   blocking mode is known without a system call. The read-ahead buffer holds bytes
   taken from the socket but not yet handed out: read_ahead_pos <= read_ahead_end <=
   VIO_READ_AHEAD_SIZE, both 0 while read_ahead is null (until the first small read
   and again after vio_close). deadline is when the transfer the packet layer has
   begun must be done, set by vio_timeout: a monotonic time in milliseconds, or 0 for
   no limit. */
struct vio {
  int32 fd;                           /* socket descriptor, -1 once closed */
  int32 extra_handle;                 /* second handle from vio_reset; never read */
  bool is_local;                      /* Unix-domain connection */
  int32 file_flags;                   /* fcntl(F_GETFL) flags as last read or set */
  struct sockaddr_in peer_address;    /* filled by vio_peer_addr */
  int32 kind;                         /* VIO_KIND_* */
  char description[VIO_DESCRIPTION_SIZE]; /* "TCP/IP (fd)" or "socket (fd)" */
  vio_operations ops;                 /* the operation table */
  byte *read_ahead;                   /* read-ahead buffer (owned), or null */
  uint32 read_ahead_pos;              /* next buffered byte to hand out */
  uint32 read_ahead_end;              /* end of the buffered bytes */
  int64 deadline;                     /* monotonic ms the transfer must end by; 0 none */
};

/* A new transport for a connected socket, or null (reported by the allocator). */
KA_API vio *vio_new(int fd, int kind, bool is_local);
/* Zero-fills v and sets fd, kind, extra_handle, is_local and the operation table;
   the description stays empty and file_flags 0. A read-ahead buffer v held is
   forgotten, not freed: close a used transport first. */
KA_API void vio_reset(vio *v, int kind, int fd, int extra_handle, bool is_local);
/* Shuts down and closes the socket unless already closed, then frees v and its
   read-ahead buffer; null is ignored. */
KA_API void vio_delete(vio *v);
/* Shuts down and closes the socket (both always attempted) and frees the read-ahead
   buffer with any bytes it held; 0 if both calls succeeded, else -1. The object
   stays allocated, marked closed. */
KA_API int vio_close(vio *v);
/* The calling thread's errno. */
KA_API int vio_errno(vio *v);
/* Reads at most size bytes of the stream, like read(2) with errno cleared first, so
   end-of-stream (0, errno 0) is not taken for an interrupted call. Bytes already
   read ahead are handed out first (without a system call, possibly fewer than
   size); with none buffered, a request below VIO_READ_AHEAD_SIZE is served from one
   read of that size into the read-ahead buffer, a larger one reads straight into
   buf. In blocking mode with a deadline set (vio_timeout), it waits for input only
   until the deadline: -1 with errno ETIMEDOUT when nothing came in time. Other
   failures are read(2)'s: -1 with its errno. */
KA_API int vio_read(vio *v, void *buf, int size);
/* write(2). In blocking mode with a deadline set (vio_timeout), it waits for room
   only until the deadline and writes what fits without blocking (possibly fewer than
   size bytes): -1 with errno ETIMEDOUT when no byte could go in time. */
KA_API int vio_write(vio *v, const void *buf, int size);
/* Stores the current mode in *old_mode (true = blocking), then switches the mode;
   calls fcntl only when the flags change. Returns 0, or -1 when fcntl failed (the
   mirrored flags then stay as they were). */
KA_API int vio_blocking(vio *v, bool set_blocking, bool *old_mode);
/* True when the socket is in blocking mode (no system call). */
KA_API bool vio_is_blocking(vio *v);
/* Asks for throughput type-of-service and, if that worked, disables Nagle's
   algorithm. 0, or -1 when only the second step failed. */
KA_API int vio_fastsend(vio *v);
/* Switches TCP keep-alive on or off (nothing for VIO_KIND_PIPE); setsockopt's result. */
KA_API int vio_keepalive(vio *v, bool on);
/* True when errno says the last call was interrupted or would have blocked. */
KA_API bool vio_should_retry(vio *v);
/* The description text inside the object. */
KA_API const char *vio_description(vio *v);
/* The transport kind (VIO_KIND_*). */
KA_API int vio_type(vio *v);
/* The socket descriptor. */
KA_API int vio_fd(vio *v);
/* Writes the peer's dotted address into buf (16 bytes at least) and its port; a
   local connection gives "127.0.0.1" and 0. Returns 0, or 1 if getpeername failed or
   the peer has no IPv4 address (an IPv6 peer; an IPv4-mapped one is reported as IPv4). */
KA_API int vio_peer_addr(vio *v, char *buf, uint16 *port);
/* The peer's IPv4 address as last filled by vio_peer_addr (network order); 0 for a
   local connection. */
KA_API void vio_in_addr(vio *v, uint32 *addr);
/* Waits up to seconds for readable data. True when none arrived (time-out or no
   POLLIN); false when data is readable (bytes read ahead count, without waiting) or
   poll itself failed. */
KA_API bool vio_poll_read(vio *v, unsigned seconds);
/* Starts the time of a transfer: the reads or writes that follow (in blocking mode)
   must be done within seconds from now, across partial transfers and retries. 0, or
   31536000 (one year, the default) and more, sets no limit. The packet layer calls it
   before each packet it reads and each block of output it writes. */
KA_API void vio_timeout(vio *v, unsigned seconds);

/* connect(2) with a time-out that covers the TCP set-up and the server's first
   bytes (timeout_seconds 0: plain blocking connect). 0, or -1 with errno set;
   a time-out gives errno EINTR. */
KA_API int ka_connect(int fd, const struct sockaddr *addr, unsigned addrlen,
                      unsigned timeout_seconds);
/* Looks name up; stores the resolver code in *h_errnop and returns the platform's
   record or null. result, buffer and buflen are not used. In orvexclient_r the
   lookup lock stays held: call ka_gethostbyname_r_free after copying, on both paths. */
KA_API struct hostent *ka_gethostbyname_r(const char *name, struct hostent *result,
                                          char *buffer, int buflen, int *h_errnop);
/* Releases the lookup lock taken by ka_gethostbyname_r (nothing in orvexclient). */
KA_API void ka_gethostbyname_r_free(void);
/* Writes addr as dotted text into buf (16 bytes at least); safe from any thread. */
KA_API void ka_inet_ntoa(struct in_addr addr, char *buf);

/* ---- Packet layer -------------------------------------------------------------- */

/* ka_net_read's failure result. */
#define NET_PACKET_ERROR ((uint32)0xFFFFFFFFu)
/* Largest payload of one physical packet; a chunk of this length announces more. */
#define NET_MAX_CHUNK 0xFFFFFFu
/* Header sizes of a packet and of a compressed block. */
#define NET_HEADER_SIZE 4
#define NET_COMP_HEADER_SIZE 3
/* Size of net_channel.last_error. */
#define NET_ERROR_SIZE 200
/* last_errno set by the packet layer for a packet over max_packet_size. */
#define NET_ERR_PACKET_TOO_LARGE 1153
/* Values of net_channel.error. */
#define NET_ERROR_NONE 0
#define NET_ERROR_TOO_LARGE 1
#define NET_ERROR_BROKEN 2
/* Values of net_channel.io_state. */
#define NET_IO_IDLE 0
#define NET_IO_READING 1
#define NET_IO_WRITING 2

/* Defaults read when a channel is initialised. */
KA_API extern uint32 net_buffer_length;   /* initial buffer size, 8192 */
KA_API extern uint32 max_allowed_packet;  /* read limit, 1073741824 */
KA_API extern uint32 net_read_timeout;    /* seconds a packet read may wait, 31536000 (no limit) */
KA_API extern uint32 net_write_timeout;   /* seconds a block write may wait, 31536000 (no limit) */

/* Packet-layer state of one connection.
   Input: buffer holds input_size + 7 bytes, input_size >= buffer_size; read_pos
   points at the payload of the packet read last, followed by a zero byte.
   buffer_size is the packet size the channel promises (a local-file upload sends
   packets of it): it grows only for a packet that does not fit it. input_size is
   the room behind it: a blocking read is offered read_room bytes, which starts at
   twice the socket transport's read-ahead (so reads go straight into buffer) and
   doubles, up to 256 KiB, while reads fill it; a connection that only gets short
   replies stays small. Input the channel holds ahead of the
   reader lies in buffer from buffer + buf_length - remain_in_buf up to buffer +
   buf_length: raw packets (uncompressed, in either operation; in blocking operation
   buf_length may reach input_size + 4, the header of a packet that fills the input
   lying in the slack) or, compressed, the decompressed stream; the reader cuts its
   packets out of it in place. While
   remain_in_buf > 0, save_char is the true value of the first unread byte (the zero
   after the packet read last may stand there). packed_input holds the received bytes
   of a compressed block that is not whole yet.
   Output: gathered in write_buffer; write_buffer <= write_pos <= buffer_end, and the
   output between write_buffer and write_pos is pending. The write buffer is brought
   to buffer_size bytes before output is gathered, so output leaves in the same
   pieces whatever the input did to buffer. In non-blocking operation the output the
   socket did not take waits between kept_output + kept_begin and kept_output +
   kept_end, in order. Once error is 2 every write is refused. */
typedef struct net_channel {
  struct vio *vio;            /* the transport, owned; freed through its delete slot */
  byte *buffer;               /* input buffer, buffer_size + 7 bytes */
  byte *buffer_end;           /* end of the write buffer */
  byte *write_pos;            /* next output byte in the write buffer */
  byte *read_pos;             /* payload of the packet read last */
  int32 fd;                   /* copy of the transport's descriptor */
  uint32 buffer_size;         /* grows in steps of 4096, never shrinks */
  uint32 max_packet_size;     /* read limit */
  uint32 last_errno;          /* last error number of the connection */
  uint32 seq_nr;              /* next sequence number (low 8 bits on the wire) */
  uint32 compress_seq_nr;     /* next compressed block number */
  uint32 write_timeout;       /* seconds */
  uint32 read_timeout;        /* seconds */
  uint32 retry_count;         /* retries of an interrupted transfer after blocking */
  char last_error[NET_ERROR_SIZE]; /* last error message, zero-terminated */
  uint8 error;                /* NET_ERROR_* */
  bool compress;              /* compressed protocol in use */
  uint32 remain_in_buf;       /* input held in buffer after the packet read last */
  uint32 buf_length;          /* end of the input held in buffer */
  uint32 read_offset;         /* where the next physical packet is placed */
  uint8 io_state;             /* NET_IO_*, for observers only */
  uint8 save_char;            /* true value of the first unread byte of held input */
  byte *write_buffer;         /* output buffer (owned) */
  byte *kept_output;          /* non-blocking: output not sent yet (owned), or null */
  size_t kept_begin;          /* first kept byte not sent */
  size_t kept_end;            /* end of the kept bytes */
  size_t kept_size;           /* size of kept_output */
  byte *packed_input;         /* compressed: bytes of a block not whole yet (owned) */
  uint32 packed_length;       /* bytes in packed_input */
  uint32 packed_size;         /* size of packed_input */
  bool nonblocking;           /* non-blocking operation: no transfer waits */
  uint32 input_size;          /* bytes of buffer before its 7 bytes of slack */
  uint32 read_room;           /* room a blocking read is offered (see above) */
  void *inflater;             /* compressed: zlib stream blocks inflate through (owned), or null */
} net_channel;

/* Copies the configured time-outs, buffer size and read limit into net. */
KA_API void ka_net_local_init(net_channel *net);
/* Prepares net for the connected transport v (may be null): allocates the input and
   the write buffer and resets all state (blocking operation, nothing kept). 0, or 1
   when a buffer could not be allocated (reported). */
KA_API int ka_net_init(net_channel *net, vio *v);
/* Frees the buffers, the kept output among them. */
KA_API void net_end(net_channel *net);
/* Discards unread input (held input included) and restarts the sequence numbers and
   the gathered output; output kept in non-blocking operation still goes out. */
KA_API void net_clear(net_channel *net);
/* Writes pending output. 0, or the non-zero result of net_real_write. */
KA_API int net_flush(net_channel *net);
/* Appends one logical packet (split into chunks when needed) to the output without
   flushing. 0, or 1 if a write on the way failed. */
KA_API int ka_net_write(net_channel *net, const byte *packet, uint32 len);
/* Sends one command packet: the command byte, then len bytes of packet; flushes.
   0 or 1. */
KA_API int net_write_command(net_channel *net, uint8 command, const byte *packet,
                             uint32 len);
/* Sends len bytes now (as one compressed block in compressed mode); in non-blocking
   operation what the socket does not take at once is kept and sent later, in order.
   0, 1 on failure, -1 without sending when the channel is already broken. */
KA_API int net_real_write(net_channel *net, const byte *packet, uint32 len);
/* Reads one logical packet; its payload length (0 is valid) with read_pos at the
   payload and a zero byte after it, or NET_PACKET_ERROR. Input the channel holds
   comes first. In non-blocking operation it waits for a packet not whole yet (after
   sending kept output), at most read_timeout seconds from its start. */
KA_API uint32 ka_net_read(net_channel *net);
/* Where ka_net_read_placed puts a payload: given its length, returns room for
   length + 1 bytes, or null to leave the packet in the channel's buffer. */
typedef byte *(*net_place_fn)(void *context, uint32 length);
/* ka_net_read for a caller that keeps large payloads in memory of its own, saving
   the copy out of the channel's buffer: when the next packet is a single uncompressed
   chunk of at least min_length bytes that has not all arrived yet, on a channel in
   blocking operation, place(context, length) is asked for room; the part the channel
   holds is copied there and the rest read straight into it from the transport, a
   zero byte after it, and read_pos points there. Every other packet, and one that
   place declines, is read as ka_net_read reads it (read_pos in the channel's buffer)
   without calling place. Results, errors, sequence checks and limits (buffer_size
   grows as ka_net_read grows it) are ka_net_read's. */
KA_API uint32 ka_net_read_placed(net_channel *net, uint32 min_length, net_place_fn place,
                                 void *context);
/* Sends a file request: 0xFB and at most 511 characters of file_name; flushes.
   0 or 1. */
KA_API int net_request_file(net_channel *net, const char *file_name);

/* Compresses *len bytes of packet in place when they are at least 50 bytes and zlib
   makes them smaller: then *complen = old length, *len = compressed length, 0.
   Below 50 bytes: *complen = 0, 0. Not smaller or failed: *complen = 0, 1. */
KA_API int ka_compress(byte *packet, uint32 *len, uint32 *complen);
/* Compresses *len bytes into a new block the caller frees, setting *len and
   *complen as ka_compress does; null with *complen = 0 when it does not shrink. */
KA_API byte *ka_compress_alloc(const byte *packet, uint32 *len, uint32 *complen);
/* Decompresses *len bytes of packet in place into *complen bytes (nothing when
   *complen is 0); packet must hold *complen bytes. 0, or 1 on failure or when the
   result is not exactly *complen bytes. */
KA_API int ka_uncompress(byte *packet, uint32 *len, uint32 *complen);

/* ---- Password hashing and challenge scramble ----------------------------------- */

/* Length of the stored text form of a password hash (without the zero byte). */
#define SCRAMBLED_PASSWORD_LENGTH 16
/* Length of the server's challenge. */
#define SCRAMBLE_LENGTH 8

/* Pseudo-random generator state; modulus_real equals modulus. */
typedef struct rnd_state {
  uint32 seed_1;       /* first seed, below modulus */
  uint32 seed_2;       /* second seed, below modulus */
  uint32 modulus;      /* the seeds stay below it */
  double modulus_real; /* modulus as a double */
} rnd_state;

/* Hashes password into two words below 2^31; blanks and tabs are skipped. */
KA_API void hash_password(uint32 result[2], const char *password);
/* Writes the 16 hex digits of password's hash and a zero byte into to. */
KA_API void make_scrambled_password(char *to, const char *password);
/* Parses the 16-digit text form back into two words; null or empty gives {0, 0}. */
KA_API void get_salt_from_password(uint32 salt[2], const char *text);
/* Formats two words as 16 hex digits and a zero byte. */
KA_API void make_password_from_salt(char *to, const uint32 salt[2]);
/* Seeds the generator. */
KA_API void randominit(rnd_state *st, uint32 seed1, uint32 seed2);
/* The next number of the generator, in [0, 1). */
KA_API double ka_rnd(rnd_state *st);
/* Writes the scramble of password for the challenge message into to (strlen(message)
   + 1 bytes; only the zero byte for a null or empty password); returns a pointer to
   the terminating zero. */
KA_API char *scramble(char *to, const char *message, const char *password,
                      bool old_form);
/* 0 when scrambled is what scramble gives for message and a password hashing to
   salt, else 1 (also for a null scrambled or one longer than 16 characters). Only
   the characters of scrambled are compared, so an empty one gives 0: the verifier
   must itself refuse an answer shorter than the challenge. */
KA_API int check_scramble(const char *scrambled, const char *message,
                          const uint32 salt[2], bool old_form);

KA_EXTERN_C_END

#endif /* ORVEX_NET_H */
