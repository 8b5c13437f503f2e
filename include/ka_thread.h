/* Thread support of the thread-safe build (orvexclient_r).
 *
 * The process-wide mutexes that guard the shared registries of the system layer, one
 * record of per-thread variables per thread (reached through THR_KEY_kasys), small
 * priority wrappers and an emulation of sigwait (ka_sigwait) built on handlers and
 * sigsuspend.
 * Everything here exists only when ORVEX_THREAD_SAFE is defined; in the plain build
 * the header is empty.
 */
#ifndef KA_THREAD_H
#define KA_THREAD_H

#include "ka_global.h"

#ifdef ORVEX_THREAD_SAFE

#include <pthread.h>
#include <signal.h>

KA_EXTERN_C_BEGIN

/* The platform's signal set. <signal.h> hides the name sigset_t in strict ISO C
   mode, so the header names the type it stands for; the two are the same type. */
typedef __sigset_t ka_sigset_t;

/* Process-wide mutexes, created by ka_thread_global_init in this order and destroyed
   by ka_thread_global_end in the same order. */
KA_API extern pthread_mutex_t THR_LOCK_malloc;   /* checking allocator's list */
KA_API extern pthread_mutex_t THR_LOCK_open;     /* open-file registry, temp files, dirs */
KA_API extern pthread_mutex_t THR_LOCK_keycache; /* for applications */
KA_API extern pthread_mutex_t THR_LOCK_lock;     /* thread records and their id counter */
KA_API extern pthread_mutex_t THR_LOCK_isam;     /* for applications */
KA_API extern pthread_mutex_t THR_LOCK_kaisam;   /* for applications */
KA_API extern pthread_mutex_t THR_LOCK_heap;     /* for applications */
KA_API extern pthread_mutex_t THR_LOCK_net;      /* address-to-text conversion */
KA_API extern pthread_mutex_t THR_LOCK_charset;  /* character-set registry; before open */
KA_API extern pthread_mutex_t LOCK_gethostbyname_r; /* host lookup until copied */
/* Serialises trace output. The debug trace initialises it on first use; it is never
   destroyed. */
KA_API extern pthread_mutex_t THR_LOCK_dbug;

/* Thread-specific key whose value is the calling thread's thread_var. */
KA_API extern pthread_key_t THR_KEY_kasys;

/* Per-thread variables, allocated zero-filled by ka_thread_init. Only a record with
   initialized set has live suspend and mutex members and is released by
   ka_thread_end. */
struct thread_var {
  int error_number;        /* the thread's current error number (ka_errno) */
  pthread_cond_t suspend;  /* for the application; lives as long as the record */
  pthread_mutex_t mutex;   /* for the application; lives as long as the record */
  unsigned long id;        /* 1 for the first record of the process, then 2, 3, ... */
  volatile int abort_flag; /* non-zero: file writes do not wait for disk space */
  bool initialized;        /* 1 once the record is complete */
  void *trace_state;       /* the debug trace's per-thread state, null until used */
};

/* Creates the key, the ten global mutexes and the calling thread's record. Returns 0,
   or 1 after printing "Can't initialize threads: error %d" when the key cannot be
   made, or 1 with everything undone when the record cannot be allocated. With the
   set-up already in place it only gives the calling thread its record. */
KA_API bool ka_thread_global_init(void);
/* Deletes the key and destroys the ten global mutexes; nothing without a set-up. */
KA_API void ka_thread_global_end(void);
/* Gives the calling thread its record (keeps an existing one). Returns 0, or 1 when
   the record cannot be allocated or the global set-up has not run. */
KA_API bool ka_thread_init(void);
/* Releases the calling thread's record, if complete, and clears the key's value. */
KA_API void ka_thread_end(void);
/* The calling thread's record, or null when it has none (or before the global
   set-up). Lock-free. */
KA_API struct thread_var *_ka_thread_var(void);
/* The calling thread's sequence number: the id of its record, 0 without one. */
KA_API unsigned long ka_thread_id(void);
/* Always "no_name". */
KA_API const char *ka_thread_name(void);

/* Sets thread's scheduling priority under the SCHED_OTHER policy; failures are
   ignored. */
KA_API void ka_pthread_setprio(pthread_t thread, int priority);
/* thread's scheduling priority, or -1 when it cannot be read. */
KA_API int ka_pthread_getprio(pthread_t thread);
/* Stores priority in the scheduling parameters of attributes. */
KA_API void ka_pthread_attr_setprio(pthread_attr_t *attributes, int priority);
/* Returns value unchanged. */
KA_API int pthread_dummy(int value);
/* Returns 0 whatever it is given; a do-nothing release function. */
KA_API int pthread_no_free(void *unused);

/* Emulated sigwait for one signal-handling thread: catches the signals of set with
   px_handle_sig while suspended and hands them out lowest number first, one per call.
   Stores the signal in *signal_number and returns 0. It has a name of its own, so the
   platform's sigwait stays what the rest of the process calls. */
KA_API int ka_sigwait(const ka_sigset_t *set, int *signal_number);
/* Prepares the emulation for set: installs the catching handler for new members,
   restores the default action of and unblocks signals that left the set, and blocks
   set in the calling thread. */
KA_API void sigwait_setup(const ka_sigset_t *set);
/* The emulation's handler: remembers signal_number as received. */
KA_API void px_handle_sig(int signal_number);

/* 1 at load; for applications, the library does not read it. */
KA_API extern int ka_pthread_create_detached;

KA_EXTERN_C_END

#endif /* ORVEX_THREAD_SAFE */

#endif /* KA_THREAD_H */
