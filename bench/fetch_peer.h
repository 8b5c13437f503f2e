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

// Data bytes of each compressed block the peer sends: a server flushes its output
// buffer into one block at a time.
inline constexpr size_t kCompressedBlockData = 16 * 1024;

// A reply cut into compressed blocks of kCompressedBlockData bytes (zlib's default
// level where it shrinks a block), block sequence numbers from 1.
std::string compress_reply(const std::string& reply);

// A forked process that serves the encoded replies on a Unix socket and on a
// loopback TCP port, one thread per connection: greeting, any authentication is
// accepted, then each query naming a shape gets its reply in one large write, and
// any other command (a ping, say) a plain status reply. A client that asks for the
// compressed protocol, when the peer offers it, gets the compressed replies.
class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Encodes every shape (and with `compressed`, compresses each reply and offers the
  // compressed protocol), forks the serving process and returns once it listens.
  bool start(const std::vector<Shape>& shapes, bool compressed = false);
  // Ends the serving process and removes its socket.
  void stop();

  const std::string& socket_path() const { return socket_path_; }
  uint16_t tcp_port() const { return tcp_port_; }
  const Shape& shape(size_t i) const { return shapes_[i]; }
  const ReplySize& size(size_t i) const { return sizes_[i]; }
  // The compressed reply to shape i as sent (empty unless started with compression).
  const std::string& compressed_reply(size_t i) const { return compressed_[i]; }

 private:
  std::vector<Shape> shapes_;
  std::vector<ReplySize> sizes_;
  std::vector<std::string> compressed_;
  std::string dir_;
  std::string socket_path_;
  uint16_t tcp_port_ = 0;
  pid_t pid_ = -1;
};

// A client of the peer that uses no library code: it answers the greeting with a
// hand-made authentication packet (user "bench", no password), and reads a reply by read() into one 256 KiB buffer
// and walking the packet headers, touching every payload byte once.
class PlainReader {
 public:
  PlainReader();
  ~PlainReader();
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  // Connects and logs in; false on any failure.
  bool connect_unix(const std::string& path);
  bool connect_tcp(uint16_t port);
  // Sends `query` and consumes its reply up to the second end marker. False on a
  // transfer failure or a stream that is not a result set.
  bool fetch(std::string_view query, uint64_t* rows, uint64_t* bytes);
  // The same into freshly allocated memory of `expected_bytes` that the whole stream is
  // written into (and that is then released), as storing a first result must.
  bool fetch_into_fresh_memory(std::string_view query, uint64_t expected_bytes,
                               uint64_t* rows, uint64_t* bytes);
  // Sends a ping command and reads its status reply.
  bool ping();
  // Sends the quit command and closes the connection.
  void quit();
  // A value made of every payload byte read so far, so none of the reading is dead.
  uint64_t checksum() const { return checksum_; }

 private:
  bool handshake();
  bool send_command(uint8_t command, std::string_view data);
  bool write_all(const void* data, size_t len);

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  uint64_t checksum_ = 0;
};

}  // namespace fetch_bench

#endif  // BENCH_FETCH_PEER_H
