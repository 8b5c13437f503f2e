// The scripted in-process server; see scripted_peer.h.
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvex_test {

// --- Script -----------------------------------------------------------------------------

using Kind = ScriptStep::Kind;

// Plays a list of steps against each client that connects and keeps a transcript of what the
// client sent. Script's builders only append steps; nothing runs until a ScriptedPeer is
// constructed, which opens a listening socket and starts an accept thread, which in turn starts
// one play thread per connection. The play threads publish copies into their transcripts under mu_
// and signal changed_, on which the wait methods sleep. A shared pipe carries the stop request:
// the destructor writes one byte, joins the accept thread first and then the play threads.
Script& Script::add(ScriptStep step) {
  steps_.push_back(std::move(step));
  return *this;
}

Script& Script::send_bytes(Bytes raw) { return add({Kind::send_bytes, std::move(raw), {}}); }
// The empty third initializer leaves seq unset, which play takes as a request for the automatic
// number; an explicit 0 is a set value and is sent as 0.
Script& Script::send_packet(Bytes payload) {
  return add({Kind::send_packet, std::move(payload), {}});
}
Script& Script::send_packet(Bytes payload, uint8_t seq) {
  return add({Kind::send_packet, std::move(payload), seq});
}
Script& Script::send_block(Bytes data, wire::BlockMode mode) {
  return add({Kind::send_block, std::move(data), {}, mode});
}
Script& Script::send_block(Bytes data, uint8_t seq, wire::BlockMode mode) {
  return add({Kind::send_block, std::move(data), seq, mode});
}
Script& Script::compress() { return add({Kind::compress, {}, {}}); }
Script& Script::expect_packet() { return add({Kind::expect_packet, {}, {}}); }
Script& Script::read_bytes(size_t n) {
  ScriptStep s{Kind::read_bytes, {}, {}};
  s.count = n;
  return add(std::move(s));
}
Script& Script::close() { return add({Kind::close, {}, {}}); }
Script& Script::silence(std::chrono::milliseconds duration) {
  ScriptStep s{Kind::silence, {}, {}};
  s.duration = duration;
  return add(std::move(s));
}
Script& Script::wait_for_close() { return add({Kind::wait_for_close, {}, {}}); }

Script& Script::login(const Greeting& g, const Ok& ok) {
  return send_packet(greeting(g), 0).expect_packet().send_packet(ok_packet(ok));
}

// --- ScriptedPeer -----------------------------------------------------------------------

struct ScriptedPeer::Connection {
  // Set up by accept_loop before the thread starts, then used by the play thread alone, so it
  // needs no lock.
  std::unique_ptr<wire::Channel> channel;
  std::thread thread;
  Transcript transcript;  // guarded by ScriptedPeer::mu_
};

namespace {

// Reads errno, so call it straight after the failing call.
[[noreturn]] void fail_setup(const std::string& what) {
  throw std::runtime_error("scripted peer: " + what + ": " + std::strerror(errno));
}

const char* step_name(Kind k) {
  switch (k) {
    case Kind::send_bytes: return "send_bytes";
    case Kind::send_packet: return "send_packet";
    case Kind::send_block: return "send_block";
    case Kind::compress: return "compress";
    case Kind::expect_packet: return "expect_packet";
    case Kind::read_bytes: return "read_bytes";
    case Kind::close: return "close";
    case Kind::silence: return "silence";
    case Kind::wait_for_close: return "wait_for_close";
  }
  return "?";
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : ScriptedPeer(std::move(script), Options{}) {}

ScriptedPeer::ScriptedPeer(Script script, Options options)
    : ScriptedPeer(std::vector<Script>{std::move(script)}, options) {}

ScriptedPeer::ScriptedPeer(std::vector<Script> scripts, Options options)
    : scripts_(std::move(scripts)), options_(options) {
  // Keeps scripts_.size() - 1 in accept_loop from wrapping around; a connection then plays an
  // empty script and is closed.
  if (scripts_.empty()) scripts_.emplace_back();
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) fail_setup("pipe");
  if (options_.transport == Transport::unix_socket) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/orvex-scripted-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fail_setup("mkdtemp");
    temp_dir_ = dir;
    socket_path_ = temp_dir_ + "/peer.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail_setup("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_setup("bind");
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail_setup("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_setup("bind");
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_setup("getsockname");
    port_ = ntohs(addr.sin_port);
  }
  // Once listen succeeds the kernel queues connections, so a client may connect as soon as the
  // constructor returns, even before the accept thread runs.
  if (::listen(listen_fd_, 64) != 0) fail_setup("listen");
  // Started last, because accept_loop uses the pipe, the listening socket and the scripts prepared
  // above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
  // One byte in the pipe, never read, keeps every poll on it woken for good.
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &b, 1);
  // With the accept thread gone, conns_ can no longer grow, so the swap below catches every
  // connection.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The joins must happen without mu_, since a play thread takes it to publish its transcript
    // before ending; the local vector keeps the connections alive meanwhile.
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  // rmdir removes only an empty directory, so the socket file goes first.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!temp_dir_.empty()) ::rmdir(temp_dir_.c_str());
}

void ScriptedPeer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is checked before accepting, so a stop request wins over a connection that is
    // waiting at the same moment.
    if (r < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_unique<Connection>();
    conn->channel = std::make_unique<wire::Channel>(fd);
    conn->channel->set_wake_fd(wake_pipe_[0]);
    conn->channel->set_record_wire(true);
    conn->channel->set_write_pieces(options_.write_piece, options_.piece_pause,
                                    options_.random_pieces, options_.piece_seed);
    // Held until the thread is stored, so readers of conns_ see whole entries; the new thread's
    // first publication waits for it too.
    std::lock_guard<std::mutex> lock(mu_);
    // The size before the push is this connection's index. With two scripts, connections 0, 1 and
    // 2 play scripts 0, 1 and 1.
    const Script& script = scripts_[std::min(conns_.size(), scripts_.size() - 1)];
    // The Connection lives on the heap, so this pointer stays valid when conns_ reallocates. The
    // script reference holds because scripts_ is not changed after construction.
    Connection* c = conn.get();
    conns_.push_back(std::move(conn));
    c->thread = std::thread([this, c, &script] { play(*c, script); });
    changed_.notify_all();
  }
}

// Runs on the connection's own thread. It gathers results in locals without locking and copies
// them to the transcript after each step; the first failure ends the script, but the closing part
// below still runs.
void ScriptedPeer::play(Connection& c, const Script& script) {
  wire::Channel& ch = *c.channel;
  std::vector<wire::Block> blocks;
  ch.set_block_log(&blocks);
  Bytes raw;
  std::vector<wire::Packet> packets;
  bool closed_by_client = false;

  // Replaces the published data with whole copies, so a reader sees the state after a completed
  // step; only failures are appended.
  auto sync = [&](const std::string& failure) {
    std::lock_guard<std::mutex> lock(mu_);
    Transcript& t = c.transcript;
    t.packets = packets;
    t.blocks = blocks;
    t.raw = raw;
    t.wire = ch.wire_in();
    t.client_closed = closed_by_client;
    if (!failure.empty()) t.failures.push_back(failure);
    changed_.notify_all();
  };
  // Builds texts such as "step 1 (expect_packet): " followed by the reason; the index counts from
  // 0.
  auto failed = [&](size_t index, Kind kind, const std::string& why) {
    return "step " + std::to_string(index) + " (" + step_name(kind) + "): " + why;
  };

  std::string failure;
  const auto& steps = script.steps();
  for (size_t i = 0; i < steps.size() && failure.empty(); ++i) {
    const ScriptStep& s = steps[i];
    switch (s.kind) {
      case Kind::send_bytes:
        if (!ch.write_raw(s.data)) failure = failed(i, s.kind, "client gone");
        break;
      case Kind::send_packet: {
        const bool ok = s.seq ? ch.write_packet(s.data, *s.seq) : ch.write_packet(s.data);
        if (!ok) failure = failed(i, s.kind, "client gone");
        break;
      }
      case Kind::send_block: {
        // The block is framed here and sent raw, so its number is also advanced here. An explicit
        // 7 makes the next automatic number 8, and 255 wraps to 0.
        const uint8_t seq = s.seq ? *s.seq : ch.next_block_seq();
        ch.set_next_block_seq(static_cast<uint8_t>(seq + 1));
        if (!ch.write_raw(wire::frame_block(s.data, seq, s.mode))) {
          failure = failed(i, s.kind, "client gone");
        }
        break;
      }
      case Kind::compress:
        ch.set_compressed(true);
        break;
      case Kind::expect_packet: {
        wire::Packet p;
        const wire::IoStatus st = ch.read_packet(p, options_.step_timeout);
        if (st == wire::IoStatus::ok) {
          packets.push_back(std::move(p));
        } else {
          // A close is a failure here, because a packet was expected, but it is also noted so that
          // client_closed tells it from a time-out.
          closed_by_client = st == wire::IoStatus::closed;
          failure = failed(i, s.kind, wire::io_status_name(st));
        }
        break;
      }
      case Kind::read_bytes: {
        const wire::IoStatus st = ch.read_raw(raw, s.count, options_.step_timeout);
        if (st != wire::IoStatus::ok) {
          closed_by_client = st == wire::IoStatus::closed;
          failure = failed(i, s.kind, wire::io_status_name(st));
        }
        break;
      }
      case Kind::close:
        i = steps.size();  // ends the loop; the connection is closed below
        // Skips sync; earlier steps have already published their packets and raw bytes, and the
        // end of play updates wire and blocks.
        continue;
      case Kind::silence: {
        // Polling the wake pipe serves as a sleep the destructor can cut short: 0 means the full
        // duration passed, more than 0 that the peer is stopping.
        pollfd wake{wake_pipe_[0], POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(s.duration.count())) > 0) {
          failure = failed(i, s.kind, "peer stopped");
        }
        break;
      }
      case Kind::wait_for_close: {
        const wire::IoStatus st = ch.read_until_close(raw, options_.close_timeout);
        // The one read step for which a close by the client is the success case.
        if (st == wire::IoStatus::closed) closed_by_client = true;
        else failure = failed(i, s.kind, std::string("client did not close: ") +
                                             wire::io_status_name(st));
        break;
      }
    }
    sync(failure);
    if (!failure.empty()) break;
  }
  // Read what is already queued before closing, so the close is a plain end of stream
  // rather than a reset that could destroy replies the client has not read yet.
  if (ch.fd() >= 0 && !closed_by_client) {
    ::shutdown(ch.fd(), SHUT_WR);
    Bytes drained;
    // The zero time-out takes what has arrived without waiting for more. These bytes show up in
    // wire, not in raw.
    ch.read_until_close(drained, std::chrono::milliseconds(0));
  }
  ch.close();
  std::lock_guard<std::mutex> lock(mu_);
  c.transcript.wire = ch.wire_in();
  c.transcript.blocks = blocks;
  // Set under the same lock as the last wire and blocks, after the channel is closed, so whoever
  // wait_finished releases finds a complete transcript.
  c.transcript.finished = true;
  changed_.notify_all();
}

size_t ScriptedPeer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Finished connections still count, since entries stay in conns_ until destruction.
  return conns_.size();
}

bool ScriptedPeer::wait_connections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= count; });
}

bool ScriptedPeer::wait_finished(size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The bounds check is repeated at each wake-up, so waiting for a connection not accepted yet
  // works; accept_loop signals changed_ as well.
  return changed_.wait_for(lock, timeout, [&] {
    return index < conns_.size() && conns_[index]->transcript.finished;
  });
}

Transcript ScriptedPeer::transcript(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= conns_.size()) return {};
  // Returns a copy made under the lock, so the caller can examine it while the connection plays
  // on.
  return conns_[index]->transcript;
}

}  // namespace orvex_test
