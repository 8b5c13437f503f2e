/* File primitives, the open-file registry, and file names and paths.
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
 */
#ifndef KA_FILES_H
#define KA_FILES_H

#include <stdio.h>

#include "ka_global.h"
#include "ka_memory.h" /* the ka_flags bits */
#ifdef ORVEX_THREAD_SAFE
#include <pthread.h>
#endif

KA_EXTERN_C_BEGIN

/* Unsigned 64-bit file offset; all bits set means failure. */
typedef uint64 ka_off_t;
#define KA_OFF_FAILED ((ka_off_t)-1)
/* The failure result of the transfer functions. */
#define KA_IO_FAILED ((unsigned int)-1)

/* Bytes in a file-name buffer, terminator included. */
#define KA_NAME_BUFFER_SIZE 512
/* Descriptors 0 to KA_FILE_REGISTRY_SIZE - 1 have a registry entry. */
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

/* One registry entry. Invariant: name is null exactly when type is OPENED_NONE; in
   orvexclient_r, lock is initialised exactly while the entry is in use. */
typedef struct file_info {
  char *name; /* private copy of the name the descriptor was opened under */
  int type;   /* one of the OPENED_ values */
#ifdef ORVEX_THREAD_SAFE
  pthread_mutex_t lock; /* makes the seek and transfer of ka_pread/ka_pwrite one step */
#endif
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
   with error_number_if_failed). Returns fd, or -1 when it could not be recorded (the
   descriptor is then closed again). */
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

KA_EXTERN_C_END

#endif /* KA_FILES_H */
