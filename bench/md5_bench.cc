// ka_MD5 against OpenSSL's MD5 on the same buffers, in the same three-call form
// (initialise, one update, final). The figure is ka_MD5's rate over OpenSSL's, best
// batch of each.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level MD5 calls are the like-for-like limit
#include <openssl/md5.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/side_by_side.h"
#include "ka_files.h"

namespace {

constexpr double kGoal = 0.95;

void BM_MD5(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> input(size);
  for (size_t i = 0; i < size; i++) input[i] = static_cast<unsigned char>(i * 131 + 7);
  const int batch = static_cast<int>(std::max<size_t>(1, (1 << 20) / size));
  unsigned char ours[16];
  unsigned char theirs[16];
  bench::SideBySide best;
  for (auto _ : state) {
    const double library = bench::time_of([&] {
      for (int i = 0; i < batch; i++) {
        ka_md5_ctx context;
        ka_MD5Init(&context);
        ka_MD5Update(&context, input.data(), static_cast<unsigned>(size));
        ka_MD5Final(ours, &context);
        benchmark::DoNotOptimize(ours);
      }
    });
    const double limit = bench::time_of([&] {
      for (int i = 0; i < batch; i++) {
        MD5_CTX context;
        MD5_Init(&context);
        MD5_Update(&context, input.data(), size);
        MD5_Final(theirs, &context);
        benchmark::DoNotOptimize(theirs);
      }
    });
    best.add(library, limit);
  }
  if (std::string(reinterpret_cast<char*>(ours), 16) !=
      std::string(reinterpret_cast<char*>(theirs), 16)) {
    state.SkipWithError("the digests differ");
    return;
  }
  best.report(state, "md5/" + std::to_string(size), "vs_openssl", kGoal, bench::Goal::at_least,
              static_cast<double>(batch) * static_cast<double>(size), "bytes/s");
}

BENCHMARK(BM_MD5)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20)->Iterations(100);

}  // namespace

int main(int argc, char** argv) { return bench::run_and_print(argc, argv); }
