// Flagged allocation over the platform heap.
//
// The flag word decides what a failure does: nothing but the error number (0),
// a report through ka_error, or a report through the fatal hook and exit(1).
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "ka_error.h"
#include "ka_memory.h"
#include "kasys/current_error.h"

namespace {

constexpr ka_flags kReportBits = KA_FAIL_EXIT | KA_REPORT_ERROR;

// The failure steps of every allocation but ka_realloc. reported_size is the size the
// caller asked for, as the message shows it.
void allocation_failed(uint reported_size, ka_flags flags) {
  kasys::set_current_errno(errno);
  if (flags & KA_FAIL_EXIT) error_handler_hook = fatal_error_handler_hook;
  if (flags & kReportBits) ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, reported_size);
  if (flags & KA_FAIL_EXIT) exit(1);
}

// Allocates bytes (at least 1) under the flag word. The size is a size_t so that
// callers adding a terminator to a uint length cannot wrap around to a tiny block.
void *allocate(size_t bytes, ka_flags flags) {
  if (bytes == 0) bytes = 1;
  // calloc only when zeroes are asked for: written as malloc plus a conditional
  // memset, the compiler may fold both paths into calloc and zero every block.
  void *block = (flags & KA_ZERO_FILL) ? calloc(1, bytes) : malloc(bytes);
  if (block == nullptr) allocation_failed(static_cast<uint>(bytes), flags);
  return block;
}

}  // namespace

void *ka_malloc(uint size, ka_flags flags) { return allocate(size, flags); }

void ka_no_flags_free(void *block) {
  if (block != nullptr) free(block);
}

void *ka_realloc(void *old, uint size, ka_flags flags) {
  if (old == nullptr && (flags & KA_ALLOW_NULL)) return ka_malloc(size, flags);
  // A zero size would make the platform release old and return null, which would
  // then read as a failure (and free old a second time with KA_FREE_ON_ERROR).
  void *block = realloc(old, size == 0 ? 1 : size);
  if (block != nullptr) return block;
  int cause = errno;
  if (flags & KA_FREE_ON_ERROR) free(old);
  if (flags & KA_KEEP_ON_ERROR) return old;
  kasys::set_current_errno(cause);
  if (flags & kReportBits) ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, size);
  return nullptr;
}

void *ka_memdup(const void *from, uint length, ka_flags flags) {
  void *block = allocate(length, flags);
  if (block != nullptr && length != 0) memcpy(block, from, length);
  return block;
}

char *ka_strdup(const char *from, ka_flags flags) {
  size_t length = strlen(from) + 1;
  void *block = allocate(length, flags);
  if (block != nullptr) memcpy(block, from, length);
  return static_cast<char *>(block);
}

char *ka_strdup_with_length(const char *from, uint length, ka_flags flags) {
  char *block = static_cast<char *>(allocate(size_t{length} + 1, flags));
  if (block != nullptr) {
    memcpy(block, from, length);
    block[length] = '\0';
  }
  return block;
}

void *ka_multi_malloc(ka_flags flags, ...) {
  va_list pieces;
  size_t total = 0;
  va_start(pieces, flags);
  while (va_arg(pieces, void **) != nullptr) total += KA_ALIGN_SIZE(size_t{va_arg(pieces, uint)});
  va_end(pieces);

  char *start = static_cast<char *>(allocate(total, flags));
  if (start == nullptr) return nullptr;

  size_t offset = 0;
  va_start(pieces, flags);
  while (void **where = va_arg(pieces, void **)) {
    *where = start + offset;
    offset += KA_ALIGN_SIZE(size_t{va_arg(pieces, uint)});
  }
  va_end(pieces);
  return start;
}
