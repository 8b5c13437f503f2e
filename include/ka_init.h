/* Start-up and shutdown of the system layer.
 *
 * ka_init prepares the layer once per process: in orvexclient_r the thread key, the
 * global mutexes and the calling thread's record; then the home directory and the
 * permission masks for new files and directories from the environment. ka_end undoes
 * it and can report files left open and the process's resource usage. Both are meant
 * to be called by one thread, before and after all other use; they take no lock.
 */
#ifndef KA_INIT_H
#define KA_INIT_H

#include "ka_global.h"
#include "ka_thread.h"

KA_EXTERN_C_BEGIN

/* Flags of ka_end. */
#define KA_CHECK_OPEN_FILES 0x1u /* warn when descriptors or streams are still open */
#define KA_GIVE_USAGE 0x2u       /* print the resource-usage report on stderr */

/* Size of home_dir_buff. */
#define KA_HOME_DIR_SIZE 512

/* Set by ka_init, cleared by ka_end. */
KA_API extern bool ka_init_done;
/* The user's home directory in internal form (inside home_dir_buff), or null. */
KA_API extern char *home_dir;
KA_API extern char home_dir_buff[KA_HOME_DIR_SIZE];
/* Permission bits for new files (0664) and directories (0777); "UMASK" and
   "UMASK_DIR" in the environment change them. */
KA_API extern int ka_umask;
KA_API extern int ka_umask_dir;
/* Descriptors and streams opened through the file layer and not yet closed. */
KA_API extern int ka_file_opened;
KA_API extern int ka_stream_opened;
/* For the application's break and alarm handling; the library does not read them. */
KA_API extern int ka_dont_interrupt;
KA_API extern int _ka_signals;
KA_API extern int ka_have_got_alarm;

/* A signal and the handler an application remembered for it. */
struct ka_remembered_signal {
  int number;            /* the signal */
  void (*handler)(int);  /* its handler */
};
/* Signals remembered by the application; the library does not read them. */
KA_API extern struct ka_remembered_signal _ka_sig_remember[10];

#ifdef ORVEX_THREAD_SAFE
/* Filled with every signal by ka_init, for the application. */
KA_API extern ka_sigset_t ka_signals;
#endif

/* Initialises the system layer; returns 0 (also when already done), or 1 when the
   thread set-up failed. The environment is read again only while home_dir is null. */
KA_API bool ka_init(void);
/* Shuts the system layer down: optional reports (KA_CHECK_OPEN_FILES, KA_GIVE_USAGE),
   releases the loaded character sets and, in orvexclient_r, the once-allocator's
   blocks, the calling thread's record and the thread set-up. */
KA_API void ka_end(ka_flags flags);

KA_EXTERN_C_END

#endif /* KA_INIT_H */
