// Services on top of the buffered file cache: reading text lines, writing formatted
// text, and write caches backed by an anonymous temporary file that is created only
// when the cache first has to write out.

#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

#include "ka_charset.h"
#include "ka_files.h"
#include "ka_memory.h"
#include "ka_string.h"

namespace kasys {
namespace {

// The caller's bit that ka_delete passes on to the message flags.
constexpr ka_flags kDeleteMessageBit = 0x80;

// Refills an exhausted read buffer and returns the bytes now at hand (0 at end of
// file or on error). A reader of a shared group refills through the group, so that
// it takes its part in every block; the byte that brings in is put back.
unsigned Refill(io_cache *info) {
  if (info->cur_pos_ref != nullptr) return ka_b_fill(info);
  char first;
  if (info->read_fn(info, &first, 1)) return 0;
  info->read_pos--;
  return static_cast<unsigned>(info->read_end - info->read_pos);
}

// Writes length bytes of text into the cache; false when writing out failed.
bool Put(io_cache *info, const char *text, size_t length, unsigned *written) {
  if (length == 0) return true;
  if (ka_b_write(info, text, static_cast<unsigned>(length))) return false;
  *written += static_cast<unsigned>(length);
  return true;
}

bool IsFlagCharacter(char c) { return ka_isdigit(default_charset_info, c) || c == '.' || c == '-'; }

}  // namespace
}  // namespace kasys

using namespace kasys;  // the helpers above, all internal

unsigned int ka_b_gets(io_cache *info, char *to, unsigned int max_length) {
  if (max_length == 0) return 0;  // no room even for the terminator
  char **pos_ref = info->cur_pos_ref != nullptr ? info->cur_pos_ref : &info->read_pos;
  char **end_ref = info->cur_end_ref != nullptr ? info->cur_end_ref : &info->read_end;
  char *const start = to;
  unsigned room = max_length - 1;
  unsigned at_hand = static_cast<unsigned>(*end_ref - *pos_ref);
  if (at_hand == 0) at_hand = Refill(info);
  while (at_hand != 0) {
    const char *from = *pos_ref;
    const unsigned n = at_hand < room ? at_hand : room;
    if (const void *line_feed = memchr(from, '\n', n)) {
      const size_t length = static_cast<size_t>(static_cast<const char *>(line_feed) - from) + 1;
      memcpy(to, from, length);
      to += length;
      *pos_ref += length;
      *to = '\0';
      return static_cast<unsigned>(to - start);
    }
    memcpy(to, from, n);
    to += n;
    *pos_ref += n;
    room -= n;
    if (room == 0) break;  // a longer line continues on the next call
    at_hand = Refill(info);
  }
  // The room is used up, or the file ended: a last line without a line feed is
  // returned as it stands.
  *to = '\0';
  return static_cast<unsigned>(to - start);
}

unsigned int ka_b_printf(io_cache *info, const char *format, ...) {
  va_list args;
  va_start(args, format);
  unsigned int result = ka_b_vprintf(info, format, args);
  va_end(args);
  return result;
}

unsigned int ka_b_vprintf(io_cache *info, const char *format, va_list args) {
  constexpr unsigned kFailed = ~0u;
  unsigned written = 0;
  const char *fmt = format;
  while (*fmt != '\0') {
    const char *run = fmt;
    while (*fmt != '\0' && *fmt != '%') fmt++;
    if (!Put(info, run, static_cast<size_t>(fmt - run), &written)) return kFailed;
    if (*fmt == '\0') break;
    fmt++;  // the '%'
    // Widths, precisions and left adjustment have no effect.
    while (IsFlagCharacter(*fmt)) fmt++;
    char number[24];
    const char *text = number;
    size_t length;
    switch (*fmt) {
      case 's':
        text = va_arg(args, const char *);
        if (text == nullptr) text = "(null)";
        length = strlen(text);
        break;
      case 'd':
        length = static_cast<size_t>(int10_to_str(va_arg(args, int), number, -10) - number);
        break;
      case 'u':
        length = static_cast<size_t>(int10_to_str(static_cast<long>(va_arg(args, unsigned)), number, 10) - number);
        break;
      case 'l':
        // A long is written whole (not cut to 32 bits).
        if (fmt[1] == 'd') {
          fmt++;
          length = static_cast<size_t>(longlong10_to_str(va_arg(args, long), number, -10) - number);
          break;
        }
        if (fmt[1] == 'u') {
          fmt++;
          long long value = static_cast<long long>(va_arg(args, unsigned long));
          length = static_cast<size_t>(longlong10_to_str(value, number, 10) - number);
          break;
        }
        text = "%";
        length = 1;
        break;
      default:
        // A doubled '%' writes one; any other character writes a '%' and is dropped.
        text = "%";
        length = 1;
        break;
    }
    if (!Put(info, text, length, &written)) return kFailed;
    if (*fmt == '\0') break;  // a '%' at the very end: nothing more to consume
    fmt++;
  }
  return written;
}

int open_cached_file(io_cache *cache, const char *dir, const char *prefix, unsigned int cache_size,
                     ka_flags cache_flags) {
  const ka_flags copy_flags = cache_flags & KA_REPORT_ERROR;
  cache->dir = dir != nullptr ? ka_strdup(dir, copy_flags) : nullptr;
  cache->prefix = prefix != nullptr ? ka_strdup(prefix, copy_flags) : nullptr;
  cache->file_name = nullptr;
  cache->buffer = nullptr;
  const bool copied = (dir == nullptr || cache->dir != nullptr) && (prefix == nullptr || cache->prefix != nullptr);
  if (copied && init_io_cache(cache, -1, cache_size, IO_CACHE_WRITE, 0, 0, cache_flags | KA_SHORT_IO_ERROR) == 0)
    return 0;
  ka_no_flags_free(cache->dir);
  ka_no_flags_free(cache->prefix);
  cache->dir = cache->prefix = nullptr;
  cache->buffer = nullptr;
  return 1;
}

int real_open_cached_file(io_cache *cache) {
  char name[KA_NAME_BUFFER_SIZE];
  cache->fd = create_temp_file(name, cache->dir, cache->prefix, O_RDWR | KA_O_BINARY | O_TRUNC, KA_REPORT_ERROR);
  if (cache->fd < 0) return 1;
  // Only the open descriptor keeps the file alive from now on.
  ka_delete(name, KA_REPORT_ERROR | kDeleteMessageBit);
  return 0;
}

void close_cached_file(io_cache *cache) {
  if (cache->buffer == nullptr) return;  // never opened, or closed already
  const int fd = cache->fd;
  // Without a descriptor end_io_cache drops the buffered data instead of writing it.
  cache->fd = -1;
  end_io_cache(cache);
  if (fd >= 0) ka_close(fd, 0);
  ka_no_flags_free(cache->dir);
  ka_no_flags_free(cache->prefix);
  cache->dir = cache->prefix = nullptr;
}
