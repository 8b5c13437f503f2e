// The compressed protocol: block compression, compressed writes, and packets cut
// out of the decompressed stream (several per block, spanning blocks, split packets),
// with corrupt blocks failing cleanly.
#include "ka_memory.h"
#include "net/nonblocking.h"
#include "tests/net/socket_pair.h"

namespace net_test {
namespace {

constexpr uint32_t kChunk = 0xFFFFFF;

TEST(BlockCompression, CompressesOnlyWhatShrinksFromFiftyBytesOn) {
  struct Case {
    Bytes data;
    int result;
    bool compressed;
  };
  const Case cases[] = {
      {Bytes(49, '\0'), 0, false},       // below the threshold, even if compressible
      {Bytes(50, '\0'), 0, true},        // compressible
      {random_bytes(50), 1, false},      // zlib cannot shrink it
      {random_bytes(5000), 1, false},
      {Bytes(100000, 'q'), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    Bytes buf = c.data;
    uint32 len = static_cast<uint32>(buf.size());
    uint32 complen = 12345;
    EXPECT_EQ(ka_compress(reinterpret_cast<byte*>(buf.data()), &len, &complen), c.result);
    if (!c.compressed) {
      EXPECT_EQ(complen, 0u);
      EXPECT_EQ(len, c.data.size());
      EXPECT_TRUE(buf == c.data) << "data left as it was";
      continue;
    }
    EXPECT_EQ(complen, c.data.size());
    EXPECT_LT(len, c.data.size());
    buf.resize(c.data.size());
    ASSERT_EQ(ka_uncompress(reinterpret_cast<byte*>(buf.data()), &len, &complen), 0);
    EXPECT_EQ(len, c.data.size());
    EXPECT_TRUE(buf == c.data);
  }
}

TEST(BlockCompression, AllocatingFormHasNoThresholdAndLeavesTheSource) {
  const Bytes data(20, 'a');
  uint32 len = 20, complen = 0;
  byte* out = ka_compress_alloc(reinterpret_cast<const byte*>(data.data()), &len, &complen);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(complen, 20u);
  EXPECT_LT(len, 20u);
  ka_no_flags_free(out);

  const Bytes noise = random_bytes(64);
  len = 64;
  EXPECT_EQ(ka_compress_alloc(reinterpret_cast<const byte*>(noise.data()), &len, &complen),
            nullptr);
  EXPECT_EQ(complen, 0u);
  EXPECT_EQ(len, 64u);
}

TEST(BlockCompression, UncompressRejectsCorruptOrMislabelledData) {
  const Bytes original(300, 'z');
  uLongf packed_len = compressBound(300);
  Bytes packed(packed_len, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
           reinterpret_cast<const Bytef*>(original.data()), 300);
  packed.resize(packed_len);

  struct Case {
    const char* what;
    Bytes payload;
    uint32 announced;
    int result;
  };
  Bytes flipped = packed;
  flipped[packed.size() / 2] ^= 0x55;
  const Case cases[] = {
      {"exact", packed, 300, 0},
      {"announced too long", packed, 400, 1},
      {"announced too short", packed, 200, 1},
      {"garbage", random_bytes(40), 300, 1},
      {"corrupted", flipped, 300, 1},
      {"empty", "", 300, 1},
      {"stored", "as is", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buf = c.payload;
    buf.resize(std::max<size_t>(buf.size(), c.announced));
    uint32 len = static_cast<uint32>(c.payload.size());
    uint32 complen = c.announced;
    EXPECT_EQ(ka_uncompress(reinterpret_cast<byte*>(buf.data()), &len, &complen), c.result);
    if (c.result == 0 && c.announced != 0) {
      EXPECT_EQ(len, 300u);
      EXPECT_TRUE(buf.substr(0, 300) == original);
    }
  }
}

class CompressedTest : public SocketPairTest {
 protected:
  void SetUp() override {
    SocketPairTest::SetUp();
    net.compress = true;
  }
};

// One packet written and flushed is one block: stored below 50 bytes of data (header
// included) or when zlib cannot shrink it, compressed otherwise.
TEST_F(CompressedTest, EachFlushSendsOneBlock) {
  struct Case {
    Bytes payload;
    bool compressed;
  };
  const Case cases[] = {
      {Bytes(45, '\0'), false},  // 49 bytes with its header
      {Bytes(46, '\0'), true},   // 50 bytes
      {random_bytes(46), false},
      {Bytes(8000, 'r'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    TearDown();
    SetUp();
    const Bytes wire = Capture([&] {
      ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>(c.payload.data()),
                             static_cast<uint32_t>(c.payload.size())), 0);
      ASSERT_EQ(net_flush(&net), 0);
    });
    Bytes stream;
    const auto blocks = parse_blocks(wire, &stream);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].seq, 0);
    EXPECT_EQ(blocks[0].original, c.compressed ? c.payload.size() + 4 : 0u);
    if (!c.compressed) {
      EXPECT_EQ(blocks[0].sent, c.payload.size() + 4);
    }
    EXPECT_TRUE(stream == packet(0, c.payload));
    EXPECT_EQ(net.compress_seq_nr, 1u);
    EXPECT_EQ(net.seq_nr, 1u) << "flush takes the block number";
  }
}

// No block carries more than 0xFFFFFF bytes of data, also once the buffer has grown
// beyond that size, and the blocks decompress to the ordinary packet stream.
TEST_F(CompressedTest, LargeOutputIsCutIntoBlocksOfAtMostOneChunk) {
  for (bool grown : {false, true}) {
    SCOPED_TRACE(grown ? "grown buffer" : "initial buffer");
    TearDown();
    SetUp();
    if (grown) {
      const Bytes big(kChunk + 1000, 'g');
      const Bytes stream = packet(0, big.substr(0, kChunk)) + packet(1, big.substr(kChunk));
      uint8_t seq = 0;
      Bytes wire;
      for (size_t at = 0; at < stream.size(); at += 6000000)
        wire += block(seq++, stream.substr(at, 6000000), true);
      Send(wire);
      ASSERT_EQ(ka_net_read(&net), big.size());
      ASSERT_GT(net.buffer_size, kChunk);
      writer.join();
      net_clear(&net);
    }
    Bytes data(kChunk + 5000000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>("orvex"[i % 5]);
    const Bytes wire = Capture([&] {
      ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>("small"), 5), 0);
      ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>(data.data()),
                             static_cast<uint32_t>(data.size())), 0);
      ASSERT_EQ(net_write_command(&net, 3, reinterpret_cast<const byte*>(data.data()),
                                  static_cast<uint32_t>(data.size())), 0);
    });
    Bytes stream;
    const auto blocks = parse_blocks(wire, &stream);
    ASSERT_GE(blocks.size(), 3u);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].seq, i % 256);
      EXPECT_LE(blocks[i].sent, kChunk);
      EXPECT_LE(blocks[i].original, kChunk);
    }
    Bytes joined;
    const auto chunks = parse_packets(stream, &joined);
    ASSERT_EQ(chunks.size(), 5u);
    const uint32_t lengths[] = {5, kChunk, 5000000, kChunk, 5000001};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(chunks[i].length, lengths[i]);
    EXPECT_TRUE(joined == "small" + data + '\3' + data);
  }
}

// Packets are cut out of the decompressed stream wherever the block boundaries fall.
TEST_F(CompressedTest, ReadsPacketsAcrossAndWithinBlocks) {
  const Bytes p1 = Bytes(60, 'a'), p2 = "bb", p3 = random_bytes(3000), p4 = "dddd";
  const Bytes stream = packet(1, p1) + packet(2, p2) + packet(3, "") + packet(4, p3) +
                       packet(5, p4);
  // Cut points: inside the second header, inside the big payload, right before p4.
  const size_t cut1 = 64 + 2, cut2 = 64 + 6 + 4 + 1000, cut3 = stream.size() - 8;
  Send(block(0, stream.substr(0, cut1), true) +
       block(1, stream.substr(cut1, cut2 - cut1), false) +
       block(2, stream.substr(cut2, cut3 - cut2), true) + block(3, stream.substr(cut3), false));
  const Bytes expected[] = {p1, p2, "", p3, p4};
  for (const Bytes& p : expected) {
    SCOPED_TRACE(p.size());
    ASSERT_EQ(ka_net_read(&net), p.size());
    EXPECT_TRUE(Payload(static_cast<uint32_t>(p.size())) == p);
    EXPECT_EQ(net.read_pos[p.size()], 0);
  }
  EXPECT_EQ(net.remain_in_buf, 0u);
  EXPECT_EQ(net.seq_nr, 4u);
}

// The channel inflates every block through one stream it keeps: blocks of every kind
// after one another decompress as each alone would, in blocking and in non-blocking
// operation, and a corrupt or short block after good ones still fails the read.
TEST_F(CompressedTest, BlocksAfterOneAnotherInflateThroughTheKeptStream) {
  const Bytes text(5000, 't');
  const Bytes mixed = random_bytes(700, 2) + Bytes(3000, 'm');
  const std::vector<Bytes> good = {text, mixed, "small", random_bytes(70000, 3), text};
  Bytes bad_data = block(5, packet(5, mixed), true);
  bad_data[bad_data.size() - 20] ^= 0x5A;
  const Bytes ends_early = block(5, packet(5, mixed), true, packet(5, mixed).size() + 1);
  for (const bool nonblocking : {false, true}) {
    for (const Bytes& last : {bad_data, ends_early}) {
      SCOPED_TRACE(nonblocking);
      TearDown();
      SetUp();
      net.compress = true;
      net.max_packet_size = 1 << 20;
      ASSERT_TRUE(!nonblocking || kanet::set_nonblocking(&net, true));
      Bytes wire;
      for (size_t i = 0; i < good.size(); ++i)
        wire += block(static_cast<uint8_t>(i), packet(static_cast<uint8_t>(i), good[i]), true);
      Send(wire);
      for (const Bytes& p : good) {
        ASSERT_EQ(ka_net_read(&net), p.size());
        EXPECT_TRUE(Payload(static_cast<uint32_t>(p.size())) == p);
      }
      EXPECT_NE(net.inflater, nullptr);
      Send(last, 1 << 20, /*close_after=*/true);
      EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
      EXPECT_EQ(net.error, 2);
      net_end(&net);
      EXPECT_EQ(net.inflater, nullptr);
    }
  }
}

// A split packet is joined from chunks that span blocks, and the packet after it in
// the same block is intact, whether the split packet ends with data or an empty chunk.
TEST_F(CompressedTest, SplitPacketsAreJoinedAndFollowersKept) {
  const Bytes data = random_bytes(kChunk + 10, 5);
  const Bytes exact(kChunk, 'e');
  const Bytes stream = packet(0, data.substr(0, kChunk)) + packet(1, data.substr(kChunk)) +
                       packet(2, "after") + packet(3, exact) + packet(4, "") +
                       packet(5, "tail");
  uint8_t seq = 0;
  Bytes wire;
  for (size_t at = 0; at < stream.size(); at += 6000000)
    wire += block(seq++, stream.substr(at, 6000000), true);
  Send(wire);
  ASSERT_EQ(ka_net_read(&net), kChunk + 10u);
  EXPECT_TRUE(Payload(kChunk + 10) == data);
  EXPECT_EQ(net.read_pos[kChunk + 10], 0);
  ASSERT_EQ(ka_net_read(&net), 5u);
  EXPECT_EQ(Payload(5), "after");
  ASSERT_EQ(ka_net_read(&net), kChunk);
  EXPECT_TRUE(Payload(kChunk) == exact);
  ASSERT_EQ(ka_net_read(&net), 4u);
  EXPECT_EQ(Payload(4), "tail");
}

// A block that cannot be decompressed to what its header announces, or that would
// overrun the limit, fails the read; a wrong block number fails it without breaking
// the channel.
TEST_F(CompressedTest, BadBlocksFailCleanly) {
  const Bytes inner = packet(0, Bytes(200, 'p'));
  Bytes flipped = block(0, inner, true);
  flipped[flipped.size() - 5] ^= 0x3C;
  struct Case {
    const char* what;
    Bytes wire;
    uint8_t error;
    uint32_t last_errno;
  };
  const Case cases[] = {
      {"garbage payload", le3(40) + '\0' + le3(500) + random_bytes(40), 2, 0},
      {"corrupted deflate data", flipped, 2, 0},
      {"announced length too long", block(0, inner, true, inner.size() + 50), 2, 0},
      {"announced length too short", block(0, inner, true, inner.size() - 50), 2, 0},
      {"empty payload announcing data", le3(0) + '\0' + le3(100), 2, 0},
      {"announced length over the limit", block(0, inner, true, 1 << 21), 1, 1153},
      {"wrong block number", block(1, inner, true), 0, 0},
      {"stream ends inside a block", block(0, inner, true).substr(0, 20), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    net.max_packet_size = 1 << 20;
    Send(c.wire, 1 << 20, /*close_after=*/true);
    EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
    EXPECT_EQ(net.error, c.error);
    EXPECT_EQ(net.last_errno, c.last_errno);
    EXPECT_EQ(net.remain_in_buf, 0u);
    EXPECT_LE(net.buffer_size, 1u << 20);
  }
}

// A packet inside the decompressed stream that claims more than the stream can hold
// within the limit is refused instead of being assembled past it.
TEST_F(CompressedTest, InnerPacketLongerThanTheLimitIsRefused) {
  net.max_packet_size = 100000;
  Bytes wire;
  uint8_t seq = 0;
  wire += block(seq++, le3(kChunk - 1) + '\0' + Bytes(60000, 'x'), true);
  wire += block(seq++, Bytes(60000, 'y'), true);
  Send(wire, 1 << 20, /*close_after=*/true);
  EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
  EXPECT_EQ(net.last_errno, 1153u);
  EXPECT_LE(net.buffer_size, 100000u);
}

TEST_F(CompressedTest, ClearDropsDecompressedPacketsNobodyRead) {
  Send(block(0, packet(1, "one") + packet(2, "two") + packet(3, "three"), false));
  ASSERT_EQ(ka_net_read(&net), 3u);
  EXPECT_GT(net.remain_in_buf, 0u);
  writer.join();
  net_clear(&net);
  EXPECT_EQ(net.remain_in_buf, 0u);
  Send(block(0, packet(0, "fresh"), false));
  ASSERT_EQ(ka_net_read(&net), 5u);
  EXPECT_EQ(Payload(5), "fresh");
}

}  // namespace
}  // namespace net_test
