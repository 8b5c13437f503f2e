// Growable NUL-terminated string.
//
// The buffer grows in steps of grow_by bytes through ka_realloc, so a failed growth
// is reported as out of memory and leaves the string as it was.

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "ka_containers.h"
#include "ka_error.h"
#include "ka_memory.h"
#include "kasys/current_error.h"

namespace kasys {
namespace {

constexpr uint kDefaultStringStep = 128;

uint Step(const dynamic_string *str) {
  return str->grow_by != 0 ? str->grow_by : kDefaultStringStep;
}

uint64_t RoundUp(uint64_t size, uint step) { return (size + step - 1) / step * step; }

// Reallocates the buffer to size bytes; false when that failed or the size does not
// fit the allocator (the string keeps its old buffer).
bool Resize(dynamic_string *str, uint64_t size) {
  if (size > UINT32_MAX) {
    set_current_errno(ENOMEM);
    ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, UINT32_MAX);
    return false;
  }
  void *grown = ka_realloc(str->text, static_cast<uint>(size), KA_REPORT_ERROR | KA_ALLOW_NULL);
  if (grown == nullptr) return false;
  str->text = static_cast<char *>(grown);
  str->capacity = static_cast<uint>(size);
  return true;
}

// True when p points into the string's own buffer, so that it must be found again
// after the buffer moves.
bool InsideBuffer(const dynamic_string *str, const char *p) {
  if (str->text == nullptr || p == nullptr) return false;
  auto at = reinterpret_cast<uintptr_t>(p);
  auto start = reinterpret_cast<uintptr_t>(str->text);
  return at >= start && at < start + str->capacity;
}

}  // namespace
}  // namespace kasys

bool init_dynamic_string(dynamic_string *str, const char *initial_text, uint initial, uint grow_by) {
  if (grow_by == 0) grow_by = kasys::kDefaultStringStep;
  uint64_t need = initial_text != nullptr ? strlen(initial_text) + 1 : 1;
  uint64_t size = initial;
  if (need > size) size = kasys::RoundUp(need, grow_by);
  if (size == 0) size = grow_by;
  str->text = nullptr;
  str->length = 0;
  str->capacity = 0;
  str->grow_by = grow_by;
  if (size > UINT32_MAX) {
    kasys::set_current_errno(ENOMEM);
    ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, UINT32_MAX);
    return true;
  }
  str->text = static_cast<char *>(ka_malloc(static_cast<uint>(size), KA_REPORT_ERROR));
  if (str->text == nullptr) return true;
  str->length = static_cast<uint>(need - 1);
  if (initial_text != nullptr)
    memcpy(str->text, initial_text, need);
  else
    str->text[0] = '\0';
  str->capacity = static_cast<uint>(size);
  return false;
}

bool dynstr_set(dynamic_string *str, const char *text) {
  if (text == nullptr) {
    // Keep the terminator invariant: an emptied string reads as "".
    str->length = 0;
    if (str->text != nullptr && str->capacity != 0) str->text[0] = '\0';
    return false;
  }
  uint64_t need = strlen(text) + 1;
  // A text inside the own buffer always fits it, so it never moves before the copy.
  if (need > str->capacity && !kasys::Resize(str, kasys::RoundUp(need, kasys::Step(str))))
    return true;
  memmove(str->text, text, need);
  str->length = static_cast<uint>(need - 1);
  return false;
}

bool dynstr_realloc(dynamic_string *str, uint additional) {
  if (additional == 0) return false;
  uint64_t want = static_cast<uint64_t>(str->length) + additional;
  if (want > str->capacity && !kasys::Resize(str, kasys::RoundUp(want, kasys::Step(str))))
    return true;
  return false;
}

bool dynstr_append(dynamic_string *str, const char *text) {
  return dynstr_append_mem(str, text, static_cast<uint>(strlen(text)));
}

bool dynstr_append_mem(dynamic_string *str, const char *bytes, uint n) {
  uint64_t end = static_cast<uint64_t>(str->length) + n;
  if (end >= str->capacity) {
    bool inside = kasys::InsideBuffer(str, bytes);
    size_t offset = inside ? static_cast<size_t>(bytes - str->text) : 0;
    uint step = kasys::Step(str);
    if (!kasys::Resize(str, (end + step) / step * step)) return true;
    if (inside) bytes = str->text + offset;
  }
  memmove(str->text + str->length, bytes, n);
  str->length = static_cast<uint>(end);
  str->text[str->length] = '\0';
  return false;
}

void dynstr_free(dynamic_string *str) {
  if (str->text != nullptr) {
    ka_no_flags_free(str->text);
    str->text = nullptr;
  }
}
