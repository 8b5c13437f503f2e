// The library's hash table against std::unordered_map on the same keys, which is the
// limit a general-purpose table of pointers is measured against.
//
// Every record carries a 16-byte key at a fixed place (key_start/key_size, no key_of),
// and the standard map is keyed by a string_view over the same bytes, mapping to the
// same record pointer. Each benchmark times both tables on the same keys, interleaved
// iteration by iteration, and reports as counters ka_ops and std_ops (operations per
// second) and ratio = ka / std.
//   insert:      build the whole table from empty (growth included), then free it.
//   search_hit:  look up every key once, in an order unrelated to insertion.
//   search_miss: look up as many keys that are not in the table.
//
// The table's hash number is computed one byte at a time with a carried dependency,
// so on small, cache-resident tables it trails the standard map's word-wise hash; a
// miss costs a second hash as well, of the record found in the bucket's slot, to tell
// whether that slot heads the bucket at all. On tables larger than the cache both are
// bound by memory and the gap narrows.
#include <stddef.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "ka_containers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kKeySize = 16;

struct record {
  char key[kKeySize];
  unsigned id;
};

// count records with distinct random keys of letters and digits, plus a shuffled
// lookup order and as many keys that are in no record.
struct workload {
  std::vector<record> records;
  std::vector<const record *> lookup_order;
  std::vector<record> absent;
};

workload make_workload(size_t count) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 gen(4017);
  std::unordered_map<std::string_view, int> seen;
  std::vector<record> all(2 * count);
  for (size_t i = 0; i < all.size(); i++) {
    do {
      for (char &c : all[i].key) c = alphabet[gen() % (sizeof alphabet - 1)];
    } while (!seen.emplace(std::string_view(all[i].key, kKeySize), 0).second);
    all[i].id = static_cast<unsigned>(i);
  }
  workload w;
  w.records.assign(all.begin(), all.begin() + static_cast<long>(count));
  w.absent.assign(all.begin() + static_cast<long>(count), all.end());
  for (const record &r : w.records) w.lookup_order.push_back(&r);
  std::shuffle(w.lookup_order.begin(), w.lookup_order.end(), gen);
  return w;
}

const unsigned char *key_bytes(const record &r) {
  return reinterpret_cast<const unsigned char *>(r.key);
}

using std_map = std::unordered_map<std::string_view, const record *>;

void init_table(hash_table *table) {
  if (_hash_init(table, 0, offsetof(record, key), kKeySize, nullptr, nullptr, 0))
    abort();
}

void fill(hash_table *table, std::vector<record> &records) {
  for (record &r : records) {
    if (hash_insert(table, &r)) abort();
  }
}

void fill(std_map *map, const std::vector<record> &records) {
  for (const record &r : records) map->emplace(std::string_view(r.key, kKeySize), &r);
}

void report(benchmark::State &state, double operations, Clock::duration ka_time,
            Clock::duration std_time) {
  const double ka_rate = operations / std::chrono::duration<double>(ka_time).count();
  const double std_rate = operations / std::chrono::duration<double>(std_time).count();
  state.counters["ka_ops"] = benchmark::Counter(ka_rate);
  state.counters["std_ops"] = benchmark::Counter(std_rate);
  state.counters["ratio"] = ka_rate / std_rate;
}

void BM_Insert(benchmark::State &state) {
  workload w = make_workload(static_cast<size_t>(state.range(0)));
  Clock::duration ka_time{}, std_time{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    {
      hash_table table;
      init_table(&table);
      fill(&table, w.records);
      benchmark::DoNotOptimize(table.record_count);
      hash_free(&table);
    }
    Clock::time_point t1 = Clock::now();
    {
      std_map map;
      fill(&map, w.records);
      benchmark::DoNotOptimize(map.size());
    }
    Clock::time_point t2 = Clock::now();
    ka_time += t1 - t0;
    std_time += t2 - t1;
  }
  report(state, static_cast<double>(state.iterations()) * static_cast<double>(w.records.size()),
         ka_time, std_time);
}

// Looks up every key of probes (all present, or all absent) in both tables.
void search(benchmark::State &state, bool hits) {
  workload w = make_workload(static_cast<size_t>(state.range(0)));
  hash_table table;
  init_table(&table);
  fill(&table, w.records);
  std_map map;
  fill(&map, w.records);
  std::vector<const record *> probes = w.lookup_order;
  if (!hits) {
    probes.clear();
    for (const record &r : w.absent) probes.push_back(&r);
  }
  Clock::duration ka_time{}, std_time{};
  size_t ka_found = 0, std_found = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (const record *p : probes)
      ka_found += hash_search(&table, key_bytes(*p), kKeySize) != nullptr;
    Clock::time_point t1 = Clock::now();
    for (const record *p : probes) std_found += map.count(std::string_view(p->key, kKeySize));
    Clock::time_point t2 = Clock::now();
    ka_time += t1 - t0;
    std_time += t2 - t1;
  }
  const size_t want = hits ? state.iterations() * probes.size() : 0;
  if (ka_found != want || std_found != want) state.SkipWithError("lookups disagree");
  hash_free(&table);
  report(state, static_cast<double>(state.iterations()) * static_cast<double>(probes.size()),
         ka_time, std_time);
}

void BM_SearchHit(benchmark::State &state) { search(state, true); }
void BM_SearchMiss(benchmark::State &state) { search(state, false); }

BENCHMARK(BM_Insert)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_SearchHit)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_SearchMiss)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);

}  // namespace

BENCHMARK_MAIN();
