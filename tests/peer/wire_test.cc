// The peers' own framing: packets, split packets, compressed blocks, length-coded
// numbers, and a Channel pair over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "tools/peer/wire.h"

namespace {

using wire::Bytes;

// Checks framing from both ends: bytes built by the frame functions are compared with the expected
// layout, then fed to the parsers, which must give back the same data. The WireFraming tests work
// on strings in memory, while the WireChannel tests send the same formats through two connected
// channels. A packet is one or more chunks, each with a four-byte header. With compression on, the
// packet stream is cut into blocks with a seven-byte header and a sequence number of their own.
// Random data uses fixed seeds, so runs repeat.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(gen());
  return b;
}

// Repeats "ahovc..." with a period of 26 letters, so the data compresses well and a shift by a few
// bytes still shows up.
Bytes pattern_bytes(size_t n) {
  Bytes b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7) % 26);
  return b;
}

// Feeds `stream` to a parser in pieces of varying size and collects every packet.
std::vector<wire::Packet> parse_in_pieces(const Bytes& stream, size_t piece) {
  // One parser takes the whole stream, since a packet cut between two pieces has to be kept until
  // the rest arrives.
  wire::PacketParser parser;
  std::vector<wire::Packet> out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    // substr stops at the end of the stream, so the last piece may be shorter.
    parser.feed(std::string_view(stream).substr(at, piece));
    wire::Packet p;
    while (parser.next(p) == wire::ParseStatus::ok) out.push_back(p);
  }
  // Bytes left over would mean a packet that never completed.
  EXPECT_EQ(parser.pending(), 0u);
  return out;
}

TEST(WireFraming, PacketsRoundTripWithTheirChunksAndSequenceNumbers) {
  const size_t M = wire::kMaxChunk;
  // A payload of exactly M bytes needs a second, empty chunk, because a full chunk means that more
  // follows. For the same reason 2 * M takes three.
  struct Case {
    size_t size;
    int chunks;
  } cases[] = {{0, 1}, {1, 1}, {250, 1}, {M - 1, 1}, {M, 2}, {M + 10, 2}, {2 * M, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload = pattern_bytes(c.size);
    // Starting at 254 makes the number wrap within a packet: three chunks use 254, 255 and 0 and
    // leave seq at 1.
    uint8_t seq = 254;
    const Bytes framed = wire::frame_packet(payload, seq);
    // Four header bytes per chunk: M + 10 bytes of payload in two chunks make M + 18.
    EXPECT_EQ(framed.size(), c.size + 4u * c.chunks);
    EXPECT_EQ(seq, static_cast<uint8_t>(254 + c.chunks));  // one number per chunk, wrapping
    // Every chunk but the last is full; the last one is shorter (possibly empty).
    size_t at = 0;
    for (int i = 0; i < c.chunks; ++i) {
      const size_t len = wire::get_int(framed.data() + at, 3);
      EXPECT_EQ(static_cast<uint8_t>(framed[at + 3]), static_cast<uint8_t>(254 + i));
      EXPECT_EQ(len == M, i + 1 < c.chunks);
      at += 4 + len;
    }
    EXPECT_EQ(at, framed.size());

    // The packet behind it shows that the parser stops at the right byte. An empty closing chunk
    // left unread would come out as a packet of its own.
    const auto packets = parse_in_pieces(framed + wire::frame_packet_at("next", 9), 1 << 20);
    ASSERT_EQ(packets.size(), 2u);
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes on a failure.
    EXPECT_TRUE(packets[0].payload == payload);
    // A joined packet reports the number of its first chunk.
    EXPECT_EQ(packets[0].seq, 254);
    EXPECT_EQ(packets[0].chunks, c.chunks);
    EXPECT_EQ(packets[1].payload, "next");
    EXPECT_EQ(packets[1].seq, 9);
  }
}

TEST(WireFraming, ParserWaitsForWholePacketsAndEnforcesItsLimit) {
  const Bytes stream = wire::frame_packet_at("hello", 3) + wire::frame_packet_at("", 4);
  // One byte at a time: nothing comes out early, both come out whole.
  const auto packets = parse_in_pieces(stream, 1);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].payload, "hello");
  EXPECT_EQ(packets[1].payload, "");

  // A chunk with the wrong number is still joined, but the packet says so.
  Bytes split = wire::frame_packet_at(Bytes(wire::kMaxChunk + 1, 's'), 7);
  const auto in_order = parse_in_pieces(split, 1 << 22);
  ASSERT_EQ(in_order.size(), 1u);
  EXPECT_TRUE(in_order[0].in_sequence);
  // The number byte of the second header: past the first header (4), the full chunk, and the three
  // length bytes. It changes from 8 to 9.
  split[4 + wire::kMaxChunk + 3] = 9;
  const auto skipped = parse_in_pieces(split, 1 << 22);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_FALSE(skipped[0].in_sequence);
  EXPECT_EQ(skipped[0].payload.size(), wire::kMaxChunk + 1);

  // The limit applies to the payload and includes its end: 101 bytes are refused, 100 pass.
  wire::PacketParser small(100);
  small.feed(wire::frame_packet_at(Bytes(101, 'x'), 0).substr(0, 4));  // header alone suffices
  wire::Packet p;
  EXPECT_EQ(small.next(p), wire::ParseStatus::too_large);
  wire::PacketParser exact(100);
  exact.feed(wire::frame_packet_at(Bytes(100, 'x'), 0));
  EXPECT_EQ(exact.next(p), wire::ParseStatus::ok);
}

TEST(WireFraming, BlocksFollowTheCompressionRule) {
  struct Case {
    const char* name;
    Bytes data;
    wire::BlockMode mode;
    // In automatic mode a block is compressed from 50 bytes on, and only if that makes it smaller.
    // The other two modes override both conditions.
    bool compressed;
  } cases[] = {
      {"empty", "", wire::BlockMode::automatic, false},
      {"49 compressible bytes", Bytes(49, 'a'), wire::BlockMode::automatic, false},
      {"50 compressible bytes", Bytes(50, 'a'), wire::BlockMode::automatic, true},
      {"50 random bytes", random_bytes(50, 1), wire::BlockMode::automatic, false},
      {"large text", pattern_bytes(100000), wire::BlockMode::automatic, true},
      {"stored on request", Bytes(5000, 'a'), wire::BlockMode::stored, false},
      {"deflate though it grows", random_bytes(60, 2), wire::BlockMode::deflate, true},
      {"deflate a short block", "tiny", wire::BlockMode::deflate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header has three bytes for the length sent, one for the number, and three for the
    // original length.
    const Bytes block = wire::frame_block(c.data, 77, c.mode);
    ASSERT_GE(block.size(), 7u);
    const size_t sent = wire::get_int(block.data(), 3);
    EXPECT_EQ(sent + 7, block.size());
    EXPECT_EQ(static_cast<uint8_t>(block[3]), 77);
    // Zero here says that the data is stored as it is, so a reader needs no other flag.
    EXPECT_EQ(wire::get_int(block.data() + 4, 3), c.compressed ? c.data.size() : 0u);
    if (!c.compressed) {
      EXPECT_TRUE(block.substr(7) == c.data);
    } else if (c.mode == wire::BlockMode::automatic) {
      EXPECT_LT(sent, c.data.size());
    }

    wire::BlockParser parser;
    // Fed byte by byte, so the parser must wait both inside the header and inside the data.
    for (char ch : block) parser.feed(std::string_view(&ch, 1));
    wire::Block b;
    ASSERT_EQ(parser.next(b), wire::ParseStatus::ok);
    EXPECT_TRUE(b.data == c.data);
    EXPECT_EQ(b.seq, 77);
    EXPECT_EQ(b.sent_length, sent);
    // Nothing may remain once the one block is taken out.
    EXPECT_EQ(parser.next(b), wire::ParseStatus::need_more);
  }
}

TEST(WireFraming, BadCompressedBlocksAreRefused) {
  Bytes garbage = wire::frame_block(Bytes(200, 'z'), 0);
  // Offset 9 is the third byte of the compressed data, which starts after the seven header bytes.
  garbage[9] ^= 0x55;  // corrupt the deflate stream
  Bytes wrong_length = wire::frame_block(Bytes(200, 'z'), 0);
  // Offset 4 is the low byte of the original length, so 200 becomes 199 while the stream itself
  // stays intact.
  wrong_length[4] = static_cast<char>(199);  // announces one byte less than it holds
  for (const Bytes& bad : {garbage, wrong_length}) {
    wire::BlockParser parser;
    parser.feed(bad);
    wire::Block b;
    EXPECT_EQ(parser.next(b), wire::ParseStatus::malformed);
  }
}

TEST(WireFraming, LengthCodedNumbersUseTheShortestForm) {
  // The values sit on both sides of each change of form. Up to 250 the number is its own byte.
  // First bytes 252, 253 and 254 announce two, three and eight more. 251 is not used for a number
  // because that byte stands for null.
  struct Case {
    uint64_t value;
    size_t size;
    unsigned first;
  } cases[] = {{0, 1, 0},          {250, 1, 250},           {251, 3, 252},
               {0xFFFF, 3, 252},   {0x10000, 4, 253},       {0xFFFFFF, 4, 253},
               {0x1000000, 9, 254}, {UINT64_MAX, 9, 254}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes b;
    wire::put_lenc(b, c.value);
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), c.first);
    // get_lenc moves the view past what it read, so an empty view afterwards means the whole
    // number was consumed.
    std::string_view in = b;
    const auto got = wire::get_lenc(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, c.value);
    EXPECT_FALSE(got->is_null);
    EXPECT_TRUE(in.empty());
    // Any truncation is refused and consumes nothing.
    if (c.size > 1) {
      std::string_view cut = std::string_view(b).substr(0, c.size - 1);
      EXPECT_FALSE(wire::get_lenc(cut));
      EXPECT_EQ(cut.size(), c.size - 1);
    }
  }
  Bytes marks;
  wire::put_lenc_null(marks);
  wire::put_lenc_text(marks, "abc");
  std::string_view in = marks;
  const auto null_text = wire::get_lenc_text(in);
  // A null is read successfully but yields no text. ok alone therefore does not say that there is
  // a value.
  EXPECT_TRUE(null_text.ok);
  EXPECT_FALSE(null_text.text);
  const auto text = wire::get_lenc_text(in);
  EXPECT_TRUE(text.ok);
  EXPECT_EQ(text.text, "abc");
  // Announces five bytes and has two. The literal is split so that "ab" is not read as part of the
  // hex escape.
  std::string_view short_text("\x05" "ab", 3);
  EXPECT_FALSE(wire::get_lenc_text(short_text).ok);
}

// Two channels joined by a socket pair.
struct ChannelPair {
  ChannelPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = std::make_unique<wire::Channel>(fds[0]);
    b = std::make_unique<wire::Channel>(fds[1]);
  }
  std::unique_ptr<wire::Channel> a, b;
};

// An upper limit for a read that goes wrong. A packet that arrives sooner ends the wait.
constexpr std::chrono::milliseconds kWait{5000};

TEST(WireChannel, FollowsTheSequenceOfTheOtherSideInBothFramings) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    ChannelPair p;
    p.a->set_compressed(compressed);
    p.b->set_compressed(compressed);
    std::vector<wire::Block> blocks;
    p.b->set_block_log(&blocks);
    // A command with 0; the answer continues from it; a large reply spans blocks.
    ASSERT_TRUE(p.a->write_packet("\x0e", 0));
    wire::Packet got;
    ASSERT_EQ(p.b->read_packet(got, kWait), wire::IoStatus::ok);
    EXPECT_EQ(got.payload, "\x0e");
    EXPECT_EQ(got.seq, 0);
    // Reading packet 0 sets the reader's own next number to 1, so a reply needs no number passed
    // in.
    EXPECT_EQ(p.b->next_seq(), 1);
    const Bytes big = pattern_bytes(wire::kMaxChunk + 100);
    // The big packet exceeds the socket buffer: write it while the other side reads.
    std::thread writer([&] {
      EXPECT_TRUE(p.b->write_packet("first"));
      EXPECT_TRUE(p.b->write_packet(big));
    });
    // EXPECT and not ASSERT from here to the join: returning early would destroy a thread that is
    // still joinable, which ends the whole program.
    EXPECT_EQ(p.a->read_packet(got, kWait), wire::IoStatus::ok);
    EXPECT_EQ(got.payload, "first");
    EXPECT_EQ(got.seq, 1);
    EXPECT_EQ(p.a->read_packet(got, kWait), wire::IoStatus::ok);
    EXPECT_TRUE(got.payload == big);
    // The big packet takes numbers 2 and 3, one for each chunk.
    EXPECT_EQ(got.seq, 2);
    EXPECT_EQ(got.chunks, 2);
    p.a->shutdown();  // frees the writer should a read above have failed
    writer.join();
    if (compressed) {
      // The log belongs to b and holds only the block it received, the command, and none of the
      // blocks it wrote.
      EXPECT_EQ(blocks.size(), 1u);
      EXPECT_EQ(p.a->next_block_seq(), 4);  // blocks 1 ("first"), 2 and 3 (the big packet)
    }
  }
}

TEST(WireChannel, ReadsPacketsThatSpanAndShareCompressedBlocks) {
  ChannelPair p;
  // Only the reader is switched to compressed framing. The other side writes blocks framed by
  // hand, which a compressing channel would wrap again.
  p.b->set_compressed(true);
  // Three packets cut into blocks at awkward places: inside a header, inside a payload,
  // and two packets in one block.
  const Bytes stream = wire::frame_packet_at(pattern_bytes(300), 1) +
                       wire::frame_packet_at("x", 2) + wire::frame_packet_at("", 3);
  // Offset 2 is inside the first four-byte header and 150 inside the first payload. The last block
  // runs from there to the end at 313, with the rest of that payload and both short packets.
  const size_t cuts[] = {2, 150, stream.size()};
  size_t from = 0;
  uint8_t seq = 1;
  for (size_t to : cuts) {
    ASSERT_TRUE(p.a->write_raw(wire::frame_block(stream.substr(from, to - from), seq++)));
    from = to;
  }
  wire::Packet got;
  ASSERT_EQ(p.b->read_packet(got, kWait), wire::IoStatus::ok);
  EXPECT_TRUE(got.payload == pattern_bytes(300));
  ASSERT_EQ(p.b->read_packet(got, kWait), wire::IoStatus::ok);
  EXPECT_EQ(got.payload, "x");
  ASSERT_EQ(p.b->read_packet(got, kWait), wire::IoStatus::ok);
  EXPECT_EQ(got.payload, "");
  EXPECT_EQ(got.seq, 3);
  // Blocks 1 to 3 were read, although they do not line up with the three packets.
  EXPECT_EQ(p.b->next_block_seq(), 4);
}

TEST(WireChannel, WritesSeveralPacketsAtOnceInBothFramings) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    ChannelPair p;
    p.a->set_compressed(compressed);
    p.b->set_compressed(compressed);
    std::vector<wire::Block> blocks;
    p.b->set_block_log(&blocks);
    // Both counters are set as if a command numbered 0 had just been read.
    p.a->set_next_seq(1);
    p.a->set_next_block_seq(1);
    const std::vector<Bytes> payloads = {"\x02", pattern_bytes(5000), "", "\xfe"};
    ASSERT_TRUE(p.a->write_packets(payloads));
    for (size_t i = 0; i < payloads.size(); ++i) {
      wire::Packet got;
      ASSERT_EQ(p.b->read_packet(got, kWait), wire::IoStatus::ok);
      EXPECT_TRUE(got.payload == payloads[i]) << i;
      EXPECT_EQ(got.seq, i + 1);
    }
    // Four packets used the numbers 1 to 4.
    EXPECT_EQ(p.a->next_seq(), 5);
    if (compressed) {
      ASSERT_EQ(blocks.size(), 1u);  // all four share one block
      EXPECT_EQ(blocks[0].seq, 1);
      // The block number moves on by one for the single block, independent of the four packet
      // numbers.
      EXPECT_EQ(p.a->next_block_seq(), 2);
    }
  }
}

TEST(WireChannel, ReportsCloseTimeoutAndRawBytes) {
  ChannelPair p;
  // Turned on before anything arrives, so the record at the end holds the whole traffic.
  p.a->set_record_wire(true);
  // A packet of length 1 with number 0 and payload "Z", followed by four bytes that are not
  // framed. The length 9 is given because of the zero bytes.
  ASSERT_TRUE(p.b->write_raw(Bytes("\x01\x00\x00\x00Zrest", 9)));
  wire::Packet got;
  ASSERT_EQ(p.a->read_packet(got, kWait), wire::IoStatus::ok);
  Bytes raw;
  EXPECT_EQ(p.a->read_raw(raw, 4, kWait), wire::IoStatus::ok);  // bytes already buffered
  EXPECT_EQ(raw, "rest");
  // A timeout does not end the channel: the next read still finds out that the other side has
  // closed.
  EXPECT_EQ(p.a->read_packet(got, std::chrono::milliseconds(20)), wire::IoStatus::timeout);
  p.b->close();
  EXPECT_EQ(p.a->read_packet(got, kWait), wire::IoStatus::closed);
  // The record includes the bytes taken by read_raw as well as the packet with its header.
  EXPECT_EQ(p.a->wire_in(), Bytes("\x01\x00\x00\x00Zrest", 9));
  EXPECT_FALSE(p.b->write_packet("gone"));
}

}  // namespace
