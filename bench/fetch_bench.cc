// Fetching rows through the library against a plain socket reader on the identical
// byte stream.
//
// A forked peer serves two result sets encoded once in memory, each in one large
// write: 1,000,000 rows of ten 8-byte values ("short_columns") and 10,000 rows of
// one 64 KiB value ("wide_column"), over a Unix socket and loopback TCP. Every
// iteration of a library benchmark first lets the plain reader (read() into a 256 KiB
// buffer, walk the packet headers, add up every payload byte) consume one reply on
// its own connection, then times one query through the library (send, header and
// descriptors, every row, free). The reported time is the library's; the counters
// put the plain reader's rate of the same iterations beside it:
//
//   rows/s, MB/s               the library (or, for plain_reader, the plain reader)
//   plain_rows/s, plain_MB/s   the limit, measured in the same iterations
//   vs_plain                   library rate / plain reader rate
//
// MB are 10^6 bytes of the whole reply stream. Stored results also report their
// memory against the bytes their rows took on the wire: heap_MB (malloc statistics
// around orvex_store_result, less any growth of the channel buffer), pool_MB (the
// blocks of the result's row pool), wire_MB (the row packets, headers included) and
// heap/wire.
//
// A stored wide_column result is 650 MB of fresh heap per query: glibc hands the freed
// memory back to the system after each query, so every query pays the page faults
// again. GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432
// keeps it and shows the library's own cost.
//
// The encoded replies (750 MB) and a stored wide_column result (680 MB) need about
// 2 GB of memory; --rows_divisor=N shrinks both result sets N times (for profiling
// runs).
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fetch_peer.h"
#include "orvex.h"

namespace {

using Clock = std::chrono::steady_clock;

fetch_bench::Peer g_peer;

enum class Mode { plain, use, store };
enum class Transport { unix_socket, tcp };

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

orvex_conn* connect_client(Transport transport) {
  orvex_conn* conn = orvex_init(nullptr);
  if (conn == nullptr) return nullptr;
  const bool tcp = transport == Transport::tcp;
  if (orvex_real_connect(conn, tcp ? "127.0.0.1" : "localhost", "bench", "", nullptr,
                         tcp ? g_peer.tcp_port() : 0,
                         tcp ? nullptr : g_peer.socket_path().c_str(), 0) == nullptr) {
    std::fprintf(stderr, "connect: %s\n", orvex_error(conn));
    orvex_close(conn);
    return nullptr;
  }
  return conn;
}

bool connect_plain(fetch_bench::PlainReader& reader, Transport transport) {
  return transport == Transport::tcp ? reader.connect_tcp(g_peer.tcp_port())
                                     : reader.connect_unix(g_peer.socket_path());
}

uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

uint64_t pool_bytes(const mem_pool& pool) {
  uint64_t total = 0;
  for (const mem_block* b = pool.free_chain; b != nullptr; b = b->next) total += b->size;
  for (const mem_block* b = pool.full_chain; b != nullptr; b = b->next) total += b->size;
  return total;
}

struct StoreMemory {
  int64_t heap = 0;
  uint64_t pool = 0;
};

// One query through the library: the rows fetched and the time it took, leaving out
// the memory measurement of a stored result.
bool library_pass(orvex_conn* conn, const fetch_bench::Shape& shape, Mode mode, double* seconds,
                  uint64_t* rows, StoreMemory* memory) {
  *rows = 0;
  *seconds = 0;
  Clock::time_point start = Clock::now();
  if (orvex_query(conn, shape.name.c_str()) != 0) return false;
  orvex_result* res;
  if (mode == Mode::store) {
    *seconds = seconds_since(start);
    const uint64_t heap_before = heap_in_use();
    const uint32 buffer_before = conn->net.buffer_size;
    start = Clock::now();
    res = orvex_store_result(conn);
    const double store_seconds = seconds_since(start);
    if (res == nullptr) return false;
    memory->heap = static_cast<int64_t>(heap_in_use() - heap_before) -
                   static_cast<int64_t>(conn->net.buffer_size - buffer_before);
    memory->pool = pool_bytes(res->stored->pool);
    *seconds += store_seconds;
    start = Clock::now();
  } else {
    res = orvex_use_result(conn);
    if (res == nullptr) return false;
  }
  uint64_t count = 0;
  while (orvex_row row = orvex_fetch_row(res)) {
    benchmark::DoNotOptimize(row);
    ++count;
  }
  const bool clean = orvex_errno(conn) == 0;
  orvex_free_result(res);
  *seconds += seconds_since(start);
  *rows = count;
  return clean;
}

void run(benchmark::State& state, size_t shape_index, Mode mode, Transport transport) {
  const fetch_bench::Shape& shape = g_peer.shape(shape_index);
  const fetch_bench::ReplySize& size = g_peer.size(shape_index);
  fetch_bench::PlainReader plain;
  if (!connect_plain(plain, transport)) {
    state.SkipWithError("plain reader cannot connect");
    return;
  }
  orvex_conn* conn = nullptr;
  if (mode != Mode::plain && (conn = connect_client(transport)) == nullptr) {
    state.SkipWithError("library cannot connect");
    return;
  }

  double plain_seconds = 0;
  double library_seconds = 0;
  StoreMemory memory;
  for (auto _ : state) {
    uint64_t rows = 0;
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    if (!plain.fetch(shape.name, &rows, &bytes) || rows != size.rows ||
        bytes != size.stream_bytes) {
      state.SkipWithError("plain reader got a different stream");
      break;
    }
    const double plain_pass = seconds_since(start);
    plain_seconds += plain_pass;
    if (mode == Mode::plain) {
      state.SetIterationTime(plain_pass);
      continue;
    }
    double pass = 0;
    if (!library_pass(conn, shape, mode, &pass, &rows, &memory) || rows != size.rows) {
      state.SkipWithError(orvex_errno(conn) != 0 ? orvex_error(conn) : "wrong row count");
      break;
    }
    library_seconds += pass;
    state.SetIterationTime(pass);
  }
  benchmark::DoNotOptimize(plain.checksum());
  if (conn != nullptr) orvex_close(conn);

  const double n = static_cast<double>(state.iterations());
  const double rows = n * static_cast<double>(size.rows);
  const double megabytes = n * static_cast<double>(size.stream_bytes) / 1e6;
  const double seconds = mode == Mode::plain ? plain_seconds : library_seconds;
  if (seconds > 0) {
    state.counters["rows/s"] = rows / seconds;
    state.counters["MB/s"] = megabytes / seconds;
  }
  if (mode != Mode::plain && plain_seconds > 0) {
    state.counters["plain_rows/s"] = rows / plain_seconds;
    state.counters["plain_MB/s"] = megabytes / plain_seconds;
    if (library_seconds > 0) state.counters["vs_plain"] = plain_seconds / library_seconds;
  }
  if (mode == Mode::store) {
    state.counters["heap_MB"] = static_cast<double>(memory.heap) / 1e6;
    state.counters["pool_MB"] = static_cast<double>(memory.pool) / 1e6;
    state.counters["wire_MB"] = static_cast<double>(size.row_bytes) / 1e6;
    state.counters["heap/wire"] =
        static_cast<double>(memory.heap) / static_cast<double>(size.row_bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  uint32_t divisor = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows_divisor=", 15) == 0) {
      divisor = static_cast<uint32_t>(std::strtoul(argv[i] + 15, nullptr, 10));
      if (divisor == 0) divisor = 1;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::vector<fetch_bench::Shape> shapes = {
      {"short_columns", 1000000 / divisor, 10, 8},
      {"wide_column", 10000 / divisor, 1, 64 * 1024},
  };
  if (!g_peer.start(shapes)) {
    std::perror("cannot start the peer");
    return 1;
  }
  const struct {
    Mode mode;
    const char* name;
  } modes[] = {{Mode::plain, "plain_reader"}, {Mode::use, "use_result"}, {Mode::store, "store_result"}};
  const struct {
    Transport transport;
    const char* name;
  } transports[] = {{Transport::unix_socket, "unix"}, {Transport::tcp, "tcp"}};
  for (size_t s = 0; s < shapes.size(); ++s)
    for (const auto& t : transports)
      for (const auto& m : modes) {
        const std::string name = std::string("fetch/") + shapes[s].name + "/" + t.name + "/" + m.name;
        benchmark::RegisterBenchmark(name.c_str(), run, s, m.mode, t.transport)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
  benchmark::RunSpecifiedBenchmarks();
  g_peer.stop();
  benchmark::Shutdown();
  return 0;
}
