/* Numbered error reporting with replaceable hooks.
 *
 * A system-layer function that fails stores the platform error code in the current
 * error number and, when its flag word asks for it, calls ka_error with the number of
 * a message from a registered table. Number n selects table n / 1000 and text n % 1000.
 * ka_error expands the template into a bounded text and hands it to error_handler_hook.
 */
#ifndef KA_ERROR_H
#define KA_ERROR_H

#include "ka_global.h"
#ifdef ORVEX_THREAD_SAFE
#include "ka_thread.h"
#endif

KA_EXTERN_C_BEGIN

/* Size of a formatted message, its NUL included. */
#define KA_ERRMSG_SIZE 256

/* Message flags passed to the hooks unchanged. Only KA_MSG_BELL means anything to the
   default hook. */
#define KA_MSG_BELL 0x4u
#define KA_MSG_ERROR 0x24u
#define KA_MSG_DISK_FULL 0x44u

/* Global error numbers (table slot 0). */
#define KA_ERR_FILE_NOT_FOUND 0
#define KA_ERR_CANT_CREATE_FILE 1
#define KA_ERR_READ 2
#define KA_ERR_WRITE 3
#define KA_ERR_CLOSE 4
#define KA_ERR_OUT_OF_MEMORY 5
#define KA_ERR_DELETE 6
#define KA_ERR_RENAME 7
#define KA_ERR_EOF 9
#define KA_ERR_CANT_LOCK 10
#define KA_ERR_CANT_UNLOCK 11
#define KA_ERR_READ_DIR 12
#define KA_ERR_STAT 13
#define KA_ERR_CHANGE_SIZE 14
#define KA_ERR_OPEN_STREAM 15
#define KA_ERR_GETWD 16
#define KA_ERR_SETWD 17
#define KA_ERR_LINK_WARNING 18
#define KA_ERR_OPEN_WARNING 19
#define KA_ERR_DISK_FULL 20
#define KA_ERR_MKDIR 21
#define KA_ERR_UNKNOWN_CHARSET 22
#define KA_ERR_OUT_OF_FILE_RESOURCES 23
#define KA_ERR_READLINK 24
#define KA_ERR_SYMLINK 25
#define KA_ERR_REALPATH 26
#define KA_ERR_SYNC 27
#define KA_ERR_LAST 27

/* A hook that shows a message: the error number, the text and the message flags. */
typedef int (*ka_error_hook)(int error, const char *message, ka_flags message_flags);

/* The message tables by slot (number / 1000); slot 0 is globerrs, slot 2 the client
   errors once the client library registered them. */
KA_API extern const char **ka_errmsg[4];
/* The 28 global error texts. */
KA_API extern const char *globerrs[KA_ERR_LAST + 1];
/* Two message buffers; ka_end formats its open-files warning into the first. */
KA_API extern char errbuff[2][KA_ERRMSG_SIZE];
KA_API extern ka_error_hook error_handler_hook;
KA_API extern ka_error_hook fatal_error_handler_hook;
KA_API extern void (*ka_abort_hook)(int status);
/* Program name that the default hook puts before every message; null at load. */
KA_API extern const char *ka_progname;
KA_API extern bool kasys_uses_curses;

/* Stores globerrs in slot 0 of ka_errmsg. */
KA_API void init_glob_errs(void);
/* Expands message number error with the values for its placeholders and hands the
   text to error_handler_hook; returns the hook's result. */
KA_API int ka_error(int error, ka_flags message_flags, ...);
/* Formats format printf-style into a 276-byte buffer and hands it to the hook. */
KA_API int ka_printf_error(int error, const char *format, ka_flags message_flags, ...)
    __attribute__((format(printf, 2, 4)));
/* Hands message to error_handler_hook unchanged. */
KA_API int ka_message(int error, const char *message, ka_flags message_flags);
/* The default hook: bell if asked, program name, message and newline on stderr. */
KA_API int ka_message_no_curses(int error, const char *message, ka_flags message_flags);

/* The current error number: the calling thread's thread_var field in orvexclient_r
   (the thread needs its record, see ka_thread_init), one global in orvexclient.
   ka_errno is an lvalue in both builds. */
#ifdef ORVEX_THREAD_SAFE
#define ka_errno (_ka_thread_var()->error_number)
#else
KA_API extern int ka_errno;
#endif

KA_EXTERN_C_END

#endif /* KA_ERROR_H */
