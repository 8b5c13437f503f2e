// orvex_ping against a plain ping-pong of the same bytes: a hand-written client that
// writes the same five-byte command packet and reads the same status reply from the
// same in-memory peer, on its own connection. The figure is the library's time per
// ping over the plain client's (x_plain, lower is better), best batch of each.
#include <signal.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/fetch_peer.h"
#include "bench/side_by_side.h"
#include "orvex.h"

namespace {

fetch_bench::Peer g_peer;

constexpr int kBatch = 200;
constexpr double kGoal = 1.05;

void BM_Ping(benchmark::State& state, bool tcp) {
  fetch_bench::PlainReader plain;
  orvex_conn* conn = orvex_init(nullptr);
  const bool plain_ok = tcp ? plain.connect_tcp(g_peer.tcp_port())
                            : plain.connect_unix(g_peer.socket_path());
  if (!plain_ok || conn == nullptr ||
      orvex_real_connect(conn, tcp ? "127.0.0.1" : "localhost", "bench", "", nullptr,
                         tcp ? g_peer.tcp_port() : 0,
                         tcp ? nullptr : g_peer.socket_path().c_str(), 0) == nullptr) {
    state.SkipWithError("cannot connect");
    orvex_close(conn);
    return;
  }
  bench::SideBySide best;
  bool failed = false;
  for (auto _ : state) {
    const double library = bench::time_of([&] {
      for (int i = 0; i < kBatch; i++) failed |= orvex_ping(conn) != 0;
    });
    const double limit = bench::time_of([&] {
      for (int i = 0; i < kBatch; i++) failed |= !plain.ping();
    });
    if (failed) {
      state.SkipWithError("a ping failed");
      break;
    }
    best.add(library, limit);
  }
  orvex_close(conn);
  best.report(state, std::string("ping/") + (tcp ? "tcp" : "unix"), "x_plain", kGoal,
              bench::Goal::at_most, kBatch, "pings/s");
}

BENCHMARK_CAPTURE(BM_Ping, unix, false)->Iterations(50);
BENCHMARK_CAPTURE(BM_Ping, tcp, true)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!g_peer.start({})) return 1;
  const int status = bench::run_and_print(argc, argv);
  g_peer.stop();
  return status;
}
