// A packet channel on one end of a socket pair, with the test playing the server on
// the other end through raw bytes, plus small hand-written framing helpers.
#ifndef TESTS_NET_SOCKET_PAIR_H
#define TESTS_NET_SOCKET_PAIR_H

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvex_net.h"

namespace net_test {

using Bytes = std::string;

inline Bytes le3(uint32_t v) {
  return Bytes{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
               static_cast<char>((v >> 16) & 0xFF)};
}

inline uint32_t get3(const Bytes& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16);
}

// One physical packet: 3-byte length, sequence number, payload (below 2^24 bytes).
inline Bytes packet(uint8_t seq, const Bytes& payload) {
  return le3(static_cast<uint32_t>(payload.size())) + static_cast<char>(seq) + payload;
}

// One compressed block: 3-byte sent length, block number, 3-byte original length (0
// for stored data), payload. `announce` overrides the original-length field.
inline Bytes block(uint8_t seq, const Bytes& data, bool deflate, int64_t announce = -1) {
  Bytes payload = data;
  uint32_t original = 0;
  if (deflate) {
    uLongf out = compressBound(data.size());
    payload.assign(out, '\0');
    compress(reinterpret_cast<Bytef*>(payload.data()), &out,
             reinterpret_cast<const Bytef*>(data.data()), data.size());
    payload.resize(out);
    original = static_cast<uint32_t>(data.size());
  }
  if (announce >= 0) original = static_cast<uint32_t>(announce);
  return le3(static_cast<uint32_t>(payload.size())) + static_cast<char>(seq) + le3(original) +
         payload;
}

inline Bytes random_bytes(size_t n, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  Bytes out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Reads everything from a blocking fd until end of stream (or a read error).
inline Bytes read_to_end(int fd) {
  Bytes got;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return got;
    }
  }
}

// A header of a physical packet as it appeared on the wire.
struct Chunk {
  uint32_t length;
  uint8_t seq;
};

// Splits a plain packet stream into its chunks; the payloads are appended to *data.
inline std::vector<Chunk> parse_packets(const Bytes& wire, Bytes* data) {
  std::vector<Chunk> chunks;
  size_t at = 0;
  while (at + 4 <= wire.size()) {
    const uint32_t len = get3(wire, at);
    chunks.push_back({len, static_cast<uint8_t>(wire[at + 3])});
    if (data) data->append(wire, at + 4, len);
    at += 4 + len;
  }
  EXPECT_EQ(at, wire.size()) << "trailing partial packet";
  return chunks;
}

// A compressed block as it appeared on the wire.
struct BlockHeader {
  uint32_t sent;
  uint8_t seq;
  uint32_t original;
};

// Splits a block stream into headers and appends the decompressed stream to *stream.
inline std::vector<BlockHeader> parse_blocks(const Bytes& wire, Bytes* stream) {
  std::vector<BlockHeader> blocks;
  size_t at = 0;
  while (at + 7 <= wire.size()) {
    BlockHeader h{get3(wire, at), static_cast<uint8_t>(wire[at + 3]), get3(wire, at + 4)};
    blocks.push_back(h);
    Bytes payload = wire.substr(at + 7, h.sent);
    if (h.original == 0) {
      stream->append(payload);
    } else {
      Bytes out(h.original, '\0');
      uLongf out_len = h.original;
      EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                           reinterpret_cast<const Bytef*>(payload.data()), payload.size()),
                Z_OK);
      EXPECT_EQ(out_len, h.original);
      stream->append(out);
    }
    at += 7 + h.sent;
  }
  EXPECT_EQ(at, wire.size()) << "trailing partial block";
  return blocks;
}

// Fixture: `net` runs over one end of a Unix socket pair; `peer` is the other end.
class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    v = vio_new(fds[0], VIO_KIND_UNIX, true);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(ka_net_init(&net, v), 0);
  }

  void TearDown() override {
    // Shutting the channel's end down releases a writer blocked on a full socket.
    if (v != nullptr && v->fd >= 0) shutdown(v->fd, SHUT_RDWR);
    if (writer.joinable()) writer.join();
    net_end(&net);
    vio_delete(v);
    ClosePeer();
  }

  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }

  // Writes bytes from the peer in the background, so that streams larger than the
  // socket buffer can be sent while the channel reads. `piece` limits each write.
  void Send(Bytes bytes, size_t piece = 1 << 20, bool close_after = false) {
    if (writer.joinable()) writer.join();
    writer = std::thread([this, bytes = std::move(bytes), piece, close_after] {
      size_t at = 0;
      while (at < bytes.size()) {
        const size_t n = std::min(piece, bytes.size() - at);
        const ssize_t done = write(peer, bytes.data() + at, n);
        if (done <= 0) {
          if (done < 0 && errno == EINTR) continue;
          break;
        }
        at += static_cast<size_t>(done);
      }
      if (close_after) shutdown(peer, SHUT_WR);
    });
  }

  // Reads everything the channel writes while `act` runs (in the background, so the
  // channel never blocks on a full socket buffer), until the channel side is shut.
  template <typename Act>
  Bytes Capture(Act act) {
    Bytes got;
    std::thread reader([this, &got] { got = read_to_end(peer); });
    act();
    shutdown(v->fd, SHUT_WR);
    reader.join();
    return got;
  }

  // Payload of the packet read last.
  Bytes Payload(uint32_t len) const {
    return Bytes(reinterpret_cast<const char*>(net.read_pos), len);
  }

  int peer = -1;
  vio* v = nullptr;
  net_channel net{};
  std::thread writer;
};

}  // namespace net_test

#endif  // TESTS_NET_SOCKET_PAIR_H
