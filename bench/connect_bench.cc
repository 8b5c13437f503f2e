// Connect, authenticate and close through the library against a plain client doing
// the same exchange with the same in-memory peer: socket and connect, read the
// greeting, send an authentication packet, read the status reply, send the quit
// command, close. The figure is the plain client's best batch time over the
// library's (vs_plain, higher is better).
#include <signal.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/fetch_peer.h"
#include "bench/side_by_side.h"
#include "orvex.h"

namespace {

fetch_bench::Peer g_peer;

constexpr int kBatch = 20;
constexpr double kGoal = 0.95;

bool library_session(bool tcp) {
  orvex_conn* conn = orvex_init(nullptr);
  const bool ok = conn != nullptr &&
                  orvex_real_connect(conn, tcp ? "127.0.0.1" : "localhost", "bench", "",
                                     nullptr, tcp ? g_peer.tcp_port() : 0,
                                     tcp ? nullptr : g_peer.socket_path().c_str(),
                                     0) != nullptr;
  orvex_close(conn);
  return ok;
}

bool plain_session(bool tcp) {
  fetch_bench::PlainReader plain;
  if (!(tcp ? plain.connect_tcp(g_peer.tcp_port()) : plain.connect_unix(g_peer.socket_path())))
    return false;
  plain.quit();
  return true;
}

void BM_Connect(benchmark::State& state, bool tcp) {
  bench::SideBySide best;
  bool ok = true;
  for (auto _ : state) {
    const double library = bench::time_of([&] {
      for (int i = 0; i < kBatch; i++) ok &= library_session(tcp);
    });
    const double limit = bench::time_of([&] {
      for (int i = 0; i < kBatch; i++) ok &= plain_session(tcp);
    });
    if (!ok) {
      state.SkipWithError("a session failed");
      break;
    }
    best.add(library, limit);
  }
  best.report(state, std::string("connect/") + (tcp ? "tcp" : "unix"), "vs_plain", kGoal,
              bench::Goal::at_least, kBatch, "sessions/s");
}

BENCHMARK_CAPTURE(BM_Connect, unix, false)->Iterations(30);
BENCHMARK_CAPTURE(BM_Connect, tcp, true)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!g_peer.start({})) return 1;
  const int status = bench::run_and_print(argc, argv);
  g_peer.stop();
  return status;
}
