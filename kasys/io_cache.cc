// The buffered file cache: one buffer in front of a descriptor.
//
// Transfers are aligned so that every one after the first starts at a multiple of
// KA_IO_BLOCK_SIZE in the file, and requests of two blocks or more bypass the buffer.
// The cache keeps the file position itself and seeks only when seek_pending says the
// descriptor may have moved. Whatever a slow path returns, the cache's position
// afterwards counts exactly the bytes it handed out, so a caller may retry or ask
// ka_b_tell after a short read.

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "ka_files.h"
#include "ka_memory.h"
#include "kasys/current_error.h"
#include "kasys/locks.h"

unsigned int ka_default_record_cache_size = 65528;

namespace kasys {
namespace {

constexpr ka_off_t kBlock = KA_IO_BLOCK_SIZE;
constexpr ka_off_t kUnknownEnd = ~ka_off_t{0};
// The smallest buffer: two blocks (four with asynchronous reading asked for).
constexpr unsigned kMinCache = 2 * KA_IO_BLOCK_SIZE;
constexpr unsigned kMinAsyncCache = 4 * KA_IO_BLOCK_SIZE;

ka_off_t BlockOffset(ka_off_t pos) { return pos & (kBlock - 1); }

unsigned char *Bytes(char *p) { return reinterpret_cast<unsigned char *>(p); }
const unsigned char *Bytes(const char *p) { return reinterpret_cast<const unsigned char *>(p); }

// The append lock and the shared-reading record are used by the thread-safe build
// only (orvexclient keeps share null and never touches the lock); these helpers keep
// the rest of this file free of build conditions.
void ClearShare(io_cache *info) { info->share = nullptr; }

#ifdef ORVEX_THREAD_SAFE
void InitAppendLock(io_cache *info) { pthread_mutex_init(&info->append_lock, nullptr); }
void DestroyAppendLock(io_cache *info) { pthread_mutex_destroy(&info->append_lock); }

// Holds an append cache's lock for a scope when asked to.
class append_guard {
 public:
  append_guard(io_cache *info, bool take) : mutex_(take ? &info->append_lock : nullptr) {
    if (mutex_ != nullptr) pthread_mutex_lock(mutex_);
  }
  ~append_guard() {
    if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
  }
  append_guard(const append_guard &) = delete;
  append_guard &operator=(const append_guard &) = delete;

 private:
  pthread_mutex_t *mutex_;
};

bool IsShared(const io_cache *info) { return info->share != nullptr; }
void EndShare(io_cache *info) {
  if (info->share == nullptr) return;
  pthread_cond_destroy(&info->share->cond);
  pthread_mutex_destroy(&info->share->lock);
  info->share = nullptr;
}
io_cache_read_fn PlainReadFunction(const io_cache *info) {
  return info->share != nullptr ? _ka_b_read_r : _ka_b_read;
}
#else
void InitAppendLock(io_cache *) {}
void DestroyAppendLock(io_cache *) {}
class append_guard {
 public:
  append_guard(io_cache *, bool) {}
  append_guard(const append_guard &) = delete;
  append_guard &operator=(const append_guard &) = delete;
};
bool IsShared(const io_cache *) { return false; }
void EndShare(io_cache *) {}
io_cache_read_fn PlainReadFunction(const io_cache *) { return _ka_b_read; }
#endif

bool IsReaderType(int type) { return type != IO_CACHE_WRITE && type != IO_CACHE_WRITE_EXTERNAL; }

// The slow paths and the position references for the cache's type. An external
// reader's functions are the caller's to install and are left alone.
void SetFunctions(io_cache *info) {
  switch (info->type) {
    case IO_CACHE_READ_APPEND:
      info->read_fn = _ka_b_seq_read;
      // Writing goes through ka_b_append; a ka_b_write that overflows lands there too.
      info->write_fn = ka_b_append;
      break;
    case IO_CACHE_READ_EXTERNAL:
      break;
    default:
      info->read_fn = PlainReadFunction(info);
      info->write_fn = _ka_b_write;
      break;
  }
  if (IsShared(info)) {
    // Readers of a group work on copies of one cache, where references into the
    // original would point at the wrong fields.
    info->cur_pos_ref = info->cur_end_ref = nullptr;
  } else if (info->type == IO_CACHE_WRITE) {
    info->cur_pos_ref = &info->write_pos;
    info->cur_end_ref = &info->write_end;
  } else {
    info->cur_pos_ref = &info->read_pos;
    info->cur_end_ref = &info->read_end;
  }
}

// An append cache writes at the end of the file whatever its reader side did to the
// descriptor's position (the descriptor need not have been opened for appending).
void SeekToEnd(io_cache *info) { ka_seek(info->fd, 0, SEEK_END, 0); }

// Empties the read buffer at file offset pos, after the cache handed out everything
// before pos. A failed transfer leaves the descriptor's position unknown.
void EmptyReadBufferAt(io_cache *info, ka_off_t pos, bool failed) {
  info->file_pos = pos;
  info->read_pos = info->read_end = info->buffer;
  if (failed) info->seek_pending = 1;
}

// True when the read buffer alone holds count bytes: they are copied to buf. The
// slow paths are exported, so they may be called when the buffer would do.
bool ReadFromBuffer(io_cache *info, char *buf, unsigned count) {
  if (static_cast<size_t>(info->read_end - info->read_pos) < count) return false;
  if (count != 0) memcpy(buf, info->read_pos, count);
  info->read_pos += count;
  return true;
}

// Copies what is still buffered for reading (fewer than count bytes) into buf; the
// buffer is then drained.
unsigned TakeBuffered(io_cache *info, char **buf, unsigned *count) {
  unsigned left = static_cast<unsigned>(info->read_end - info->read_pos);
  if (left != 0) {
    memcpy(*buf, info->read_pos, left);
    *buf += left;
    *count -= left;
    info->read_pos = info->read_end;
  }
  return left;
}

// Writes count bytes at file offset pos straight to the file (creating a
// temporary-file cache's file first). The descriptor's position moves, so the next
// transfer of the cache seeks. 0, or -1.
int WriteDirectAt(io_cache *info, const char *buf, unsigned count, ka_off_t pos) {
  if (info->fd == -1 && real_open_cached_file(info)) return -1;
  info->seek_pending = 1;
  if (ka_pwrite(info->fd, Bytes(buf), count, pos, info->flags | KA_SHORT_IO_ERROR) != 0) return -1;
  return 0;
}

// Moves a writer inside its buffer to file offset pos when that loses nothing and
// touches no byte of a file: to its current position, or, while no file backs the
// cache yet, anywhere inside its room (forward, the gap is zeroed as a hole in a
// file reads; back, nothing outside the cache can see the bytes given up). False
// when the buffer must be written out first.
bool MoveWriterInBuffer(io_cache *info, ka_off_t pos) {
  if (pos == ka_b_tell(info)) return true;
  ka_off_t offset = pos - info->file_pos;
  if (info->fd != -1 || pos < info->file_pos ||
      offset >= static_cast<ka_off_t>(info->write_end - info->write_buffer))
    return false;
  char *target = info->write_buffer + offset;
  if (target > info->write_pos) memset(info->write_pos, 0, static_cast<size_t>(target - info->write_pos));
  info->write_pos = target;
  return true;
}

}  // namespace
}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

int init_io_cache(io_cache *info, int fd, unsigned int cachesize, int type, ka_off_t seek_offset,
                  char use_async_io, ka_flags cache_flags) {
  info->type = type;
  info->file_pos = seek_offset;
  info->fd = fd;
  info->pre_read = info->post_read = info->pre_close = nullptr;
  info->callback_arg = nullptr;
  info->owns_buffer = 0;
  info->buffer = nullptr;
  ClearShare(info);
  info->seek_pending = fd >= 0 ? 1 : 0;
  ka_off_t end_of_file = kUnknownEnd;

  if (cachesize == 0) cachesize = ka_default_record_cache_size;
  if (cachesize == 0) return 1;
  const unsigned min_cache = use_async_io ? kMinAsyncCache : kMinCache;

  if ((type == IO_CACHE_READ || type == IO_CACHE_READ_APPEND) && !(cache_flags & KA_SKIP_FILE_SIZE)) {
    end_of_file = ka_seek(fd, 0, SEEK_END, 0);
    // An unknown size (a descriptor that cannot seek) leaves the buffer as asked.
    if (end_of_file != KA_OFF_FAILED) {
      if (end_of_file < seek_offset) end_of_file = seek_offset;
      ka_off_t enough = end_of_file - seek_offset + (2 * kBlock - 1);
      if (cachesize > enough) cachesize = static_cast<unsigned>(enough);
    }
  }
  cache_flags &= ~KA_SKIP_FILE_SIZE;

  if (type != IO_CACHE_READ_EXTERNAL && type != IO_CACHE_WRITE_EXTERNAL) {
    const uint64_t halves = type == IO_CACHE_READ_APPEND ? 2 : 1;
    // The largest size whose allocation (both halves) still fits the allocator.
    const uint64_t largest = UINT32_MAX / halves / min_cache * min_cache;
    uint64_t size = cachesize;
    for (;;) {
      size = (size + min_cache - 1) / min_cache * min_cache;
      if (size < min_cache) size = min_cache;
      if (size > largest) size = largest;
      // Only the last attempt, at the minimum, may report (or end the process).
      const bool last = size == min_cache;
      ka_flags alloc_flags = cache_flags & ~(KA_REPORT_ERROR | KA_FAIL_EXIT);
      if (last) alloc_flags = cache_flags;
      info->buffer = static_cast<char *>(ka_malloc(static_cast<uint>(size * halves), alloc_flags));
      if (info->buffer != nullptr) break;
      if (last) return 2;
      // A quarter less, rounded down so that every attempt is smaller than the last
      // (rounding up could give the same size again and never reach the minimum).
      size = size * 3 / 4 / min_cache * min_cache;
    }
    cachesize = static_cast<unsigned>(size);
    info->owns_buffer = 1;
  }
  info->write_buffer = type == IO_CACHE_READ_APPEND ? info->buffer + cachesize : info->buffer;
  info->append_read = info->write_buffer;

  info->buffer_size = info->read_size = cachesize;
  info->flags = cache_flags & ~(KA_FATAL_SHORT_IO | KA_SHORT_IO_ERROR);
  info->read_pos = info->write_pos = info->base_pos = info->buffer;
  info->read_end = info->write_end = info->buffer;
  if (type == IO_CACHE_READ_APPEND) {
    info->write_pos = info->append_read = info->write_buffer;
    info->write_end = info->write_buffer + cachesize;
    InitAppendLock(info);
  }
  if (type == IO_CACHE_WRITE)
    info->write_end = info->buffer + info->buffer_size - BlockOffset(seek_offset);
  info->error = 0;
  info->file_end = end_of_file;
  SetFunctions(info);
  return 0;
}

int reinit_io_cache(io_cache *info, int type, ka_off_t seek_offset, char, char clear_cache) {
  const int old_type = info->type;
  // The two halves of an append cache exist only when it was made as one.
  if (type != old_type && (type == IO_CACHE_READ_APPEND || old_type == IO_CACHE_READ_APPEND)) {
    set_current_errno(EINVAL);
    return 1;
  }
  const bool was_writer = old_type == IO_CACHE_WRITE;
  const bool to_writer = type == IO_CACHE_WRITE;
  const ka_off_t current = ka_b_tell(info);
  bool keep = !clear_cache && seek_offset >= info->file_pos && seek_offset <= current;
  // A writer that moves back inside its buffer would give up data it holds; one
  // backed by a file writes it out instead.
  if (keep && was_writer && to_writer && seek_offset < current && info->fd != -1) keep = false;

  if (keep) {
    if (was_writer && !to_writer) {
      // The buffered data is read back from memory. It is written out first when a
      // file backs the cache, so the file holds everything that was written.
      char *data_end = info->write_pos;
      const ka_off_t start = info->file_pos;
      if (info->fd != -1 && data_end != info->write_buffer) {
        if (_flush_io_cache(info, 1)) return 1;
        info->file_pos = start;
      }
      info->seek_pending = 1;
      info->read_end = data_end;
      info->file_end = current;
    } else if (to_writer) {
      if (!was_writer) {
        info->seek_pending = 1;
        info->write_end = info->write_buffer + info->buffer_size;
      }
      info->file_end = kUnknownEnd;
    }
    char *pos = info->base_pos + (seek_offset - info->file_pos);
    if (to_writer)
      info->write_pos = pos;
    else
      info->read_pos = pos;
  } else {
    if (was_writer && !to_writer) info->file_end = current;
    if (!clear_cache && _flush_io_cache(info, 1)) return 1;
    info->seek_pending = 1;
    info->file_pos = seek_offset;
    info->read_pos = info->base_pos = info->buffer;
    info->write_pos = info->append_read = info->write_buffer;
    if (to_writer) {
      info->file_end = kUnknownEnd;
      info->write_end = info->buffer + info->buffer_size - BlockOffset(seek_offset);
    } else {
      info->read_end = info->buffer;
    }
  }
  info->error = 0;
  info->type = type;
  SetFunctions(info);
  return 0;
}

int _ka_b_read(io_cache *info, char *buf, unsigned int count) {
  if (ReadFromBuffer(info, buf, count)) return 0;
  unsigned delivered = TakeBuffered(info, &buf, &count);
  ka_off_t pos = info->file_pos + static_cast<ka_off_t>(info->read_end - info->buffer);
  if (info->seek_pending) {
    ka_seek(info->fd, pos, SEEK_SET, 0);
    info->seek_pending = 0;
  }
  ka_off_t diff = BlockOffset(pos);

  if (count >= 2 * kBlock - diff) {
    // Two blocks or more: whole blocks go straight into the caller's memory.
    if (pos >= info->file_end) {
      EmptyReadBufferAt(info, pos, false);
      info->error = static_cast<int>(delivered);
      return 1;
    }
    unsigned length = static_cast<unsigned>((count & ~(kBlock - 1)) - diff);
    unsigned n = ka_read(info->fd, Bytes(buf), length, info->flags);
    if (n != length) {
      const bool failed = n == KA_IO_FAILED;
      EmptyReadBufferAt(info, failed ? pos : pos + n, failed);
      info->error = failed ? -1 : static_cast<int>(delivered + n);
      return 1;
    }
    buf += length;
    pos += length;
    delivered += length;
    count -= length;
    diff = 0;
  }

  ka_off_t length = info->read_size - diff;
  if (info->type != IO_CACHE_READ_FIFO) {
    ka_off_t left_in_file = pos >= info->file_end ? 0 : info->file_end - pos;
    if (length > left_in_file) length = left_in_file;
  }
  if (length == 0) {
    EmptyReadBufferAt(info, pos, false);
    if (count > 0) {
      info->error = static_cast<int>(delivered);
      return 1;
    }
    return 0;
  }

  unsigned n = ka_read(info->fd, Bytes(info->buffer), static_cast<unsigned>(length), info->flags);
  if (n == KA_IO_FAILED || n < count) {
    // What came is handed out; the cache stands after it.
    const bool failed = n == KA_IO_FAILED;
    const unsigned got = failed ? 0 : n;
    if (got != 0) memcpy(buf, info->buffer, got);
    EmptyReadBufferAt(info, pos, failed);
    info->read_pos = info->read_end = info->buffer + got;
    info->error = failed ? -1 : static_cast<int>(delivered + got);
    return 1;
  }
  info->read_pos = info->buffer + count;
  info->read_end = info->buffer + n;
  info->file_pos = pos;
  if (count != 0) memcpy(buf, info->buffer, count);
  return 0;
}

int _ka_b_seq_read(io_cache *info, char *buf, unsigned int count) {
  if (ReadFromBuffer(info, buf, count)) return 0;
  const unsigned asked = count;
  TakeBuffered(info, &buf, &count);
  append_guard guard(info, true);
  ka_off_t pos = info->file_pos + static_cast<ka_off_t>(info->read_end - info->buffer);

  if (pos < info->file_end) {
    // The writer side may have moved the descriptor: always seek before reading.
    if (ka_seek(info->fd, pos, SEEK_SET, 0) == KA_OFF_FAILED) {
      EmptyReadBufferAt(info, pos, true);
      info->error = -1;
      return 1;
    }
    info->seek_pending = 0;
    ka_off_t diff = BlockOffset(pos);
    bool file_short = false;

    if (count >= 2 * kBlock - diff) {
      unsigned length = static_cast<unsigned>((count & ~(kBlock - 1)) - diff);
      unsigned n = ka_read(info->fd, Bytes(buf), length, info->flags);
      if (n == KA_IO_FAILED) {
        EmptyReadBufferAt(info, pos, true);
        info->error = -1;
        return 1;
      }
      count -= n;
      buf += n;
      pos += n;
      file_short = n != length;  // the rest comes from the write buffer
      diff = 0;
    }
    if (!file_short) {
      ka_off_t length = info->read_size - diff;
      ka_off_t left_in_file = pos >= info->file_end ? 0 : info->file_end - pos;
      if (length > left_in_file) length = left_in_file;
      if (length == 0 && count == 0) {
        EmptyReadBufferAt(info, pos, false);
        return 0;
      }
      if (length != 0) {
        unsigned n = ka_read(info->fd, Bytes(info->buffer), static_cast<unsigned>(length), info->flags);
        if (n == KA_IO_FAILED) {
          EmptyReadBufferAt(info, pos, true);
          info->error = -1;
          return 1;
        }
        if (n >= count) {
          info->read_pos = info->buffer + count;
          info->read_end = info->buffer + n;
          info->file_pos = pos;
          if (count != 0) memcpy(buf, info->buffer, count);
          return 0;
        }
        memcpy(buf, info->buffer, n);
        count -= n;
        buf += n;
        pos += n;
      }
    }
  }

  // The rest comes from what was appended and not yet written out; the part the
  // caller does not take now moves into the read buffer and counts as read.
  const unsigned available = static_cast<unsigned>(info->write_pos - info->append_read);
  const unsigned copied = count < available ? count : available;
  if (copied != 0) memcpy(buf, info->append_read, copied);
  info->append_read += copied;
  count -= copied;
  if (count != 0) info->error = static_cast<int>(asked - count);
  const unsigned moved = available - copied;
  if (moved != 0) memcpy(info->buffer, info->append_read, moved);
  info->read_pos = info->buffer;
  info->read_end = info->buffer + moved;
  info->append_read = info->write_pos;
  info->file_pos = pos + copied;
  info->file_end += available;
  return count != 0 ? 1 : 0;
}

int _ka_b_write(io_cache *info, const char *buf, unsigned int count) {
  if (static_cast<size_t>(info->write_end - info->write_pos) >= count) {
    // It fits after all (a direct call): no reason to write out.
    if (count != 0) memcpy(info->write_pos, buf, count);
    info->write_pos += count;
    return 0;
  }
  if (info->file_pos + info->buffer_size > info->file_end) {
    errno = EFBIG;
    set_current_errno(EFBIG);
    info->error = -1;
    return -1;
  }
  const unsigned rest = static_cast<unsigned>(info->write_end - info->write_pos);
  if (rest != 0) memcpy(info->write_pos, buf, rest);
  info->write_pos += rest;
  buf += rest;
  count -= rest;
  if (_flush_io_cache(info, 1)) return 1;

  // Whole blocks go straight to the file; so does everything when the buffer is too
  // small to take the rest (a caller's buffer may be).
  unsigned direct = count & ~static_cast<unsigned>(kBlock - 1);
  if (count - direct > static_cast<unsigned>(info->write_end - info->write_pos)) direct = count;
  if (direct != 0) {
    if (info->seek_pending) {
      ka_seek(info->fd, info->file_pos, SEEK_SET, 0);
      info->seek_pending = 0;
    }
    if (ka_write(info->fd, Bytes(buf), direct, info->flags | KA_SHORT_IO_ERROR) != 0) {
      info->error = -1;
      return -1;
    }
    info->file_pos += direct;
    buf += direct;
    count -= direct;
  }
  if (count != 0) memcpy(info->write_pos, buf, count);
  info->write_pos += count;
  return 0;
}

int _ka_b_get(io_cache *info) {
  unsigned char byte_read;
  if (info->pre_read != nullptr) info->pre_read(info);
  if (info->read_fn(info, reinterpret_cast<char *>(&byte_read), 1)) return KA_B_EOF;
  if (info->post_read != nullptr) info->post_read(info);
  return byte_read;
}

int _flush_io_cache(io_cache *info, int need_append_lock) {
  const bool append = info->type == IO_CACHE_READ_APPEND;
  if (info->type != IO_CACHE_WRITE && !append) return 0;
  if (info->fd == -1 && real_open_cached_file(info)) {
    info->error = -1;
    return -1;
  }
  append_guard guard(info, append && need_append_lock);
  const unsigned length = static_cast<unsigned>(info->write_pos - info->write_buffer);
  if (length == 0) return 0;
  const ka_off_t start = info->file_pos;
  if (append) {
    SeekToEnd(info);
  } else {
    if (info->seek_pending) {
      if (ka_seek(info->fd, info->file_pos, SEEK_SET, 0) == KA_OFF_FAILED) {
        info->error = -1;
        return -1;
      }
      info->seek_pending = 0;
    }
    info->file_pos += length;
  }
  info->write_end = info->write_buffer + info->buffer_size - BlockOffset(start + length);
  const int result = ka_write(info->fd, Bytes(info->write_buffer), length, info->flags | KA_SHORT_IO_ERROR) != 0 ? -1 : 0;
  // An append cache's reader may be about to read error as the bytes its last call
  // delivered; only a failure overrides that.
  if (!append || result != 0) info->error = result;
  if (append) {
    info->file_end += static_cast<ka_off_t>(info->write_pos - info->append_read);
  } else if (info->file_end < start + length) {
    info->file_end = start + length;
  }
  info->write_pos = info->append_read = info->write_buffer;
  return result;
}

int ka_b_append(io_cache *info, const char *buf, unsigned int count) {
  append_guard guard(info, true);
  const unsigned rest = static_cast<unsigned>(info->write_end - info->write_pos);
  if (count <= rest) {
    if (count != 0) memcpy(info->write_pos, buf, count);
    info->write_pos += count;
    return 0;
  }
  if (rest != 0) memcpy(info->write_pos, buf, rest);
  info->write_pos += rest;
  buf += rest;
  count -= rest;
  if (_flush_io_cache(info, 0)) return 1;
  unsigned direct = count & ~static_cast<unsigned>(kBlock - 1);
  if (count - direct > static_cast<unsigned>(info->write_end - info->write_pos)) direct = count;
  if (direct != 0) {
    SeekToEnd(info);
    if (ka_write(info->fd, Bytes(buf), direct, info->flags | KA_SHORT_IO_ERROR) != 0) {
      info->error = -1;
      return -1;
    }
    info->file_end += direct;
    buf += direct;
    count -= direct;
  }
  if (count != 0) memcpy(info->write_pos, buf, count);
  info->write_pos += count;
  return 0;
}

int ka_b_safe_write(io_cache *info, const char *buf, unsigned int count) {
  if (info->type == IO_CACHE_READ_APPEND) return ka_b_append(info, buf, count);
  return ka_b_write(info, buf, count);
}

int ka_block_write(io_cache *info, const char *buf, unsigned int count, ka_off_t pos) {
  int result = 0;
  if (pos < info->file_pos) {
    // The part before the buffer goes to the file at its place.
    if (pos + count <= info->file_pos) return WriteDirectAt(info, buf, count, pos);
    unsigned length = static_cast<unsigned>(info->file_pos - pos);
    if (WriteDirectAt(info, buf, length, pos)) info->error = result = -1;
    buf += length;
    pos += length;
    count -= length;
  }
  const ka_off_t span_end = info->file_pos + static_cast<ka_off_t>(info->write_end - info->buffer);
  if (pos < span_end) {
    // Inside the buffer's span: placed at its offset; a gap after the data already
    // buffered reads as zeros, as a hole in a file does.
    char *at = info->buffer + (pos - info->file_pos);
    ka_off_t room = span_end - pos;
    unsigned length = room < count ? static_cast<unsigned>(room) : count;
    if (at > info->write_pos) memset(info->write_pos, 0, static_cast<size_t>(at - info->write_pos));
    memcpy(at, buf, length);
    if (at + length > info->write_pos) info->write_pos = at + length;
    buf += length;
    pos += length;
    count -= length;
    if (count == 0) return result;
  }
  // What continues at the cache's own position is appended; data wholly past the
  // buffer's span goes to the file at its place.
  if (pos == ka_b_tell(info)) {
    if (_ka_b_write(info, buf, count)) result = -1;
  } else if (WriteDirectAt(info, buf, count, pos)) {
    info->error = result = -1;
  }
  return result;
}

void ka_b_seek(io_cache *info, ka_off_t pos) {
  if (info->type == IO_CACHE_READ_APPEND) _flush_io_cache(info, 1);
  const ka_off_t offset = pos - info->file_pos;
  if (info->type == IO_CACHE_WRITE) {
    if (MoveWriterInBuffer(info, pos)) return;
    _flush_io_cache(info, 1);
    info->write_end = info->write_buffer + info->buffer_size - BlockOffset(pos);
  } else if (IsReaderType(info->type)) {
    if (pos >= info->file_pos && offset < static_cast<ka_off_t>(info->read_end - info->buffer)) {
      info->read_pos = info->buffer + offset;
      return;
    }
    info->read_pos = info->read_end = info->buffer;
  }
  info->seek_pending = 1;
  info->file_pos = pos;
}

unsigned int ka_b_fill(io_cache *info) {
  ka_off_t pos = info->file_pos + static_cast<ka_off_t>(info->read_end - info->buffer);
  if (info->seek_pending) {
    if (ka_seek(info->fd, pos, SEEK_SET, 0) == KA_OFF_FAILED) {
      info->error = -1;
      return 0;
    }
    info->seek_pending = 0;
  }
  ka_off_t length = info->read_size - BlockOffset(pos);
  ka_off_t left_in_file = pos >= info->file_end ? 0 : info->file_end - pos;
  if (length > left_in_file) length = left_in_file;
  if (length == 0) {
    info->error = 0;
    return 0;
  }
  unsigned n = ka_read(info->fd, Bytes(info->buffer), static_cast<unsigned>(length), info->flags);
  if (n == KA_IO_FAILED) {
    info->error = -1;
    info->seek_pending = 1;
    return 0;
  }
  info->error = 0;
  info->read_pos = info->buffer;
  info->read_end = info->buffer + n;
  info->file_pos = pos;
  return n;
}

ka_off_t ka_b_append_tell(io_cache *info) {
  append_guard guard(info, true);
  return info->file_end + static_cast<ka_off_t>(info->write_pos - info->append_read);
}

ka_off_t ka_b_filelength(io_cache *info) {
  if (info->type == IO_CACHE_WRITE) return ka_b_tell(info);
  info->seek_pending = 1;
  return ka_seek(info->fd, 0, SEEK_END, 0);
}

int end_io_cache(io_cache *info) {
  int result = 0;
  EndShare(info);
  if (info->pre_close != nullptr) {
    io_cache_hook hook = info->pre_close;
    info->pre_close = nullptr;  // an ended cache is not closed twice
    hook(info);
  }
  if (info->owns_buffer) {
    info->owns_buffer = 0;
    if (info->fd != -1) result = _flush_io_cache(info, 1);
    ka_no_flags_free(info->buffer);
    info->buffer = info->read_pos = info->read_end = info->base_pos = nullptr;
    info->write_buffer = info->write_pos = info->write_end = info->append_read = nullptr;
  }
  if (info->type == IO_CACHE_READ_APPEND) {
    info->type = IO_CACHE_READ;
    DestroyAppendLock(info);
  }
  return result;
}
