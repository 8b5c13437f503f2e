/* Containers of the system layer.
 *
 * dynamic_array holds fixed-size elements by value; dynamic_string holds a
 * NUL-terminated text. Both grow in steps of grow_by and allocate through ka_malloc
 * with KA_REPORT_ERROR, so a failed growth is reported as out of memory and leaves
 * the container with its old storage and contents. hash_table indexes caller-owned
 * records by a key inside each record; list_node links items into a doubly linked
 * list.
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

/* ---- Hash tables ----
   A table of pointers to caller-owned records, keyed by a byte string inside each
   record, using linear hashing over one dynamic_array: there is one slot per record,
   each insert splits one bucket and each delete merges one back. Collision chains run
   through the same array by slot index. Duplicate keys are allowed. A record's key
   must not change while it is in the table, except through hash_update. A table
   belongs to one user at a time and carries no lock. */

/* End of a chain, and last_found when there is no current record. */
#define HASH_END 0xFFFFFFFFu
/* hash_flags bit: keys hash and compare without regard to letter case, through the
   default character set. */
#define HASH_CASE_INSENSITIVE 1u

/* Returns a record's key and stores its length; first is 1 when the key is fetched
   for a comparison and 0 when it is fetched for hashing. */
typedef const unsigned char *(*hash_key_function)(const void *record, uint *length, bool first);
/* Called for a record that leaves the table through hash_delete or hash_free. */
typedef void (*hash_release_function)(void *record);
/* The hash number of length key bytes. */
typedef uint (*hash_number_function)(const unsigned char *key, uint length);

/* One element of the slot array. */
typedef struct hash_slot {
  uint next_index; /* next slot of the same chain, or HASH_END */
  void *record;    /* the caller's record */
} hash_slot;

/* Invariants: record_count equals slots.count; mask_base is the smallest power of two
   above record_count; for every bucket b that has records, its chain starts at slot b
   and slot b holds a record of bucket b (a slot holding a record of another bucket
   means its own bucket is empty). */
typedef struct hash_table {
  uint key_start;                      /* offset of the key in a record (no key_of) */
  uint key_size;                       /* key length (no key_of); search length 0 means this */
  uint record_count;                   /* records, one per slot */
  uint mask_base;                      /* smallest power of two above record_count */
  uint last_found;                     /* slot of the last record found, or HASH_END */
  uint hash_flags;                     /* HASH_CASE_INSENSITIVE or 0 */
  dynamic_array slots;                 /* hash_slot elements */
  hash_key_function key_of;            /* key retrieval, or null to use key_start/key_size */
  hash_release_function release_record; /* or null */
  hash_number_function hash_function;  /* chosen by _hash_init from hash_flags */
} hash_table;

/* Prepares an empty table with room for initial_slots records (0: the array's default).
   Returns 0, or 1 when the slot array cannot be allocated (reported as out of memory;
   the table is then empty and release_record is null). */
KA_API bool _hash_init(hash_table *table, uint initial_slots, uint key_start, uint key_size, hash_key_function key_of, hash_release_function release_record, uint flags);
/* Calls release_record (if set, then clears it) for every record and releases the
   slots; the table is left empty. */
KA_API void hash_free(hash_table *table);
/* The newest record whose key equals length bytes of key (length 0: key_size), or
   null. Remembers where it was found for hash_next. */
KA_API void *hash_search(hash_table *table, const unsigned char *key, uint length);
/* The next record with the same key after the last one found, or null at the end. */
KA_API void *hash_next(hash_table *table, const unsigned char *key, uint length);
/* Adds record. Returns 0, or 1 when no slot could be allocated (table unchanged). */
KA_API bool hash_insert(hash_table *table, void *record);
/* Removes this very record pointer and passes it to release_record. Returns 0, or 1
   when it is not in the table. */
KA_API bool hash_delete(hash_table *table, void *record);
/* Moves record after its key was changed in place from old_key (old_key_length 0:
   key_size). Returns 0, or 1 when it is not found under the old key. */
KA_API bool hash_update(hash_table *table, void *record, const unsigned char *old_key, uint old_key_length);
/* The record of slot index, or null when index >= record_count. */
KA_API void *hash_element(const hash_table *table, uint index);
/* Stores new_record, which must have the same key, in slot index; an index of
   HASH_END (or beyond the records) is ignored. */
KA_API void hash_replace(hash_table *table, uint index, void *new_record);
/* The key of record and its length, as the table fetches it. */
KA_API const unsigned char *hash_key(const hash_table *table, const void *record, uint *length, bool first);
/* The hash number of record's key. */
KA_API uint rec_hashnr(const hash_table *table, const void *record);

/* ---- Linked lists ----
   A doubly linked list of nodes carrying one pointer each, handled through its first
   node; an empty list is a null pointer. Nodes may be embedded in the caller's records
   (list_add) or allocated by the list (list_cons). */

typedef struct list_node {
  struct list_node *prev; /* previous node; null for the first */
  struct list_node *next; /* next node; null for the last */
  void *item;             /* the caller's data */
} list_node;

/* Called by list_walk for each item; a non-zero result stops the walk. */
typedef int (*list_walk_action)(void *item, void *argument);

/* Links element in front of root and returns it (the new first node when root was). */
KA_API list_node *list_add(list_node *root, list_node *element);
/* Unlinks element and returns the list's first node afterwards. The element's own
   links are left as they were and nothing is released. */
KA_API list_node *list_delete(list_node *root, list_node *element);
/* Releases every node from root on, and each item first when free_items is set, with
   ka_no_flags_free. */
KA_API void list_free(list_node *root, bool free_items);
/* Allocates a node for item (out of memory ends the process), links it in front of
   root and returns it. */
KA_API list_node *list_cons(void *item, list_node *root);
/* Reverses the list in place and returns its new first node (null for an empty list). */
KA_API list_node *list_reverse(list_node *root);
/* The number of nodes from list to the end. */
KA_API uint list_length(list_node *list);
/* Calls action(item, argument) for each node from list on; returns the first non-zero
   result, or 0. */
KA_API int list_walk(list_node *list, list_walk_action action, void *argument);

KA_EXTERN_C_END

#endif /* KA_CONTAINERS_H */
