// An in-process server that plays a fixed script on every connection it accepts, so a
// test can feed the client any reply (well-formed or not) and afterwards assert the
// exact bytes the client sent.
//
//   orvex_test::Script s;
//   s.send_packet(orvex_test::greeting(), 0)   // greeting, sequence number 0
//    .expect_packet()                          // the authentication packet
//    .send_packet(orvex_test::ok_packet())     // next automatic number (2)
//    .expect_packet()                          // e.g. the ping command
//    .send_packet(orvex_test::ok_packet())
//    .wait_for_close();
//   orvex_test::ScriptedPeer peer(s);          // Unix socket in a fresh temp dir
//   ... connect the client to peer.socket_path() ...
//   peer.wait_finished();
//   EXPECT_EQ(peer.transcript().packets[1].payload, std::string("\x0e", 1));
//
// It never hangs a test: every read waits at most Options::step_timeout (a failed step
// is recorded and ends the script), and the destructor wakes and joins every thread.
// When a script ends (or fails, or reaches close()), the peer reads what the client has
// already sent (it still lands in Transcript::wire) and closes the connection.
//
// Sequence numbers: a packet sent without an explicit number gets the automatic one,
// which is one more than the last packet read from or sent to the client (0 at first).
// In compressed framing the block numbers are kept the same way, separately.
#ifndef TESTS_SUPPORT_SCRIPTED_PEER_H
#define TESTS_SUPPORT_SCRIPTED_PEER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/protocol_pieces.h"
#include "tools/peer/wire.h"

namespace orvex_test {

using namespace std::chrono_literals;

// One step of a Script; build them with Script's methods.
struct ScriptStep {
  enum class Kind { send_bytes, send_packet, send_block, compress, expect_packet, read_bytes,
                    close, silence, wait_for_close };
  Kind kind;
  Bytes data;
  std::optional<uint8_t> seq;
  wire::BlockMode mode = wire::BlockMode::automatic;
  size_t count = 0;
  std::chrono::milliseconds duration{0};
};

// A list of steps played in order on one connection. Builders return *this for chaining.
class Script {
 public:
  // Sends these exact bytes (no framing).
  Script& send_bytes(Bytes raw);
  // Sends one framed packet (a block around it when compressed framing is on) with the
  // automatic sequence number, or with `seq`.
  Script& send_packet(Bytes payload);
  Script& send_packet(Bytes payload, uint8_t seq);
  // Sends one compressed block whose decompressed content is `data` (frame the packets
  // inside with wire::frame_packet), with block number `seq` or the automatic one.
  Script& send_block(Bytes data, wire::BlockMode mode = wire::BlockMode::automatic);
  Script& send_block(Bytes data, uint8_t seq, wire::BlockMode mode = wire::BlockMode::automatic);
  // Switches both directions to compressed framing from the next step on.
  Script& compress();
  // Reads one logical packet from the client and records it.
  Script& expect_packet();
  // Reads exactly `n` raw bytes (no framing) and appends them to Transcript::raw.
  Script& read_bytes(size_t n);
  // Closes the connection (the rest of the script is not played).
  Script& close();
  // Does nothing for `duration` (reads nothing either).
  Script& silence(std::chrono::milliseconds duration);
  // Reads and appends to Transcript::raw whatever comes until the client closes;
  // gives up after Options::close_timeout.
  Script& wait_for_close();

  // The usual opening: greeting `g` with number 0, expect the authentication packet,
  // answer with the status reply `ok` (number 2).
  Script& login(const Greeting& g = {}, const Ok& ok = {});

  const std::vector<ScriptStep>& steps() const { return steps_; }

 private:
  Script& add(ScriptStep step);
  std::vector<ScriptStep> steps_;
};

// What happened on one connection.
struct Transcript {
  std::vector<wire::Packet> packets;  // packets read by expect_packet, in order
  std::vector<wire::Block> blocks;    // compressed blocks read (headers and data)
  Bytes raw;                          // bytes read by read_bytes and wait_for_close
  Bytes wire;                         // every byte read from the client, framing included
  std::vector<std::string> failures;  // a step that could not be played, and why
  bool client_closed = false;         // a read saw the client close its end
  bool finished = false;              // the script has ended (played or failed)
};

class ScriptedPeer {
 public:
  enum class Transport { unix_socket, tcp };
  struct Options {
    Transport transport = Transport::unix_socket;
    std::chrono::milliseconds step_timeout = 5000ms;   // each expect/read
    std::chrono::milliseconds close_timeout = 10000ms; // wait_for_close
    // Everything the peer sends leaves in pieces of at most this many bytes (0: as
    // written), each after `piece_pause`; with `random_pieces` the sizes are drawn
    // from 1..write_piece with `piece_seed`. A client's reader then sees its input
    // arrive a byte at a time, or cut at arbitrary places.
    size_t write_piece = 0;
    std::chrono::microseconds piece_pause{0};
    bool random_pieces = false;
    uint32_t piece_seed = 1;
  };

  // Plays `script` on every connection.
  explicit ScriptedPeer(Script script);
  ScriptedPeer(Script script, Options options);
  // Connection k (0-based) plays scripts[k]; later connections play the last script.
  ScriptedPeer(std::vector<Script> scripts, Options options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Where to connect: the socket path (Unix transport) or the loopback port (TCP).
  const std::string& socket_path() const { return socket_path_; }
  unsigned port() const { return port_; }
  // Connections accepted so far.
  size_t connections() const;
  // Waits until `count` connections have been accepted; false on time-out.
  bool wait_connections(size_t count, std::chrono::milliseconds timeout = 5000ms) const;
  // Waits until connection `index` has finished its script; false on time-out (also
  // when it was never accepted in that time).
  bool wait_finished(size_t index = 0, std::chrono::milliseconds timeout = 5000ms) const;
  // A snapshot of what connection `index` has seen so far (empty when not accepted).
  Transcript transcript(size_t index = 0) const;

 private:
  struct Connection;
  void accept_loop();
  void play(Connection& c, const Script& script);

  std::vector<Script> scripts_;
  Options options_;
  std::string temp_dir_;
  std::string socket_path_;
  unsigned port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> conns_;
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_SCRIPTED_PEER_H
