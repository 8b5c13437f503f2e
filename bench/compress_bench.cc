// The compressed packet path (write, flush, read back through a socket pair) against
// zlib's own compress + uncompress of the same blocks, which is the limit the path can
// approach: everything above it is framing, copying and system calls.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvex_net.h"

namespace {

enum DataKind { kText = 0, kRandom = 1 };

// Row-like text (compressible, as result rows usually are) or random bytes (stored).
std::string make_data(size_t n, int kind) {
  std::string out;
  out.reserve(n + 64);
  std::mt19937 gen(42);
  if (kind == kRandom) {
    while (out.size() < n) out.push_back(static_cast<char>(gen()));
    return out;
  }
  char row[96];
  for (unsigned i = 0; out.size() < n; ++i) {
    const int len = std::snprintf(row, sizeof row, "%u\tcustomer-%05u\t%u.%02u\t2003-%02u-%02u\n",
                                  i, static_cast<unsigned>(gen() % 100000),
                                  static_cast<unsigned>(gen() % 10000),
                                  static_cast<unsigned>(gen() % 100), 1 + i % 12, 1 + i % 28);
    out.append(row, static_cast<size_t>(len));
  }
  out.resize(n);
  return out;
}

// Two compressed channels facing each other over a Unix socket pair.
struct ChannelPair {
  int fds[2] = {-1, -1};
  vio* writer_vio = nullptr;
  vio* reader_vio = nullptr;
  net_channel writer{};
  net_channel reader{};
  bool ok = false;

  explicit ChannelPair(bool compressed) {
    signal(SIGPIPE, SIG_IGN);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    writer_vio = vio_new(fds[0], VIO_KIND_UNIX, true);
    reader_vio = vio_new(fds[1], VIO_KIND_UNIX, true);
    if (!writer_vio || !reader_vio) return;
    if (ka_net_init(&writer, writer_vio) != 0 || ka_net_init(&reader, reader_vio) != 0) return;
    writer.compress = reader.compress = compressed;
    ok = true;
  }
  ~ChannelPair() {
    net_end(&writer);
    net_end(&reader);
    vio_delete(writer_vio);
    vio_delete(reader_vio);
  }
};

// One packet of the given size per iteration: written, flushed, read back. Sizes stay
// below the socket buffer, so one thread can play both ends.
void run_channel(benchmark::State& state, bool compressed) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string data = make_data(size, static_cast<int>(state.range(1)));
  ChannelPair pair(compressed);
  if (!pair.ok) {
    state.SkipWithError("cannot set up the channels");
    return;
  }
  for (auto _ : state) {
    if (ka_net_write(&pair.writer, reinterpret_cast<const byte*>(data.data()),
                     static_cast<uint32>(size)) != 0 ||
        net_flush(&pair.writer) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    const uint32 got = ka_net_read(&pair.reader);
    if (got != size) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(pair.reader.read_pos);
    // Keep both ends numbering from 0 as a command exchange would.
    pair.writer.seq_nr = pair.writer.compress_seq_nr = 0;
    pair.reader.seq_nr = pair.reader.compress_seq_nr = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_CompressedChannel(benchmark::State& state) { run_channel(state, true); }
void BM_PlainChannel(benchmark::State& state) { run_channel(state, false); }

// zlib alone on the blocks the compressed channel sends for one packet: the framed
// packet (header included) when it fits the channel buffer, else a buffer-full and
// the rest, which the channel writes straight from the caller's memory.
void BM_ZlibBaseline(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string framed =
      std::string(4, '\0') + make_data(size, static_cast<int>(state.range(1)));
  std::vector<std::string> blocks;
  if (framed.size() <= net_buffer_length) {
    blocks.push_back(framed);
  } else {
    blocks.push_back(framed.substr(0, net_buffer_length));
    blocks.push_back(framed.substr(net_buffer_length));
  }
  std::string packed(compressBound(framed.size()) + 16, '\0');
  std::string unpacked(framed.size(), '\0');
  for (auto _ : state) {
    for (const std::string& b : blocks) {
      if (b.size() < 50) continue;
      uLongf packed_len = packed.size();
      compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
               reinterpret_cast<const Bytef*>(b.data()), b.size());
      if (packed_len >= b.size()) continue;  // the channel sends such blocks as they are
      uLongf out_len = unpacked.size();
      uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &out_len,
                 reinterpret_cast<const Bytef*>(packed.data()), packed_len);
      benchmark::DoNotOptimize(unpacked.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {kText, kRandom})
    for (int size : {256, 4096, 8000, 65536}) b->Args({size, kind});
  b->ArgNames({"bytes", "random"});
}

BENCHMARK(BM_ZlibBaseline)->Apply(sizes);
BENCHMARK(BM_CompressedChannel)->Apply(sizes);
BENCHMARK(BM_PlainChannel)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
