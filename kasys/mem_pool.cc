// Memory pools: pieces carved from a chain of heap blocks, released all at once.
//
// Blocks grow linearly (every fourth new block raises the multiplier by one) so a
// busy pool makes few heap calls. A block whose room falls under min_room leaves
// the search at once, and a first block that keeps misfitting is retired after ten
// misses if it has under 4096 bytes left, so searches stay short.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "ka_error.h"
#include "ka_memory.h"
#include "kasys/current_error.h"

namespace {

// Pieces start this far into a block: the header rounded up to the alignment unit.
constexpr uint kBlockHeader = KA_ALIGN_SIZE(sizeof(mem_block));
static_assert(kBlockHeader == 16);
constexpr uint kMinRoom = 32;
constexpr uint kBlockOverhead = 28;  // subtracted from the size given to init_alloc_root
constexpr uint kInitialCount = 4;
constexpr uint kMisfitLimit = 10;
constexpr uint kRetireRoom = 4096;

// Fails a request that no block size can hold: the same report a failed block
// allocation gives, without asking the heap for a wrapped-around size.
void *request_too_large(mem_pool *pool, uint size) {
  kasys::set_current_errno(ENOMEM);
  ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, size);
  if (pool->out_of_memory_handler != nullptr) pool->out_of_memory_handler();
  return nullptr;
}

// Allocates a new block big enough for a piece of rounded bytes and appends it at the
// end of the free chain (*tail is the chain's last next-link).
mem_block *add_block(mem_pool *pool, mem_block **tail, uint64 rounded) {
  uint64 size = uint64{pool->block_size} * (pool->block_count / 4);
  if (size < rounded + kBlockHeader) size = rounded + kBlockHeader;
  // A long-lived pool's multiplier can outgrow the size type; stay at its limit.
  if (size > UINT_MAX) size = UINT_MAX & ~uint64{7};
  auto *block = static_cast<mem_block *>(ka_malloc(static_cast<uint>(size), KA_REPORT_ERROR));
  if (block == nullptr) {
    if (pool->out_of_memory_handler != nullptr) pool->out_of_memory_handler();
    return nullptr;
  }
  pool->block_count++;
  block->next = nullptr;
  block->size = static_cast<uint>(size);
  block->room = block->size - kBlockHeader;
  *tail = block;
  return block;
}

// Resets every block of the chain starting at block to an empty one; returns the
// chain's last next-link.
mem_block **mark_chain_free(mem_block **link) {
  for (; *link != nullptr; link = &(*link)->next) (*link)->room = (*link)->size - kBlockHeader;
  return link;
}

// Frees every block of the chain but keep.
void release_chain(mem_block *block, const mem_block *keep) {
  while (block != nullptr) {
    mem_block *next = block->next;
    if (block != keep) ka_no_flags_free(block);
    block = next;
  }
}

mem_block *find_block(mem_block *chain, const void *address) {
  auto *byte_address = static_cast<const char *>(address);
  for (; chain != nullptr; chain = chain->next) {
    auto *start = reinterpret_cast<const char *>(chain);
    if (start <= byte_address && byte_address < start + chain->size) return chain;
  }
  return nullptr;
}

}  // namespace

void init_alloc_root(mem_pool *pool, uint block_size, uint pre_alloc_size) {
  pool->free_chain = nullptr;
  pool->full_chain = nullptr;
  pool->kept_block = nullptr;
  pool->min_room = kMinRoom;
  // A size below the overhead would wrap to a huge base size; such a pool simply
  // gets one exactly-sized block per request.
  pool->block_size = block_size > kBlockOverhead ? block_size - kBlockOverhead : 0;
  pool->out_of_memory_handler = nullptr;
  pool->block_count = kInitialCount;
  pool->misfit_count = 0;
  if (pre_alloc_size != 0 && pre_alloc_size <= UINT_MAX - kBlockHeader) {
    auto *block = static_cast<mem_block *>(ka_malloc(pre_alloc_size + kBlockHeader, 0));
    if (block != nullptr) {
      block->next = nullptr;
      block->size = pre_alloc_size + kBlockHeader;
      block->room = pre_alloc_size;
      pool->kept_block = block;
      pool->free_chain = block;
    }
  }
}

void *alloc_root(mem_pool *pool, uint size) {
  uint64 rounded = KA_ALIGN_SIZE(uint64{size});
  if (rounded > UINT_MAX - kBlockHeader) return request_too_large(pool, size);
  uint want = static_cast<uint>(rounded);

  // The common case: the first free block has room and stays in the search after.
  mem_block *first = pool->free_chain;
  if (first != nullptr && first->room >= want && first->room - want >= pool->min_room) {
    char *piece = reinterpret_cast<char *>(first) + (first->size - first->room);
    first->room -= want;
    return piece;
  }

  if (first != nullptr && first->room < want) {
    if (pool->misfit_count++ >= kMisfitLimit && first->room < kRetireRoom) {
      pool->free_chain = first->next;
      first->next = pool->full_chain;
      pool->full_chain = first;
      pool->misfit_count = 0;
    }
  }

  mem_block **link = &pool->free_chain;
  while (*link != nullptr && (*link)->room < want) link = &(*link)->next;
  mem_block *block = *link;
  if (block == nullptr) {
    block = add_block(pool, link, want);
    if (block == nullptr) return nullptr;
  }

  char *piece = reinterpret_cast<char *>(block) + (block->size - block->room);
  block->room -= want;
  if (block->room < pool->min_room) {
    *link = block->next;
    block->next = pool->full_chain;
    pool->full_chain = block;
    pool->misfit_count = 0;
  }
  return piece;
}

void free_root(mem_pool *pool, ka_flags flags) {
  if (pool == nullptr) return;
  if (flags & KA_MARK_BLOCKS_FREE) {
    mem_block **tail = mark_chain_free(&pool->free_chain);
    *tail = pool->full_chain;
    mark_chain_free(tail);
    pool->full_chain = nullptr;
    pool->misfit_count = 0;
    return;
  }
  if (!(flags & KA_KEEP_PREALLOC)) pool->kept_block = nullptr;
  release_chain(pool->full_chain, pool->kept_block);
  release_chain(pool->free_chain, pool->kept_block);
  pool->full_chain = nullptr;
  pool->free_chain = pool->kept_block;
  if (mem_block *kept = pool->kept_block; kept != nullptr) {
    kept->next = nullptr;
    kept->room = kept->size - kBlockHeader;
  }
  pool->block_count = kInitialCount;
  pool->misfit_count = 0;
}

void set_prealloc_root(mem_pool *pool, const void *address) {
  mem_block *block = find_block(pool->full_chain, address);
  if (block == nullptr) block = find_block(pool->free_chain, address);
  if (block != nullptr) pool->kept_block = block;
}

char *strdup_root(mem_pool *pool, const char *text) {
  return strmake_root(pool, text, static_cast<uint>(strlen(text)));
}

char *strmake_root(mem_pool *pool, const char *text, uint length) {
  if (length == UINT_MAX) return static_cast<char *>(request_too_large(pool, length));
  auto *copy = static_cast<char *>(alloc_root(pool, length + 1));
  if (copy != nullptr) {
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

void *memdup_root(mem_pool *pool, const void *from, uint length) {
  void *copy = alloc_root(pool, length);
  if (copy != nullptr && length != 0) memcpy(copy, from, length);
  return copy;
}
