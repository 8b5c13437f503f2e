// The two ends the row-fetching benchmark needs besides the library: a peer that
// answers queries with result sets encoded once in memory (so that the client, not
// the server, is the bottleneck), and a plain socket reader that consumes the very
// same byte stream with the least work possible. The plain reader is the limit the
// library's fetching is measured against.
#ifndef BENCH_FETCH_PEER_H
#define BENCH_FETCH_PEER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fetch_bench {

// A result set the peer serves: `rows` rows of `columns` values of `value_bytes`
// bytes each. The statement text that asks for it is its name.
struct Shape {
  std::string name;
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint32_t value_bytes = 0;
};

// The sizes of one encoded reply, kept by the benchmark after the bytes themselves
// have gone to the peer process.
struct ReplySize {
  uint64_t stream_bytes = 0;  // header, descriptors, both end markers and rows
  uint64_t row_bytes = 0;     // the row packets alone, their headers included
  uint64_t rows = 0;
};

// Encodes the whole reply to a query for `shape` (header through the last end
// marker, sequence numbers from 1) as it goes on the wire.
std::string encode_reply(const Shape& shape, ReplySize* size);

// A forked process that serves the encoded replies on a Unix socket and on a
// loopback TCP port, one thread per connection: greeting, any authentication is
// accepted, then each query naming a shape gets its reply in one large write.
class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Encodes every shape, forks the serving process and returns once it listens.
  bool start(const std::vector<Shape>& shapes);
  // Ends the serving process and removes its socket.
  void stop();

  const std::string& socket_path() const { return socket_path_; }
  uint16_t tcp_port() const { return tcp_port_; }
  const Shape& shape(size_t i) const { return shapes_[i]; }
  const ReplySize& size(size_t i) const { return sizes_[i]; }

 private:
  std::vector<Shape> shapes_;
  std::vector<ReplySize> sizes_;
  std::string dir_;
  std::string socket_path_;
  uint16_t tcp_port_ = 0;
  pid_t pid_ = -1;
};

// A client of the peer that uses no library code: it answers the greeting with a
// hand-made authentication packet, and reads a reply by read() into one big buffer
// and walking the packet headers, touching every payload byte once.
class PlainReader {
 public:
  PlainReader();
  ~PlainReader();
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  bool connect_unix(const std::string& path);
  bool connect_tcp(uint16_t port);
  // Sends `query` and consumes its reply up to the second end marker. False on a
  // transfer failure or a stream that is not a result set.
  bool fetch(std::string_view query, uint64_t* rows, uint64_t* bytes);
  // A value made of every payload byte read so far, so none of the reading is dead.
  uint64_t checksum() const { return checksum_; }

 private:
  bool handshake();
  bool write_all(const void* data, size_t len);

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  uint64_t checksum_ = 0;
};

}  // namespace fetch_bench

#endif  // BENCH_FETCH_PEER_H
