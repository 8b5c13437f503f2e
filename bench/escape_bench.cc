// Escaping throughput against memcpy of the same input bytes, which is the limit an
// escaper can approach: it must at least read every byte and write it out again.
//
// Each benchmark times both operations on the same buffer, interleaved batch by batch,
// and reports escaping's input rate over memcpy's (vs_memcpy, best batch of each)
// next to its goal: plain text and text with 10% special bytes have one. Sizes run
// from a short value (16 bytes) to 64 KiB.
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/side_by_side.h"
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

// The goal of each mix against memcpy; the others are reported without one.
std::optional<double> goal_of(int mix) {
  if (mix == kPlainText) return 0.7;
  if (mix == kTenPercentSpecial) return 0.25;
  return std::nullopt;
}

const char *mix_name(int mix) {
  static const char *const kNames[] = {"plain_text", "ten_percent_special", "all_special",
                                       "binary"};
  return kNames[mix];
}

void BM_Escape(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int mix = static_cast<int>(state.range(1));
  const std::string input = make_input(size, mix);
  std::vector<char> out(2 * size + 1);
  std::vector<char> copy(2 * size + 1);
  // Batches keep the clock reads rare next to the work for small inputs.
  const int batch = size < 4096 ? 256 : 8;
  bench::SideBySide best;
  for (auto _ : state) {
    const double escape = bench::time_of([&] {
      for (int i = 0; i < batch; i++) {
        benchmark::DoNotOptimize(orvex_escape_string(out.data(), input.data(), size));
        benchmark::ClobberMemory();
      }
    });
    const double memcpy_time = bench::time_of([&] {
      for (int i = 0; i < batch; i++) {
        std::memcpy(copy.data(), input.data(), size);
        benchmark::ClobberMemory();
      }
    });
    best.add(escape, memcpy_time);
  }
  best.report(state, std::string("escape/") + mix_name(mix) + "/" + std::to_string(size),
              "vs_memcpy", goal_of(mix), bench::Goal::at_least,
              static_cast<double>(batch) * static_cast<double>(size), "bytes/s");
}

void mixes(benchmark::internal::Benchmark *b) {
  for (int mix : {kPlainText, kTenPercentSpecial, kAllSpecial, kBinary})
    for (int size : {16, 64, 1024, 65536}) b->Args({size, mix});
  b->ArgNames({"bytes", "mix"});
}

BENCHMARK(BM_Escape)->Apply(mixes)->Iterations(200);

}  // namespace

int main(int argc, char **argv) { return bench::run_and_print(argc, argv); }
