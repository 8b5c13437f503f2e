/* Files and paths: file primitives and the open-file registry, file names and paths,
 * the buffered file cache and its utilities, directory listing and file status, and
 * the MD5 digest.
 *
 * The file functions wrap the POSIX calls with a flag word (ka_flags): they keep the
 * current error number, report failures through ka_error with a global error number
 * and the file's name when the flags ask for it, retry interrupted and partial
 * transfers, and may wait while the disk is full. Every descriptor and stream opened
 * through them is recorded in ka_file_info, indexed by descriptor.
 *
 * The name functions compose and normalise file names. Names use '/' between
 * directories; a ':' also ends a directory part (a device prefix). Name buffers are
 * KA_NAME_BUFFER_SIZE (512) bytes: no function writes more than 511 characters plus
 * the terminating NUL into one.
 *
 * The buffered file cache (io_cache) puts one buffer in front of a descriptor so that
 * small reads and writes become few block-aligned transfers; on top of it sit line
 * reading, formatted output, temporary-file caches and (orvexclient_r) several
 * threads reading one file through one buffer. Then directory listings and file
 * status, and the MD5 digest.
 */
#ifndef KA_FILES_H
#define KA_FILES_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "ka_containers.h" /* the dynamic_array of a directory listing */
#include "ka_global.h"
#include "ka_memory.h" /* the ka_flags bits */
#include <pthread.h>

KA_EXTERN_C_BEGIN

/* Unsigned 64-bit file offset; all bits set means failure. */
typedef uint64 ka_off_t;
#define KA_OFF_FAILED ((ka_off_t)-1)
/* The failure result of the transfer functions. */
#define KA_IO_FAILED ((unsigned int)-1)

/* Bytes in a file-name buffer, terminator included. */
#define KA_NAME_BUFFER_SIZE 512
/* Descriptors 0 to KA_FILE_REGISTRY_SIZE - 1 have a registry entry; higher ones open
   and work untracked (counted, without a name). */
#define KA_FILE_REGISTRY_SIZE 1024

/* Open flag asking for a binary stream: it adds "b" to the mode of ka_fopen and
   ka_fdopen and is ignored by ka_open and ka_create (POSIX files have no text mode). */
#define KA_O_BINARY 0x10000

/* How a registry entry was filled. */
#define OPENED_NONE 0
#define OPENED_BY_OPEN 1
#define OPENED_BY_CREATE 2
#define OPENED_BY_FOPEN 3
#define OPENED_BY_FDOPEN 4
#define OPENED_BY_MKSTEMP 5

/* One registry entry. The record has the same layout in both libraries, so a program
   compiled with or without ORVEX_THREAD_SAFE reads it alike. Invariant: name is null
   exactly when type is OPENED_NONE; in orvexclient_r, lock is initialised exactly
   while the entry is in use (orvexclient never touches it). */
typedef struct file_info {
  char *name; /* private copy of the name the descriptor was opened under */
  int type;   /* one of the OPENED_ values */
  pthread_mutex_t lock; /* orvexclient_r: makes the seek and transfer of
                           ka_pread/ka_pwrite one step */
} file_info;

/* The registry, indexed by descriptor. */
KA_API extern file_info ka_file_info[KA_FILE_REGISTRY_SIZE];
/* Temporary files created by create_temp_file. */
KA_API extern int ka_tmp_file_created;

/* Settings for programs built on the library; the library itself never reads them. */
KA_API extern bool ka_disable_locking;
KA_API extern bool ka_disable_async_io;
KA_API extern bool ka_disable_flush_key_blocks;
KA_API extern bool ka_disable_symlinks;
KA_API extern bool ka_use_symdir;
KA_API extern bool key_cache_inited;
KA_API extern const char *raid_type_string[2];
KA_API extern int ka_time_to_wait_for_lock;
/* The Soundex digit of each letter A to Z. */
KA_API extern const char *soundex_map;

/* Opens path with open_flags and mode ka_umask and registers it; reports
   KA_ERR_FILE_NOT_FOUND when kaflags has an open-report bit. The descriptor or -1. */
KA_API int ka_open(const char *path, int open_flags, ka_flags kaflags);
/* Opens path with open_flags | O_CREAT and create_mode (0: ka_umask) and registers
   it; reports KA_ERR_CANT_CREATE_FILE. The descriptor or -1. */
KA_API int ka_create(const char *path, int create_mode, int open_flags, ka_flags kaflags);
/* Records a descriptor just opened (a negative fd is a failed open and is reported
   with error_number_if_failed); one above the registry is only counted. Returns fd,
   or -1 when its name could not be copied (the descriptor is then closed again). */
KA_API int ka_register_filename(int fd, const char *path, int type, unsigned int error_number_if_failed, ka_flags kaflags);
/* Closes fd and frees its registry entry. Returns the result of close (0 or -1). */
KA_API int ka_close(int fd, ka_flags kaflags);
/* The name fd was registered under, "UNOPENED" for an unregistered descriptor in the
   registry's range (or a negative one), "UNKNOWN" beyond it. */
KA_API char *ka_filename(int fd);
/* Reads up to count bytes. Without short-transfer bits returns the bytes read; with
   one, 0 for a complete read. KA_FULL_IO keeps reading until count arrived or end of
   file. KA_IO_FAILED on failure. */
KA_API unsigned int ka_read(int fd, unsigned char *buf, unsigned int count, ka_flags kaflags);
/* Writes count bytes, retrying partial and interrupted writes (and waiting for disk
   space with KA_WAIT_IF_FULL). Returns the bytes written, 0 with a short-transfer bit,
   KA_IO_FAILED on failure. */
KA_API unsigned int ka_write(int fd, const unsigned char *buf, unsigned int count, ka_flags kaflags);
/* Reads at an absolute offset (moving the file position). Results as ka_read without
   KA_FULL_IO. */
KA_API unsigned int ka_pread(int fd, unsigned char *buf, unsigned int count, ka_off_t offset, ka_flags kaflags);
/* Writes at an absolute offset (moving the file position). Results as ka_write. */
KA_API unsigned int ka_pwrite(int fd, const unsigned char *buf, unsigned int count, ka_off_t offset, ka_flags kaflags);
/* lseek with 64-bit offsets: the new position, or KA_OFF_FAILED. */
KA_API ka_off_t ka_seek(int fd, ka_off_t pos, int whence, ka_flags kaflags);
/* The current position, or KA_OFF_FAILED. */
KA_API ka_off_t ka_tell(int fd, ka_flags kaflags);
/* Removes path; reports KA_ERR_DELETE with a report bit. Returns 0 or -1. */
KA_API int ka_delete(const char *path, ka_flags kaflags);
/* Creates and opens a new temporary file in dir (null: $TMPDIR, else /tmp) whose name
   begins with prefix (null: "tmp."); its name goes to to (KA_NAME_BUFFER_SIZE bytes).
   mode is not used. The descriptor or -1. */
KA_API int create_temp_file(char *to, const char *dir, const char *prefix, int mode, ka_flags kaflags);
/* Waits the given number of microseconds. */
KA_API void ka_sleep(unsigned long microseconds);

/* Opens a stream; open_flags are open(2) flags turned into an fopen mode. Reports
   KA_ERR_FILE_NOT_FOUND (read-only) or KA_ERR_CANT_CREATE_FILE with an open-report
   bit. The stream or null. */
KA_API FILE *ka_fopen(const char *path, int open_flags, ka_flags kaflags);
/* Closes a stream and frees its registry entry. Returns the result of fclose. */
KA_API int ka_fclose(FILE *stream, ka_flags kaflags);
/* Makes a stream of a descriptor; the registry entry keeps (or gets) its name. */
KA_API FILE *ka_fdopen(int fd, const char *path, int open_flags, ka_flags kaflags);
/* One fread: count read, 0 for a complete read with a short-transfer bit, or
   KA_IO_FAILED. */
KA_API unsigned int ka_fread(FILE *stream, unsigned char *buf, unsigned int count, ka_flags kaflags);
/* Writes count bytes, retrying interrupted writes: the total written, 0 with a
   short-transfer bit, or KA_IO_FAILED. */
KA_API unsigned int ka_fwrite(FILE *stream, const unsigned char *buf, unsigned int count, ka_flags kaflags);
/* fseeko: the new position, or KA_OFF_FAILED. */
KA_API ka_off_t ka_fseek(FILE *stream, ka_off_t pos, int whence, ka_flags kaflags);
/* ftello. */
KA_API ka_off_t ka_ftell(FILE *stream, ka_flags kaflags);

/* fn_format option bits. */
#define FN_REPLACE_DIR 0x1u   /* use dir even when the name has a directory */
#define FN_REPLACE_EXT 0x2u   /* replace the name's extension */
#define FN_UNPACK_DIR 0x4u    /* expand ~ and ~user in the directory */
#define FN_PACK_DIR 0x8u      /* shorten the directory */
#define FN_RESOLVE_LINKS 0x10u /* resolve a symbolic link */
#define FN_REAL_PATH 0x20u    /* return the real path of the result */
#define FN_SAFE_LENGTH 0x40u  /* return null when the result would be too long */
#define FN_RELATIVE_DIR 0x80u /* put dir before a relative directory of the name */

/* The cached current directory, ending in '/', or empty when not yet learned. */
KA_API extern char curr_dir[KA_NAME_BUFFER_SIZE];
/* Pattern characters of wild_compare; wild_prefix NUL means no escape character. */
KA_API extern char wild_many;
KA_API extern char wild_one;
KA_API extern char wild_prefix;

/* Length of the directory part of name (through the last '/', or the last ':' when no
   '/' follows it); 0 when there is none. */
KA_API unsigned int dirname_length(const char *name);
/* Copies the directory part of name into to as convert_dirname does; returns
   dirname_length(name). */
KA_API unsigned int dirname_part(char *to, const char *name);
/* Copies from up to from_end (null: its end), at most 510 characters, into to and
   appends '/' to a non-empty result that ends in neither '/' nor ':'. Returns the
   terminating NUL in to. */
KA_API char *convert_dirname(char *to, const char *from, const char *from_end);
/* The extension of the file part of name (from its first '.'), or its terminating
   NUL when it has none. */
KA_API char *fn_ext(const char *name);
/* Length of str without trailing blanks. */
KA_API unsigned int strlength(const char *str);
/* Copies from into to (which may be from) as an internal name; returns to. */
KA_API char *intern_filename(char *to, const char *from);
/* Copies at most 511 characters of from into to; returns the length. */
KA_API unsigned int system_filename(char *to, const char *from);
/* Nothing to do: names already use '/'. */
KA_API void to_unix_path(char *name);
/* 1 when name is absolute ("/...", a device prefix, or "~/" with an absolute
   home_dir), else 0. */
KA_API int test_if_hard_path(const char *name);
/* Removes ".", "..", doubled '/' and inner "~" components from the directory name
   from into to; returns the length of the result. */
KA_API unsigned int cleanup_dirname(char *to, const char *from);
/* Shortens a directory name relative to the home and the current directory. */
KA_API void pack_dirname(char *to, const char *from);
/* Normalises a directory name and expands a leading ~ or ~user; returns the length. */
KA_API unsigned int unpack_dirname(char *to, const char *from);
/* unpack_dirname on the directory part of from, then its file part; returns to. */
KA_API char *unpack_filename(char *to, const char *from);
/* Composes a file name from name, dir and extension under the FN_ flags into to
   (which may be name); returns to, or null when FN_SAFE_LENGTH refuses a result that
   would be too long. */
KA_API char *fn_format(char *to, const char *name, const char *dir, const char *extension, unsigned int flags);
/* The directory where the program's files live; returns to. */
KA_API char *ka_path(char *to, const char *progname, const char *own_pathname_part);
/* Completes a relative path with the current directory or own_path_prefix; returns
   to. */
KA_API char *ka_load_path(char *to, const char *path, const char *own_path_prefix);
/* 0 when str matches the pattern wildstr, 1 when not. */
KA_API int wild_compare(const char *str, const char *wildstr);
/* The current directory, ending in '/', into buf of size bytes. 0 or -1. */
KA_API int ka_getwd(char *buf, unsigned int size, ka_flags kaflags);
/* Changes the current directory ("" and "/" mean the root). 0 or -1. */
KA_API int ka_setwd(const char *dir, ka_flags kaflags);
/* Target of the symbolic link filename into to: 0; 1 when it is not a link (filename
   copied to to); -1 on error. */
KA_API int ka_readlink(char *to, const char *filename, ka_flags kaflags);
/* Makes linkname a symbolic link to content. 0 or -1. */
KA_API int ka_symlink(const char *content, const char *linkname, ka_flags kaflags);
/* The real path of filename into to (with KA_RESOLVE_LINK only for a symbolic link).
   0 or -1 (filename is then copied to to). */
KA_API int ka_realpath(char *to, const char *filename, ka_flags kaflags);

/* ---- Buffered file cache ----
   One buffer in front of a descriptor. A cache either reads or writes its file
   (IO_CACHE_READ_APPEND reads a file while the same cache appends to it, the newest
   data still in memory). The file position lives in the cache, not in the
   descriptor: the cache seeks only when seek_pending says the descriptor has moved.
   Every transfer after the first starts at a multiple of KA_IO_BLOCK_SIZE; requests
   of two blocks or more go straight between the caller's memory and the file. The
   header operations (ka_b_read, ka_b_write, ka_b_get, ka_b_tell) touch only the
   buffer and fall into the slow paths when it is exhausted or full. A cache never
   closes its descriptor. */

#define KA_IO_BLOCK_SIZE 4096
/* What _ka_b_get and ka_b_get return at end of file or on error (0x80000000). */
#define KA_B_EOF (-0x7fffffff - 1)

/* Cache types. */
#define IO_CACHE_READ 0
#define IO_CACHE_WRITE 1
#define IO_CACHE_READ_APPEND 2   /* buffer of twice the size: read half, write half */
#define IO_CACHE_READ_FIFO 3     /* as IO_CACHE_READ, reads not limited by file_end */
#define IO_CACHE_READ_EXTERNAL 4 /* no buffer: the caller installs buffer and functions */
#define IO_CACHE_WRITE_EXTERNAL 5 /* no buffer: the caller installs it */

struct io_cache;
struct io_cache_share;

/* How a cache fills buf with count bytes, and how it writes them; 0 on success. */
typedef int (*io_cache_read_fn)(struct io_cache *info, char *buf, unsigned int count);
typedef int (*io_cache_write_fn)(struct io_cache *info, const char *buf, unsigned int count);
/* Called around a cache's reads and before it closes. */
typedef void (*io_cache_hook)(struct io_cache *info);

/* One cache, with the same layout in both libraries. Invariants: buffer <= read_pos <= read_end and write_buffer <=
   write_pos <= write_end stay inside the allocation; base_pos corresponds to file
   offset file_pos (it is buffer after init, reinit and every refill); a reader's
   buffered data is the file's bytes from file_pos to file_pos + (read_end -
   buffer). */
typedef struct io_cache {
  ka_off_t file_pos;   /* file offset of the byte at base_pos */
  ka_off_t file_end;   /* end of file as the cache knows it; all ones when unknown
                          (for writers a write limit that is normally never reached) */
  char *read_pos;      /* next buffered byte to hand out */
  char *read_end;      /* end of the buffered data */
  char *buffer;        /* start of the buffer */
  char *base_pos;      /* the buffer position that corresponds to file_pos */
  char *write_buffer;  /* start of the write buffer (second half in an append cache) */
  char *append_read;   /* append cache: first written byte not yet given to the reader */
  char *write_pos;     /* where the next written byte goes */
  char *write_end;     /* end of the room for writing */
  char **cur_pos_ref;  /* &write_pos in a writer, &read_pos otherwise; null when shared */
  char **cur_end_ref;  /* &write_end in a writer, &read_end otherwise; null when shared */
  pthread_mutex_t append_lock;  /* orvexclient_r, append cache: guards the write
                                   buffer, append_read and file_end */
  struct io_cache_share *share; /* orvexclient_r: shared-reading group; always null
                                   in orvexclient */
  io_cache_read_fn read_fn;   /* slow path of ka_b_read */
  io_cache_write_fn write_fn; /* slow path of ka_b_write */
  int type;                   /* one of the IO_CACHE_ types */
  io_cache_hook pre_read;     /* called by _ka_b_get before it reads; null after init */
  io_cache_hook post_read;    /* called by _ka_b_get after a byte came; null after init */
  io_cache_hook pre_close;    /* called by end_io_cache; null after init */
  void *callback_arg;         /* the caller's data for the hooks */
  char *file_name;            /* for the caller */
  char *dir;                  /* temporary-file cache: directory of the file, or null */
  char *prefix;               /* temporary-file cache: name prefix, or null */
  int fd;                     /* the descriptor; -1 while not open yet */
  int seek_pending;           /* 1: the descriptor must be moved before the next transfer */
  int error;                  /* after a failed slow path: -1 for an I/O error, else the
                                 bytes that were delivered */
  unsigned int buffer_size;   /* size of the buffer (of each half in an append cache) */
  unsigned int read_size;     /* bytes read per refill */
  ka_flags flags;             /* flags for the cache's transfers */
  byte owns_buffer;           /* 1 when init_io_cache allocated the buffer */
} io_cache;

/* The size used when init_io_cache is given a cachesize of 0 (initially 65528). */
KA_API extern unsigned int ka_default_record_cache_size;

/* Prepares info in front of fd for type, starting at file offset seek_offset, with a
   buffer of about cachesize bytes (0: ka_default_record_cache_size); a reader's
   buffer is never much larger than the rest of the file. KA_SKIP_FILE_SIZE in
   cache_flags skips looking up a reader's file size. Returns 0, 1 when no size is
   given at all, 2 when no buffer could be allocated. */
KA_API int init_io_cache(io_cache *info, int fd, unsigned int cachesize, int type, ka_off_t seek_offset, char use_async_io, ka_flags cache_flags);
/* Switches info to type at seek_offset, keeping the buffered data when the offset
   lies inside it and clear_cache is 0 (a writer's data is written out first). A
   change to or from IO_CACHE_READ_APPEND is refused. Returns 0, or 1 when a needed
   write fails. */
KA_API int reinit_io_cache(io_cache *info, int type, ka_off_t seek_offset, char use_async_io, char clear_cache);
/* Writes out what a writer holds, frees the buffer and ends the cache (the
   descriptor stays open). Returns 0, or -1 when the write failed. */
KA_API int end_io_cache(io_cache *info);
/* Slow path of ka_b_read: delivers count bytes to buf. 0 when all came, else 1 with
   error = the bytes delivered, or -1 for an I/O error. */
KA_API int _ka_b_read(io_cache *info, char *buf, unsigned int count);
/* Slow path of an append cache's reader: reads the file, then the data appended and
   not yet written. Results as _ka_b_read. */
KA_API int _ka_b_seq_read(io_cache *info, char *buf, unsigned int count);
/* Slow path of ka_b_write: fills and writes out the buffer, writes whole blocks
   directly and keeps the rest. 0, or 1 / -1 on failure (error = -1). */
KA_API int _ka_b_write(io_cache *info, const char *buf, unsigned int count);
/* Slow path of ka_b_get: the next byte (0 to 255), or KA_B_EOF. */
KA_API int _ka_b_get(io_cache *info);
/* Writes out the data a writer or an append cache holds (creating a temporary-file
   cache's file first); need_append_lock 0 when the caller holds append_lock. Other
   types do nothing. 0, or -1 with error = -1. */
KA_API int _flush_io_cache(io_cache *info, int need_append_lock);
/* Appends count bytes to an append cache (under append_lock). 0, or 1 / -1. */
KA_API int ka_b_append(io_cache *info, const char *buf, unsigned int count);
/* ka_b_append for an append cache, ka_b_write for any other. */
KA_API int ka_b_safe_write(io_cache *info, const char *buf, unsigned int count);
/* Writes count bytes that belong at file offset pos into a writer: data before the
   buffer or wholly past it goes straight to the file at its place, data inside the
   buffer's span is placed in the buffer (a gap up to it reads as zeros). 0 or -1. */
KA_API int ka_block_write(io_cache *info, const char *buf, unsigned int count, ka_off_t pos);
/* Moves the cache to file offset pos; a reader seeking inside its buffered data
   makes no system call. A writer backed by a file never drops data it holds:
   moving anywhere but its current position writes the buffer out first. */
KA_API void ka_b_seek(io_cache *info, ka_off_t pos);
/* Refills an empty read buffer: the bytes now buffered, 0 at end of file or on
   error (error = -1 then). */
KA_API unsigned int ka_b_fill(io_cache *info);
/* An append cache's file size once everything appended is written out. */
KA_API ka_off_t ka_b_append_tell(io_cache *info);
/* A writer's logical size (its position); for other types the descriptor's file size. */
KA_API ka_off_t ka_b_filelength(io_cache *info);

/* Copies count bytes to buf from the buffer, or through read_fn when it holds fewer:
   0 when all came, else 1 (see _ka_b_read). */
static inline int ka_b_read(io_cache *info, char *buf, unsigned int count) {
  if ((size_t)(info->read_end - info->read_pos) >= count) {
    if (count != 0) memcpy(buf, info->read_pos, count);
    info->read_pos += count;
    return 0;
  }
  return info->read_fn(info, buf, count);
}

/* Puts count bytes into the buffer, or through write_fn when they do not fit: 0, or
   non-zero on failure (see _ka_b_write). */
static inline int ka_b_write(io_cache *info, const char *buf, unsigned int count) {
  if ((size_t)(info->write_end - info->write_pos) >= count) {
    if (count != 0) memcpy(info->write_pos, buf, count);
    info->write_pos += count;
    return 0;
  }
  return info->write_fn(info, buf, count);
}

/* The next byte (0 to 255), or KA_B_EOF. */
static inline int ka_b_get(io_cache *info) {
  if (info->read_pos != info->read_end) return (unsigned char)*info->read_pos++;
  return _ka_b_get(info);
}

/* The file offset of the cache's current position (a shared reader's read
   position, as it has no position references). */
static inline ka_off_t ka_b_tell(const io_cache *info) {
  const char *pos = info->cur_pos_ref != NULL ? *info->cur_pos_ref : info->read_pos;
  return info->file_pos + (ka_off_t)(pos - info->base_pos);
}

/* ---- Cache utilities ---- */

#ifdef ORVEX_THREAD_SAFE
/* A group of threads reading one file through one buffer, each block read once: by
   the reader that asks for it last, while the others wait and then copy from the
   common buffer. Invariant (under lock): waiting is how many readers must still ask
   for the next block before it is read. */
typedef struct io_cache_share {
  pthread_mutex_t lock;     /* guards waiting, readers and active */
  pthread_cond_t cond;      /* broadcast after every block read */
  int waiting;              /* readers that must still ask for the next block */
  int readers;              /* readers in the group, minus one */
  struct io_cache *active;  /* the cache whose thread read the current block */
} io_cache_share;

/* Makes info (an initialised reader) the model of a group of num_threads readers
   sharing s. Every thread then reads through its own copy of info; each copy must
   stay valid until the whole group is done, a reader that stops early calls
   remove_io_thread, and only the original info is ended with end_io_cache (which
   also ends s) after all readers have finished. */
KA_API void init_io_cache_share(io_cache *info, io_cache_share *s, unsigned int num_threads);
/* Takes the calling reader out of its group, so the others do not wait for it. */
KA_API void remove_io_thread(io_cache *info);
/* Slow path of ka_b_read in a shared group. Results as _ka_b_read, except that an
   I/O error is not told apart from a short read. */
KA_API int _ka_b_read_r(io_cache *info, char *buf, unsigned int count);
#endif

/* Reads one line of at most max_length - 1 characters into to (NUL-terminated); a
   longer line continues on the next call. Returns the characters stored (a line
   feed included), 0 at end of file. A last line without a line feed is returned as
   it stands. */
KA_API unsigned int ka_b_gets(io_cache *info, char *to, unsigned int max_length);
/* Writes formatted text into a write cache. The conversions are %s, %d, %u, %ld and
   %lu; widths, precisions and '-' are skipped without effect, and any other
   character after '%' writes one '%'. Returns the characters written, or all ones
   when writing out failed. */
KA_API unsigned int ka_b_printf(io_cache *info, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
KA_API unsigned int ka_b_vprintf(io_cache *info, const char *format, va_list args);
/* Prepares a write cache whose anonymous temporary file (in dir with prefix, both
   may be null) is created only when the cache first has to write out. 0, or 1. */
KA_API int open_cached_file(io_cache *cache, const char *dir, const char *prefix, unsigned int cache_size, ka_flags cache_flags);
/* Creates a temporary-file cache's file now (deleted at once, so it vanishes when its
   descriptor is closed). 0, or 1. */
KA_API int real_open_cached_file(io_cache *cache);
/* Ends a cache made by open_cached_file, discarding what it still buffers, and closes
   its file if it has one. */
KA_API void close_cached_file(io_cache *cache);

/* ---- Directory listing and file status ---- */

/* One directory entry. */
typedef struct file_entry {
  char *name;          /* in the listing's pool */
  struct stat *status; /* in the pool with KA_WANT_STAT (zeroed when stat failed),
                          else null */
} file_entry;

/* A whole directory. Invariant: entries points into array's storage and count
   equals array.count; all names and status records live in pool. */
typedef struct ka_dir_list {
  file_entry *entries; /* every name the directory returned, "." and ".." included */
  unsigned int count;  /* number of entries */
  dynamic_array array; /* owns the entries */
  mem_pool pool;       /* holds the names and status records */
} ka_dir_list;

/* Lists the directory path ("" is the current directory), sorted by name in byte
   order unless KA_DONT_SORT, with every entry's status with KA_WANT_STAT. Reports
   KA_ERR_READ_DIR with KA_FAIL_EXIT or KA_REPORT_ERROR. The listing, or null. */
KA_API ka_dir_list *ka_dir(const char *path, ka_flags kaflags);
/* Frees a listing; null is ignored. */
KA_API void ka_dirend(ka_dir_list *list);
/* Copies path ("" becomes ".") into to (KA_NAME_BUFFER_SIZE bytes; at most 510
   characters are kept) and appends '/' when it does not end in one. Returns to. */
KA_API char *directory_file_name(char *to, const char *path);
/* The status of path in stat_area, or in a record allocated with kaflags when
   stat_area is null (freed with ka_no_flags_free). Reports KA_ERR_STAT with
   KA_FAIL_EXIT or KA_REPORT_ERROR. Null on failure. */
KA_API struct stat *ka_stat(const char *path, struct stat *stat_area, ka_flags kaflags);
/* fstat of fd into stat_area; returns its result (0 or -1). kaflags are not used. */
KA_API int ka_fstat(int fd, struct stat *stat_area, ka_flags kaflags);

/* ---- MD5 digest (RFC 1321) ---- */

/* Digest state. Invariant: block holds bit_count / 8 modulo 64 pending bytes. */
typedef struct ka_md5_ctx {
  uint32 state[4];         /* chaining words */
  uint32 bit_count[2];     /* message length in bits, low word first */
  unsigned char block[64]; /* input that does not yet fill a block */
} ka_md5_ctx;

/* Starts a digest. */
KA_API void ka_MD5Init(ka_md5_ctx *context);
/* Adds length bytes of input. */
KA_API void ka_MD5Update(ka_md5_ctx *context, const unsigned char *input, unsigned int length);
/* Pads, writes the 16-byte digest and clears the context. */
KA_API void ka_MD5Final(unsigned char digest[16], ka_md5_ctx *context);

KA_EXTERN_C_END

#endif /* KA_FILES_H */
