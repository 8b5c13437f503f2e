// Packet and compressed-block framing shared by the two test peers (orvex-peer and the
// scripted peer in tests/support) and by raw test clients.
//
// This is deliberately a second, independent implementation of the framing: the peers
// never use the library's packet layer, so a framing fault in the library shows up as a
// mismatch instead of being mirrored by the peer.
//
// Byte strings are std::string (raw bytes, any value, embedded zeros allowed).
//
// Packet:            3-byte little-endian length L, 1-byte sequence number, L payload bytes.
//                    A logical packet of N >= 0xFFFFFF bytes goes out as chunks of 0xFFFFFF
//                    bytes plus one final chunk with the remainder (empty when N is an exact
//                    multiple); every chunk carries the next sequence number.
// Compressed block:  3-byte length P of the payload as sent, 1-byte block sequence number,
//                    3-byte length before compression (0 = payload sent as is), P bytes.
//                    The decompressed payloads of consecutive blocks form one byte stream
//                    of ordinary packets.
#ifndef TOOLS_PEER_WIRE_H
#define TOOLS_PEER_WIRE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

using Bytes = std::string;

// Largest chunk length; a chunk of this length always announces a further chunk.
inline constexpr uint32_t kMaxChunk = 0xFFFFFF;
inline constexpr size_t kPacketHeader = 4;
inline constexpr size_t kBlockHeader = 7;
// Data shorter than this is never compressed by the automatic rule.
inline constexpr size_t kMinCompressLength = 50;
// Default limit on a joined logical packet a reader accepts (protects the peers' memory).
inline constexpr size_t kDefaultMaxPacket = 64u << 20;

// --- Little-endian integers and length-coded numbers --------------------------------

// Appends the low `width` bytes of `value` (1..8), least significant first.
void put_int(Bytes& out, uint64_t value, int width);
// Reads a `width`-byte little-endian number at `p`; the caller guarantees the bytes exist.
uint64_t get_int(const void* p, int width);

// Appends `value` as a length-coded number: 1 byte below 251, else 252 + 2 bytes,
// 253 + 3 bytes or 254 + 8 bytes, whichever is shortest.
void put_lenc(Bytes& out, uint64_t value);
// Appends the one-byte null marker (251).
void put_lenc_null(Bytes& out);
// Appends a length-coded length followed by the text.
void put_lenc_text(Bytes& out, std::string_view text);

// Result of reading one length-coded number from the front of a byte view.
struct Lenc {
  uint64_t value = 0;
  bool is_null = false;  // the marker 251 (value is then 0)
};
// Reads a length-coded number from the front of `in` and advances `in` past it; nullopt
// (and `in` untouched) when the bytes are missing or the first byte is 255.
std::optional<Lenc> get_lenc(std::string_view& in);
// Reads a length-coded text (length, then bytes) from the front of `in`; nullopt when it
// is truncated. A null marker yields nullopt in `text` with `ok` true.
struct LencText {
  bool ok = false;
  std::optional<std::string> text;
};
LencText get_lenc_text(std::string_view& in);

// --- Framing ----------------------------------------------------------------------------

// Frames `payload` as one logical packet starting at sequence number `seq`; `seq` is
// advanced by the number of chunks written (wrapping at 256).
Bytes frame_packet(std::string_view payload, uint8_t& seq);
// Convenience form for a packet whose sequence number does not matter afterwards.
Bytes frame_packet_at(std::string_view payload, uint8_t seq);

enum class BlockMode {
  automatic,  // compress when the data has >= 50 bytes and zlib makes it strictly smaller
  stored,     // send as is, length-before-compression 0
  deflate,    // always compress, even when it does not shrink (for testing readers)
};
// Frames `data` (at most 0xFFFFFF bytes) as one compressed block with sequence number `seq`.
Bytes frame_block(std::string_view data, uint8_t seq, BlockMode mode = BlockMode::automatic);
// Frames an arbitrary stream as consecutive blocks of at most 0xFFFFFF data bytes each,
// advancing `seq` per block. Empty data gives one empty block.
Bytes frame_blocks(std::string_view data, uint8_t& seq, BlockMode mode = BlockMode::automatic);

// A logical packet as read: joined payload, sequence number of its first chunk, number of
// chunks it arrived in, and whether each further chunk carried the next number.
struct Packet {
  Bytes payload;
  uint8_t seq = 0;
  int chunks = 1;
  bool in_sequence = true;
};

// One compressed block as read.
struct Block {
  uint8_t seq = 0;
  uint32_t sent_length = 0;          // payload bytes on the wire
  uint32_t uncompressed_length = 0;  // the header's third field (0 = stored)
  Bytes data;                        // the payload after decompression
};

enum class ParseStatus {
  ok,         // one item produced
  need_more,  // not enough bytes yet
  too_large,  // a logical packet exceeds the reader's limit
  malformed,  // compressed data that does not decompress to its announced length
};

// Incremental reader of packets from a byte stream. Feed it bytes in any pieces; it joins
// chunks into logical packets and refuses any logical packet larger than `max_packet`.
class PacketParser {
 public:
  explicit PacketParser(size_t max_packet = kDefaultMaxPacket) : max_packet_(max_packet) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  ParseStatus next(Packet& out);
  // Bytes fed but not yet consumed by a complete packet.
  size_t pending() const { return buffer_.size() - pos_; }
  // Removes and returns the bytes not yet consumed.
  Bytes take_pending();

 private:
  Bytes buffer_;
  size_t pos_ = 0;
  size_t max_packet_;
};

// Incremental reader of compressed blocks from a byte stream; checks that decompression
// yields exactly the announced length.
class BlockParser {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  ParseStatus next(Block& out);
  size_t pending() const { return buffer_.size() - pos_; }
  Bytes take_pending();

 private:
  Bytes buffer_;
  size_t pos_ = 0;
};

// --- A framed connection on a socket ----------------------------------------------------

enum class IoStatus { ok, timeout, closed, too_large, malformed, error };
const char* io_status_name(IoStatus s);

// A byte stream a Channel runs over in place of its plain socket once the two ends have
// agreed on one (TLS). It works on the Channel's descriptor; the Channel waits for the
// descriptor and then calls it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Like recv(2) without waiting: bytes read, 0 at the end of the stream, or -1 with
  // errno (EAGAIN: nothing complete yet, wait for the descriptor and call again).
  virtual long recv(void* buf, size_t size) = 0;
  // Writes all of `bytes`; false when the other end is gone.
  virtual bool send(std::string_view bytes) = 0;
  // True when recv may give bytes without the descriptor becoming readable first.
  virtual bool has_buffered() const = 0;
};

// One end of a connection, owning its descriptor. Tracks the sequence numbers the way the
// protocol expects: after a packet (or block) with number n is read, the next one written
// carries n + 1; every write advances the number. Switch to compressed framing with
// set_compressed(true); from then on packets travel in blocks, one block per written packet
// (or several for data above 0xFFFFFF bytes).
class Channel {
 public:
  explicit Channel(int fd = -1, size_t max_packet = kDefaultMaxPacket);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_; }
  // Closes the descriptor now (idempotent).
  void close();
  // Shuts the socket down in both directions without closing (wakes a blocked reader).
  void shutdown();

  // Switching compression on hands bytes already read but not yet parsed to the block
  // reader, since a client may send its first block right behind the last plain packet.
  void set_compressed(bool on);
  bool compressed() const { return compressed_; }
  uint8_t next_seq() const { return seq_; }
  void set_next_seq(uint8_t seq) { seq_ = seq; }
  uint8_t next_block_seq() const { return block_seq_; }
  void set_next_block_seq(uint8_t seq) { block_seq_ = seq; }
  // When non-negative, reads also stop early (IoStatus::closed) once this descriptor
  // becomes readable: lets an owner interrupt every blocked read at once.
  void set_wake_fd(int fd) { wake_fd_ = fd; }

  // From now on every byte goes through `stream` (which owns no descriptor; the Channel
  // still does). Call it between two packets, after taking the unparsed bytes.
  void set_stream(std::unique_ptr<Stream> stream) { stream_ = std::move(stream); }
  bool has_stream() const { return stream_ != nullptr; }
  // Removes and returns the bytes read off the socket but not yet parsed as packets:
  // what the other end sent right behind the last packet (the start of a TLS handshake).
  Bytes take_unparsed() { return compressed_ ? blocks_.take_pending() : packets_.take_pending(); }

  // Writes raw bytes; false when the peer is gone.
  bool write_raw(std::string_view bytes);
  // From now on every write leaves in pieces of at most `max_piece` bytes (0: whole),
  // each followed by `pause`; with `random` the sizes are drawn from 1..max_piece by a
  // generator seeded with `seed`, so a run can be repeated. For tests of a reader that
  // must cope with input arriving a byte at a time or cut anywhere.
  void set_write_pieces(size_t max_piece, std::chrono::microseconds pause, bool random = false,
                        uint32_t seed = 1);
  // Frames and writes one logical packet with the next sequence number.
  bool write_packet(std::string_view payload);
  // The same with an explicit sequence number; the following packet gets seq + 1.
  bool write_packet(std::string_view payload, uint8_t seq);
  // Frames several logical packets with consecutive sequence numbers and writes them at
  // once; with compression they share blocks (a packet may then span two blocks).
  bool write_packets(const std::vector<Bytes>& payloads);

  // Reads one logical packet, waiting at most `timeout` for each piece of it.
  IoStatus read_packet(Packet& out, std::chrono::milliseconds timeout);
  // Reads exactly `n` raw bytes (fewer on timeout or close; `out` holds what came).
  IoStatus read_raw(Bytes& out, size_t n, std::chrono::milliseconds timeout);
  // Reads whatever arrives until the peer closes or `timeout` passes without new bytes.
  IoStatus read_until_close(Bytes& out, std::chrono::milliseconds timeout);

  // Keeps a copy of every byte read from the socket (off by default: a server keeps
  // nothing). wire_in() returns them, in order, framing included.
  void set_record_wire(bool on) { record_wire_ = on; }
  const Bytes& wire_in() const { return wire_in_; }
  // When set, every compressed block read is appended to `log` (headers and data).
  void set_block_log(std::vector<Block>* log) { block_log_ = log; }

 private:
  // Reads at least one byte into `into` (appending), waiting at most `timeout`.
  IoStatus fill(Bytes& into, std::chrono::milliseconds timeout);

  int fd_;
  int wake_fd_ = -1;
  std::unique_ptr<Stream> stream_;
  size_t max_piece_ = 0;
  std::chrono::microseconds piece_pause_{0};
  bool random_pieces_ = false;
  uint32_t piece_state_ = 1;
  bool compressed_ = false;
  uint8_t seq_ = 0;
  uint8_t block_seq_ = 0;
  PacketParser packets_;
  BlockParser blocks_;
  bool record_wire_ = false;
  Bytes wire_in_;
  std::vector<Block>* block_log_ = nullptr;
};

}  // namespace wire

#endif  // TOOLS_PEER_WIRE_H
