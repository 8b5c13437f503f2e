// The checking allocator: guarded, tracked blocks for finding memory faults in
// applications.
//
// Layout of one platform block: the guarded_block header (with the data's offset),
// sf_malloc_prehunc bytes of slack, padding that keeps the caller's data 8-aligned,
// the 4-byte start guard, the data, the 4-byte end guard and sf_malloc_endhunc bytes
// of slack.
//
// A pointer handed to realloc or free is first looked up on the live list, and only
// a live block's own guard is read: a stray pointer is reported without reading
// memory the allocator does not own (a freed block included).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ka_error.h"
#include "ka_memory.h"
#include "kasys/current_error.h"
#include "kasys/locks.h"

guarded_block *sf_malloc_root = nullptr;
int sf_malloc_count = 0;
uint sf_malloc_cur_memory = 0;
uint sf_malloc_max_memory = 0;
uint64 sf_malloc_mem_limit = ~uint64{0};
uint sf_malloc_prehunc = 0;
uint sf_malloc_endhunc = 0;
int sf_malloc_quick = 0;
// Starts at the highest address so that the first block lowers it.
void *sf_min_adress = reinterpret_cast<void *>(UINTPTR_MAX);
void *sf_max_adress = nullptr;

namespace {

constexpr uint32 kLiveGuard = 0x14235296;
constexpr uint32 kFreedGuard = 0xEBDCAD69;
constexpr unsigned char kEndGuard[4] = {0x68, 0x34, 0x7A, 0x15};
constexpr unsigned char kNewFill = 0xA5;
constexpr unsigned char kFreedFill = 0x8F;

// The header as laid out in a block: the exported record, then the distance to the
// caller's data. The distance is kept because sf_malloc_prehunc may change while
// blocks are live.
struct block_layout {
  guarded_block header;
  uint data_offset;
};

// Distance from the block start to the caller's data for the current slack.
size_t data_offset() {
  return KA_ALIGN_SIZE(sizeof(block_layout) + size_t{sf_malloc_prehunc} + sizeof(uint32));
}

unsigned char *data_of(guarded_block *block) {
  return reinterpret_cast<unsigned char *>(block) +
         reinterpret_cast<block_layout *>(block)->data_offset;
}

uint32 start_guard(const unsigned char *data) {
  uint32 guard;
  memcpy(&guard, data - sizeof guard, sizeof guard);
  return guard;
}

void set_start_guard(unsigned char *data, uint32 value) {
  memcpy(data - sizeof value, &value, sizeof value);
}

bool end_guard_intact(const unsigned char *data, uint size) {
  return memcmp(data + size, kEndGuard, sizeof kEndGuard) == 0;
}

// Reports one failed pointer check on stderr.
void pointer_error(const char *what, const char *action, const char *file, uint line) {
  fprintf(stderr, "Error: %s %s at line %d, '%s'\n", action, what, line, file);
  fflush(stderr);
}

// The live block whose data starts at ptr, or null. The caller holds the lock.
guarded_block *find_live(const void *ptr) {
  guarded_block *block = sf_malloc_root;
  for (int left = sf_malloc_count; block != nullptr && left > 0; left--, block = block->next)
    if (data_of(block) == ptr) return block;
  return nullptr;
}

// The pointer checks of realloc and free. Returns the live block of ptr, or null after
// printing why ptr cannot be one.
guarded_block *checked_block(void *ptr, const char *action, const char *file, uint line) {
  if (ptr == nullptr) {
    pointer_error("NULL pointer", action, file, line);
    return nullptr;
  }
  if (reinterpret_cast<uintptr_t>(ptr) % 8 != 0) {
    pointer_error("wrong aligned pointer", action, file, line);
    return nullptr;
  }
  guarded_block *block;
  {
    kasys::lock_guard guard(kasys::global_lock::malloc);
    if (ptr < sf_min_adress || ptr > sf_max_adress) {
      guard.release();
      pointer_error("pointer out of range", action, file, line);
      return nullptr;
    }
    block = find_live(ptr);
    if (block != nullptr && start_guard(data_of(block)) == kLiveGuard) return block;
  }
  fprintf(stderr, "Error: %s unallocated data at line %d, '%s'\n", action, line, file);
  fflush(stderr);
  return nullptr;
}

// The failure steps of _kamalloc.
void *allocation_failed(uint size, const char *file, uint line, ka_flags flags, int cause) {
  if (flags & KA_FAIL_EXIT) error_handler_hook = fatal_error_handler_hook;
  if (flags & (KA_FAIL_EXIT | KA_REPORT_ERROR)) {
    kasys::set_current_errno(cause);
    char text[KA_ERRMSG_SIZE];
    snprintf(text, sizeof text, "Out of memory at line %d, '%s'", static_cast<int>(line), file);
    ka_message(KA_ERR_OUT_OF_MEMORY, text, KA_MSG_ERROR);
    snprintf(text, sizeof text, "needed %d byte (%ldk), memory in use: %ld bytes (%ldk)",
             static_cast<int>(size), static_cast<long>((uint64{size} + 1023) / 1024),
             static_cast<long>(sf_malloc_cur_memory),
             static_cast<long>((uint64{sf_malloc_cur_memory} + 1023) / 1024));
    ka_message(KA_ERR_OUT_OF_MEMORY, text, KA_MSG_ERROR);
  }
  if (flags & KA_FAIL_EXIT) exit(1);
  return nullptr;
}

}  // namespace

void *_kamalloc(uint size, const char *file, uint line, ka_flags flags) {
  if (!sf_malloc_quick) _sanity(file, line);
  if (uint64{size} + sf_malloc_cur_memory > sf_malloc_mem_limit)
    return allocation_failed(size, file, line, flags, ENOMEM);

  size_t offset = data_offset();
  size_t total = offset + size + sizeof kEndGuard + sf_malloc_endhunc;
  auto *layout = static_cast<block_layout *>(malloc(total));
  if (layout == nullptr) return allocation_failed(size, file, line, flags, errno);

  layout->data_offset = static_cast<uint>(offset);
  guarded_block *block = &layout->header;
  unsigned char *data = data_of(block);
  set_start_guard(data, kLiveGuard);
  memcpy(data + size, kEndGuard, sizeof kEndGuard);
  block->prev = nullptr;
  block->size = size;
  block->line = line;
  block->file = file;
  {
    kasys::lock_guard guard(kasys::global_lock::malloc);
    block->next = sf_malloc_root;
    if (sf_malloc_root != nullptr) sf_malloc_root->prev = block;
    sf_malloc_root = block;
    sf_malloc_cur_memory += size;
    if (sf_malloc_cur_memory > sf_malloc_max_memory) sf_malloc_max_memory = sf_malloc_cur_memory;
    sf_malloc_count++;
    // The bounds are updated under the lock too: two threads must not race on them.
    if (data < sf_min_adress) sf_min_adress = data;
    if (data > sf_max_adress) sf_max_adress = data;
  }
  if (flags & KA_ZERO_FILL)
    memset(data, 0, size);
  else if (!sf_malloc_quick)
    memset(data, kNewFill, size);
  return data;
}

void *_karealloc(void *ptr, uint size, const char *file, uint line, ka_flags flags) {
  if (ptr == nullptr && (flags & KA_ALLOW_NULL)) return _kamalloc(size, file, line, flags);
  if (!sf_malloc_quick) _sanity(file, line);
  guarded_block *old = checked_block(ptr, "Reallocating", file, line);
  if (old == nullptr) return nullptr;
  uint old_size = old->size;
  void *data = _kamalloc(size, file, line, flags);
  if (data != nullptr) {
    memcpy(data, ptr, size < old_size ? size : old_size);
    _kafree(ptr, file, line, 0);
    return data;
  }
  if (flags & KA_KEEP_ON_ERROR) return ptr;
  if (flags & KA_FREE_ON_ERROR) _kafree(ptr, file, line, 0);
  return nullptr;
}

void _kafree(void *ptr, const char *file, uint line, ka_flags flags) {
  if (!sf_malloc_quick) _sanity(file, line);
  if (ptr == nullptr && (flags & KA_ALLOW_NULL)) return;
  guarded_block *block = checked_block(ptr, "Freeing", file, line);
  if (block == nullptr) return;
  {
    kasys::lock_guard guard(kasys::global_lock::malloc);
    if (block->prev != nullptr)
      block->prev->next = block->next;
    else
      sf_malloc_root = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    sf_malloc_count--;
    sf_malloc_cur_memory -= block->size;
  }
  auto *data = static_cast<unsigned char *>(ptr);
  if (!sf_malloc_quick) memset(data, kFreedFill, block->size);
  set_start_guard(data, kFreedGuard);
  free(block);
}

void *_ka_memdup(const void *from, uint length, const char *file, uint line, ka_flags flags) {
  void *copy = _kamalloc(length, file, line, flags);
  if (copy != nullptr && length != 0) memcpy(copy, from, length);
  return copy;
}

char *_ka_strdup(const char *from, const char *file, uint line, ka_flags flags) {
  size_t length = strlen(from) + 1;
  if (length > UINT32_MAX)
    return static_cast<char *>(allocation_failed(UINT32_MAX, file, line, flags, ENOMEM));
  auto *copy = static_cast<char *>(_kamalloc(static_cast<uint>(length), file, line, flags));
  if (copy != nullptr) memcpy(copy, from, length);
  return copy;
}

char *_ka_strdup_with_length(const char *from, uint length, const char *file, uint line,
                             ka_flags flags) {
  // The terminator must not wrap the size round to 0.
  if (length == UINT32_MAX)
    return static_cast<char *>(allocation_failed(length, file, line, flags, ENOMEM));
  auto *copy = static_cast<char *>(_kamalloc(length + 1, file, line, flags));
  if (copy != nullptr) {
    memcpy(copy, from, length);
    copy[length] = '\0';
  }
  return copy;
}

void TERMINATE(FILE *stream) {
  kasys::lock_guard guard(kasys::global_lock::malloc);
  if (stream == nullptr) return;
  if (sf_malloc_count != 0) {
    fprintf(stream, "Warning: Not freed memory segments: %u\n",
            static_cast<uint>(sf_malloc_count));
    fflush(stream);
  }
  if (sf_malloc_root != nullptr) {
    fprintf(stream, "Warning: Memory that was not free'ed (%ld bytes):\n",
            static_cast<long>(sf_malloc_cur_memory));
    fflush(stream);
    for (guarded_block *block = sf_malloc_root; block != nullptr; block = block->next) {
      fprintf(stream, "\t%6u bytes at 0x%09lx, allocated at line %4u in '%s'\n", block->size,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data_of(block))), block->line,
              block->file);
      fflush(stream);
    }
  }
  fprintf(stream, "Maximum memory usage: %ld bytes (%ldk)\n",
          static_cast<long>(sf_malloc_max_memory),
          static_cast<long>((uint64{sf_malloc_max_memory} + 1023) / 1024));
  fflush(stream);
}

int _sanity(const char *file, uint line) {
  int faulty = 0;
  int left;
  guarded_block *root;
  guarded_block *block;
  {
    kasys::lock_guard guard(kasys::global_lock::malloc);
    root = sf_malloc_root;
    block = root;
    for (left = sf_malloc_count; block != nullptr && left > 0; left--, block = block->next) {
      unsigned char *data = data_of(block);
      bool damaged = false;
      if (start_guard(data) != kLiveGuard) {
        fprintf(stderr, "Error: Memory allocated at %s:%d was underrun,", block->file, block->line);
        fprintf(stderr, " discovered at %s:%d\n", file, line);
        fflush(stderr);
        damaged = true;
      }
      if (!end_guard_intact(data, block->size)) {
        fprintf(stderr, "Error: Memory allocated at %s:%d was overrun,", block->file, block->line);
        fprintf(stderr, " discovered at '%s:%d'\n", file, line);
        fflush(stderr);
        damaged = true;
      }
      if (damaged) faulty++;
    }
  }
  if (left != 0 || block != nullptr) {
    fprintf(stderr, "Error: Safemalloc link list destroyed, discovered at '%s:%d'", file, line);
    fputc('\n', stderr);
    fprintf(stderr, "root=%p,count=%d,irem=%p\n", static_cast<void *>(root), left,
            static_cast<void *>(block));
    fflush(stderr);
    return 1;
  }
  return faulty;
}
