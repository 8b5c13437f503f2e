// The library's case-insensitive comparisons (through the default character set's
// upper-case table) against the platform's strcasecmp / strncasecmp on the same
// strings, which is the limit a byte-table comparison is measured against.
//
// Every pair holds a text and the same text with its letters' case flipped, so each
// comparison walks the whole text and answers "equal". Each benchmark times both
// functions on the same pairs, interleaved batch by batch, and reports as counters
// ka_Bps and platform_Bps (text bytes compared per second) and ratio = ka / platform.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ka_charset.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pairs {
  std::vector<std::string> left, right;
  size_t bytes = 0;  // text bytes one pass over all pairs compares
};

// About 128 KiB of text per side (so both sides stay in the cache), of ASCII letters,
// digits and punctuation (where the C locale's folding and latin1's agree).
Pairs make_pairs(size_t length) {
  std::mt19937 gen(99);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-. ";
  Pairs p;
  const size_t count = std::clamp<size_t>((128 << 10) / (length + 1), 16, 4096);
  for (size_t i = 0; i < count; i++) {
    std::string s, t;
    for (size_t j = 0; j < length; j++) {
      char c = alphabet[gen() % alphabet.size()];
      s += c;
      t += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32)
           : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32)
                                    : c;
    }
    p.left.push_back(std::move(s));
    p.right.push_back(std::move(t));
    p.bytes += length + 1;  // the terminating NULs are compared too
  }
  return p;
}

void report(benchmark::State &state, double bytes, Clock::duration ka_time,
            Clock::duration platform_time) {
  const double ka_rate = bytes / std::chrono::duration<double>(ka_time).count();
  const double platform_rate = bytes / std::chrono::duration<double>(platform_time).count();
  state.counters["ka_Bps"] =
      benchmark::Counter(ka_rate, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["platform_Bps"] = benchmark::Counter(
      platform_rate, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["ratio"] = ka_rate / platform_rate;
}

// ka_strcasecmp against strcasecmp.
void BM_StrCaseCmp(benchmark::State &state) {
  const Pairs p = make_pairs(static_cast<size_t>(state.range(0)));
  Clock::duration ka_time{}, platform_time{};
  int sum = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < p.left.size(); i++)
      sum += ka_strcasecmp(p.left[i].c_str(), p.right[i].c_str());
    Clock::time_point t1 = Clock::now();
    for (size_t i = 0; i < p.left.size(); i++)
      sum += strcasecmp(p.left[i].c_str(), p.right[i].c_str());
    Clock::time_point t2 = Clock::now();
    ka_time += t1 - t0;
    platform_time += t2 - t1;
  }
  if (sum != 0) state.SkipWithError("a pair compared unequal");
  report(state, static_cast<double>(state.iterations()) * static_cast<double>(p.bytes), ka_time,
         platform_time);
}

// ka_casecmp (counted length) against strncasecmp with the same length.
void BM_CaseCmpLength(benchmark::State &state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const Pairs p = make_pairs(length);
  Clock::duration ka_time{}, platform_time{};
  int sum = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < p.left.size(); i++)
      sum += ka_casecmp(p.left[i].data(), p.right[i].data(), static_cast<unsigned>(length));
    Clock::time_point t1 = Clock::now();
    for (size_t i = 0; i < p.left.size(); i++)
      sum += strncasecmp(p.left[i].data(), p.right[i].data(), length);
    Clock::time_point t2 = Clock::now();
    ka_time += t1 - t0;
    platform_time += t2 - t1;
  }
  if (sum != 0) state.SkipWithError("a pair compared unequal");
  report(state, static_cast<double>(state.iterations()) * static_cast<double>(p.left.size()) *
                    static_cast<double>(length),
         ka_time, platform_time);
}

BENCHMARK(BM_StrCaseCmp)->Arg(8)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_CaseCmpLength)->Arg(8)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
