/* Flagged allocation over the platform heap.
 *
 * Every allocation of the library goes through these functions. The flag word says
 * what to do on failure: report it through ka_error (KA_REPORT_ERROR), report and end
 * the process (KA_FAIL_EXIT), zero the new memory (KA_ZERO_FILL), or keep or release
 * the old block when growing fails. Blocks are ordinary heap blocks, released with
 * ka_no_flags_free or the platform free.
 */
#ifndef KA_MEMORY_H
#define KA_MEMORY_H

#include <stdio.h>

#include "ka_global.h"

KA_EXTERN_C_BEGIN

/* Bits of ka_flags. The same bit means different things to different families. */
#define KA_FATAL_NOT_FOUND 0x1u /* opening functions: report a failed open */
#define KA_FATAL_SHORT_IO 0x2u  /* read/write: report a short transfer */
#define KA_SHORT_IO_ERROR 0x4u  /* read/write: short transfer is an error, success is 0 */
#define KA_FAIL_EXIT 0x8u       /* allocation: report and end the process */
#define KA_REPORT_ERROR 0x10u   /* report the failure with ka_error */
#define KA_ZERO_FILL 0x20u      /* allocation: zero the new block */
#define KA_WAIT_IF_FULL 0x20u   /* write: wait and retry when the disk is full */
#define KA_ALLOW_NULL 0x40u     /* realloc: null old pointer means allocate */
#define KA_FREE_ON_ERROR 0x80u  /* realloc: release the old block when growing fails */
#define KA_RESOLVE_LINK 0x80u   /* real path: resolve only symbolic links */
#define KA_SKIP_FILE_SIZE 0x80u /* file cache: do not look up the file's size */
#define KA_KEEP_ON_ERROR 0x100u /* realloc: return the old block when growing fails */
#define KA_FULL_IO 0x200u       /* read: keep reading until the whole count arrived */
#define KA_DONT_SORT 0x200u     /* directory listing: keep directory order */
#define KA_WANT_STAT 0x400u     /* directory listing: fetch every entry's status */

/* A new block of size bytes (0 counts as 1), or null after the failure steps. */
KA_API void *ka_malloc(uint size, ka_flags flags);
/* Releases a block; null is ignored. */
KA_API void ka_no_flags_free(void *block);
/* Resizes old; see KA_ALLOW_NULL, KA_FREE_ON_ERROR and KA_KEEP_ON_ERROR. Never exits. */
KA_API void *ka_realloc(void *old, uint size, ka_flags flags);
/* A new block holding a copy of length bytes of from. */
KA_API void *ka_memdup(const void *from, uint length, ka_flags flags);
/* A new NUL-terminated copy of from. */
KA_API char *ka_strdup(const char *from, ka_flags flags);
/* A new block of length + 1 bytes: length bytes of from, then NUL. */
KA_API char *ka_strdup_with_length(const char *from, uint length, ka_flags flags);
/* One block carved into pieces: pairs (void **where, uint length) end with a null
   where. Each piece is rounded up to 8 bytes; the result is the first piece. */
KA_API void *ka_multi_malloc(ka_flags flags, ...);

/* ---- Memory pools ----
   A pool carves 8-aligned pieces out of a chain of heap blocks and releases all of
   them at once with free_root. A pool belongs to one user and carries no lock. */

/* Header at the start of every heap block of a pool or of the once-allocator. Pieces
   are handed out upwards from 16 bytes into the block: the next piece starts at
   block + (size - room). */
typedef struct mem_block {
  struct mem_block *next; /* next block of the same chain, null at the end */
  uint room;              /* bytes still free at the end of the block */
  uint size;              /* total size of the block, header included */
} mem_block;

/* Invariants: every block is on exactly one of the two chains; kept_block, when set,
   is one of them; blocks on full_chain are not searched. Blocks are made, moved
   between the chains and emptied only by the functions below: past its size bytes
   each block carries what the search has learned about the chain behind it. */
typedef struct mem_pool {
  mem_block *free_chain; /* blocks that may still have room, searched in order */
  mem_block *full_chain; /* blocks taken out of the search */
  mem_block *kept_block; /* survives free_root with KA_KEEP_PREALLOC; null if none */
  uint min_room;         /* 32: a block with less room after a piece leaves the search */
  uint block_size;       /* base size of new blocks */
  uint block_count;      /* 4 after a full clear, one more per new block; new blocks
                            are block_size * (block_count / 4) bytes */
  uint misfit_count;     /* times the first free block was too small since a block
                            last left the search */
  void (*out_of_memory_handler)(void); /* called when a block cannot be had; or null */
} mem_pool;

/* Flags of free_root. */
#define KA_KEEP_PREALLOC 0x1u    /* keep the kept block instead of releasing it */
#define KA_MARK_BLOCKS_FREE 0x2u /* release nothing; mark every block empty */

/* Prepares pool with new blocks of block_size - 28 bytes; a non-zero pre_alloc_size
   allocates a kept block with that much room (silently skipped when it fails). */
KA_API void init_alloc_root(mem_pool *pool, uint block_size, uint pre_alloc_size);
/* An 8-aligned piece of at least size bytes, or null (reported as out of memory,
   then out_of_memory_handler is called). */
KA_API void *alloc_root(mem_pool *pool, uint size);
/* Releases all pieces at once: frees the blocks (but the kept block with
   KA_KEEP_PREALLOC), or with KA_MARK_BLOCKS_FREE keeps every block for reuse. A
   null pool is ignored. */
KA_API void free_root(mem_pool *pool, ka_flags flags);
/* Makes the block that contains address the kept block; no change when none does. */
KA_API void set_prealloc_root(mem_pool *pool, const void *address);
/* Pooled NUL-terminated copy of text, or null. */
KA_API char *strdup_root(mem_pool *pool, const char *text);
/* Pooled copy of length bytes of text followed by NUL, or null. */
KA_API char *strmake_root(mem_pool *pool, const char *text, uint length);
/* Pooled copy of length bytes of from, or null. */
KA_API void *memdup_root(mem_pool *pool, const void *from, uint length);

/* ---- Once-allocator ----
   One process-wide chain of blocks for data that lives until shutdown. It carries no
   lock: its callers hold their own. */

/* First block of the process-wide chain; null at load and after ka_once_free. */
KA_API extern mem_block *ka_once_root_block;
/* Preferred size of a new once-block (4088). */
KA_API extern uint ka_once_extra;

/* An 8-aligned piece of size bytes that lives until ka_once_free, or null (reported
   with the block size when flags ask; never ends the process). */
KA_API void *ka_once_alloc(uint size, ka_flags flags);
/* Releases every block of the chain. */
KA_API void ka_once_free(void);

/* ---- Checking allocator ----
   A debugging stand-in for the functions above: every block records the file and
   line that allocated it, carries guards before and after the caller's data, is
   filled with 0xA5 when new and 0x8F when freed, and sits on one list of live blocks.
   Bad frees, overruns, underruns and leaks are reported on stderr. The library's own
   code does not use it. In orvexclient_r THR_LOCK_malloc guards the list, the
   counters and the address bounds. */

/* Tracking header at the start of every guarded block. */
typedef struct guarded_block {
  struct guarded_block *next; /* next (older) live block */
  struct guarded_block *prev; /* previous (newer) live block, null for the head */
  const char *file;           /* file of the allocating call (not copied) */
  uint line;                  /* line of the allocating call */
  uint size;                  /* the caller's size */
} guarded_block;

KA_API extern guarded_block *sf_malloc_root;   /* newest live block, or null */
KA_API extern int sf_malloc_count;             /* live blocks */
KA_API extern uint sf_malloc_cur_memory;       /* sum of live sizes */
KA_API extern uint sf_malloc_max_memory;       /* peak of sf_malloc_cur_memory */
KA_API extern uint64 sf_malloc_mem_limit;      /* live total an allocation may not pass */
KA_API extern uint sf_malloc_prehunc;          /* slack bytes before the start guard */
KA_API extern uint sf_malloc_endhunc;          /* slack bytes after the end guard */
KA_API extern int sf_malloc_quick;             /* non-zero: no list checks, no fill */
KA_API extern void *sf_min_adress;             /* lowest data address handed out */
KA_API extern void *sf_max_adress;             /* highest data address handed out */

/* Guarded block of size bytes (0 allowed), or null after the failure steps of
   ka_malloc, reported as two messages naming file and line. */
KA_API void *_kamalloc(uint size, const char *file, uint line, ka_flags flags);
/* Moves ptr's data to a new guarded block of size bytes; null (and nothing released)
   for a pointer this allocator does not own. Honours KA_ALLOW_NULL,
   KA_KEEP_ON_ERROR and KA_FREE_ON_ERROR. */
KA_API void *_karealloc(void *ptr, uint size, const char *file, uint line, ka_flags flags);
/* Releases a guarded block; a pointer this allocator does not own is reported and
   left alone. A null ptr is silent with KA_ALLOW_NULL. */
KA_API void _kafree(void *ptr, const char *file, uint line, ka_flags flags);
KA_API void *_ka_memdup(const void *from, uint length, const char *file, uint line,
                        ka_flags flags);
KA_API char *_ka_strdup(const char *from, const char *file, uint line, ka_flags flags);
KA_API char *_ka_strdup_with_length(const char *from, uint length, const char *file,
                                    uint line, ka_flags flags);
/* Prints the leak report to stream (nothing when stream is null). */
KA_API void TERMINATE(FILE *stream);
/* Checks the guards of every live block; returns the number of damaged blocks, or 1
   when the list itself is broken. */
KA_API int _sanity(const char *file, uint line);

KA_EXTERN_C_END

#endif /* KA_MEMORY_H */
