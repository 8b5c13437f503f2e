// Memory pools: pieces carved from a chain of heap blocks, released all at once.
//
// Blocks grow linearly (every fourth new block raises the multiplier by one) so a
// busy pool makes few heap calls. A block whose room falls under min_room leaves
// the search at once, and a first block that keeps misfitting is retired after ten
// misses if it has under 4096 bytes left, so searches stay short. Blocks that keep
// a large remainder stay in the search, though, so the first block also remembers how
// far down the chain every block is too small for which requests (its search hint),
// and the search resumes there instead of walking the same blocks again.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ka_error.h"
#include "ka_memory.h"
#include "kasys/current_error.h"
#include "kasys/pool_blocks.h"

namespace {

// Pieces start this far into a block: the header rounded up to the alignment unit.
constexpr uint kBlockHeader = KA_ALIGN_SIZE(sizeof(mem_block));
static_assert(kBlockHeader == 16);
constexpr uint kMinRoom = 32;
constexpr uint kBlockOverhead = 28;  // subtracted from the size given to init_alloc_root
constexpr uint kInitialCount = 4;
constexpr uint kMisfitLimit = 10;
constexpr uint kRetireRoom = 4096;
// Growth blocks of at least this size have their pages mapped in one system call as
// they are taken: a pool that grows this large fills its blocks (a big stored result),
// and faulting fresh pages in one by one costs several times as much.
constexpr uint64 kPrefaultSize = 256 * 1024;

// Fails a request that no block size can hold: the same report a failed block
// allocation gives, without asking the heap for a wrapped-around size.
void *request_too_large(mem_pool *pool, uint size) {
  kasys::set_current_errno(ENOMEM);
  ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, size);
  if (pool->out_of_memory_handler != nullptr) pool->out_of_memory_handler();
  return nullptr;
}

// What the search knows about the free chain, kept past the end of every pool block
// and used only in the chain's first block: every block after the first one, up to
// and including `after`, has less room than `below`. A request of at least `below`
// bytes that the first block cannot take skips those blocks, which the search would
// walk past one by one otherwise. Rooms only shrink until the pool is cleared, so the
// bound stays true as pieces are handed out.
struct SearchHint {
  mem_block *after;  // a block of the free chain, the first one when nothing is known
  uint below;
};

// Where the hint of a block lies: behind its size bytes, aligned.
constexpr uint64 hint_offset(uint64 block_size) { return KA_ALIGN_SIZE(block_size); }
constexpr uint64 kHintBytes = sizeof(SearchHint);
// The largest block whose size and hint the allocator's size type can express.
constexpr uint64 kLargestBlock = (UINT_MAX - kHintBytes) & ~uint64{7};

SearchHint &hint_of(mem_block *block) {
  return *reinterpret_cast<SearchHint *>(reinterpret_cast<char *>(block) +
                                         hint_offset(block->size));
}

void forget_hint(mem_block *block) { hint_of(block) = {block, 0}; }

// A heap block of size bytes (header included) with its hint, or null; failure is
// reported as an allocation of size bytes when the flags ask for it.
mem_block *new_block(uint64 size, ka_flags flags) {
  const uint64 bytes = hint_offset(size) + kHintBytes;
  auto *block = bytes <= UINT_MAX ? static_cast<mem_block *>(ka_malloc(static_cast<uint>(bytes), 0))
                                  : nullptr;
  if (block == nullptr) {
    if (flags & KA_REPORT_ERROR) {
      kasys::set_current_errno(ENOMEM);
      ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR, static_cast<uint>(size));
    }
    return nullptr;
  }
  block->next = nullptr;
  block->size = static_cast<uint>(size);
  block->room = block->size - kBlockHeader;
  forget_hint(block);
  return block;
}

// Asks the system to map the whole pages of the `size` bytes at `block` now, when they
// are fresh (a hint: where the system cannot, pages are mapped as first written).
void map_pages(mem_block *block, uint64 size) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
  if (end <= start) return;
  const int saved_errno = errno;  // a system without these requests says so in errno only
  // Memory the heap hands out again is mapped already, and asking for it once more
  // costs nearly what a fault would: only fresh memory (its first page not mapped) is
  // worth the request.
  unsigned char mapped = 0;
  void *first = reinterpret_cast<void *>(start);
  if (mincore(first, page, &mapped) == 0 && (mapped & 1) == 0)
    madvise(first, end - start, MADV_POPULATE_WRITE);
  errno = saved_errno;
#else
  (void)block;
  (void)size;
#endif
}

// Allocates a new block big enough for a piece of rounded bytes and appends it at the
// end of the free chain (*tail is the chain's last next-link).
mem_block *add_block(mem_pool *pool, mem_block **tail, uint64 rounded) {
  uint64 size = uint64{pool->block_size} * (pool->block_count / 4);
  if (size < rounded + kBlockHeader) size = rounded + kBlockHeader;
  // A long-lived pool's multiplier can outgrow the size type; stay at its limit.
  if (size > kLargestBlock) size = kLargestBlock;
  mem_block *block = new_block(size, KA_REPORT_ERROR);
  if (block == nullptr) {
    if (pool->out_of_memory_handler != nullptr) pool->out_of_memory_handler();
    return nullptr;
  }
  pool->block_count++;
  if (size >= kPrefaultSize) map_pages(block, size);
  *tail = block;
  return block;
}

// Takes the first block out of the free chain, into the front of the full chain; the
// next block inherits what the hint knows about the blocks behind it.
void retire_first(mem_pool *pool) {
  mem_block *first = pool->free_chain;
  mem_block *next = first->next;
  if (next != nullptr) {
    const SearchHint hint = hint_of(first);
    if (hint.after == first || hint.after == next)
      forget_hint(next);
    else
      hint_of(next) = hint;
  }
  pool->free_chain = next;
  first->next = pool->full_chain;
  pool->full_chain = first;
}

// Resets every block of the chain starting at block to an empty one; returns the
// chain's last next-link.
mem_block **mark_chain_free(mem_block **link) {
  for (; *link != nullptr; link = &(*link)->next) {
    (*link)->room = (*link)->size - kBlockHeader;
    forget_hint(*link);
  }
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
  if (pre_alloc_size != 0) {
    mem_block *block = new_block(uint64{pre_alloc_size} + kBlockHeader, 0);
    if (block != nullptr) {
      pool->kept_block = block;
      pool->free_chain = block;
    }
  }
}

void *alloc_root(mem_pool *pool, uint size) {
  uint64 rounded = KA_ALIGN_SIZE(uint64{size});
  if (rounded + kBlockHeader > kLargestBlock) return request_too_large(pool, size);
  uint want = static_cast<uint>(rounded);

  // The common case: the first free block has room and stays in the search after.
  if (void *piece = kasys::piece_from_first_block(pool, rounded)) return piece;
  mem_block *first = pool->free_chain;

  if (first != nullptr && first->room < want) {
    if (pool->misfit_count++ >= kMisfitLimit && first->room < kRetireRoom) {
      retire_first(pool);
      pool->misfit_count = 0;
      first = pool->free_chain;
    }
  }

  // First fit: the first block of the free chain with room enough. prev is the block
  // before the one looked at (null for the first one).
  mem_block *prev = nullptr;
  mem_block *block = first;
  if (first != nullptr && first->room < want) {
    SearchHint &hint = hint_of(first);
    // Blocks known to be too small are passed over at once; the others are looked at
    // one by one, and the hint grows to cover them.
    uint below = 0;
    prev = first;
    if (want >= hint.below) {
      prev = hint.after;
      below = hint.below;
    }
    bool hint_covered = prev == hint.after;
    for (block = prev->next; block != nullptr && block->room < want; block = block->next) {
      if (block->room >= below) below = block->room + 1;
      hint_covered |= block == hint.after;
      prev = block;
    }
    if (hint_covered) hint = {prev, below};
  }
  mem_block **link = prev == nullptr ? &pool->free_chain : &prev->next;
  if (block == nullptr) {
    block = add_block(pool, link, want);
    if (block == nullptr) return nullptr;
  }

  char *piece = reinterpret_cast<char *>(block) + (block->size - block->room);
  block->room -= want;
  if (block->room < pool->min_room) {
    if (prev == nullptr) {
      retire_first(pool);
    } else {
      SearchHint &hint = hint_of(pool->free_chain);
      if (hint.after == block) hint.after = prev;
      *link = block->next;
      block->next = pool->full_chain;
      pool->full_chain = block;
    }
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
    forget_hint(kept);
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

namespace kasys {

mem_block *take_pool_blocks(mem_pool *pool, uint64 *bytes) {
  mem_block **tail = mark_chain_free(&pool->free_chain);
  *tail = pool->full_chain;
  mark_chain_free(tail);
  mem_block *chain = pool->free_chain;
  uint64 total = 0;
  for (const mem_block *block = chain; block != nullptr; block = block->next) total += block->size;
  *bytes = total;
  pool->free_chain = pool->full_chain = pool->kept_block = nullptr;
  pool->block_count = kInitialCount;
  pool->misfit_count = 0;
  return chain;
}

void give_pool_blocks(mem_pool *pool, mem_block *chain) { pool->free_chain = chain; }

void free_pool_blocks(mem_block *chain) { release_chain(chain, nullptr); }

}  // namespace kasys
