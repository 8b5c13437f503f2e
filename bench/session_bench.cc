// Sessions and commands against a plain client of the same in-memory peer, each on
// its own connection and measured in the same run, best batch of each:
//
//   ping     orvex_ping against a hand-written client that writes the same five-byte
//            command packet and reads the same status reply; the figure is the
//            library's time per ping over the plain client's (x_plain, lower is better).
//   connect  connect, authenticate and close through the library against a plain
//            client doing the same exchange: socket and connect, read the greeting,
//            send an authentication packet, read the status reply, send the quit
//            command, close; the figure is the plain client's time over the library's
//            (vs_plain, higher is better).
#include <signal.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/fetch_peer.h"
#include "bench/side_by_side.h"
#include "orvex.h"

namespace {

fetch_bench::Peer g_peer;

// orvex_ping: at most this many times the plain ping-pong's time.
constexpr int kPingBatch = 200;
constexpr double kPingGoal = 1.05;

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
      for (int i = 0; i < kPingBatch; i++) failed |= orvex_ping(conn) != 0;
    });
    const double limit = bench::time_of([&] {
      for (int i = 0; i < kPingBatch; i++) failed |= !plain.ping();
    });
    if (failed) {
      state.SkipWithError("a ping failed");
      break;
    }
    best.add(library, limit);
  }
  orvex_close(conn);
  best.report(state, std::string("ping/") + (tcp ? "tcp" : "unix"), "x_plain", kPingGoal,
              bench::Goal::at_most, kPingBatch, "pings/s");
}

BENCHMARK_CAPTURE(BM_Ping, unix, false)->Iterations(50);
BENCHMARK_CAPTURE(BM_Ping, tcp, true)->Iterations(50);


// Sessions: at least this share of the plain client's rate.
constexpr int kSessionBatch = 20;
constexpr double kSessionGoal = 0.95;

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
      for (int i = 0; i < kSessionBatch; i++) ok &= library_session(tcp);
    });
    const double limit = bench::time_of([&] {
      for (int i = 0; i < kSessionBatch; i++) ok &= plain_session(tcp);
    });
    if (!ok) {
      state.SkipWithError("a session failed");
      break;
    }
    best.add(library, limit);
  }
  best.report(state, std::string("connect/") + (tcp ? "tcp" : "unix"), "vs_plain", kSessionGoal,
              bench::Goal::at_least, kSessionBatch, "sessions/s");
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
