// Pool allocation against the platform allocator on the same request sequence.
//
// Each pair hands out the same small pieces (the sizes of row values and column
// descriptors) and then gives them all back: the pool with one free_root, the
// platform with one free per piece. The malloc figure is the limit the pool is
// measured against; it runs in the same binary and the same process.
//
// At 16384 pieces (about 1 MB of pool blocks) the one-shot pool loses to malloc: every
// free_root hands the whole megabyte back, glibc trims its heap, and the next round
// faults the pages in again (GLIBC_TUNABLES=glibc.malloc.trim_threshold=1000000000
// shows the pool's own cost). The refill cases are the pattern the library relies on.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "ka_memory.h"

namespace {

// Sizes cycling from 1 to 120 bytes, typical of field texts and small records.
std::vector<unsigned> request_sizes(int count) {
  std::vector<unsigned> sizes(count);
  unsigned x = 12345;
  for (unsigned &size : sizes) {
    x = x * 1103515245u + 12345u;
    size = 1 + (x >> 16) % 120;
  }
  return sizes;
}

void BM_pool_fill_and_free(benchmark::State &state) {
  std::vector<unsigned> sizes = request_sizes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    mem_pool pool;
    init_alloc_root(&pool, 8192, 0);
    for (unsigned size : sizes) benchmark::DoNotOptimize(alloc_root(&pool, size));
    free_root(&pool, 0);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_malloc_fill_and_free(benchmark::State &state) {
  std::vector<unsigned> sizes = request_sizes(static_cast<int>(state.range(0)));
  std::vector<void *> pieces(sizes.size());
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); i++) pieces[i] = malloc(sizes[i]);
    benchmark::DoNotOptimize(pieces.data());
    for (void *piece : pieces) free(piece);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A pool cleared and refilled over and over, as a streamed result's row pool is: with
// KA_MARK_BLOCKS_FREE or a kept block it should make no heap calls at all.
void BM_pool_refill_marked_free(benchmark::State &state) {
  std::vector<unsigned> sizes = request_sizes(static_cast<int>(state.range(0)));
  mem_pool pool;
  init_alloc_root(&pool, 8192, 0);
  for (auto _ : state) {
    for (unsigned size : sizes) benchmark::DoNotOptimize(alloc_root(&pool, size));
    free_root(&pool, KA_MARK_BLOCKS_FREE);
  }
  free_root(&pool, 0);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_pool_refill_kept_block(benchmark::State &state) {
  std::vector<unsigned> sizes = request_sizes(static_cast<int>(state.range(0)));
  unsigned total = 0;
  for (unsigned size : sizes) total += KA_ALIGN_SIZE(size);
  mem_pool pool;
  init_alloc_root(&pool, 8192, total);
  for (auto _ : state) {
    for (unsigned size : sizes) benchmark::DoNotOptimize(alloc_root(&pool, size));
    free_root(&pool, KA_KEEP_PREALLOC);
  }
  free_root(&pool, 0);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The row pool of a stored result of wide rows: one 64 KiB piece per row from a pool
// of 8 KiB base blocks that keep remainders of any size. Every block holds a row or
// two and keeps a remainder too small for the next, so the free chain grows with the
// rows; refilled with KA_MARK_BLOCKS_FREE, the pool's search is all that is timed.
void BM_pool_wide_rows_refill(benchmark::State &state) {
  constexpr unsigned kRowPiece = 16 + 2 * 8 + 65536 + 4;
  mem_pool pool;
  init_alloc_root(&pool, 8192, 0);
  pool.min_room = 8;
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); i++)
      benchmark::DoNotOptimize(alloc_root(&pool, kRowPiece));
    free_root(&pool, KA_MARK_BLOCKS_FREE);
  }
  free_root(&pool, 0);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The flagged allocator's cost over the platform call it wraps.
void BM_ka_malloc_free(benchmark::State &state) {
  std::vector<unsigned> sizes = request_sizes(1024);
  size_t i = 0;
  for (auto _ : state) {
    void *block = ka_malloc(sizes[i++ & 1023], 0);
    benchmark::DoNotOptimize(block);
    ka_no_flags_free(block);
  }
}

void BM_malloc_free(benchmark::State &state) {
  std::vector<unsigned> sizes = request_sizes(1024);
  size_t i = 0;
  for (auto _ : state) {
    void *block = malloc(sizes[i++ & 1023]);
    benchmark::DoNotOptimize(block);
    free(block);
  }
}

BENCHMARK(BM_pool_fill_and_free)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_malloc_fill_and_free)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_pool_refill_marked_free)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_pool_refill_kept_block)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_pool_wide_rows_refill)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ka_malloc_free);
BENCHMARK(BM_malloc_free);

}  // namespace

BENCHMARK_MAIN();
