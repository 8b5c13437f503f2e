// A TCP relay that delays every byte by a fixed time in each direction, so that a
// benchmark on loopback sees the round trips of a real network.
//
//   bench::DelayRelay relay;
//   if (!relay.start(bench::DelayRelay::Target::unix_socket(path), 1ms)) ... relay.error()
//   ... connect to 127.0.0.1:relay.port() ...
//   relay.stop();   // also done by the destructor
//
// One thread runs a poll loop over every relayed connection. Each direction keeps a
// queue of the pieces it read, stamped with their arrival; a piece is written on once
// `delay` has passed since it arrived, so the delay holds for small exchanges and
// bulk transfers alike and does not add up along a stream. Both sides use
// TCP_NODELAY (where they are TCP); the end of input on one side is passed on to the
// other once everything before it has been delivered.
#ifndef BENCH_DELAY_RELAY_H
#define BENCH_DELAY_RELAY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

class DelayRelay {
 public:
  // Where each accepted connection is relayed to.
  struct Target {
    std::string host;       // an IPv4 or IPv6 address when path is empty
    uint16_t port = 0;
    std::string path;       // a Unix socket path; used when not empty

    static Target unix_socket(std::string socket_path) {
      Target t;
      t.path = std::move(socket_path);
      return t;
    }
    static Target tcp(std::string address, uint16_t port_number) {
      Target t;
      t.host = std::move(address);
      t.port = port_number;
      return t;
    }
  };

  DelayRelay() = default;
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // Listens on a free loopback port and starts relaying to target. False with error()
  // set when the relay could not listen or is already running.
  bool start(const Target& target, std::chrono::microseconds delay);
  // Closes every relayed connection and the listener, and waits for the thread.
  void stop();

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // Connections accepted whose target could not be reached (they are closed at once).
  uint64_t failed_connects() const { return failed_connects_.load(); }

 private:
  void run();

  Target target_;
  std::chrono::microseconds delay_{0};
  std::thread thread_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte in wake_[1] ends the loop
  uint16_t port_ = 0;
  std::string error_;
  std::atomic<uint64_t> failed_connects_{0};
};

}  // namespace bench

#endif  // BENCH_DELAY_RELAY_H
