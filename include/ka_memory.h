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

KA_EXTERN_C_END

#endif /* KA_MEMORY_H */
