// Moving a pool's heap blocks to another owner, so that a caller can keep them for a
// later pool instead of giving them back to the heap. Internal to the library.
#ifndef KASYS_POOL_BLOCKS_H
#define KASYS_POOL_BLOCKS_H

#include "ka_memory.h"

namespace kasys {

// Takes every block out of pool (its preallocated one too), leaving it empty as
// free_root(pool, 0) does; returns them as one chain linked through next, each
// emptied. *bytes is their total size.
mem_block *take_pool_blocks(mem_pool *pool, uint64 *bytes);

// Makes a chain from take_pool_blocks the free chain of pool, which must be empty;
// the pool then owns the blocks and frees them with its own.
void give_pool_blocks(mem_pool *pool, mem_block *chain);

// Frees a chain from take_pool_blocks; null is ignored.
void free_pool_blocks(mem_block *chain);

}  // namespace kasys

#endif  // KASYS_POOL_BLOCKS_H
