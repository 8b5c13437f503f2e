// Fetching rows through the library against a plain socket reader on the identical
// byte stream.
//
// A forked peer serves two result sets encoded once in memory, each in one large
// write: 1,000,000 rows of ten 8-byte values ("short_columns") and 10,000 rows of
// one 64 KiB value ("wide_column"), over a Unix socket and loopback TCP. Three
// figures per shape and transport, each the plain reader's best time over the
// library's best for the same reply:
//
//   use_result     streamed, warm: every round lets the plain reader (read() into one
//                  reused 256 KiB buffer, walk the packet headers, add up every payload
//                  byte) consume one reply on its own connection, then times one query
//                  through the library (send, header and descriptors, every row, free).
//   store_result   stored, warm: the same with orvex_store_result.
//   first_store    the first stored result of a fresh process against a plain reader
//                  writing the whole stream into freshly allocated memory, also in a
//                  fresh process: every round runs this program again twice (one
//                  process per measurement), and times the query through the last
//                  fetched row (connect and the final free are not timed, in both).
//
// Counters: vs_plain (the figure) next to its goal; rows/s and MB/s of the library's
// best round and limit_rows/s of the plain reader's. MB are 10^6 bytes of the whole
// reply stream. Stored results also report their memory against the bytes their rows
// took on the wire: heap_MB (malloc statistics around orvex_store_result, less any
// growth of the channel buffer), pool_MB (the blocks of the result's row pool), wire_MB
// (the row packets, headers included) and heap/wire. A table of all figures with
// their goals closes the run.
//
// A stored wide_column result is 650 MB of fresh heap per query: glibc hands the freed
// memory back to the system after each query, so every query pays the page faults
// again. GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432
// keeps it and shows the library's own cost.
//
// The encoded replies (750 MB) and a stored wide_column result (680 MB) need about
// 2 GB of memory; --rows_divisor=N shrinks both result sets N times (for profiling
// runs), --rounds=N sets the rounds per figure (default 6). --result_memory=BYTES
// sets OPT_RESULT_MEMORY on the library's connections (default: the library's own):
// a limit above a stored result's pool lets the warm store_result rounds reuse the
// blocks of the round before, and their heap_MB then shows only new growth.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fetch_peer.h"
#include "bench/side_by_side.h"
#include "orvex.h"

namespace {

using bench::Clock;
using bench::seconds_since;

fetch_bench::Peer g_peer;

enum class Mode { use, store, first_store };
enum class Transport { unix_socket, tcp };

struct Target {
  Transport transport;
  std::string socket_path;
  uint16_t port;
};

Target peer_target(Transport transport) {
  return {transport, g_peer.socket_path(), g_peer.tcp_port()};
}

std::vector<fetch_bench::Shape> shapes_for(uint32_t divisor) {
  return {
      {"short_columns", 1000000 / divisor, 10, 8},
      {"wide_column", 10000 / divisor, 1, 64 * 1024},
  };
}

// The goal of each figure, by shape and mode.
double goal_of(size_t shape, Mode mode) {
  static constexpr double kGoals[2][3] = {{0.7, 0.5, 0.4}, {0.95, 0.9, 0.8}};
  return kGoals[shape][static_cast<int>(mode)];
}

uint32_t g_result_memory = 0;  // OPT_RESULT_MEMORY of every library connection

orvex_conn* connect_client(const Target& target) {
  orvex_conn* conn = orvex_init(nullptr);
  if (conn == nullptr) return nullptr;
  orvex_options(conn, OPT_RESULT_MEMORY, &g_result_memory);
  const bool tcp = target.transport == Transport::tcp;
  if (orvex_real_connect(conn, tcp ? "127.0.0.1" : "localhost", "bench", "", nullptr,
                         tcp ? target.port : 0, tcp ? nullptr : target.socket_path.c_str(),
                         0) == nullptr) {
    std::fprintf(stderr, "connect: %s\n", orvex_error(conn));
    orvex_close(conn);
    return nullptr;
  }
  return conn;
}

bool connect_plain(fetch_bench::PlainReader& reader, const Target& target) {
  return target.transport == Transport::tcp ? reader.connect_tcp(target.port)
                                            : reader.connect_unix(target.socket_path);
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
// the memory measurement of a stored result. The result is freed inside the timing
// unless `keep` is given, which receives it instead.
bool library_pass(orvex_conn* conn, const char* query, bool store, double* seconds,
                  uint64_t* rows, StoreMemory* memory, orvex_result** keep = nullptr) {
  *rows = 0;
  *seconds = 0;
  Clock::time_point start = Clock::now();
  if (orvex_query(conn, query) != 0) return false;
  orvex_result* res;
  if (store) {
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
  if (keep == nullptr) orvex_free_result(res);
  *seconds += seconds_since(start);
  if (keep != nullptr) *keep = res;
  *rows = count;
  return clean;
}

// --- First results, one fresh process per measurement ---------------------------------

// What a fresh process is asked to measure.
struct FreshRun {
  bool library = false;  // else the plain reader into fresh memory
  Target target;
  std::string query;
  uint64_t stream_bytes = 0;
};

// The body of a fresh process: connects, measures one reply and prints the seconds and
// the rows it saw. Returns the exit status.
int fresh_child(const FreshRun& run) {
  uint64_t rows = 0;
  double seconds = 0;
  if (run.library) {
    orvex_conn* conn = connect_client(run.target);
    if (conn == nullptr) return 1;
    StoreMemory memory;
    orvex_result* res = nullptr;
    if (!library_pass(conn, run.query.c_str(), true, &seconds, &rows, &memory, &res)) return 1;
    std::printf("%.9f %llu\n", seconds, static_cast<unsigned long long>(rows));
    orvex_free_result(res);
    orvex_close(conn);
    return 0;
  }
  fetch_bench::PlainReader plain;
  if (!connect_plain(plain, run.target)) return 1;
  uint64_t bytes = 0;
  const Clock::time_point start = Clock::now();
  if (!plain.fetch_into_fresh_memory(run.query, run.stream_bytes, &rows, &bytes) ||
      bytes != run.stream_bytes)
    return 1;
  seconds = seconds_since(start);
  std::printf("%.9f %llu\n", seconds, static_cast<unsigned long long>(rows));
  plain.quit();
  return 0;
}

// Runs this program again as a fresh process measuring `run`; false when it fails.
bool run_fresh(const FreshRun& run, double* seconds, uint64_t* rows) {
  const std::vector<std::string> args = {
      "/proc/self/exe",
      std::string("--fresh_child=") + (run.library ? "library" : "plain"),
      "--query=" + run.query,
      std::string("--transport=") + (run.target.transport == Transport::tcp ? "tcp" : "unix"),
      "--socket=" + run.target.socket_path,
      "--port=" + std::to_string(run.target.port),
      "--bytes=" + std::to_string(run.stream_bytes),
  };
  int out[2];
  if (pipe(out) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char text[128] = {};
  size_t have = 0;
  ssize_t n;
  while (have < sizeof text - 1 && (n = read(out[0], text + have, sizeof text - 1 - have)) > 0)
    have += static_cast<size_t>(n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  unsigned long long got = 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(text, "%lf %llu", seconds, &got) == 2 && (*rows = got, true);
}

// --- The benchmarks -------------------------------------------------------------------

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::use:
      return "use_result";
    case Mode::store:
      return "store_result";
    default:
      return "first_store";
  }
}

void report(benchmark::State& state, const std::string& name, const bench::SideBySide& best,
            size_t shape_index, Mode mode) {
  const fetch_bench::ReplySize& size = g_peer.size(shape_index);
  best.report(state, name, "vs_plain", goal_of(shape_index, mode), bench::Goal::at_least,
              static_cast<double>(size.rows), "rows/s");
  if (!best.empty())
    state.counters["MB/s"] = static_cast<double>(size.stream_bytes) / 1e6 / best.library_best();
}

void run_warm(benchmark::State& state, const std::string& name, size_t shape_index, Mode mode,
              Transport transport) {
  const fetch_bench::Shape& shape = g_peer.shape(shape_index);
  const fetch_bench::ReplySize& size = g_peer.size(shape_index);
  const Target target = peer_target(transport);
  fetch_bench::PlainReader plain;
  orvex_conn* conn = nullptr;
  if (!connect_plain(plain, target) || (conn = connect_client(target)) == nullptr) {
    state.SkipWithError("cannot connect");
    return;
  }
  bench::SideBySide best;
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
    double pass = 0;
    if (!library_pass(conn, shape.name.c_str(), mode == Mode::store, &pass, &rows, &memory) ||
        rows != size.rows) {
      state.SkipWithError(orvex_errno(conn) != 0 ? orvex_error(conn) : "wrong row count");
      break;
    }
    best.add(pass, plain_pass);
    state.SetIterationTime(pass);
  }
  benchmark::DoNotOptimize(plain.checksum());
  orvex_close(conn);
  report(state, name, best, shape_index, mode);
  if (mode == Mode::store) {
    state.counters["heap_MB"] = static_cast<double>(memory.heap) / 1e6;
    state.counters["pool_MB"] = static_cast<double>(memory.pool) / 1e6;
    state.counters["wire_MB"] = static_cast<double>(size.row_bytes) / 1e6;
    state.counters["heap/wire"] =
        static_cast<double>(memory.heap) / static_cast<double>(size.row_bytes);
  }
}

void run_first(benchmark::State& state, const std::string& name, size_t shape_index,
               Transport transport) {
  const fetch_bench::Shape& shape = g_peer.shape(shape_index);
  const fetch_bench::ReplySize& size = g_peer.size(shape_index);
  FreshRun run;
  run.target = peer_target(transport);
  run.query = shape.name;
  run.stream_bytes = size.stream_bytes;
  bench::SideBySide best;
  for (auto _ : state) {
    double plain_seconds = 0;
    double library_seconds = 0;
    uint64_t plain_rows = 0;
    uint64_t library_rows = 0;
    run.library = false;
    const bool plain_ok = run_fresh(run, &plain_seconds, &plain_rows);
    run.library = true;
    if (!plain_ok || !run_fresh(run, &library_seconds, &library_rows) ||
        plain_rows != size.rows || library_rows != size.rows) {
      state.SkipWithError("a fresh process failed or got a different stream");
      break;
    }
    best.add(library_seconds, plain_seconds);
    state.SetIterationTime(library_seconds);
  }
  report(state, name, best, shape_index, Mode::first_store);
}

// The value of a --name=value argument, or null.
const char* flag_value(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A fresh process of the first-result figure measures one reply and exits.
  if (argc > 1 && flag_value(argv[1], "--fresh_child") != nullptr) {
    FreshRun run;
    for (int i = 1; i < argc; ++i) {
      const char* v;
      if ((v = flag_value(argv[i], "--fresh_child")) != nullptr)
        run.library = std::strcmp(v, "library") == 0;
      else if ((v = flag_value(argv[i], "--query")) != nullptr)
        run.query = v;
      else if ((v = flag_value(argv[i], "--transport")) != nullptr)
        run.target.transport = std::strcmp(v, "tcp") == 0 ? Transport::tcp : Transport::unix_socket;
      else if ((v = flag_value(argv[i], "--socket")) != nullptr)
        run.target.socket_path = v;
      else if ((v = flag_value(argv[i], "--port")) != nullptr)
        run.target.port = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
      else if ((v = flag_value(argv[i], "--bytes")) != nullptr)
        run.stream_bytes = std::strtoull(v, nullptr, 10);
    }
    return fresh_child(run);
  }

  benchmark::Initialize(&argc, argv);
  uint32_t divisor = 1;
  int rounds = 6;
  for (int i = 1; i < argc; ++i) {
    const char* v;
    if ((v = flag_value(argv[i], "--rows_divisor")) != nullptr) {
      divisor = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      if (divisor == 0) divisor = 1;
    } else if ((v = flag_value(argv[i], "--rounds")) != nullptr) {
      rounds = std::max(1, std::atoi(v));
    } else if ((v = flag_value(argv[i], "--result_memory")) != nullptr) {
      g_result_memory = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  const std::vector<fetch_bench::Shape> shapes = shapes_for(divisor);
  if (!g_peer.start(shapes)) {
    std::perror("cannot start the peer");
    return 1;
  }
  const struct {
    Transport transport;
    const char* name;
  } transports[] = {{Transport::unix_socket, "unix"}, {Transport::tcp, "tcp"}};
  for (size_t s = 0; s < shapes.size(); ++s)
    for (const auto& t : transports)
      for (Mode mode : {Mode::use, Mode::store, Mode::first_store}) {
        const std::string name =
            std::string("fetch/") + shapes[s].name + "/" + t.name + "/" + mode_name(mode);
        benchmark::internal::Benchmark* b =
            mode == Mode::first_store
                ? benchmark::RegisterBenchmark(name.c_str(), run_first, name, s, t.transport)
                : benchmark::RegisterBenchmark(name.c_str(), run_warm, name, s, mode, t.transport);
        b->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);
      }
  benchmark::RunSpecifiedBenchmarks();
  g_peer.stop();
  bench::print_figures();
  benchmark::Shutdown();
  return 0;
}
