// File primitives over the POSIX calls, and the open-file registry.
//
// Each function keeps the current error number, reports through ka_error only when
// its flag word asks for it, and retries interrupted and partial transfers. The
// registry gives error messages a file name and lets shutdown count what is still
// open; THR_LOCK_open guards it and the counters, never a transfer itself.
// Descriptors above the registry open and work untracked: they are counted, their
// name reads "UNKNOWN", and their positioned transfers share one lock.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include "ka_error.h"
#include "ka_files.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "ka_string.h"
#include "kasys/current_error.h"
#include "kasys/locks.h"

file_info ka_file_info[KA_FILE_REGISTRY_SIZE];
int ka_tmp_file_created = 0;

bool ka_disable_locking = false;
bool ka_disable_async_io = false;
bool ka_disable_flush_key_blocks = false;
bool ka_disable_symlinks = false;
bool ka_use_symdir = false;
bool key_cache_inited = false;
const char *raid_type_string[2] = {"none", "striped"};
int ka_time_to_wait_for_lock = 2;
const char *soundex_map = "01230120022455012623010202";

namespace kasys {
namespace {

// Flag groups of the transfer and open functions.
constexpr ka_flags kShortTransferBits = KA_FATAL_SHORT_IO | KA_SHORT_IO_ERROR;
constexpr ka_flags kTransferReportBits = KA_FATAL_SHORT_IO | KA_FAIL_EXIT | KA_REPORT_ERROR;
constexpr ka_flags kOpenReportBits = KA_FATAL_NOT_FOUND | KA_FAIL_EXIT | KA_REPORT_ERROR;
constexpr ka_flags kReportBits = KA_FAIL_EXIT | KA_REPORT_ERROR;
// The caller's bit that ka_delete passes on to the message flags.
constexpr ka_flags kDeleteMessageBit = 0x80;

// The error number a too-long temporary-file name leaves, as the library has always
// reported it (whatever the platform's own number for the condition).
constexpr int kNameTooLong = 91;
// Seconds a writer waits for disk space before it tries again.
constexpr unsigned long kDiskFullWaitMicroseconds = 60UL * 1000000UL;

bool InRegistry(int fd) { return fd >= 0 && fd < KA_FILE_REGISTRY_SIZE; }

void Report(int error, const char *name, int cause) {
  ka_error(error, KA_MSG_ERROR, name, cause);
}

// The per-entry lock exists in the thread-safe build only; these helpers keep every
// other line of this file free of build conditions.
#ifdef ORVEX_THREAD_SAFE
// Makes seek-and-transfer one step for the descriptors that have no entry.
pthread_mutex_t beyond_registry_lock = PTHREAD_MUTEX_INITIALIZER;
void InitEntryLock(file_info *entry) { pthread_mutex_init(&entry->lock, nullptr); }
void DestroyEntryLock(file_info *entry) { pthread_mutex_destroy(&entry->lock); }
mutex_type *EntryLock(int fd) {
  if (fd >= KA_FILE_REGISTRY_SIZE) return &beyond_registry_lock;
  return InRegistry(fd) && ka_file_info[fd].type != OPENED_NONE ? &ka_file_info[fd].lock : nullptr;
}
// A thread whose abort flag is set gives up waiting for disk space.
bool ThreadAborted() {
  thread_var *record = _ka_thread_var();
  return record != nullptr && record->abort_flag != 0;
}
#else
void InitEntryLock(file_info *) {}
void DestroyEntryLock(file_info *) {}
mutex_type *EntryLock(int) { return nullptr; }
bool ThreadAborted() { return false; }
#endif

// Holds the lock of a descriptor's entry (if it has one) around one seek-and-transfer.
class PositionedLock {
 public:
  explicit PositionedLock(int fd) : mutex_(EntryLock(fd)) {
#ifdef ORVEX_THREAD_SAFE
    if (mutex_ != nullptr) pthread_mutex_lock(mutex_);
#endif
  }
  ~PositionedLock() {
#ifdef ORVEX_THREAD_SAFE
    if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
#endif
  }
  PositionedLock(const PositionedLock &) = delete;
  PositionedLock &operator=(const PositionedLock &) = delete;

 private:
  [[maybe_unused]] mutex_type *mutex_;
};

// Fills a registry entry; the caller holds THR_LOCK_open. An entry still in use (its
// descriptor was closed behind the library's back and reused) is released first.
void FillEntry(int fd, char *name, int type) {
  file_info *entry = &ka_file_info[fd];
  if (entry->type != OPENED_NONE) {
    ka_no_flags_free(entry->name);
    DestroyEntryLock(entry);
  }
  entry->name = name;
  entry->type = type;
  InitEntryLock(entry);
}

// Frees the registry entry of fd if it is in use; the caller holds THR_LOCK_open.
void FreeEntry(int fd) {
  if (!InRegistry(fd)) return;
  file_info *entry = &ka_file_info[fd];
  if (entry->type == OPENED_NONE) return;
  ka_no_flags_free(entry->name);
  DestroyEntryLock(entry);
  entry->name = nullptr;
  entry->type = OPENED_NONE;
}

// The fopen mode for open(2) flags. The binary bit is set aside; the rest is
// compared whole. Both the platform's O_APPEND and the historic append bit 8 ask for
// appending.
void StreamMode(int open_flags, char mode[4]) {
  int access = open_flags & ~KA_O_BINARY;
  const char *base;
  if (access == O_RDONLY)
    base = "r";
  else if (access == O_WRONLY)
    base = "w";
  else if (access == O_RDWR)
    base = "r+";
  else
    base = (access & (O_APPEND | 8)) ? "a+" : "w+";
  char *end = strmov(mode, base);
  if (open_flags & KA_O_BINARY) strmov(end, "b");
}

void WaitForDiskSpace(int fd, unsigned *waits) {
  if (*waits % 10 == 0) ka_error(KA_ERR_DISK_FULL, KA_MSG_DISK_FULL, ka_filename(fd));
  ++*waits;
  ka_sleep(kDiskFullWaitMicroseconds);
}

}  // namespace
}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

int ka_open(const char *path, int open_flags, ka_flags kaflags) {
  int fd = open(path, open_flags & ~KA_O_BINARY, ka_umask);
  return ka_register_filename(fd, path, OPENED_BY_OPEN, KA_ERR_FILE_NOT_FOUND, kaflags);
}

int ka_create(const char *path, int create_mode, int open_flags, ka_flags kaflags) {
  int fd = open(path, (open_flags & ~KA_O_BINARY) | O_CREAT, create_mode != 0 ? create_mode : ka_umask);
  return ka_register_filename(fd, path, OPENED_BY_CREATE, KA_ERR_CANT_CREATE_FILE, kaflags);
}

int ka_register_filename(int fd, const char *path, int type, unsigned int error_number_if_failed,
                         ka_flags kaflags) {
  if (fd < 0) {
    int cause = errno;
    set_current_errno(cause);
    if (kaflags & kOpenReportBits) Report(static_cast<int>(error_number_if_failed), path, cause);
    return fd;
  }
  if (fd >= KA_FILE_REGISTRY_SIZE) {
    // Untracked: an application holding many descriptors can still open files.
    lock_guard guard(global_lock::open);
    ka_file_opened++;
    return fd;
  }
  // The copy is made before locking, so that a report of its failure never runs
  // under the registry lock.
  char *name = ka_strdup(path, kaflags);
  if (name != nullptr) {
    lock_guard guard(global_lock::open);
    ka_file_opened++;
    FillEntry(fd, name, type);
    return fd;
  }
  close(fd);
  set_current_errno(ENOMEM);
  if (kaflags & kOpenReportBits) Report(static_cast<int>(error_number_if_failed), path, ENOMEM);
  return -1;
}

int ka_close(int fd, ka_flags kaflags) {
  char name[KA_NAME_BUFFER_SIZE];
  strmake(name, ka_filename(fd), sizeof(name) - 1);
  int cause = 0;
  int result;
  {
    lock_guard guard(global_lock::open);
    result = close(fd);
    if (result != 0) cause = errno;
    FreeEntry(fd);
    ka_file_opened--;
  }
  // Reported after unlocking, so that a hook that opens files cannot deadlock.
  if (result != 0) {
    set_current_errno(cause);
    if (kaflags & kReportBits) Report(KA_ERR_CLOSE, name, cause);
  }
  return result;
}

char *ka_filename(int fd) {
  if (fd >= KA_FILE_REGISTRY_SIZE) return const_cast<char *>("UNKNOWN");
  if (fd >= 0 && ka_file_info[fd].type != OPENED_NONE && ka_file_info[fd].name != nullptr)
    return ka_file_info[fd].name;
  return const_cast<char *>("UNOPENED");
}

unsigned int ka_read(int fd, unsigned char *buf, unsigned int count, ka_flags kaflags) {
  unsigned int total = 0;
  const bool full = (kaflags & KA_FULL_IO) != 0;
  const bool short_is_error = (kaflags & kShortTransferBits) != 0;
  for (;;) {
    errno = 0;
    ssize_t n = read(fd, buf, count);
    if (n == static_cast<ssize_t>(count)) return short_is_error ? 0 : total + count;
    int cause = errno;
    set_current_errno(cause != 0 ? cause : -1);
    // An interrupted call is tried again, whether it reports -1 or nothing read.
    if (n <= 0 && cause == EINTR) continue;
    if (kaflags & kTransferReportBits) {
      if (n == -1)
        Report(KA_ERR_READ, ka_filename(fd), current_errno());
      else if (short_is_error && !full)
        Report(KA_ERR_EOF, ka_filename(fd), current_errno());
    }
    if (n == -1) return KA_IO_FAILED;
    if (short_is_error && !full) return KA_IO_FAILED;
    if (!full) return static_cast<unsigned int>(n);
    if (n > 0) {
      buf += n;
      count -= static_cast<unsigned int>(n);
      total += static_cast<unsigned int>(n);
      continue;
    }
    // End of file before the whole count arrived.
    if (short_is_error) {
      if (kaflags & kTransferReportBits) Report(KA_ERR_EOF, ka_filename(fd), current_errno());
      return KA_IO_FAILED;
    }
    return total;
  }
}

unsigned int ka_write(int fd, const unsigned char *buf, unsigned int count, ka_flags kaflags) {
  unsigned int written = 0;
  unsigned int errors = 0;
  for (;;) {
    ssize_t n = write(fd, buf, count);
    if (n == static_cast<ssize_t>(count))
      return (kaflags & kShortTransferBits) ? 0 : written + count;
    if (n != -1) {
      written += static_cast<unsigned int>(n);
      buf += n;
      count -= static_cast<unsigned int>(n);
    }
    int cause = errno;
    set_current_errno(cause);
    if (ThreadAborted()) kaflags &= ~KA_WAIT_IF_FULL;
    if (cause == ENOSPC && (kaflags & KA_WAIT_IF_FULL) && n != -1) {
      WaitForDiskSpace(fd, &errors);
      continue;
    }
    // An interrupted call is tried again, whether it reports -1 or nothing written.
    if (n <= 0 && cause == EINTR) continue;
    if (n == -1) break;
    if (n > 0) continue;
    // No progress: once more with EFBIG as the cause, then give up.
    if (++errors == 1) {
      errno = EFBIG;
      continue;
    }
    break;
  }
  if (kaflags & kTransferReportBits) Report(KA_ERR_WRITE, ka_filename(fd), current_errno());
  // Without a short-transfer bit the caller learns how much went out before the
  // failure; nothing at all is a failure.
  if ((kaflags & kShortTransferBits) || written == 0) return KA_IO_FAILED;
  return written;
}

unsigned int ka_pread(int fd, unsigned char *buf, unsigned int count, ka_off_t offset,
                      ka_flags kaflags) {
  for (;;) {
    ssize_t n;
    int cause;
    errno = 0;
    {
      PositionedLock lock(fd);
      if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) == -1)
        n = -1;
      else
        n = read(fd, buf, count);
      cause = errno;
    }
    if (n == static_cast<ssize_t>(count))
      return (kaflags & kShortTransferBits) ? 0 : static_cast<unsigned int>(n);
    set_current_errno(cause);
    if (n <= 0 && cause == EINTR) continue;
    if ((kaflags & kTransferReportBits) && (n == -1 || (kaflags & kShortTransferBits)))
      Report(n == -1 ? KA_ERR_READ : KA_ERR_EOF, ka_filename(fd), cause);
    if (n == -1 || (kaflags & kShortTransferBits)) return KA_IO_FAILED;
    return static_cast<unsigned int>(n);
  }
}

unsigned int ka_pwrite(int fd, const unsigned char *buf, unsigned int count, ka_off_t offset,
                       ka_flags kaflags) {
  unsigned int written = 0;
  unsigned int waits = 0;
  for (;;) {
    ssize_t n;
    int cause;
    {
      PositionedLock lock(fd);
      if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) == -1)
        n = -1;
      else
        n = write(fd, buf, count);
      cause = errno;
    }
    if (n == static_cast<ssize_t>(count))
      return (kaflags & kShortTransferBits) ? 0 : written + count;
    if (n != -1) {
      written += static_cast<unsigned int>(n);
      buf += n;
      offset += static_cast<ka_off_t>(n);
      count -= static_cast<unsigned int>(n);
    }
    set_current_errno(cause);
    if (ThreadAborted()) kaflags &= ~KA_WAIT_IF_FULL;
    if (cause == ENOSPC && (kaflags & KA_WAIT_IF_FULL)) {
      WaitForDiskSpace(fd, &waits);
      continue;
    }
    if (n > 0) continue;
    if (cause == EINTR) continue;
    break;
  }
  if (kaflags & kTransferReportBits) Report(KA_ERR_WRITE, ka_filename(fd), current_errno());
  if ((kaflags & kShortTransferBits) || written == 0) return KA_IO_FAILED;
  return written;
}

ka_off_t ka_seek(int fd, ka_off_t pos, int whence, ka_flags) {
  off_t result = lseek(fd, static_cast<off_t>(pos), whence);
  if (result == -1) {
    set_current_errno(errno);
    return KA_OFF_FAILED;
  }
  return static_cast<ka_off_t>(result);
}

ka_off_t ka_tell(int fd, ka_flags kaflags) { return ka_seek(fd, 0, SEEK_CUR, kaflags); }

int ka_delete(const char *path, ka_flags kaflags) {
  if (unlink(path) == 0) return 0;
  int cause = errno;
  set_current_errno(cause);
  if (kaflags & kReportBits)
    ka_error(KA_ERR_DELETE, KA_MSG_ERROR | (kaflags & kDeleteMessageBit), path, cause);
  return -1;
}

int create_temp_file(char *to, const char *dir, const char *prefix, int, ka_flags kaflags) {
  char pattern[23 + 6 + 1];
  strmov(strmake(pattern, prefix != nullptr ? prefix : "tmp.", 23), "XXXXXX");
  if (dir == nullptr) dir = getenv("TMPDIR");
  if (dir == nullptr) dir = "/tmp";
  if (strlen(dir) + strlen(pattern) > KA_NAME_BUFFER_SIZE - 2) {
    set_current_errno(kNameTooLong);
    errno = kNameTooLong;
    return -1;
  }
  strmov(convert_dirname(to, dir, nullptr), pattern);
  int fd = mkstemp(to);
  int result = ka_register_filename(fd, to, OPENED_BY_MKSTEMP, KA_ERR_CANT_CREATE_FILE, kaflags);
  if (fd >= 0 && result < 0) {
    // Created but not recorded: remove it again, keeping the cause of the failure.
    int cause = current_errno();
    ka_delete(to, KA_REPORT_ERROR | kDeleteMessageBit);
    set_current_errno(cause);
  }
  if (result >= 0) {
    lock_guard guard(global_lock::open);
    ka_tmp_file_created++;
  }
  return result;
}

void ka_sleep(unsigned long microseconds) {
  struct timeval wait;
  wait.tv_sec = static_cast<time_t>(microseconds / 1000000UL);
  wait.tv_usec = static_cast<suseconds_t>(microseconds % 1000000UL);
  select(0, nullptr, nullptr, nullptr, &wait);
}

FILE *ka_fopen(const char *path, int open_flags, ka_flags kaflags) {
  char mode[4];
  StreamMode(open_flags, mode);
  FILE *stream = fopen(path, mode);
  if (stream != nullptr) {
    int fd = fileno(stream);
    if (!InRegistry(fd)) {
      lock_guard guard(global_lock::open);
      ka_stream_opened++;
      return stream;
    }
    char *name = ka_strdup(path, kaflags);
    if (name != nullptr) {
      lock_guard guard(global_lock::open);
      FillEntry(fd, name, OPENED_BY_FOPEN);
      ka_stream_opened++;
      return stream;
    }
    fclose(stream);
    set_current_errno(ENOMEM);
  } else {
    set_current_errno(errno);
  }
  if (kaflags & kOpenReportBits) {
    // A read-only open (binary or not) failed to find the file; any other could not
    // create or write it.
    int error = (open_flags & ~KA_O_BINARY) == O_RDONLY ? KA_ERR_FILE_NOT_FOUND : KA_ERR_CANT_CREATE_FILE;
    Report(error, path, current_errno());
  }
  return nullptr;
}

FILE *ka_fdopen(int fd, const char *path, int open_flags, ka_flags kaflags) {
  char mode[4];
  StreamMode(open_flags, mode);
  FILE *stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int cause = errno;
    set_current_errno(cause);
    if (kaflags & kReportBits) ka_error(KA_ERR_OPEN_STREAM, KA_MSG_ERROR, cause);
    return nullptr;
  }
  // A name for a descriptor that has no entry yet; made before locking. Without it
  // the entry stays free: the stream works and its name reads "UNOPENED".
  char *name = nullptr;
  if (InRegistry(fd) && ka_file_info[fd].type == OPENED_NONE && path != nullptr)
    name = ka_strdup(path, kaflags);
  {
    lock_guard guard(global_lock::open);
    ka_stream_opened++;
    if (InRegistry(fd)) {
      file_info *entry = &ka_file_info[fd];
      if (entry->type != OPENED_NONE) {
        // Opened through the library: the descriptor now counts as a stream.
        ka_file_opened--;
        entry->type = OPENED_BY_FDOPEN;
      } else if (name != nullptr) {
        FillEntry(fd, name, OPENED_BY_FDOPEN);
        name = nullptr;
      }
    }
  }
  ka_no_flags_free(name);  // not needed after all
  return stream;
}

int ka_fclose(FILE *stream, ka_flags kaflags) {
  char name[KA_NAME_BUFFER_SIZE];
  int fd = fileno(stream);
  strmake(name, ka_filename(fd), sizeof(name) - 1);
  int result;
  int cause = 0;
  {
    lock_guard guard(global_lock::open);
    result = fclose(stream);
    if (result != 0)
      cause = errno;
    else
      ka_stream_opened--;
    FreeEntry(fd);
  }
  if (result != 0) {
    set_current_errno(cause);
    if (kaflags & kReportBits) Report(KA_ERR_CLOSE, name, cause);
  }
  return result;
}

unsigned int ka_fread(FILE *stream, unsigned char *buf, unsigned int count, ka_flags kaflags) {
  errno = 0;
  size_t n = fread(buf, 1, count, stream);
  if (n == count) return (kaflags & kShortTransferBits) ? 0 : count;
  int cause = errno != 0 ? errno : -1;
  set_current_errno(cause);
  bool failed = ferror(stream) != 0;
  if (kaflags & kTransferReportBits) {
    if (failed)
      Report(KA_ERR_READ, ka_filename(fileno(stream)), cause);
    else if (kaflags & kShortTransferBits)
      Report(KA_ERR_EOF, ka_filename(fileno(stream)), cause);
  }
  if (failed || (kaflags & kShortTransferBits)) return KA_IO_FAILED;
  return static_cast<unsigned int>(n);
}

unsigned int ka_fwrite(FILE *stream, const unsigned char *buf, unsigned int count, ka_flags kaflags) {
  off_t position = ftello(stream);
  unsigned int total = 0;
  for (;;) {
    errno = 0;
    size_t n = fwrite(buf, 1, count, stream);
    if (n == count) return (kaflags & kShortTransferBits) ? 0 : total + count;
    int cause = errno;
    set_current_errno(cause);
    position += static_cast<off_t>(n);
    buf += n;
    total += static_cast<unsigned int>(n);
    count -= static_cast<unsigned int>(n);
    if (cause == EINTR) {
      clearerr(stream);
      fseeko(stream, position, SEEK_SET);
      continue;
    }
    if (ferror(stream) || (kaflags & kShortTransferBits)) {
      if (kaflags & kTransferReportBits) Report(KA_ERR_WRITE, ka_filename(fileno(stream)), cause);
      return KA_IO_FAILED;
    }
    return total;
  }
}

ka_off_t ka_fseek(FILE *stream, ka_off_t pos, int whence, ka_flags) {
  if (fseeko(stream, static_cast<off_t>(pos), whence) == -1) return KA_OFF_FAILED;
  return static_cast<ka_off_t>(ftello(stream));
}

ka_off_t ka_ftell(FILE *stream, ka_flags) { return static_cast<ka_off_t>(ftello(stream)); }
