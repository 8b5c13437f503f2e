// Short statements over a link with a round trip of 2 ms, one at a time against
// pipelined, on one TCP connection each, measured in the same run:
//
//   serial     orvex_query + orvex_store_result + orvex_free_result per "SELECT 1":
//              every statement pays a whole round trip.
//   pipelined  orvex_start_query for a batch of 100, then orvex_take_result for each
//              of their replies in order, waiting in poll on orvex_socket: a batch
//              pays about one round trip.
//
// orvex-peer runs as a child process; a relay in front of it (TCP to the library,
// the peer's Unix socket behind it) delays each direction by 1 ms. The figure is the serial time over the pipelined time (x_serial, goal at
// least 20). ORVEX_BENCH_STATEMENTS sets the number of statements of each side
// (default 10000, rounded up to whole batches) for a shorter run.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/delay_relay.h"
#include "bench/nonblocking_driver.h"
#include "bench/side_by_side.h"
#include "orvex.h"
#include "tests/support/peer_process.h"

namespace {

constexpr int kBatch = 100;
constexpr double kGoal = 20.0;
constexpr auto kDelay = std::chrono::milliseconds(1);
constexpr const char* kStatement = "SELECT 1";

bench::DelayRelay g_relay;

int statement_count() {
  int n = 10000;
  if (const char* text = std::getenv("ORVEX_BENCH_STATEMENTS"); text != nullptr && *text != '\0')
    n = std::atoi(text);
  if (n < kBatch) n = kBatch;
  return (n + kBatch - 1) / kBatch * kBatch;
}

// Runs n statements one at a time; false at the first failure.
bool run_serial(orvex_conn* conn, int n) {
  for (int i = 0; i < n; i++) {
    if (orvex_query(conn, kStatement) != 0) return false;
    orvex_result* result = orvex_store_result(conn);
    const bool ok = bench::one_row_of(result, "1");
    orvex_free_result(result);
    if (!ok) return false;
  }
  return true;
}

// Sends one statement, waiting while part of it is still held in the handle.
bool start_one(orvex_conn* conn) {
  int status = orvex_start_query(conn, kStatement, 0);
  while (status == ORVEX_NB_WRITE) {
    bench::wait_for(conn, status);
    status = orvex_flush(conn);
  }
  return status == ORVEX_NB_DONE;
}

// Takes the oldest outstanding reply, waiting on the descriptor until it is whole.
bool take_one(orvex_conn* conn) {
  orvex_result* result = nullptr;
  int status = orvex_take_result(conn, &result);
  while (status == ORVEX_NB_READ || status == ORVEX_NB_WRITE) {
    bench::wait_for(conn, status);
    status = orvex_take_result(conn, &result);
  }
  const bool ok = status == ORVEX_NB_DONE && bench::one_row_of(result, "1");
  orvex_free_result(result);
  return ok;
}

// Runs n statements in batches: a batch is sent whole before its first reply is taken.
bool run_pipelined(orvex_conn* conn, int n) {
  for (int done = 0; done < n; done += kBatch) {
    for (int i = 0; i < kBatch; i++)
      if (!start_one(conn)) return false;
    for (int i = 0; i < kBatch; i++)
      if (!take_one(conn)) return false;
  }
  return orvex_queries_outstanding(conn) == 0;
}

void report_failure(benchmark::State& state, orvex_conn* conn, const char* what) {
  std::fprintf(stderr, "%s: %u %s\n", what, orvex_errno(conn), orvex_error(conn));
  state.SkipWithError(what);
}

void BM_PipelineOverDelay(benchmark::State& state) {
  const int n = statement_count();
  const bench::Endpoint relay{"127.0.0.1", g_relay.port(), nullptr};
  orvex_conn* serial = bench::connect_blocking(relay, "bench");
  orvex_conn* pipelined = bench::connect_nonblocking(relay, "bench");
  if (serial == nullptr || pipelined == nullptr) {
    state.SkipWithError("cannot connect through the relay");
    orvex_close(serial);
    orvex_close(pipelined);
    return;
  }
  bench::SideBySide best;
  for (auto _ : state) {
    bool ok = true;
    const double pipelined_seconds = bench::time_of([&] { ok = run_pipelined(pipelined, n); });
    if (!ok) {
      report_failure(state, pipelined, "a pipelined statement failed");
      break;
    }
    const double serial_seconds = bench::time_of([&] { ok = run_serial(serial, n); });
    if (!ok) {
      report_failure(state, serial, "a serial statement failed");
      break;
    }
    best.add(pipelined_seconds, serial_seconds);
    state.counters["serial_ms_per_statement"] = serial_seconds * 1e3 / n;
    state.counters["pipelined_ms_per_batch"] = pipelined_seconds * 1e3 * kBatch / n;
  }
  orvex_close(serial);
  orvex_close(pipelined);
  best.report(state,
              std::to_string(n) + " SELECT 1 via 1 ms relay, x" + std::to_string(kBatch) +
                  " pipelined/serial",
              "x_serial", kGoal, bench::Goal::at_least, n, "statements/s");
}

// One round: the serial side alone takes 20 s or more through the relay.
BENCHMARK(BM_PipelineOverDelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  orvex_test::PeerProcess peer;
  if (!peer.running()) {
    std::fprintf(stderr, "orvex-peer: %s\n", peer.error().c_str());
    return 1;
  }
  // The relay reaches the peer on its Unix socket, so that the delayed link is the
  // only TCP hop and no coalescing of small writes behind it can hold replies back.
  if (!g_relay.start(bench::DelayRelay::Target::unix_socket(peer.socket_path()), kDelay)) {
    std::fprintf(stderr, "relay: %s\n", g_relay.error().c_str());
    return 1;
  }
  const int status = bench::run_and_print(argc, argv);
  g_relay.stop();
  return status;
}
