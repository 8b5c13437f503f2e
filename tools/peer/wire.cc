// Packet and compressed-block framing for the test peers; see wire.h.
#include "tools/peer/wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace wire {

void put_int(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t get_int(const void* p, int width) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

void put_lenc(Bytes& out, uint64_t value) {
  if (value < 251) {
    put_int(out, value, 1);
  } else if (value < (1u << 16)) {
    out.push_back(static_cast<char>(252));
    put_int(out, value, 2);
  } else if (value < (1u << 24)) {
    out.push_back(static_cast<char>(253));
    put_int(out, value, 3);
  } else {
    out.push_back(static_cast<char>(254));
    put_int(out, value, 8);
  }
}

void put_lenc_null(Bytes& out) { out.push_back(static_cast<char>(251)); }

void put_lenc_text(Bytes& out, std::string_view text) {
  put_lenc(out, text.size());
  out.append(text);
}

std::optional<Lenc> get_lenc(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(in[0]);
  size_t width = 0;
  Lenc r;
  switch (first) {
    case 251: r.is_null = true; in.remove_prefix(1); return r;
    case 252: width = 2; break;
    case 253: width = 3; break;
    case 254: width = 8; break;
    case 255: return std::nullopt;
    default: r.value = first; in.remove_prefix(1); return r;
  }
  if (in.size() < 1 + width) return std::nullopt;
  r.value = get_int(in.data() + 1, static_cast<int>(width));
  in.remove_prefix(1 + width);
  return r;
}

LencText get_lenc_text(std::string_view& in) {
  std::string_view probe = in;
  auto len = get_lenc(probe);
  if (!len) return {};
  if (len->is_null) {
    in = probe;
    return {true, std::nullopt};
  }
  if (len->value > probe.size()) return {};
  LencText r{true, std::string(probe.substr(0, len->value))};
  probe.remove_prefix(len->value);
  in = probe;
  return r;
}

Bytes frame_packet(std::string_view payload, uint8_t& seq) {
  Bytes out;
  out.reserve(payload.size() + kPacketHeader * (1 + payload.size() / kMaxChunk));
  for (;;) {
    const size_t n = std::min<size_t>(payload.size(), kMaxChunk);
    put_int(out, n, 3);
    out.push_back(static_cast<char>(seq++));
    out.append(payload.substr(0, n));
    payload.remove_prefix(n);
    // A full chunk always announces another one, possibly empty.
    if (n < kMaxChunk) break;
  }
  return out;
}

Bytes frame_packet_at(std::string_view payload, uint8_t seq) { return frame_packet(payload, seq); }

Bytes frame_block(std::string_view data, uint8_t seq, BlockMode mode) {
  Bytes body;
  uint32_t original = 0;
  if (mode != BlockMode::stored && (mode == BlockMode::deflate || data.size() >= kMinCompressLength)) {
    uLongf dest_len = compressBound(static_cast<uLong>(data.size()));
    Bytes dest(dest_len, '\0');
    if (compress(reinterpret_cast<Bytef*>(dest.data()), &dest_len,
                 reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size())) == Z_OK &&
        (mode == BlockMode::deflate || dest_len < data.size())) {
      dest.resize(dest_len);
      body = std::move(dest);
      original = static_cast<uint32_t>(data.size());
    }
  }
  if (original == 0) body.assign(data);
  Bytes out;
  out.reserve(kBlockHeader + body.size());
  put_int(out, body.size(), 3);
  out.push_back(static_cast<char>(seq));
  put_int(out, original, 3);
  out.append(body);
  return out;
}

Bytes frame_blocks(std::string_view data, uint8_t& seq, BlockMode mode) {
  Bytes out;
  do {
    const size_t n = std::min<size_t>(data.size(), kMaxChunk);
    out += frame_block(data.substr(0, n), seq++, mode);
    data.remove_prefix(n);
  } while (!data.empty());
  return out;
}

namespace {

// Drops consumed bytes once they dominate the buffer, so long streams stay cheap.
void compact(Bytes& buffer, size_t& pos) {
  if (pos > 0 && (pos == buffer.size() || pos > (1u << 16))) {
    buffer.erase(0, pos);
    pos = 0;
  }
}

}  // namespace

ParseStatus PacketParser::next(Packet& out) {
  // Walk the chunks without consuming until the final one is present.
  size_t at = pos_;
  size_t total = 0;
  int chunks = 0;
  for (;;) {
    if (buffer_.size() - at < kPacketHeader) return ParseStatus::need_more;
    const size_t n = get_int(buffer_.data() + at, 3);
    total += n;
    if (total > max_packet_) return ParseStatus::too_large;
    if (buffer_.size() - at - kPacketHeader < n) return ParseStatus::need_more;
    ++chunks;
    at += kPacketHeader + n;
    if (n < kMaxChunk) break;
  }
  out.payload.clear();
  out.payload.reserve(total);
  out.seq = static_cast<uint8_t>(buffer_[pos_ + 3]);
  out.chunks = chunks;
  out.in_sequence = true;
  size_t p = pos_;
  for (uint8_t want = out.seq; p < at; ++want) {
    const size_t n = get_int(buffer_.data() + p, 3);
    if (static_cast<uint8_t>(buffer_[p + 3]) != want) out.in_sequence = false;
    out.payload.append(buffer_, p + kPacketHeader, n);
    p += kPacketHeader + n;
  }
  pos_ = at;
  compact(buffer_, pos_);
  return ParseStatus::ok;
}

Bytes PacketParser::take_pending() {
  Bytes rest = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return rest;
}

ParseStatus BlockParser::next(Block& out) {
  if (buffer_.size() - pos_ < kBlockHeader) return ParseStatus::need_more;
  const char* h = buffer_.data() + pos_;
  const auto sent = static_cast<uint32_t>(get_int(h, 3));
  const auto original = static_cast<uint32_t>(get_int(h + 4, 3));
  if (buffer_.size() - pos_ - kBlockHeader < sent) return ParseStatus::need_more;
  out.seq = static_cast<uint8_t>(h[3]);
  out.sent_length = sent;
  out.uncompressed_length = original;
  const char* body = h + kBlockHeader;
  if (original == 0) {
    out.data.assign(body, sent);
  } else {
    out.data.assign(original, '\0');
    uLongf dest_len = original;
    if (uncompress(reinterpret_cast<Bytef*>(out.data.data()), &dest_len,
                   reinterpret_cast<const Bytef*>(body), sent) != Z_OK ||
        dest_len != original) {
      return ParseStatus::malformed;
    }
  }
  pos_ += kBlockHeader + sent;
  compact(buffer_, pos_);
  return ParseStatus::ok;
}

Bytes BlockParser::take_pending() {
  Bytes rest = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return rest;
}

const char* io_status_name(IoStatus s) {
  switch (s) {
    case IoStatus::ok: return "ok";
    case IoStatus::timeout: return "timeout";
    case IoStatus::closed: return "closed";
    case IoStatus::too_large: return "too_large";
    case IoStatus::malformed: return "malformed";
    case IoStatus::error: return "error";
  }
  return "?";
}

Channel::Channel(int fd, size_t max_packet) : fd_(fd), packets_(max_packet) {}

Channel::~Channel() { close(); }

void Channel::close() {
  stream_.reset();  // it may say goodbye on the socket first
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Channel::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Channel::set_compressed(bool on) {
  if (on && !compressed_) blocks_.feed(packets_.take_pending());
  compressed_ = on;
}

void Channel::set_write_pieces(size_t max_piece, std::chrono::microseconds pause, bool random,
                               uint32_t seed) {
  max_piece_ = max_piece;
  piece_pause_ = pause;
  random_pieces_ = random;
  piece_state_ = seed != 0 ? seed : 1;
}

bool Channel::write_raw(std::string_view bytes) {
  if (stream_ != nullptr) return fd_ >= 0 && stream_->send(bytes);
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    size_t size = bytes.size();
    if (max_piece_ != 0) {
      size_t piece = max_piece_;
      if (random_pieces_) {
        // xorshift32: cheap, and the same seed gives the same cuts.
        piece_state_ ^= piece_state_ << 13;
        piece_state_ ^= piece_state_ >> 17;
        piece_state_ ^= piece_state_ << 5;
        piece = 1 + piece_state_ % max_piece_;
      }
      if (piece < size) size = piece;
      if (piece_pause_.count() > 0) std::this_thread::sleep_for(piece_pause_);
    }
    const ssize_t n = ::send(fd_, bytes.data(), size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Channel::write_packet(std::string_view payload) {
  Bytes framed = frame_packet(payload, seq_);
  if (compressed_) framed = frame_blocks(framed, block_seq_);
  return write_raw(framed);
}

bool Channel::write_packets(const std::vector<Bytes>& payloads) {
  Bytes framed;
  size_t total = 0;
  for (const Bytes& p : payloads) total += p.size() + kPacketHeader;
  framed.reserve(total);
  for (const Bytes& p : payloads) framed += frame_packet(p, seq_);
  if (compressed_) framed = frame_blocks(framed, block_seq_);
  return write_raw(framed);
}

bool Channel::write_packet(std::string_view payload, uint8_t seq) {
  seq_ = seq;
  return write_packet(payload);
}

IoStatus Channel::fill(Bytes& into, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return IoStatus::closed;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return IoStatus::timeout;
    // A stream may hold bytes it has taken off the socket already.
    if (stream_ == nullptr || !stream_->has_buffered()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int r = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return IoStatus::error;
      if (r == 0) return IoStatus::timeout;
      if (wake_fd_ >= 0 && fds[1].revents != 0) return IoStatus::closed;
    }
    char chunk[65536];
    const ssize_t n = stream_ != nullptr ? stream_->recv(chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno == ECONNRESET ? IoStatus::closed : IoStatus::error;
    if (n == 0) return IoStatus::closed;
    if (record_wire_) wire_in_.append(chunk, static_cast<size_t>(n));
    into.append(chunk, static_cast<size_t>(n));
    return IoStatus::ok;
  }
}

IoStatus Channel::read_packet(Packet& out, std::chrono::milliseconds timeout) {
  for (;;) {
    switch (packets_.next(out)) {
      case ParseStatus::ok:
        seq_ = static_cast<uint8_t>(out.seq + out.chunks);  // as if every chunk was in order
        return IoStatus::ok;
      case ParseStatus::too_large:
        return IoStatus::too_large;
      case ParseStatus::malformed:
        return IoStatus::malformed;
      case ParseStatus::need_more:
        break;
    }
    if (!compressed_) {
      Bytes got;
      const IoStatus s = fill(got, timeout);
      if (s != IoStatus::ok) return s;
      packets_.feed(got);
      continue;
    }
    // Compressed: decompress the next complete block into the packet stream.
    Block block;
    for (;;) {
      const ParseStatus ps = blocks_.next(block);
      if (ps == ParseStatus::malformed || ps == ParseStatus::too_large) return IoStatus::malformed;
      if (ps == ParseStatus::ok) break;
      Bytes got;
      const IoStatus s = fill(got, timeout);
      if (s != IoStatus::ok) return s;
      blocks_.feed(got);
    }
    block_seq_ = static_cast<uint8_t>(block.seq + 1);
    packets_.feed(block.data);
    if (block_log_ != nullptr) block_log_->push_back(std::move(block));
  }
}

IoStatus Channel::read_raw(Bytes& out, size_t n, std::chrono::milliseconds timeout) {
  // Bytes already buffered by a parser come first: they were read off the socket earlier.
  Bytes pending = compressed_ ? blocks_.take_pending() : packets_.take_pending();
  out.append(pending, 0, std::min(n, pending.size()));
  if (pending.size() > n) {
    if (compressed_) blocks_.feed(std::string_view(pending).substr(n));
    else packets_.feed(std::string_view(pending).substr(n));
    return IoStatus::ok;
  }
  size_t want = n - pending.size();
  while (want > 0) {
    Bytes got;
    const IoStatus s = fill(got, timeout);
    if (s != IoStatus::ok) return s;
    const size_t use = std::min(want, got.size());
    out.append(got, 0, use);
    want -= use;
    if (got.size() > use) {
      if (compressed_) blocks_.feed(std::string_view(got).substr(use));
      else packets_.feed(std::string_view(got).substr(use));
    }
  }
  return IoStatus::ok;
}

IoStatus Channel::read_until_close(Bytes& out, std::chrono::milliseconds timeout) {
  out += compressed_ ? blocks_.take_pending() : packets_.take_pending();
  for (;;) {
    const IoStatus s = fill(out, timeout);
    if (s != IoStatus::ok) return s;
  }
}

}  // namespace wire
