// The compressed protocol against zlib's own rate on the same blocks, which is the
// limit it can approach: everything above it is framing, copying and system calls.
//
//   compressed_result  a result set fetched over a compressed connection from the
//                      in-memory peer (streamed, every row), against zlib's uncompress
//                      of the very blocks the peer sends for it (vs_zlib, with its goal).
//   channel            one packet written, flushed and read back through a compressed
//                      channel pair, against zlib's compress + uncompress of the blocks
//                      the channel sends for it (vs_zlib, no goal); the uncompressed
//                      channel is reported beside it.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fetch_peer.h"
#include "bench/side_by_side.h"
#include "orvex.h"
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

// The blocks the compressed channel sends for one packet: the framed packet (header
// included) when it fits the channel buffer, else a buffer-full and the rest, which the
// channel writes straight from the caller's memory.
std::vector<std::string> channel_blocks(const std::string& data) {
  const std::string framed = std::string(4, '\0') + data;
  if (framed.size() <= net_buffer_length) return {framed};
  return {framed.substr(0, net_buffer_length), framed.substr(net_buffer_length)};
}

// zlib alone on the blocks: compress each as the channel would, and uncompress those
// that shrank (the channel sends the others as they are).
void zlib_round_trip(const std::vector<std::string>& blocks, std::string& packed,
                     std::string& unpacked) {
  for (const std::string& b : blocks) {
    if (b.size() < 50) continue;
    uLongf packed_len = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
             reinterpret_cast<const Bytef*>(b.data()), b.size());
    if (packed_len >= b.size()) continue;
    uLongf out_len = unpacked.size();
    uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &out_len,
               reinterpret_cast<const Bytef*>(packed.data()), packed_len);
    benchmark::DoNotOptimize(unpacked.data());
  }
}

// One packet of the given size per round: written, flushed, read back. Sizes stay
// below the socket buffer, so one thread can play both ends.
void BM_Channel(benchmark::State& state, bool compressed) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string data = make_data(size, static_cast<int>(state.range(1)));
  const std::vector<std::string> blocks = channel_blocks(data);
  std::string packed(compressBound(size + 4) + 16, '\0');
  std::string unpacked(size + 4, '\0');
  ChannelPair pair(compressed);
  if (!pair.ok) {
    state.SkipWithError("cannot set up the channels");
    return;
  }
  bench::SideBySide best;
  bool failed = false;
  for (auto _ : state) {
    const double channel = bench::time_of([&] {
      failed |= ka_net_write(&pair.writer, reinterpret_cast<const byte*>(data.data()),
                             static_cast<uint32>(size)) != 0 ||
                net_flush(&pair.writer) != 0 || ka_net_read(&pair.reader) != size;
      benchmark::DoNotOptimize(pair.reader.read_pos);
    });
    if (failed) {
      state.SkipWithError("the round trip failed");
      break;
    }
    // Keep both ends numbering from 0 as a command exchange would.
    pair.writer.seq_nr = pair.writer.compress_seq_nr = 0;
    pair.reader.seq_nr = pair.reader.compress_seq_nr = 0;
    best.add(channel, bench::time_of([&] { zlib_round_trip(blocks, packed, unpacked); }));
  }
  best.report(state, "", "vs_zlib", std::nullopt, bench::Goal::at_least,
              static_cast<double>(size), "bytes/s");
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {kText, kRandom})
    for (int size : {256, 4096, 8000, 65536}) b->Args({size, kind});
  b->ArgNames({"bytes", "random"});
  b->Iterations(2000);
}

BENCHMARK_CAPTURE(BM_Channel, compressed, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Channel, plain, false)->Apply(sizes);

// --- A compressed result set --------------------------------------------------------

fetch_bench::Peer g_peer;
constexpr double kResultGoal = 0.9;

// zlib's uncompress of every compressed block of a reply as the peer sends it.
double uncompress_blocks(const std::string& blocks, std::string& out) {
  return bench::time_of([&] {
    const auto* p = reinterpret_cast<const unsigned char*>(blocks.data());
    const unsigned char* end = p + blocks.size();
    while (p + 7 <= end) {
      const uint32_t sent = p[0] | p[1] << 8 | p[2] << 16;
      const uint32_t original = p[4] | p[5] << 8 | p[6] << 16;
      if (original != 0) {
        uLongf out_len = out.size();
        uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len, p + 7, sent);
        benchmark::DoNotOptimize(out.data());
      }
      p += 7 + sent;
    }
  });
}

void BM_CompressedResult(benchmark::State& state, size_t shape_index) {
  const fetch_bench::Shape& shape = g_peer.shape(shape_index);
  orvex_conn* conn = orvex_init(nullptr);
  if (conn == nullptr ||
      orvex_real_connect(conn, "localhost", "bench", "", nullptr, 0,
                         g_peer.socket_path().c_str(), CAP_COMPRESS) == nullptr ||
      !conn->net.compress) {
    state.SkipWithError("cannot connect with compression");
    orvex_close(conn);
    return;
  }
  std::string out(fetch_bench::kCompressedBlockData, '\0');
  bench::SideBySide best;
  for (auto _ : state) {
    uint64_t rows = 0;
    const double library = bench::time_of([&] {
      if (orvex_query(conn, shape.name.c_str()) != 0) return;
      orvex_result* res = orvex_use_result(conn);
      if (res == nullptr) return;
      while (orvex_row row = orvex_fetch_row(res)) {
        benchmark::DoNotOptimize(row);
        ++rows;
      }
      orvex_free_result(res);
    });
    if (rows != shape.rows || orvex_errno(conn) != 0) {
      state.SkipWithError(orvex_errno(conn) != 0 ? orvex_error(conn) : "wrong row count");
      break;
    }
    best.add(library, uncompress_blocks(g_peer.compressed_reply(shape_index), out));
  }
  orvex_close(conn);
  best.report(state, "compressed_result/" + shape.name, "vs_zlib", kResultGoal,
              bench::Goal::at_least, static_cast<double>(shape.rows), "rows/s");
}

BENCHMARK_CAPTURE(BM_CompressedResult, short_columns, 0)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompressedResult, wide_column, 1)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A tenth of the fetch benchmark's result sets, so that compressing them at start-up
  // stays short.
  if (!g_peer.start({{"short_columns", 100000, 10, 8}, {"wide_column", 1000, 1, 64 * 1024}},
                    true))
    return 1;
  const int status = bench::run_and_print(argc, argv);
  g_peer.stop();
  return status;
}
