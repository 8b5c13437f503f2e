// Memory pools and the once-allocator: block sizes, growth, the search and its
// retirement rules, the three ways of clearing, and real out-of-memory failures.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ka_charset.h"
#include "ka_error.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "kasys/pool_blocks.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::child_checks;
using kasys_test::kHugeRequest;
using kasys_test::report_capture;

constexpr uint kHeader = 16;

char *start_of(mem_block *block) { return reinterpret_cast<char *>(block); }

std::vector<mem_block *> chain(mem_block *block) {
  std::vector<mem_block *> blocks;
  for (; block != nullptr; block = block->next) blocks.push_back(block);
  return blocks;
}

std::vector<uint> sizes(mem_block *block) {
  std::vector<uint> result;
  for (mem_block *b : chain(block)) result.push_back(b->size);
  return result;
}

// A pool that is released at the end of each test.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ka_init());
    init_alloc_root(&pool, 1024, 0);  // holds no block yet; tests may set it up again
  }
  void TearDown() override { free_root(&pool, 0); }
  mem_pool pool;
};

TEST_F(PoolTest, FirstPieceComesFromAFreshBlockOfTheBaseSize) {
  init_alloc_root(&pool, 1024, 0);
  EXPECT_EQ(pool.block_size, 996u);
  EXPECT_EQ(pool.min_room, 32u);
  EXPECT_EQ(pool.block_count, 4u);
  EXPECT_EQ(pool.free_chain, nullptr);
  EXPECT_EQ(pool.kept_block, nullptr);

  char *piece = static_cast<char *>(alloc_root(&pool, 1));
  mem_block *block = pool.free_chain;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 996u);
  EXPECT_EQ(piece, start_of(block) + kHeader);
  EXPECT_EQ(block->room, 972u);
  EXPECT_EQ(pool.block_count, 5u);

  // A zero-sized piece is a valid address that uses no room.
  char *empty = static_cast<char *>(alloc_root(&pool, 0));
  EXPECT_EQ(empty, piece + 8);
  EXPECT_EQ(block->room, 972u);
}

TEST_F(PoolTest, BlocksGrowByOneBaseSizeEveryFourBlocks) {
  init_alloc_root(&pool, 1024, 0);
  // 976 bytes fill a 996-byte block and 1500 more than half of a 1992-byte one, so
  // each request needs a new block.
  for (int i = 0; i < 4; i++) ASSERT_NE(alloc_root(&pool, 976), nullptr);
  for (int i = 0; i < 5; i++) ASSERT_NE(alloc_root(&pool, 1500), nullptr);
  std::vector<uint> expected = {996, 996, 996, 996, 1992, 1992, 1992, 1992, 2988};
  std::vector<uint> all = sizes(pool.free_chain);
  std::vector<uint> full = sizes(pool.full_chain);
  all.insert(all.end(), full.begin(), full.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(pool.block_count, 13u);
}

TEST_F(PoolTest, OversizedRequestGetsAnExactBlockThatLeavesTheSearch) {
  init_alloc_root(&pool, 1024, 0);
  for (uint request : {5000u, 4993u}) {
    SCOPED_TRACE(request);
    char *piece = static_cast<char *>(alloc_root(&pool, request));
    ASSERT_NE(pool.full_chain, nullptr);
    mem_block *block = pool.full_chain;
    EXPECT_EQ(block->size, 5016u);
    EXPECT_EQ(block->room, 0u);
    EXPECT_EQ(piece, start_of(block) + kHeader);
    memset(piece, 1, request);
  }
  EXPECT_EQ(pool.free_chain, nullptr);
}

TEST_F(PoolTest, PiecesAreAlignedDisjointAndIntact) {
  init_alloc_root(&pool, 512, 0);
  std::mt19937 random(7);
  struct piece {
    unsigned char *address;
    uint size;
    unsigned char fill;
  };
  std::vector<piece> pieces;
  for (int i = 0; i < 2000; i++) {
    uint size = random() % (i % 50 == 0 ? 3000 : 120);
    auto *address = static_cast<unsigned char *>(alloc_root(&pool, size));
    ASSERT_NE(address, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(address) % 8, 0u);
    unsigned char fill = static_cast<unsigned char>(i);
    memset(address, fill, size);
    pieces.push_back({address, size, fill});
  }
  for (const piece &p : pieces)
    for (uint i = 0; i < p.size; i++) ASSERT_EQ(p.address[i], p.fill);
}

TEST_F(PoolTest, FullBlockLeavesTheSearchAtOnce) {
  init_alloc_root(&pool, 1024, 0);
  alloc_root(&pool, 950);  // 980 - 952 = 28 bytes of room: below 32
  ASSERT_NE(pool.full_chain, nullptr);
  EXPECT_EQ(pool.full_chain->room, 28u);
  EXPECT_EQ(pool.free_chain, nullptr);
  EXPECT_EQ(pool.misfit_count, 0u);
}

TEST_F(PoolTest, FirstBlockRetiresAfterTenMisfits) {
  init_alloc_root(&pool, 1024, 0);
  alloc_root(&pool, 900);  // first block keeps 76 bytes
  mem_block *first = pool.free_chain;
  for (int i = 1; i <= 11; i++) {
    SCOPED_TRACE(i);
    alloc_root(&pool, 100);  // never fits the first block
    if (i <= 10) {
      EXPECT_EQ(pool.free_chain, first);
      EXPECT_EQ(pool.misfit_count, static_cast<uint>(i));
    }
  }
  EXPECT_EQ(pool.full_chain, first);
  EXPECT_NE(pool.free_chain, first);
  EXPECT_EQ(pool.misfit_count, 0u);
  // A small piece still fits the retired block's room, but it is no longer searched.
  char *piece = static_cast<char *>(alloc_root(&pool, 8));
  EXPECT_FALSE(piece >= start_of(first) && piece < start_of(first) + first->size);
}

TEST_F(PoolTest, RoomyFirstBlockIsNotRetired) {
  init_alloc_root(&pool, 20000, 0);
  alloc_root(&pool, 10000);  // first block keeps 9956 bytes, above 4096
  mem_block *first = pool.free_chain;
  for (int i = 0; i < 12; i++) alloc_root(&pool, 12000);
  EXPECT_EQ(pool.free_chain, first);
}

TEST_F(PoolTest, MarkBlocksFreeReusesEveryBlockWithoutNewOnes) {
  init_alloc_root(&pool, 1024, 0);
  const uint requests[] = {100, 37, 200, 8, 300};
  std::vector<void *> first_round;
  for (uint r : requests) first_round.push_back(alloc_root(&pool, r));
  mem_block *block = pool.free_chain;
  uint count = pool.block_count;

  free_root(&pool, KA_MARK_BLOCKS_FREE);
  EXPECT_EQ(block->room, 980u);
  EXPECT_EQ(pool.block_count, count);
  std::vector<void *> second_round;
  for (uint r : requests) second_round.push_back(alloc_root(&pool, r));
  EXPECT_EQ(second_round, first_round);
  EXPECT_EQ(chain(pool.free_chain), std::vector<mem_block *>{block});

  // Several blocks, some of them full: all come back, full ones after the others.
  for (int i = 0; i < 6; i++) alloc_root(&pool, 976);
  std::vector<mem_block *> before = chain(pool.free_chain);
  std::vector<mem_block *> full = chain(pool.full_chain);
  ASSERT_FALSE(full.empty());
  before.insert(before.end(), full.begin(), full.end());
  count = pool.block_count;
  free_root(&pool, KA_MARK_BLOCKS_FREE);
  EXPECT_EQ(chain(pool.free_chain), before);
  EXPECT_EQ(pool.full_chain, nullptr);
  for (mem_block *b : before) EXPECT_EQ(b->room, b->size - kHeader);
  for (int i = 0; i < 6; i++) alloc_root(&pool, 976);
  EXPECT_EQ(pool.block_count, count);
}

TEST_F(PoolTest, PreallocatedBlockIsKeptOnlyWhenAsked) {
  init_alloc_root(&pool, 1024, 500);
  mem_block *kept = pool.kept_block;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(pool.free_chain, kept);
  EXPECT_EQ(kept->size, 516u);
  EXPECT_EQ(kept->room, 500u);

  char *piece = static_cast<char *>(alloc_root(&pool, 100));
  EXPECT_EQ(piece, start_of(kept) + kHeader);
  for (int i = 0; i < 5; i++) alloc_root(&pool, 900);

  free_root(&pool, KA_KEEP_PREALLOC);
  EXPECT_EQ(pool.kept_block, kept);
  EXPECT_EQ(chain(pool.free_chain), std::vector<mem_block *>{kept});
  EXPECT_EQ(pool.full_chain, nullptr);
  EXPECT_EQ(kept->room, 500u);
  EXPECT_EQ(pool.block_count, 4u);
  EXPECT_EQ(alloc_root(&pool, 100), piece);

  free_root(&pool, 0);
  EXPECT_EQ(pool.kept_block, nullptr);
  EXPECT_EQ(pool.free_chain, nullptr);
  EXPECT_EQ(pool.full_chain, nullptr);
  EXPECT_EQ(pool.block_count, 4u);
}

TEST_F(PoolTest, SetPreallocRootKeepsTheBlockHoldingTheAddress) {
  init_alloc_root(&pool, 1024, 0);
  alloc_root(&pool, 950);                               // a full block
  char *inside = static_cast<char *>(alloc_root(&pool, 900)) + 899;  // a free one
  mem_block *full = pool.full_chain;
  mem_block *free_block = pool.free_chain;
  ASSERT_NE(full, nullptr);
  ASSERT_NE(free_block, nullptr);

  int elsewhere = 0;
  set_prealloc_root(&pool, &elsewhere);
  EXPECT_EQ(pool.kept_block, nullptr);
  set_prealloc_root(&pool, start_of(full) + 20);
  EXPECT_EQ(pool.kept_block, full);
  set_prealloc_root(&pool, start_of(free_block) + free_block->size);  // one past the end
  EXPECT_EQ(pool.kept_block, full);
  set_prealloc_root(&pool, inside);
  EXPECT_EQ(pool.kept_block, free_block);

  free_root(&pool, KA_KEEP_PREALLOC);
  EXPECT_EQ(chain(pool.free_chain), std::vector<mem_block *>{free_block});
  EXPECT_EQ(free_block->room, free_block->size - kHeader);
}

TEST_F(PoolTest, CopiesArePooledAndTerminated) {
  init_alloc_root(&pool, 256, 0);
  EXPECT_STREQ(strdup_root(&pool, "hello"), "hello");
  EXPECT_STREQ(strdup_root(&pool, ""), "");
  EXPECT_STREQ(strmake_root(&pool, "abcdef", 3), "abc");
  char unterminated[2] = {'x', 'y'};
  EXPECT_STREQ(strmake_root(&pool, unterminated, 2), "xy");
  const char bytes[] = {0, 1, 2, 3};
  auto *copy = static_cast<char *>(memdup_root(&pool, bytes, 4));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, bytes, 4), 0);
  EXPECT_NE(memdup_root(&pool, bytes, 0), nullptr);
  free_root(nullptr, 0);  // ignored
}

TEST_F(PoolTest, TinyBlockSizeStillServesRequests) {
  init_alloc_root(&pool, 10, 0);
  EXPECT_EQ(pool.block_size, 0u);
  char *piece = static_cast<char *>(alloc_root(&pool, 40));
  ASSERT_NE(piece, nullptr);
  memset(piece, 0, 40);
  EXPECT_EQ(pool.full_chain->size, 56u);
}

// The pool's rules written out the plain way, over the same blocks: the first block of
// the free chain with room enough takes the piece, and nothing is remembered between
// requests. The pool must hand out the very same pieces and keep the same chains,
// however its search gets there.
class FirstFitModel {
 public:
  explicit FirstFitModel(const mem_pool &pool) : block_size_(pool.block_size), min_room_(pool.min_room) {}

  // The piece the rules give: a block (numbered in the order they were made; a new
  // one is the last) and the offset in it.
  struct Expected {
    int block;
    uint offset;
  };

  Expected alloc(uint size) {
    const uint want = (size + 7) & ~7u;
    if (!free_.empty() && room_[free_[0]] < want) {
      if (misfits_++ >= 10 && room_[free_[0]] < 4096) {
        full_.insert(full_.begin(), free_[0]);
        free_.erase(free_.begin());
        misfits_ = 0;
      }
    }
    size_t i = 0;
    while (i < free_.size() && room_[free_[i]] < want) i++;
    int block;
    if (i == free_.size()) {
      const uint grown = block_size_ * (count_ / 4);
      const uint block_bytes = std::max(grown, want + kHeader);
      count_++;
      block = static_cast<int>(room_.size());
      room_.push_back(block_bytes - kHeader);
      size_.push_back(block_bytes);
      free_.push_back(block);
    } else {
      block = free_[i];
    }
    const uint offset = size_[block] - room_[block];
    room_[block] -= want;
    if (room_[block] < min_room_) {
      free_.erase(std::find(free_.begin(), free_.end(), block));
      full_.insert(full_.begin(), block);
      misfits_ = 0;
    }
    return {block, offset};
  }

  void mark_free() {
    free_.insert(free_.end(), full_.begin(), full_.end());
    full_.clear();
    for (int b : free_) room_[b] = size_[b] - kHeader;
    misfits_ = 0;
  }

  std::vector<int> free_;
  std::vector<int> full_;
  std::vector<uint> room_;
  std::vector<uint> size_;

 private:
  uint block_size_;
  uint min_room_;
  uint count_ = 4;
  uint misfits_ = 0;
};

TEST_F(PoolTest, SearchHandsOutTheFirstFitOfTheChain) {
  struct pattern {
    const char *name;
    uint block_size;
    uint min_room;
    std::function<uint(int, std::mt19937 &)> size;
  };
  const std::vector<pattern> patterns = {
      // Rows of one large size: every block keeps a remainder too small for the next.
      {"equal large", 8192, 8, [](int, std::mt19937 &) { return 65572u; }},
      // Large rows of a few sizes, so some remainders fit some later rows.
      {"mixed large", 8192, 8,
       [](int, std::mt19937 &r) { return 3000u + static_cast<uint>(r() % 5) * 7000u; }},
      // Small requests between the large ones use the remainders the large ones skip.
      {"small between large", 4096, 32,
       [](int i, std::mt19937 &r) { return i % 3 == 0 ? 20000u : static_cast<uint>(r() % 600); }},
      {"random", 1024, 32, [](int, std::mt19937 &r) { return static_cast<uint>(r() % 3000); }},
  };
  // Both ways in: alloc_root, and the inline common case the row readers use.
  for (bool inline_path : {false, true}) {
    for (const pattern &p : patterns) {
      SCOPED_TRACE(std::string(p.name) + (inline_path ? ", inline" : ""));
      free_root(&pool, 0);
      init_alloc_root(&pool, p.block_size, 0);
      pool.min_room = p.min_room;
      FirstFitModel model(pool);
      std::vector<mem_block *> address;  // the pool's block for each block of the model
      std::mt19937 random(11);
      for (int i = 0; i < 3000; i++) {
        if (i == 2000) {
          free_root(&pool, KA_MARK_BLOCKS_FREE);
          model.mark_free();
        }
        const uint size = p.size(i, random);
        const size_t blocks_before = model.room_.size();
        const FirstFitModel::Expected expected = model.alloc(size);
        char *piece = static_cast<char *>(inline_path ? kasys::alloc_root_inline(&pool, size)
                                                      : alloc_root(&pool, size));
        ASSERT_NE(piece, nullptr);
        if (model.room_.size() > blocks_before) {
          // A new block: the piece is its first one.
          ASSERT_EQ(expected.offset, kHeader);
          address.push_back(reinterpret_cast<mem_block *>(piece - kHeader));
        }
        ASSERT_EQ(piece, start_of(address[expected.block]) + expected.offset) << "request " << i;
        std::vector<mem_block *> free_chain, full_chain;
        for (int b : model.free_) free_chain.push_back(address[b]);
        for (int b : model.full_) full_chain.push_back(address[b]);
        ASSERT_EQ(chain(pool.free_chain), free_chain) << "request " << i;
        ASSERT_EQ(chain(pool.full_chain), full_chain) << "request " << i;
      }
    }
  }
}

int handler_calls = 0;

TEST_F(PoolTest, FailedBlockIsReportedAndLeavesThePoolUsable) {
  kasys_test::use_memory_limited_children();
  EXPECT_EXIT(
      {
        kasys_test::limit_address_space();
        child_checks check;
        report_capture capture;
        mem_pool p;
        init_alloc_root(&p, kHugeRequest, kHugeRequest);
        check.expect(p.kept_block == nullptr && p.free_chain == nullptr,
                     "failed pre-allocation leaves no block");
        check.expect(capture.reports().empty(), "failed pre-allocation is silent");

        init_alloc_root(&p, 1024, 0);
        p.out_of_memory_handler = [] { handler_calls++; };
        char *small = static_cast<char *>(alloc_root(&p, 10));
        check.expect(alloc_root(&p, kHugeRequest) == nullptr, "huge piece fails");
        check.expect(handler_calls == 1, "handler called once");
        check.expect(capture.last_message() == "Out of memory (Needed 1073741840 bytes)",
                     "block size reported: " + capture.last_message());
        // The largest sizes cannot be rounded or given a header; they fail as well.
        for (uint size : {UINT_MAX, UINT_MAX - 7, UINT_MAX - 20})
          check.expect(alloc_root(&p, size) == nullptr, "top-of-range request fails");
        check.expect(strmake_root(&p, "x", UINT_MAX) == nullptr, "top-of-range copy fails");
        check.expect(handler_calls == 5, "handler called for every failure");
        char *next = static_cast<char *>(alloc_root(&p, 10));
        check.expect(next == small + 16, "pool still hands out pieces from its block");
        free_root(&p, 0);
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// The once-chain is process-wide; each case runs in a child so that it starts empty
// and does not pull memory from under the character sets of other tests.
class OnceAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  static void start_empty() {
    free_charsets();
    ka_once_free();
    ka_once_extra = 4088;
  }
};

TEST_F(OnceAllocTest, BlocksAreSizedByTheRoomSeen) {
  EXPECT_EXIT(
      {
        start_empty();
        child_checks check;
        char *first = static_cast<char *>(ka_once_alloc(10, 0));
        mem_block *b1 = ka_once_root_block;
        check.expect(b1 != nullptr && b1->size == 4088 && first == start_of(b1) + 16,
                     "small request on an empty chain gets a 4088-byte block");
        check.expect(b1->room == 4088 - 16 - 16, "rounded size taken from the room");
        char *big = static_cast<char *>(ka_once_alloc(5000, 0));
        mem_block *b2 = b1->next;
        check.expect(b2 != nullptr && b2->size == 5016 && big == start_of(b2) + 16,
                     "large request gets an exact block at the end of the chain");
        check.expect(ka_once_alloc(3100, 0) == first + 16, "first fitting block is used");
        // The rooms left (952 and 0) are small, so a modest request gets a full extra.
        ka_once_alloc(1000, 0);
        mem_block *b3 = b2->next;
        check.expect(b3 != nullptr && b3->size == 4088, "small leftover rooms: extra size");
        // With a large leftover room the new block is exact.
        ka_once_alloc(3070, 0);  // fits b3, which keeps 4088 - 16 - 1000 - 3072 = 0
        ka_once_alloc(2000, 0);  // b1 has 952 left: 3808 < 4088, so 4088
        check.expect(b3->next != nullptr && b3->next->size == 4088, "fourth block");
        ka_once_alloc(2080, 0);  // b4 keeps 4088 - 16 - 2000 = 2072: does not fit
        mem_block *b5 = b3->next->next;
        check.expect(b5 != nullptr && b5->size == 2096, "roomy block seen: exact size");
        ka_once_free();
        check.expect(ka_once_root_block == nullptr, "free empties the chain");
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OnceAllocTest, FailureReportsTheBlockSizeAndReturns) {
  kasys_test::use_memory_limited_children();
  EXPECT_EXIT(
      {
        kasys_test::limit_address_space();
        start_empty();
        child_checks check;
        report_capture capture;
        check.expect(ka_once_alloc(kHugeRequest, 0) == nullptr, "quiet failure");
        check.expect(capture.reports().empty(), "quiet failure reports nothing");
        check.expect(ka_once_alloc(kHugeRequest, KA_FAIL_EXIT) == nullptr, "never exits");
        check.expect(capture.last_message() == "Out of memory (Needed 1073741840 bytes)",
                     "reports the block size: " + capture.last_message());
        check.expect(ka_once_alloc(UINT_MAX, KA_REPORT_ERROR) == nullptr,
                     "top-of-range request fails");
        check.expect(ka_once_root_block == nullptr, "chain unchanged");
        check.expect(ka_once_alloc(8, 0) != nullptr, "still serves small requests");
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
