// The benchmark peer and the plain reader; see fetch_peer.h.
#include "bench/fetch_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/peer/wire.h"

namespace fetch_bench {
namespace {

// A forked server answers named queries with byte streams encoded before the fork, and a bare
// socket client reads them back as cheaply as it can. Data flows from encode_reply, optionally
// through compress_reply, into vectors that the child inherits, then over a Unix or loopback TCP
// connection to PlainReader, where ReplyWalker finds the end of a reply by following packet
// headers. Both ends must agree on the framing: a three-byte little-endian length, a sequence
// byte, then the payload. A client has to connect, which includes the handshake, before it fetches
// or pings.
constexpr uint8_t kCmdQuit = 1;
constexpr uint8_t kCmdQuery = 3;
constexpr uint8_t kCmdPing = 14;
constexpr uint16_t kCapLongFlags = 0x0004;
constexpr uint16_t kCapCompress = 0x0020;
constexpr uint16_t kCapStatusInOk = 0x2000;
constexpr uint16_t kStatusAutocommit = 0x0002;
constexpr uint8_t kTypeString = 254;
constexpr unsigned char kEndMarker = 254;
constexpr auto kIdle = std::chrono::hours(24);

std::string greeting(bool compressed) {
  std::string g;
  g.push_back(10);
  g.append("4.0.17-fetch-bench");
  g.push_back('\0');
  wire::put_int(g, 1, 4);  // thread id
  g.append("ABCDEFGH");
  g.push_back('\0');
  // The compression bit is the only part that varies: the field is 0x2004 without it and 0x2024
  // with it.
  wire::put_int(g, kCapLongFlags | kCapStatusInOk | (compressed ? kCapCompress : 0), 2);
  g.push_back(8);  // latin1
  wire::put_int(g, kStatusAutocommit, 2);
  g.append(13, '\0');
  return g;
}

std::string ok_reply() {
  std::string ok(3, '\0');  // status 0, no affected rows, no insert id
  wire::put_int(ok, kStatusAutocommit, 2);
  return ok;
}

// Columns are named by position, c0, c1 and so on, and the width is stored in a three-byte field.
std::string descriptor(uint32_t column, uint32_t width) {
  std::string d;
  wire::put_lenc_text(d, "bench");
  wire::put_lenc_text(d, "c" + std::to_string(column));
  std::string width_bytes;
  wire::put_int(width_bytes, width, 3);
  wire::put_lenc_text(d, width_bytes);
  wire::put_lenc_text(d, std::string(1, static_cast<char>(kTypeString)));
  wire::put_lenc_text(d, std::string(3, '\0'));  // two bytes of flags, one of decimals
  return d;
}

// A value of exactly `bytes` digits and letters that differs from row to row.
void put_value(std::string& row, uint32_t bytes, uint64_t seed) {
  wire::put_lenc(row, bytes);
  for (uint32_t i = 0; i < bytes; ++i) {
    // The remainder 0 to 42 maps to the characters '0' to 'Z', which takes in the punctuation
    // between '9' and 'A'. Seed 1 gives '1' as its first character.
    row.push_back(static_cast<char>('0' + (seed % 43)));
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    seed ^= seed >> 29;
  }
}

// What the serving process answers with.
struct Replies {
  const std::vector<Shape>* shapes;
  const std::vector<std::string>* plain;
  const std::vector<std::string>* compressed;  // empty when compression is not offered
};

// Serves one connection until the client quits or goes away.
void serve(int fd, Replies replies) {
  const bool offer_compress = !replies.compressed->empty();
  wire::Channel channel(fd, 1 << 20);
  wire::Packet packet;
  if (!channel.write_packet(greeting(offer_compress), 0)) return;
  if (channel.read_packet(packet, kIdle) != wire::IoStatus::ok) return;
  // Compression needs both the peer's offer and the client's flag. The size test keeps get_int
  // from reading past a login packet shorter than two bytes.
  const bool compressed = offer_compress && packet.payload.size() >= 2 &&
                          (wire::get_int(packet.payload.data(), 2) & kCapCompress) != 0;
  if (!channel.write_packet(ok_reply())) return;
  // The switch comes after the status reply, so the whole login stays uncompressed and the new
  // framing starts with the first command.
  channel.set_compressed(compressed);
  const std::vector<std::string>& answers = compressed ? *replies.compressed : *replies.plain;
  const std::vector<Shape>* shapes = replies.shapes;
  while (channel.read_packet(packet, kIdle) == wire::IoStatus::ok) {
    // An empty packet has no command byte to look at, so it ends the connection just as a quit
    // does.
    if (packet.payload.empty() || packet.payload[0] == static_cast<char>(kCmdQuit)) return;
    bool answered = false;
    if (packet.payload[0] == static_cast<char>(kCmdQuery)) {
      const std::string_view text = std::string_view(packet.payload).substr(1);
      for (size_t i = 0; i < shapes->size(); ++i) {
        // The loop does not stop at a match, so shape names must be unique: two shapes with one
        // name would both be sent for a single query.
        if ((*shapes)[i].name != text) continue;
        // The stored bytes already carry their packet or block headers, so they go out raw rather
        // than being framed again.
        if (!channel.write_raw(answers[i])) return;
        answered = true;
      }
    }
    // Anything else (a ping, an unknown statement) gets a plain status reply.
    if (!answered && !channel.write_packet(ok_reply(), 1)) return;
  }
}

[[noreturn]] void serve_forever(int unix_listener, int tcp_listener, Replies replies) {
  pollfd fds[2] = {{unix_listener, POLLIN, 0}, {tcp_listener, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // _exit skips the exit handlers and stdio buffers that the child inherited from the
      // benchmark through fork.
      _exit(1);
    }
    for (const pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      const int fd = accept(p.fd, nullptr, nullptr);
      if (fd >= 0) std::thread(serve, fd, replies).detach();
    }
  }
}

// Reads the length least significant byte first: 0x10 0x27 0x00 gives 0x2710, or 10000.
uint32_t load3(const unsigned char* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

// Adds up the bytes eight at a time: every byte is read, at memory speed.
uint64_t touch(const unsigned char* p, size_t n) {
  uint64_t sum = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    // memcpy allows a load from any alignment, since payloads start wherever the packet headers
    // leave them.
    memcpy(&word, p, 8);
    sum += word;
  }
  for (; n > 0; --n) sum += *p++;
  return sum;
}

}  // namespace

// Appends the column count, the descriptors, a marker, the rows and a second marker. size must not
// be null. For 4 rows of 2 three-byte values with one-byte length prefixes, each row packet is 4 +
// 2 * (1 + 3) = 12 bytes, so row_bytes is 48.
std::string encode_reply(const Shape& shape, ReplySize* size) {
  uint8_t seq = 1;
  std::string out;
  std::string payload;
  wire::put_lenc(payload, shape.columns);
  out += wire::frame_packet(payload, seq);
  for (uint32_t c = 0; c < shape.columns; ++c)
    out += wire::frame_packet(descriptor(c, shape.value_bytes), seq);
  const std::string marker(1, static_cast<char>(kEndMarker));
  out += wire::frame_packet(marker, seq);
  const size_t rows_start = out.size();
  std::string row;
  for (uint32_t r = 0; r < shape.rows; ++r) {
    row.clear();
    for (uint32_t c = 0; c < shape.columns; ++c)
      put_value(row, shape.value_bytes, uint64_t{r} * shape.columns + c + 1);
    out += wire::frame_packet(row, seq);
  }
  const size_t rows_end = out.size();
  out += wire::frame_packet(marker, seq);
  size->stream_bytes = out.size();
  size->row_bytes = rows_end - rows_start;
  size->rows = shape.rows;
  return out;
}

Peer::~Peer() { stop(); }

std::string compress_reply(const std::string& reply) {
  std::string out;
  uint8_t seq = 1;
  // Cuts fall at fixed offsets regardless of packet boundaries, so a packet may span two blocks. A
  // 40000-byte reply becomes blocks of 16384, 16384 and 7232 data bytes. The eight-bit sequence
  // number wraps to 0 after 255.
  for (size_t at = 0; at < reply.size(); at += kCompressedBlockData)
    out += wire::frame_block(std::string_view(reply).substr(at, kCompressedBlockData), seq++);
  return out;
}

bool Peer::start(const std::vector<Shape>& shapes, bool compressed) {
  shapes_ = shapes;
  std::vector<std::string> replies;
  // Sized up front so that encode_reply can fill each element in place through a pointer.
  sizes_.assign(shapes.size(), ReplySize{});
  compressed_.clear();
  for (size_t i = 0; i < shapes.size(); ++i) {
    replies.push_back(encode_reply(shapes[i], &sizes_[i]));
    if (compressed) compressed_.push_back(compress_reply(replies.back()));
  }

  // mkdtemp overwrites the X characters, so this must be a writable array. The new directory gives
  // each run its own socket path.
  char dir_template[] = "/tmp/fetch-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return false;
  dir_ = dir_template;
  socket_path_ = dir_ + "/peer.sock";

  const int unix_listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", socket_path_.c_str());
  const int tcp_listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one at bind; getsockname then reports
  // which.
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t in_len = sizeof in;
  if (unix_listener < 0 || tcp_listener < 0 ||
      bind(unix_listener, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 ||
      listen(unix_listener, 16) != 0 ||
      bind(tcp_listener, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      listen(tcp_listener, 16) != 0 ||
      getsockname(tcp_listener, reinterpret_cast<sockaddr*>(&in), &in_len) != 0) {
    if (unix_listener >= 0) close(unix_listener);
    if (tcp_listener >= 0) close(tcp_listener);
    // dir_ and socket_path_ stay set here, so stop() or the destructor still removes what was
    // created.
    return false;
  }
  tcp_port_ = ntohs(in.sin_port);

  const pid_t parent = getpid();
  // Both sockets are listening before the fork, so a client may connect as soon as start returns,
  // even if the child has not reached poll yet.
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The serving process ends with the benchmark, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, in which case the signal would not come.
    // A changed parent id reveals that.
    if (getppid() != parent) _exit(0);
    // A client that closes in the middle of a reply then causes a failed write on its own
    // connection instead of killing the whole process.
    signal(SIGPIPE, SIG_IGN);
    // This call does not return, so the local replies vector stays alive for the threads and the
    // child never reaches the parent's code below.
    serve_forever(unix_listener, tcp_listener, Replies{&shapes_, &replies, &compressed_});
  }
  close(unix_listener);
  close(tcp_listener);
  return true;
}

void Peer::stop() {
  // The guard matters because kill with a pid of -1 signals every process the caller may signal.
  // Resetting pid_ makes a second stop harmless, including the one from the destructor.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The socket file goes first because rmdir removes only an empty directory.
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
  socket_path_.clear();
  dir_.clear();
}

PlainReader::PlainReader() : buffer_(256 * 1024) {}

PlainReader::~PlainReader() {
  if (fd_ >= 0) close(fd_);
}

bool PlainReader::connect_unix(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return false;
  return handshake();
}

bool PlainReader::connect_tcp(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return false;
  return handshake();
}

bool PlainReader::write_all(const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  // A write may accept only part of the data, so the loop advances by what was taken until nothing
  // is left.
  while (len > 0) {
    const ssize_t n = write(fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool PlainReader::handshake() {
  // Exactly one packet each way at a time, so reading packet by packet cannot take
  // bytes of the next one.
  auto read_packet = [this] {
    unsigned char header[4];
    size_t have = 0;
    while (have < 4) {
      const ssize_t n = read(fd_, header + have, 4 - have);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    size_t left = load3(header);
    while (left > 0) {
      // The contents are discarded, and the request is capped at what remains of this packet even
      // when the buffer has more room.
      const ssize_t n = read(fd_, buffer_.data(), std::min(left, buffer_.size()));
      if (n <= 0) return false;
      left -= static_cast<size_t>(n);
    }
    return true;
  };
  if (!read_packet()) return false;
  std::string auth;
  // The compression flag is left out, so this client gets the plain replies even from a peer that
  // offers compression.
  wire::put_int(auth, kCapLongFlags | kCapStatusInOk, 2);
  wire::put_int(auth, 0, 3);
  auth.append("bench");
  auth.push_back('\0');
  uint8_t seq = 1;
  const std::string framed = wire::frame_packet(auth, seq);
  // Success means that a complete packet came back; its status byte is not examined.
  return write_all(framed.data(), framed.size()) && read_packet();
}

bool PlainReader::send_command(uint8_t command, std::string_view data) {
  std::string payload(1, static_cast<char>(command));
  payload.append(data);
  uint8_t seq = 0;
  const std::string framed = wire::frame_packet(payload, seq);
  return write_all(framed.data(), framed.size());
}

namespace {

// Follows the packet headers of a result set's stream, fed in pieces of any size, up
// to the second end marker.
class ReplyWalker {
 public:
  // Walks [p, end); with `touch_payload` every payload byte is also added up. False
  // when bytes follow the reply's end.
  bool feed(const unsigned char* p, const unsigned char* end, bool touch_payload) {
    while (p < end) {
      if (markers_ == 2) return false;
      if (!in_payload_) {
        const size_t take = std::min<size_t>(4 - header_have_, static_cast<size_t>(end - p));
        memcpy(header_ + header_have_, p, take);
        header_have_ += take;
        p += take;
        if (header_have_ < 4) break;
        header_have_ = 0;
        packet_length_ = payload_left_ = load3(header_);
        // An empty payload leads straight to the next header and counts as neither marker nor row.
        in_payload_ = payload_left_ > 0;
        at_payload_start_ = true;
        continue;
      }
      if (at_payload_start_) {
        // The length test is needed because a longer packet may also begin with 254. Packets
        // before the first marker are the column count and descriptors, so rows are counted only
        // after it.
        if (packet_length_ == 1 && *p == kEndMarker)
          ++markers_;
        else if (markers_ == 1)
          ++rows_;
        at_payload_start_ = false;
      }
      const size_t take = std::min<size_t>(payload_left_, static_cast<size_t>(end - p));
      // touch groups bytes into words from the start of each piece, so the sum depends on where
      // reads split the stream; equal replies can give different sums.
      if (touch_payload) sum_ += touch(p, take);
      p += take;
      payload_left_ -= static_cast<uint32_t>(take);
      in_payload_ = payload_left_ > 0;
    }
    return true;
  }
  bool done() const { return markers_ == 2; }
  uint64_t rows() const { return rows_; }
  uint64_t sum() const { return sum_; }

 private:
  unsigned char header_[4];
  size_t header_have_ = 0;  // header bytes collected while between packets
  uint32_t payload_left_ = 0;
  uint32_t packet_length_ = 0;
  bool in_payload_ = false;
  bool at_payload_start_ = false;
  int markers_ = 0;
  uint64_t rows_ = 0;
  uint64_t sum_ = 0;
};

}  // namespace

// Leaves rows, bytes and the checksum unchanged on failure. The stream must end exactly at the
// second marker, as feed rejects bytes beyond it.
bool PlainReader::fetch(std::string_view query, uint64_t* rows, uint64_t* bytes) {
  if (!send_command(kCmdQuery, query)) return false;
  ReplyWalker walker;
  uint64_t total = 0;
  while (!walker.done()) {
    const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    total += static_cast<uint64_t>(n);
    if (!walker.feed(buffer_.data(), buffer_.data() + n, true)) return false;
  }
  checksum_ += walker.sum();
  *rows = walker.rows();
  *bytes = total;
  return true;
}

bool PlainReader::fetch_into_fresh_memory(std::string_view query, uint64_t expected_bytes,
                                          uint64_t* rows, uint64_t* bytes) {
  // malloc, not a container: the pages must stay untouched until the stream lands.
  auto* memory = static_cast<unsigned char*>(malloc(expected_bytes));
  if (memory == nullptr || !send_command(kCmdQuery, query)) {
    free(memory);
    return false;
  }
  ReplyWalker walker;
  uint64_t total = 0;
  // The size limit keeps reads inside the allocation, so expected_bytes must cover the full
  // stream, as ReplySize::stream_bytes does. With a smaller value the loop stops early and the
  // result is false.
  while (!walker.done() && total < expected_bytes) {
    const ssize_t n = read(fd_, memory + total, expected_bytes - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!walker.feed(memory + total, memory + total + n, false)) break;
    total += static_cast<uint64_t>(n);
  }
  // Payload bytes are not summed on this path; a single byte from the middle makes the stored data
  // count as used. Unlike in fetch, the outputs are set even when the reply was incomplete.
  checksum_ += memory[total / 2];
  free(memory);
  *rows = walker.rows();
  *bytes = total;
  return walker.done();
}

bool PlainReader::ping() {
  if (!send_command(kCmdPing, {})) return false;
  unsigned char reply[64];
  size_t have = 0;
  // The first test keeps load3 from reading length bytes that have not arrived. A reply too big
  // for the array leaves no room, so read returns 0 and the ping fails.
  while (have < 4 || have < 4 + load3(reply)) {
    const ssize_t n = read(fd_, reply + have, sizeof reply - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  // Index 4 is the first payload byte, the status. The peer's five-byte status payload makes 9
  // bytes in total, and any surplus fails the ping.
  return have == 4 + load3(reply) && reply[4] == 0;
}

void PlainReader::quit() {
  send_command(kCmdQuit, {});
  close(fd_);
  // Marks the descriptor as gone so that the destructor does not close it again.
  fd_ = -1;
}

}  // namespace fetch_bench
