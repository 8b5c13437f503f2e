/* Debug trace for instrumented code.
 *
 * An instrumented function calls _db_enter_ on entry and _db_return_ on exit (the
 * DBUG_ENTER and DBUG_RETURN macros below do both), and prints tagged lines with
 * _db_pargs_ + _db_doprnt_ or memory dumps with _db_dump_. What is printed, where,
 * and with which prefix columns is chosen at run time by a control string given to
 * _db_push_, a list of options separated by ':' such as "d:t:o,trace.log" (a doubled
 * "::" is a literal ':'; a leading "-" and then "#" are skipped). Settings form a
 * stack: _db_pop_ returns to the previous ones. Every trace call leaves errno as it
 * found it.
 *
 * In orvexclient_r the call tracking (depth, current function, line count) is kept
 * per thread in the thread's thread_var, so a thread must have its record
 * (ka_thread_init) for the trace to do anything; output lines are serialised by
 * THR_LOCK_dbug. In orvexclient there is one tracking record for the process, and
 * the option 'g' writes a profile to "dbugmon.out". The settings stack and the
 * globals below are process-wide and unlocked: push and pop from one thread.
 *
 * Defining DBUG_OFF before including this header turns the macros into nothing (or
 * into a plain return); the functions stay available.
 */
#ifndef KA_DBUG_H
#define KA_DBUG_H

#include <stdio.h>

#include "ka_global.h"

KA_EXTERN_C_BEGIN

/* The current output stream: null until the first push, then standard error unless
   an output option chose another. */
KA_API extern FILE *_db_fp_;
/* The current profile stream (orvexclient); null when there is none. */
KA_API extern FILE *_db_pfp_;
/* 1 after a push with the option 'd'; cleared when a pop restores settings without
   it, or by a pop with nothing below. The print macros test it first. */
KA_API extern int _db_on_;
/* 1 after a push with the option 'g' (orvexclient). */
KA_API extern int _db_pon_;
/* While non-zero, _db_enter_ and _db_return_ do nothing; a push with a non-empty
   control string clears it. */
KA_API extern int _no_db_;
/* Process name for messages, the 'P' column and the 'p' filter; "dbug" at load. */
KA_API extern const char *_db_process_;

/* Parses control and pushes a fresh set of settings built from it alone (nothing is
   inherited). Without an output option the current stream stays as it was. An
   output file that cannot be opened is reported on stderr and leaves the stream
   unchanged. Out of memory ends the process with status 1 after a message. */
KA_API void _db_push_(const char *control);
/* Returns to the settings below the top, closing the top's own output and profile
   files. With one set of settings or none it only clears _db_on_. */
KA_API void _db_pop_(void);

/* Records entry into function (of source file at line): saves the caller's function,
   file and depth into the three variables of the new frame, then prints the entry
   line when calls are traced. saved_frame is the address of the new frame's own
   frame variable, which links the frames for the profile's stack figures (orvexclient
   only; orvexclient_r has no profile and ignores it). The first trace call of a
   process pushes "". */
KA_API void _db_enter_(const char *function, const char *file, uint line, const char **saved_function, const char **saved_file, int *saved_level, char **saved_frame);
/* Records the return from the current function: prints the exit line (or a warning
   when the depth no longer matches the entry's), then restores the caller's
   function, file and depth from the frame's saved variables. */
KA_API void _db_return_(uint line, const char **saved_function, const char **saved_file, int *saved_level);
/* Stores the source line and keyword for the next _db_doprnt_. */
KA_API void _db_pargs_(uint line, const char *keyword);
/* Prints one formatted line tagged with the keyword given to _db_pargs_, when
   output for that keyword is enabled. */
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
KA_API void _db_doprnt_(const char *format, ...);
/* Prints length bytes at memory as upper-case hex, 26 to a line, under a header line
   tagged with keyword, when output for that keyword is enabled. */
KA_API void _db_dump_(uint line, const char *keyword, const unsigned char *memory, uint length);
/* Whether output for keyword is enabled now: debug output is on, the depth is within
   the limit and the current function, keyword and process pass their lists. */
KA_API bool _db_keyword_(const char *keyword);
/* Saves the current depth, function and file for a later _db_longjmp_. */
KA_API void _db_setjmp_(void);
/* Restores what _db_setjmp_ saved, after the application's own non-local jump. */
KA_API void _db_longjmp_(void);
/* Holds the trace's output lock across several trace calls, so that they form one
   uninterrupted block; _db_unlock_file releases it. A second lock without an unlock
   in between, and an unlock without a lock, do nothing. (orvexclient: bookkeeping
   only.) */
KA_API void _db_lock_file(void);
KA_API void _db_unlock_file(void);

KA_EXTERN_C_END

/* Instrumentation. DBUG_ENTER declares the frame's saved variables, so it comes
   first in a block; every exit of that function goes through DBUG_RETURN or
   DBUG_VOID_RETURN. */
#ifndef DBUG_OFF

#define DBUG_ENTER(function)                                         \
  const char *_db_func_, *_db_file_;                                 \
  int _db_level_;                                                    \
  char *_db_framep_;                                                 \
  _db_enter_(function, __FILE__, __LINE__, &_db_func_, &_db_file_, &_db_level_, &_db_framep_)
/* Leaves the function entered with DBUG_ENTER, for the trace. */
#define DBUG_LEAVE _db_return_(__LINE__, &_db_func_, &_db_file_, &_db_level_)
/* DBUG_LEAVE, then return value. */
#define DBUG_RETURN(value) \
  do {                     \
    DBUG_LEAVE;            \
    return (value);        \
  } while (0)
/* DBUG_LEAVE, then return. */
#define DBUG_VOID_RETURN \
  do {                   \
    DBUG_LEAVE;          \
    return;              \
  } while (0)
/* DBUG_PRINT("keyword", ("format", arguments...)) */
#define DBUG_PRINT(keyword, arglist)     \
  do {                                   \
    if (_db_on_) {                       \
      _db_pargs_(__LINE__, keyword);     \
      _db_doprnt_ arglist;               \
    }                                    \
  } while (0)
#define DBUG_EXECUTE(keyword, statements)        \
  do {                                           \
    if (_db_on_ && _db_keyword_(keyword)) {      \
      statements                                 \
    }                                            \
  } while (0)
#define DBUG_DUMP(keyword, memory, length)                  \
  do {                                                      \
    if (_db_on_) _db_dump_(__LINE__, keyword, memory, length); \
  } while (0)
#define DBUG_PUSH(control) _db_push_(control)
#define DBUG_POP() _db_pop_()
#define DBUG_PROCESS(name) (_db_process_ = (name))
#define DBUG_FILE (_db_fp_)
/* The application includes <setjmp.h> to use these two. */
#define DBUG_SETJMP(env) (_db_setjmp_(), setjmp(env))
#define DBUG_LONGJMP(env, value) (_db_longjmp_(), longjmp(env, value))
#define DBUG_LOCK_FILE _db_lock_file()
#define DBUG_UNLOCK_FILE _db_unlock_file()

#else /* DBUG_OFF */

#define DBUG_ENTER(function)
#define DBUG_LEAVE
#define DBUG_RETURN(value) return (value)
#define DBUG_VOID_RETURN return
#define DBUG_PRINT(keyword, arglist)
#define DBUG_EXECUTE(keyword, statements)
#define DBUG_DUMP(keyword, memory, length)
#define DBUG_PUSH(control)
#define DBUG_POP()
#define DBUG_PROCESS(name)
#define DBUG_FILE (stderr)
#define DBUG_SETJMP(env) setjmp(env)
#define DBUG_LONGJMP(env, value) longjmp(env, value)
#define DBUG_LOCK_FILE
#define DBUG_UNLOCK_FILE

#endif /* DBUG_OFF */

#endif /* KA_DBUG_H */
