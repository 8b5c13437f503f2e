/* Growable value containers of the system layer.
 *
 * dynamic_array holds fixed-size elements by value; dynamic_string holds a
 * NUL-terminated text. Both grow in steps of grow_by and allocate through ka_malloc
 * with KA_REPORT_ERROR, so a failed growth is reported as out of memory and leaves
 * the container with its old storage and contents.
 */
#ifndef KA_CONTAINERS_H
#define KA_CONTAINERS_H

#include "ka_global.h"

KA_EXTERN_C_BEGIN

/* A growable array. Invariant: count <= capacity, and items holds
   capacity x element_size bytes (items is null after delete_dynamic). */
typedef struct dynamic_array {
  char *items;       /* element storage; null after deletion */
  uint count;        /* elements in use */
  uint capacity;     /* elements that fit in items */
  uint grow_by;      /* elements added per growth */
  uint element_size; /* bytes per element */
} dynamic_array;

/* A growable string. Invariant: after every successful operation text[length] is
   NUL and length < capacity. */
typedef struct dynamic_string {
  char *text;    /* the string; null after dynstr_free */
  uint length;   /* characters in use, without the terminator */
  uint capacity; /* bytes allocated for text */
  uint grow_by;  /* growth step in bytes */
} dynamic_string;

/* Prepares array for elements of element_size bytes with room for initial of them;
   a grow_by of 0 picks a step of about 8 KB. Returns 0, or 1 when allocation failed
   (capacity is then 0). */
KA_API bool init_dynamic_array(dynamic_array *array, uint element_size, uint initial, uint grow_by);
/* Copies element_size bytes from element to the end. Returns 0, or 1 on failure. */
KA_API bool insert_dynamic(dynamic_array *array, const void *element);
/* Returns a new, uninitialised element at the end, or null when growing failed. */
KA_API void *alloc_dynamic(dynamic_array *array);
/* Removes the last element and returns it (valid until the next growth), or null when
   the array is empty. */
KA_API void *pop_dynamic(dynamic_array *array);
/* Stores element at index, zero-filling and counting any elements skipped over.
   Returns 0, or 1 when growing failed. */
KA_API bool set_dynamic(dynamic_array *array, const void *element, uint index);
/* Copies element index into element, or zero-fills element when index >= count. */
KA_API void get_dynamic(dynamic_array *array, void *element, uint index);
/* Releases the storage; the array may be grown again afterwards. */
KA_API void delete_dynamic(dynamic_array *array);
/* Removes element index (which must be below count) and closes the gap. */
KA_API void delete_dynamic_element(dynamic_array *array, uint index);
/* Shrinks capacity to count (at least 1). */
KA_API void freeze_size(dynamic_array *array);

/* Prepares str holding initial_text (null: empty) with at least initial bytes; a
   grow_by of 0 means 128. Returns 0, or 1 when allocation failed (text is null). */
KA_API bool init_dynamic_string(dynamic_string *str, const char *initial_text, uint initial, uint grow_by);
/* Replaces the contents by text; a null text only sets length to 0. Returns 0 or 1. */
KA_API bool dynstr_set(dynamic_string *str, const char *text);
/* Makes room for additional more characters. Returns 0 or 1. */
KA_API bool dynstr_realloc(dynamic_string *str, uint additional);
/* Appends the NUL-terminated text. Returns 0 or 1. */
KA_API bool dynstr_append(dynamic_string *str, const char *text);
/* Appends n bytes and a terminator. Returns 0 or 1. */
KA_API bool dynstr_append_mem(dynamic_string *str, const char *bytes, uint n);
/* Releases the text and sets it to null. */
KA_API void dynstr_free(dynamic_string *str);

KA_EXTERN_C_END

#endif /* KA_CONTAINERS_H */
