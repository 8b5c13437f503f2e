// Escaping throughput against memcpy of the same input bytes, which is the limit an
// escaper can approach: it must at least read every byte and write it out again.
//
// Each benchmark times both operations on the same buffer, interleaved batch by batch,
// and reports them as counters: escape_Bps and memcpy_Bps (input bytes per second)
// and ratio = escape_Bps / memcpy_Bps.
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvex.h"

namespace {

enum Mix { kPlainText = 0, kTenPercentSpecial = 1, kAllSpecial = 2, kBinary = 3 };

const char kSpecials[] = {'\0', '\n', '\r', '\x1a', '"', '\'', '\\'};

// Statement-like data: plain words and digits; a tenth of the bytes special; nothing
// but special bytes; or uniformly random bytes (about 2.7% special).
std::string make_input(size_t n, int mix) {
  std::mt19937 gen(1234);
  std::string out;
  out.reserve(n);
  const char words[] = "the quick brown fox jumps over 13 lazy dogs, order 4711 shipped ";
  while (out.size() < n) {
    switch (mix) {
      case kPlainText:
        out += words[out.size() % (sizeof words - 1)];
        break;
      case kTenPercentSpecial:
        out += gen() % 10 == 0 ? kSpecials[gen() % sizeof kSpecials]
                               : words[out.size() % (sizeof words - 1)];
        break;
      case kAllSpecial:
        out += kSpecials[gen() % sizeof kSpecials];
        break;
      default:
        out += static_cast<char>(gen());
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

void BM_Escape(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string input = make_input(size, static_cast<int>(state.range(1)));
  std::vector<char> out(2 * size + 1);
  std::vector<char> copy(size);
  // Batches keep the clock reads rare next to the work for small inputs.
  const int batch = size < 4096 ? 64 : 4;
  Clock::duration escape_time{}, memcpy_time{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < batch; i++) {
      benchmark::DoNotOptimize(orvex_escape_string(out.data(), input.data(), size));
      benchmark::ClobberMemory();
    }
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < batch; i++) {
      std::memcpy(copy.data(), input.data(), size);
      benchmark::ClobberMemory();
    }
    Clock::time_point t2 = Clock::now();
    escape_time += t1 - t0;
    memcpy_time += t2 - t1;
  }
  const double bytes = static_cast<double>(state.iterations()) * batch * static_cast<double>(size);
  const double escape_rate = bytes / std::chrono::duration<double>(escape_time).count();
  const double memcpy_rate = bytes / std::chrono::duration<double>(memcpy_time).count();
  state.counters["escape_Bps"] = benchmark::Counter(escape_rate, benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
  state.counters["memcpy_Bps"] = benchmark::Counter(memcpy_rate, benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
  state.counters["ratio"] = escape_rate / memcpy_rate;
}

void mixes(benchmark::internal::Benchmark *b) {
  for (int mix : {kPlainText, kTenPercentSpecial, kAllSpecial, kBinary})
    for (int size : {64, 1024, 65536}) b->Args({size, mix});
  b->ArgNames({"bytes", "mix"});
}

BENCHMARK(BM_Escape)->Apply(mixes);

}  // namespace

BENCHMARK_MAIN();
