// Many connections from one thread against a thread per connection, 500 connections
// to orvex-peer (a child process, Unix socket, no delay) with 20 "SELECT 1" each,
// measured in the same run:
//
//   one thread  every handle connected with orvex_connect_start / orvex_connect_poll
//               and its statements run with orvex_start_query / orvex_take_result,
//               all driven by one poll() loop; once with one statement outstanding
//               per connection (like a blocking thread), once with all 20 pipelined.
//   threads     500 threads, each orvex_real_connect and then 20 blocking
//               orvex_query + orvex_store_result + orvex_free_result.
//
// The timed part is the statements, once every connection is up; the figure is the
// one thread's statements per second over the threads' (vs_threads, goal at least 1).
// Each round of each side runs in a child process of its own, so that the memory it
// reports is its own: the growth of the process's resident memory from before the
// first handle to all 500 connected (the threads' stacks and arenas included). As a
// reference, the same is measured for 500 blocking handles connected from one thread.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/nonblocking_driver.h"
#include "bench/side_by_side.h"
#include "orvex.h"
#include "tests/support/peer_process.h"

namespace {

constexpr int kConnections = 500;
constexpr int kStatements = 20;
constexpr double kGoal = 1.0;
constexpr const char* kStatement = "SELECT 1";
// Connects under way at once from the one thread: the peer's listen backlog (128)
// turns a burst beyond it into refused connects on a Unix socket.
constexpr int kConnectsInFlight = 64;

orvex_test::PeerProcess* g_peer = nullptr;

// The process's resident memory in bytes.
long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// What one round of one side measured, sent from its child process.
struct Round {
  bool ok = false;
  double connect_seconds = 0;
  double statement_seconds = 0;
  long connected_bytes = 0;  // resident memory grown by the connected handles
};

bench::Endpoint peer_endpoint() { return {nullptr, 0, g_peer->socket_path().c_str()}; }

// ---- One thread, every connection non-blocking -----------------------------------

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One connection of the poll loop and what it waits for.
struct Slot {
  orvex_conn* conn = nullptr;
  int status = ORVEX_NB_DONE;  // what the last call waits for
  int64_t deadline = -1;       // when that wait counts as lost (now_millis), -1: never
  int sent = 0;                // statements sent
  int statements = 0;          // replies taken

  // Records the outcome of the last call, and when its wait runs out: the loop asks
  // the handle once per call, not once per wait.
  void waits(int outcome) {
    status = outcome;
    const long left = orvex_time_left(conn);
    deadline = left < 0 ? -1 : now_millis() + left;
  }
};

// Runs step on every slot whose wait is over until none waits any more, polling all
// their descriptors together. step returns the slot's next status. False when a step
// failed (ORVEX_NB_ERROR).
template <class Step>
bool drive_all(std::vector<Slot>& slots, Step step) {
  std::vector<pollfd> fds;
  std::vector<Slot*> waiting;
  for (;;) {
    fds.clear();
    waiting.clear();
    int64_t first_deadline = -1;
    for (Slot& s : slots) {
      if (s.status != ORVEX_NB_READ && s.status != ORVEX_NB_WRITE) continue;
      fds.push_back({orvex_socket(s.conn),
                     static_cast<short>(s.status == ORVEX_NB_READ ? POLLIN : POLLOUT), 0});
      waiting.push_back(&s);
      if (s.deadline >= 0 && (first_deadline < 0 || s.deadline < first_deadline))
        first_deadline = s.deadline;
    }
    if (waiting.empty()) return true;
    const int timeout =
        first_deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, first_deadline - now_millis()));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return false;
    const int64_t now = now_millis();
    for (size_t i = 0; i < waiting.size(); i++) {
      Slot& s = *waiting[i];
      // A slot whose time ran out is stepped too: the call then reports the loss.
      if (fds[i].revents == 0 && (s.deadline < 0 || s.deadline > now)) continue;
      s.waits(step(s));
      if (s.status == ORVEX_NB_ERROR) {
        std::fprintf(stderr, "connection failed: %u %s\n", orvex_errno(s.conn), orvex_error(s.conn));
        return false;
      }
    }
  }
}

// Connects every slot, at most kConnectsInFlight at a time: each connect that
// completes starts the next.
bool connect_all(std::vector<Slot>& slots) {
  const bench::Endpoint to = peer_endpoint();
  size_t started = 0;
  auto start_next = [&] {
    // A connect the server sees through before the call returns frees its place at
    // once: the next one starts right away.
    int status;
    do {
      Slot& s = slots[started++];
      s.conn = orvex_init(nullptr);
      if (s.conn == nullptr) return false;
      s.waits(orvex_connect_start(s.conn, "localhost", "bench", "", nullptr, 0, to.path, 0));
      status = s.status;
      if (status == ORVEX_NB_ERROR) {
        std::fprintf(stderr, "connect: %u %s\n", orvex_errno(s.conn), orvex_error(s.conn));
        return false;
      }
    } while (status == ORVEX_NB_DONE && started < slots.size());
    return true;
  };
  while (started < slots.size() && started < static_cast<size_t>(kConnectsInFlight))
    if (!start_next()) return false;
  return drive_all(slots, [&](Slot& s) {
    const int status = orvex_connect_poll(s.conn);
    if (status == ORVEX_NB_DONE && started < slots.size() && !start_next()) return ORVEX_NB_ERROR;
    return status;
  });
}

// Sends statements until `depth` are outstanding or all were sent. READ when the
// replies are what the slot waits for now, WRITE while a statement is still going out.
int send_more(Slot& s, int depth) {
  while (s.sent < kStatements && s.sent - s.statements < depth) {
    const int status = orvex_start_query(s.conn, kStatement, 0);
    if (status == ORVEX_NB_ERROR) return status;
    s.sent++;
    if (status == ORVEX_NB_WRITE) return status;
  }
  return ORVEX_NB_READ;
}

// Takes every reply that is whole, sending more statements as replies come in, until
// all are done.
int take_statements(Slot& s, int depth) {
  for (;;) {
    orvex_result* result = nullptr;
    int status = orvex_take_result(s.conn, &result);
    if (status != ORVEX_NB_DONE) return status;
    const bool ok = bench::one_row_of(result, "1");
    orvex_free_result(result);
    if (!ok) return ORVEX_NB_ERROR;
    if (++s.statements == kStatements) return ORVEX_NB_DONE;
    status = send_more(s, depth);
    if (status != ORVEX_NB_READ) return status;
  }
}

// All connections at once from one thread, each with up to `depth` statements
// outstanding.
Round one_thread_round(int depth) {
  Round round;
  const long before = resident_bytes();
  std::vector<Slot> slots(kConnections);
  round.connect_seconds = bench::time_of([&] { round.ok = connect_all(slots); });
  round.connected_bytes = resident_bytes() - before;
  if (round.ok) {
    round.statement_seconds = bench::time_of([&] {
      for (Slot& s : slots) s.waits(send_more(s, depth));
      round.ok = std::none_of(slots.begin(), slots.end(),
                              [](const Slot& s) { return s.status == ORVEX_NB_ERROR; }) &&
                 drive_all(slots, [depth](Slot& s) { return take_statements(s, depth); });
    });
  }
  for (Slot& s : slots) orvex_close(s.conn);
  return round;
}

// The same handles connected one after the other with orvex_real_connect from one
// thread: what a connected handle costs without a thread or the non-blocking state.
Round blocking_handles_round() {
  Round round;
  const long before = resident_bytes();
  std::vector<orvex_conn*> conns;
  round.connect_seconds = bench::time_of([&] {
    for (int i = 0; i < kConnections; i++) {
      orvex_conn* conn = bench::connect_blocking(peer_endpoint(), "bench");
      if (conn == nullptr) return;
      conns.push_back(conn);
    }
  });
  round.connected_bytes = resident_bytes() - before;
  round.ok = conns.size() == static_cast<size_t>(kConnections);
  for (orvex_conn* conn : conns) orvex_close(conn);
  return round;
}

// ---- A thread per connection, blocking -------------------------------------------

// Holds the threads once connected until the timed part starts, and counts them in.
class StartLine {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    arrived_++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_for_all(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ == n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

bool blocking_session(StartLine& start) {
  orvex_conn* conn = bench::connect_blocking(peer_endpoint(), "bench");
  start.arrive();
  bool ok = conn != nullptr;
  for (int i = 0; ok && i < kStatements; i++) {
    ok = orvex_query(conn, kStatement) == 0;
    orvex_result* result = ok ? orvex_store_result(conn) : nullptr;
    ok = ok && bench::one_row_of(result, "1");
    if (!ok && conn != nullptr)
      std::fprintf(stderr, "statement: %u %s\n", orvex_errno(conn), orvex_error(conn));
    orvex_free_result(result);
  }
  orvex_close(conn);
  orvex_thread_end();
  return ok;
}

Round threads_round() {
  Round round;
  const long before = resident_bytes();
  StartLine start;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kConnections);
  const auto connect_start = bench::Clock::now();
  for (int i = 0; i < kConnections; i++)
    threads.emplace_back([&] {
      if (!blocking_session(start)) failures++;
    });
  start.wait_for_all(kConnections);
  round.connect_seconds = bench::seconds_since(connect_start);
  round.connected_bytes = resident_bytes() - before;
  round.statement_seconds = bench::time_of([&] {
    start.open();
    for (std::thread& t : threads) t.join();
  });
  round.ok = failures.load() == 0;
  return round;
}

// ---- Rounds in child processes ---------------------------------------------------

// Runs body in a child process and returns what it measured (ok false when the child
// failed).
template <class Body>
Round in_child(Body body) {
  Round round;
  int out[2];
  if (::pipe(out) != 0) return round;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return round;
  }
  if (pid == 0) {
    ::close(out[0]);
    const Round measured = body();
    const bool written = ::write(out[1], &measured, sizeof measured) == sizeof measured;
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  Round measured;
  if (::read(out[0], &measured, sizeof measured) == sizeof measured) round = measured;
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) round.ok = false;
  return round;
}

// Waits until the peer has ended the sessions of the round before (it takes at most
// 512 at once): until its process list shows only the connection that asks.
bool wait_for_idle_peer() {
  orvex_conn* conn = bench::connect_blocking(peer_endpoint(), "bench");
  if (conn == nullptr) return false;
  bool idle = false;
  for (int i = 0; i < 500 && !idle; i++) {
    orvex_result* list = orvex_list_processes(conn);
    idle = list != nullptr && orvex_num_rows(list) == 1;
    orvex_free_result(list);
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  orvex_close(conn);
  return idle;
}

// The smallest memory growth seen of 500 connected handles in each arrangement, for
// the lines after the table (-1: not measured).
struct Memory {
  long one_thread = -1;  // non-blocking handles, one thread
  long threads = -1;     // blocking handles, a thread each
  long blocking = -1;    // blocking handles, one thread (no thread, no non-blocking state)
};
Memory g_memory;

void keep_smallest(long& kept, long bytes) {
  if (kept < 0 || bytes < kept) kept = bytes;
}

double kib_per_connection(long bytes) { return bytes / 1024.0 / kConnections; }

// depth: the statements each connection of the one thread keeps outstanding (1: one
// at a time, like a blocking thread; kStatements: all pipelined).
void BM_ManyConnections(benchmark::State& state, int depth) {
  bench::SideBySide best;
  const char* failure = nullptr;
  for (auto _ : state) {
    // Each side in a fresh process, once the peer has ended the sessions before.
    auto measured = [&](auto body, const char* what) {
      Round round;
      if (failure != nullptr) return round;
      if (!wait_for_idle_peer()) failure = "the peer did not end the sessions of the round before";
      else if (!(round = in_child(body)).ok) failure = what;
      return round;
    };
    const Round one = measured([depth] { return one_thread_round(depth); },
                               "the one thread's round failed");
    const Round threads = measured(threads_round, "the threads' round failed");
    const Round blocking = measured(blocking_handles_round, "the blocking handles' round failed");
    if (failure != nullptr) {
      state.SkipWithError(failure);
      break;
    }
    best.add(one.statement_seconds, threads.statement_seconds);
    keep_smallest(g_memory.one_thread, one.connected_bytes);
    keep_smallest(g_memory.threads, threads.connected_bytes);
    keep_smallest(g_memory.blocking, blocking.connected_bytes);
    state.counters["connect_s_one_thread"] = one.connect_seconds;
    state.counters["connect_s_threads"] = threads.connect_seconds;
  }
  if (g_memory.one_thread >= 0) {
    state.counters["KiB_per_conn_one_thread"] = kib_per_connection(g_memory.one_thread);
    state.counters["KiB_per_conn_threads"] = kib_per_connection(g_memory.threads);
  }
  best.report(state,
              std::to_string(kConnections) + "x" + std::to_string(kStatements) +
                  " SELECT 1, one thread (" + std::to_string(depth) + " each) / threads",
              "vs_threads", kGoal, bench::Goal::at_least, kConnections * kStatements,
              "statements/s");
}

BENCHMARK_CAPTURE(BM_ManyConnections, one_at_a_time, 1)
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ManyConnections, pipelined, kStatements)
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Room for the peer's and the benchmark's descriptors: 500 connections each.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  if (orvex_once_init() != 0) return 1;
  orvex_test::PeerProcess peer;
  if (!peer.running()) {
    std::fprintf(stderr, "orvex-peer: %s\n", peer.error().c_str());
    return 1;
  }
  g_peer = &peer;
  const int status = bench::run_and_print(argc, argv);
  if (g_memory.one_thread >= 0) {
    std::printf("\nresident memory grown by %d connected handles (smallest round):\n", kConnections);
    const std::pair<const char*, long> lines[] = {
        {"non-blocking, one thread", g_memory.one_thread},
        {"blocking, a thread each", g_memory.threads},
        {"blocking, one thread (no threads)", g_memory.blocking},
    };
    for (const auto& [what, bytes] : lines)
      std::printf("  %-36s %7.1f MiB  %6.1f KiB per connection\n", what, bytes / 1048576.0,
                  kib_per_connection(bytes));
  }
  return status;
}
