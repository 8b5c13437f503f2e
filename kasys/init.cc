// Start-up and shutdown of the system layer.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>

#include "ka_charset.h"
#include "ka_error.h"
#include "ka_files.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "ka_string.h"
#include "ka_thread.h"
#include "kasys/locks.h"

bool ka_init_done = false;
char *home_dir = nullptr;
char home_dir_buff[KA_HOME_DIR_SIZE];
int ka_umask = 0664;
int ka_umask_dir = 0777;
int ka_file_opened = 0;
int ka_stream_opened = 0;
int ka_dont_interrupt = 0;
int _ka_signals = 0;
int ka_have_got_alarm = 0;
struct ka_remembered_signal _ka_sig_remember[10];
#ifdef ORVEX_THREAD_SAFE
ka_sigset_t ka_signals;
#endif

static_assert(KA_HOME_DIR_SIZE == KA_NAME_BUFFER_SIZE, "home_dir_buff holds one file name");

namespace {

// Serialises ka_init and ka_end, so that two first calls at once set the layer up
// once (one thread key, not two). It cannot be pthread_once: ka_end makes the next
// ka_init run again.
kasys::mutex_type init_mutex = KASYS_MUTEX_INITIALIZER;

// ka_init_done is also read without the mutex (by the client's set-up).
void set_init_done(bool done) {
  std::atomic_ref<bool>(ka_init_done).store(done, std::memory_order_release);
}

// Reads a permission mask: octal when it starts with '0' (after white space),
// decimal otherwise; anything that does not convert counts as 0.
int parse_mask(const char *text) {
  while (ka_isspace(default_charset_info, static_cast<unsigned char>(*text))) text++;
  long value = 0;
  if (str2int(text, *text == '0' ? 8 : 10, 0, 2147483647L, &value) == nullptr) value = 0;
  return static_cast<int>(value);
}

// Seconds of a CPU time, truncated to hundredths.
double hundredths(const timeval &time) {
  return static_cast<double>(time.tv_sec * 100 + time.tv_usec / 10000) / 100.0;
}

void print_usage() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return;
  fprintf(stderr,
          "\nUser time %.2f, System time %.2f\n"
          "Maximum resident set size %ld, Integral resident set size %ld\n"
          "Non-physical pagefaults %ld, Physical pagefaults %ld, Swaps %ld\n"
          "Blocks in %ld out %ld, Messages in %ld out %ld, Signals %ld\n"
          "Voluntary context switches %ld, Involuntary context switches %ld\n",
          hundredths(usage.ru_utime), hundredths(usage.ru_stime), usage.ru_maxrss,
          usage.ru_idrss, usage.ru_minflt, usage.ru_majflt, usage.ru_nswap, usage.ru_inblock,
          usage.ru_oublock, usage.ru_msgsnd, usage.ru_msgrcv, usage.ru_nsignals, usage.ru_nvcsw,
          usage.ru_nivcsw);
}

}  // namespace

bool ka_init(void) {
  kasys::lock_guard guard(&init_mutex);
  if (ka_init_done) return false;
  set_init_done(true);
#ifdef ORVEX_THREAD_SAFE
  if (ka_thread_global_init()) return true;
  sigfillset(&ka_signals);
#endif
  if (home_dir != nullptr) return false;
  if (const char *home = getenv("HOME"); home != nullptr) {
    home_dir = intern_filename(home_dir_buff, home);
  }
  if (const char *mask = getenv("UMASK"); mask != nullptr) ka_umask = parse_mask(mask) | 0600;
  if (const char *mask = getenv("UMASK_DIR"); mask != nullptr)
    ka_umask_dir = parse_mask(mask) | 0700;
  return false;
}

void ka_end(ka_flags flags) {
  kasys::lock_guard guard(&init_mutex);
  if ((flags & KA_CHECK_OPEN_FILES) && (ka_file_opened != 0 || ka_stream_opened != 0)) {
    ka_snprintf(errbuff[0], KA_ERRMSG_SIZE, globerrs[KA_ERR_OPEN_WARNING], ka_file_opened,
                ka_stream_opened);
    ka_message_no_curses(KA_ERR_OPEN_WARNING, errbuff[0], KA_MSG_BELL);
  }
  free_charsets();
  if (flags & KA_GIVE_USAGE) print_usage();
#ifdef ORVEX_THREAD_SAFE
  ka_once_free();
  ka_thread_end();
  ka_thread_global_end();
#endif
  set_init_done(false);
}
