// Growable array of fixed-size elements stored by value.
//
// Storage grows in steps of grow_by elements through ka_realloc, so a failed growth
// is reported as out of memory and leaves the array as it was.

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "ka_containers.h"
#include "ka_error.h"
#include "ka_memory.h"
#include "kasys/current_error.h"

namespace kasys {
namespace {

// Byte size of n elements, or 0 after reporting out of memory when it does not fit
// the allocator's 32-bit size.
uint ArrayBytes(uint64_t elements, uint element_size) {
  uint64_t bytes = elements * element_size;
  if (elements != 0 && (bytes / elements != element_size || bytes > UINT32_MAX)) {
    set_current_errno(ENOMEM);
    ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, UINT32_MAX);
    return 0;
  }
  return static_cast<uint>(bytes);
}

// Reallocates the storage to hold new_capacity elements; false when that failed
// (the array keeps its old storage).
bool Resize(dynamic_array *array, uint64_t new_capacity) {
  if (new_capacity > UINT32_MAX) {
    set_current_errno(ENOMEM);
    ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, UINT32_MAX);
    return false;
  }
  uint bytes = ArrayBytes(new_capacity, array->element_size);
  if (bytes == 0 && new_capacity != 0 && array->element_size != 0) return false;
  void *grown = ka_realloc(array->items, bytes, KA_REPORT_ERROR | KA_ALLOW_NULL);
  if (grown == nullptr) return false;
  array->items = static_cast<char *>(grown);
  array->capacity = static_cast<uint>(new_capacity);
  return true;
}

// One growth step: grow_by more elements (an array built by hand with a step of 0
// still grows by one, so an insert never writes past the storage).
bool Grow(dynamic_array *array) {
  uint step = array->grow_by != 0 ? array->grow_by : 1;
  return Resize(array, static_cast<uint64_t>(array->capacity) + step);
}

char *Slot(dynamic_array *array, uint index) {
  return array->items + static_cast<size_t>(index) * array->element_size;
}

}  // namespace
}  // namespace kasys

using kasys::Slot;

bool init_dynamic_array(dynamic_array *array, uint element_size, uint initial, uint grow_by) {
  if (grow_by == 0) {
    grow_by = 8184 / (element_size != 0 ? element_size : 1);
    if (grow_by < 16) grow_by = 16;
    if (initial > 8 && grow_by > 2 * static_cast<uint64_t>(initial)) grow_by = 2 * initial;
  }
  if (initial == 0) initial = grow_by;
  array->count = 0;
  array->capacity = initial;
  array->grow_by = grow_by;
  array->element_size = element_size;
  array->items = nullptr;
  uint bytes = kasys::ArrayBytes(initial, element_size);
  if (bytes == 0 && element_size != 0) {
    array->capacity = 0;
    return true;
  }
  array->items = static_cast<char *>(ka_malloc(bytes, KA_REPORT_ERROR));
  if (array->items == nullptr) {
    array->capacity = 0;
    return true;
  }
  return false;
}

bool insert_dynamic(dynamic_array *array, const void *element) {
  void *slot = alloc_dynamic(array);
  if (slot == nullptr) return true;
  memcpy(slot, element, array->element_size);
  return false;
}

void *alloc_dynamic(dynamic_array *array) {
  if (array->count >= array->capacity && !kasys::Grow(array)) return nullptr;
  return Slot(array, array->count++);
}

void *pop_dynamic(dynamic_array *array) {
  if (array->count == 0) return nullptr;
  return Slot(array, --array->count);
}

bool set_dynamic(dynamic_array *array, const void *element, uint index) {
  if (index >= array->count) {
    if (index >= array->capacity) {
      uint step = array->grow_by != 0 ? array->grow_by : 1;
      uint64_t wanted = (static_cast<uint64_t>(index) + step) / step * step;
      if (!kasys::Resize(array, wanted)) return true;
    }
    memset(Slot(array, array->count), 0,
           static_cast<size_t>(index - array->count) * array->element_size);
    array->count = index + 1;
  }
  memcpy(Slot(array, index), element, array->element_size);
  return false;
}

void get_dynamic(dynamic_array *array, void *element, uint index) {
  if (index >= array->count) {
    memset(element, 0, array->element_size);
    return;
  }
  memcpy(element, Slot(array, index), array->element_size);
}

void delete_dynamic(dynamic_array *array) {
  if (array->items != nullptr) ka_no_flags_free(array->items);
  array->items = nullptr;
  array->capacity = 0;
  array->count = 0;
}

void delete_dynamic_element(dynamic_array *array, uint index) {
  if (index >= array->count) return;  // nothing there to remove
  array->count--;
  memmove(Slot(array, index), Slot(array, index + 1),
          static_cast<size_t>(array->count - index) * array->element_size);
}

void freeze_size(dynamic_array *array) {
  uint keep = array->count != 0 ? array->count : 1;
  if (array->items == nullptr || array->capacity == keep) return;
  // A shrinking reallocation that fails leaves the larger block in place, which still
  // holds keep elements; only the recorded capacity changes then.
  uint bytes = kasys::ArrayBytes(keep, array->element_size);
  void *shrunk = ka_realloc(array->items, bytes, KA_REPORT_ERROR);
  if (shrunk != nullptr) array->items = static_cast<char *>(shrunk);
  array->capacity = keep;
}
