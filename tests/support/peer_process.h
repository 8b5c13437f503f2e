// Runs orvex-peer as a child process for integration tests.
//
//   orvex_test::PeerProcess peer({"--user", "alice:secret"});
//   ASSERT_TRUE(peer.running()) << peer.error();
//   ... connect to peer.socket_path() (or 127.0.0.1:peer.port() with tcp = true) ...
//   EXPECT_EQ(peer.stop(), 0);     // SIGTERM; exit status 0 means a clean shutdown
//
// The peer listens on a socket in a private temporary directory (removed afterwards)
// and the helper waits for its "ready" line before returning. The destructor stops a
// peer still running (SIGTERM, then SIGKILL if it does not exit in time).
#ifndef TESTS_SUPPORT_PEER_PROCESS_H
#define TESTS_SUPPORT_PEER_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvex_test {

// The orvex-peer executable the test program was built with. Used as a default argument,
// so it is taken where a test constructs the helper, not where the helper is compiled.
#ifdef ORVEX_PEER_PATH
#define ORVEX_TEST_PEER_PATH ORVEX_PEER_PATH
#else
#define ORVEX_TEST_PEER_PATH "orvex-peer"
#endif

class PeerProcess {
 public:
  struct Options {
    std::vector<std::string> args;    // extra command-line arguments
    bool unix_socket = true;          // add --socket <private dir>/peer.sock
    bool tcp = false;                 // add --port 0 (a free loopback port)
    std::string path;                 // the executable; empty: the test program's peer
    std::chrono::milliseconds ready_timeout{10000};
  };

  explicit PeerProcess(std::vector<std::string> args = {},
                       const char* default_path = ORVEX_TEST_PEER_PATH);
  explicit PeerProcess(Options options, const char* default_path = ORVEX_TEST_PEER_PATH);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // True once the peer printed its ready line and has not been stopped.
  bool running() const { return pid_ > 0; }
  // Why the start failed (empty when it did not).
  const std::string& error() const { return error_; }
  // The ready line as printed, e.g. "ready port=4711 socket=/tmp/x/peer.sock".
  const std::string& ready_line() const { return ready_line_; }
  const std::string& socket_path() const { return socket_path_; }
  unsigned port() const { return port_; }
  // The private temporary directory (a place for data files the test wants to hand over).
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits (up to 10 s, then SIGKILL). Returns the exit status, 128 + the
  // signal number when it died of a signal, or -1 when it was not running.
  int stop();

 private:
  void start();

  Options options_;
  std::string dir_;
  std::string socket_path_;
  std::string ready_line_;
  std::string error_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_PEER_PROCESS_H
