// The once-allocator: one process-wide chain of blocks for data that lives until
// shutdown (loaded character sets). It takes no lock; its callers hold their own.
#include <errno.h>
#include <limits.h>

#include "ka_error.h"
#include "ka_memory.h"
#include "kasys/current_error.h"

mem_block *ka_once_root_block = nullptr;
uint ka_once_extra = 4088;

namespace {

// Pieces start this far into a block: the header rounded up to the alignment unit.
constexpr uint kBlockHeader = KA_ALIGN_SIZE(sizeof(mem_block));
static_assert(kBlockHeader == 16);

// The failure steps: error number, optional report with the block size, no exit.
void *once_failed(uint64 block_size, ka_flags flags, int cause) {
  kasys::set_current_errno(cause);
  if (flags & (KA_FAIL_EXIT | KA_REPORT_ERROR))
    ka_error(KA_ERR_OUT_OF_MEMORY, KA_MSG_ERROR,
             static_cast<uint>(block_size > UINT_MAX ? UINT_MAX : block_size));
  return nullptr;
}

}  // namespace

void *ka_once_alloc(uint size, ka_flags flags) {
  uint64 want = KA_ALIGN_SIZE(uint64{size});
  mem_block **link = &ka_once_root_block;
  uint largest_room = 0;
  while (*link != nullptr && (*link)->room < want) {
    if ((*link)->room > largest_room) largest_room = (*link)->room;
    link = &(*link)->next;
  }
  mem_block *block = *link;
  if (block == nullptr) {
    uint64 block_size = want + kBlockHeader;
    if (uint64{largest_room} * 4 < ka_once_extra && block_size < ka_once_extra)
      block_size = ka_once_extra;
    if (block_size > UINT_MAX) return once_failed(block_size, flags, ENOMEM);
    block = static_cast<mem_block *>(ka_malloc(static_cast<uint>(block_size), 0));
    if (block == nullptr) return once_failed(block_size, flags, errno);
    block->next = nullptr;
    block->size = static_cast<uint>(block_size);
    block->room = block->size - kBlockHeader;
    *link = block;
  }
  char *piece = reinterpret_cast<char *>(block) + (block->size - block->room);
  block->room -= static_cast<uint>(want);
  return piece;
}

void ka_once_free(void) {
  for (mem_block *block = ka_once_root_block; block != nullptr;) {
    mem_block *next = block->next;
    ka_no_flags_free(block);
    block = next;
  }
  ka_once_root_block = nullptr;
}
