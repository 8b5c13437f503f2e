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

// The common case of alloc_root: a piece of `rounded` bytes (a multiple of the
// alignment) from the first block of the free chain, when that block keeps at least
// min_room bytes after it, so that nothing else about the pool changes. Null when
// the request needs alloc_root's general path.
inline void *piece_from_first_block(mem_pool *pool, uint64 rounded) {
  mem_block *first = pool->free_chain;
  if (first == nullptr || uint64{first->room} < rounded + pool->min_room) return nullptr;
  char *piece = reinterpret_cast<char *>(first) + (first->size - first->room);
  first->room -= static_cast<uint>(rounded);
  return piece;
}

// alloc_root with its common case inline, for a caller that allocates once per row;
// the same piece and the same pool as alloc_root in every case.
inline void *alloc_root_inline(mem_pool *pool, uint size) {
  if (void *piece = piece_from_first_block(pool, KA_ALIGN_SIZE(uint64{size}))) return piece;
  return alloc_root(pool, size);
}

}  // namespace kasys

#endif  // KASYS_POOL_BLOCKS_H
