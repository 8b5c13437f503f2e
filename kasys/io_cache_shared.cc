// Several threads reading one file through one buffer (thread-safe build only).
//
// Every reader works on its own copy of one initialised cache, so all copies share
// the descriptor and the buffer. Each block is read once, by the reader that asks
// for it last; the others wait for it and then copy from the common buffer. Waiting
// readers copy without holding the lock, which is safe because the next block is not
// read before every reader has asked for it.
//
// share->waiting counts the readers that must still ask for the next block. A reader
// that leaves the group early (remove_io_thread) while all the others already wait
// for that block makes it negative: then one of the waiters reads the block itself,
// so the group goes on and no block is read twice.

#ifdef ORVEX_THREAD_SAFE

#include <string.h>
#include <unistd.h>

#include "ka_files.h"

namespace kasys {
namespace {

constexpr ka_off_t kBlock = KA_IO_BLOCK_SIZE;

ka_off_t RoundUpToBlock(ka_off_t n) { return (n + kBlock - 1) & ~(kBlock - 1); }

// How much to read for a request of count bytes at file offset pos: up to a block
// boundary, as much of the buffer as whole blocks allow, never past the end of file.
ka_off_t BlockLength(const io_cache *info, ka_off_t pos, unsigned count) {
  const ka_off_t diff = pos & (kBlock - 1);
  ka_off_t length = RoundUpToBlock(count + diff) - diff;
  if (length <= info->read_size)
    length += (info->read_size - length) & ~(kBlock - 1);
  else
    length -= RoundUpToBlock(length - info->read_size);
  if (info->type != IO_CACHE_READ_FIFO) {
    ka_off_t left_in_file = pos >= info->file_end ? 0 : info->file_end - pos;
    if (length > left_in_file) length = left_in_file;
  }
  return length;
}

// Reads the block at pos into the common buffer for the whole group and wakes the
// waiters; the caller holds share->lock. Returns the bytes read, or -1.
long ReadBlock(io_cache *info, ka_off_t pos, ka_off_t length) {
  io_cache_share *share = info->share;
  share->active = info;
  if (info->seek_pending) ka_seek(info->fd, pos, SEEK_SET, 0);
  unsigned n = ka_read(info->fd, reinterpret_cast<unsigned char *>(info->buffer),
                       static_cast<unsigned>(length), info->flags);
  info->file_pos = pos;
  long got;
  if (n == KA_IO_FAILED) {
    info->read_end = info->buffer;
    info->error = -1;
    got = -1;
  } else {
    info->read_end = info->buffer + n;
    info->error = n == length ? 0 : static_cast<int>(n);
    got = static_cast<long>(n);
  }
  pthread_cond_broadcast(&share->cond);
  return got;
}

// Takes the block the active reader read: its end and position; the caller holds
// share->lock. Returns the bytes in it, or -1.
long TakeBlock(io_cache *info) {
  const io_cache *active = info->share->active;
  info->error = active->error;
  info->read_end = active->read_end;
  info->file_pos = active->file_pos;
  return active->error == -1 ? -1 : static_cast<long>(info->read_end - info->buffer);
}

// Ends a call with error = the bytes delivered. Under share->lock: the others may
// be copying this cache's status as that of the last block it read.
int EndShort(io_cache *info, unsigned delivered) {
  pthread_mutex_lock(&info->share->lock);
  info->error = static_cast<int>(delivered);
  pthread_mutex_unlock(&info->share->lock);
  return 1;
}

// Gets the block at pos, reading it or waiting for it. Returns its size, or -1.
long NextBlock(io_cache *info, ka_off_t pos, ka_off_t length) {
  io_cache_share *share = info->share;
  long got;
  pthread_mutex_lock(&share->lock);
  if (share->waiting == 0) {
    share->waiting = share->readers;
    got = ReadBlock(info, pos, length);
  } else {
    share->waiting--;
    for (;;) {
      if (share->active != nullptr && share->active->file_pos >= pos) {
        got = TakeBlock(info);
        break;
      }
      if (share->waiting < 0) {
        // The reader expected to read this block left the group.
        share->waiting = share->readers;
        got = ReadBlock(info, pos, length);
        break;
      }
      pthread_cond_wait(&share->cond, &share->lock);
    }
  }
  pthread_mutex_unlock(&share->lock);
  return got;
}

}  // namespace
}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

void init_io_cache_share(io_cache *info, io_cache_share *s, unsigned int num_threads) {
  pthread_mutex_init(&s->lock, nullptr);
  pthread_cond_init(&s->cond, nullptr);
  s->active = nullptr;
  s->waiting = s->readers = static_cast<int>(num_threads) - 1;
  info->share = s;
  info->read_fn = _ka_b_read_r;
  info->cur_pos_ref = info->cur_end_ref = nullptr;
}

void remove_io_thread(io_cache *info) {
  io_cache_share *s = info->share;
  if (s == nullptr) return;
  pthread_mutex_lock(&s->lock);
  s->readers--;
  // Everybody else already waits for the block this reader would have read.
  if (s->waiting-- == 0) pthread_cond_broadcast(&s->cond);
  pthread_mutex_unlock(&s->lock);
}

int _ka_b_read_r(io_cache *info, char *buf, unsigned int count) {
  unsigned delivered = static_cast<unsigned>(info->read_end - info->read_pos);
  if (delivered >= count) {
    // The buffer alone will do (a direct call).
    if (count != 0) memcpy(buf, info->read_pos, count);
    info->read_pos += count;
    return 0;
  }
  if (delivered != 0) {
    memcpy(buf, info->read_pos, delivered);
    buf += delivered;
    count -= delivered;
    info->read_pos = info->read_end;
  }
  while (count > 0) {
    const ka_off_t pos = info->file_pos + static_cast<ka_off_t>(info->read_end - info->buffer);
    const ka_off_t length = BlockLength(info, pos, count);
    if (length == 0) return EndShort(info, delivered);
    const long got = NextBlock(info, pos, length);
    info->read_pos = info->buffer;
    info->seek_pending = 0;
    // End of file or an I/O error: told apart only by the group's last read.
    if (got <= 0) return EndShort(info, delivered);
    const unsigned n = static_cast<unsigned long>(got) < count ? static_cast<unsigned>(got) : count;
    memcpy(buf, info->buffer, n);
    buf += n;
    info->read_pos += n;
    delivered += n;
    count -= n;
  }
  return 0;
}

#endif  // ORVEX_THREAD_SAFE
