// Blocking reads on an uncompressed channel: the room they are offered apart from
// buffer_size, packets arriving in any pieces, and the placed read that puts a large
// payload straight into the caller's memory.
#include <algorithm>
#include <cstring>

#include "net/nonblocking.h"
#include "tests/net/socket_pair.h"

namespace net_test {
namespace {

constexpr uint32_t kChunk = 0xFFFFFF;

uint32_t round_up_4096(uint32_t n) { return (n + 4095) / 4096 * 4096; }

class ReadRoom : public SocketPairTest {};

// A read slot serving an in-memory stream: every read gets all the room it offers.
Bytes g_stream;
size_t g_stream_at = 0;
int memory_read(vio*, void* buf, int size) {
  const size_t n = std::min(static_cast<size_t>(size), g_stream.size() - g_stream_at);
  memcpy(buf, g_stream.data() + g_stream_at, n);
  g_stream_at += n;
  errno = 0;
  return static_cast<int>(n);
}

// A connection that only ever gets short replies keeps a small input, read straight
// into the channel; one whose reads keep filling their room grows it to large pieces.
// buffer_size, the packet size the channel promises, stays where it was.
TEST_F(ReadRoom, GrowsWhileReadsFillItAndLeavesBufferSizeAlone) {
  for (int i = 0; i < 50; ++i) {
    Send(packet(static_cast<uint8_t>(i), "short reply"));
    writer.join();
    ASSERT_EQ(ka_net_read(&net), 11u);
  }
  EXPECT_EQ(net.buffer_size, 8192u);
  EXPECT_EQ(net.read_room, 2u * VIO_READ_AHEAD_SIZE);
  EXPECT_LE(net.input_size, 2u * VIO_READ_AHEAD_SIZE);
  EXPECT_EQ(v->read_ahead, nullptr) << "every read went straight into the channel";

  g_stream.clear();
  g_stream_at = 0;
  for (int i = 0; i < 20000; ++i) g_stream += packet(static_cast<uint8_t>(50 + i), Bytes(90, 'r'));
  v->ops.vio_read = memory_read;
  std::vector<uint32_t> rooms;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(ka_net_read(&net), 90u) << i;
    if (rooms.empty() || rooms.back() != net.read_room) rooms.push_back(net.read_room);
  }
  EXPECT_EQ(rooms, (std::vector<uint32_t>{65536, 131072, 262144}));
  EXPECT_GE(net.input_size, 256u * 1024);
  EXPECT_LE(net.input_size, 256u * 1024 + 8192);
  EXPECT_EQ(net.buffer_size, 8192u);
}

// Streams of packets of sizes around the read-ahead, the first read room and
// buffer_size, sent in pieces of every size: every payload arrives whole, and
// buffer_size ends as reading each packet alone leaves it (the next multiple of 4096
// that holds the largest payload).
TEST_F(ReadRoom, PacketsArrivingInAnyPiecesAreReadWholeAndBufferSizeFollowsThem) {
  const std::vector<uint32_t> sizes = {0,     1,     90,    8188, 8192,  8193,  16380,
                                       16384, 32764, 32768, 32772, 90,   70000, 3,
                                       65536, 12,    140000};
  const size_t pieces[] = {5, 4096, 16383, 70001, 1 << 20};
  for (const size_t piece : pieces) {
    SCOPED_TRACE(piece);
    TearDown();
    SetUp();
    Bytes wire;
    std::vector<Bytes> payloads;
    uint32_t largest = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      payloads.push_back(random_bytes(sizes[i], static_cast<uint32_t>(i + 3)));
      wire += packet(static_cast<uint8_t>(i), payloads.back());
    }
    Send(wire, piece);
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(ka_net_read(&net), sizes[i]);
      ASSERT_TRUE(Payload(sizes[i]) == payloads[i]);
      ASSERT_EQ(net.read_pos[sizes[i]], 0);
      largest = std::max(largest, sizes[i]);
      EXPECT_EQ(net.buffer_size, std::max(8192u, round_up_4096(largest)));
    }
  }
}

// A split packet arriving together with packets around it is joined, and buffer_size
// grows for it as for any packet that does not fit.
TEST_F(ReadRoom, SplitPacketBetweenShortOnesIsJoined) {
  const Bytes big = random_bytes(kChunk + 1000, 5);
  Send(packet(0, "before") + packet(1, big.substr(0, kChunk)) + packet(2, big.substr(kChunk)) +
       packet(3, "after"));
  ASSERT_EQ(ka_net_read(&net), 6u);
  ASSERT_EQ(ka_net_read(&net), big.size());
  EXPECT_TRUE(Payload(static_cast<uint32_t>(big.size())) == big);
  EXPECT_GE(net.buffer_size, kChunk);
  ASSERT_EQ(ka_net_read(&net), 5u);
  EXPECT_EQ(Payload(5), "after");
}

// Held input behind a good packet is checked as the socket's would be: a wrong
// sequence number fails without breaking the channel, a packet over the limit fails
// with 1153, and neither grows buffer_size.
TEST_F(ReadRoom, HeldPacketsAreCheckedLikeFreshOnes) {
  struct Case {
    const char* what;
    Bytes second;
    uint8_t error;
    uint32_t last_errno;
  };
  const Case cases[] = {
      {"wrong sequence", packet(5, "late"), 0, 0},
      {"over the limit", packet(1, Bytes(20000, 'x')), 1, 1153},
      {"over the limit, not all held", packet(1, Bytes(900000, 'x')), 1, 1153},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    net.max_packet_size = 16384;
    Send(packet(0, "first") + c.second);
    ASSERT_EQ(ka_net_read(&net), 5u);
    EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
    EXPECT_EQ(net.error, c.error);
    EXPECT_EQ(net.last_errno, c.last_errno);
    EXPECT_EQ(net.buffer_size, 8192u);
  }
}

// The placed read: where each payload went, and what place was asked.
class PlacedRead : public SocketPairTest {
 protected:
  // Reads one packet through ka_net_read_placed with the given threshold; `decline`
  // makes place refuse. Returns the length; *placed tells whether the payload went to
  // memory of ours.
  uint32_t Read(uint32_t min_length, bool* placed, bool decline = false) {
    asked.clear();
    declining = decline;
    const uint32_t n = ka_net_read_placed(&net, min_length, &PlacedRead::Place, this);
    *placed = n != NET_PACKET_ERROR && !asked.empty() && !declining &&
              net.read_pos == places.back().data() + 16;
    return n;
  }

  static byte* Place(void* context, uint32 length) {
    auto* self = static_cast<PlacedRead*>(context);
    self->asked.push_back(length);
    if (self->declining) return nullptr;
    // Guard bytes on both sides catch a write outside the room given.
    self->places.emplace_back(length + 1 + 32, 0xA5);
    return self->places.back().data() + 16;
  }

  bool GuardsIntact() const {
    for (const auto& p : places) {
      for (size_t i = 0; i < 16; ++i)
        if (p[i] != 0xA5 || p[p.size() - 1 - i] != 0xA5) return false;
    }
    return true;
  }

  std::vector<uint32_t> asked;
  std::vector<std::vector<byte>> places;
  bool declining = false;
};

// Large packets whose payload has not all arrived go to the caller's memory, with the
// held part copied and a zero byte after them; small ones, and large ones held whole,
// stay in the channel. The stream around them is read on unchanged.
TEST_F(PlacedRead, LargePayloadsNotAllHeldGoStraightToTheirPlace) {
  struct Step {
    uint32_t size;
    bool placed;
  };
  // The first read, an ordinary one, takes the 90-byte packet, the 20000-byte one
  // whole and the start of the 100000-byte one; the 300000-byte one starts with
  // nothing held, and the last three arrive one piece after another.
  const std::vector<Step> steps = {{90, false},    {20000, false}, {100000, true},
                                   {300000, true}, {7, false},     {65536, true},
                                   {16383, false}};
  Bytes wire;
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < steps.size(); ++i) {
    payloads.push_back(random_bytes(steps[i].size, static_cast<uint32_t>(i + 11)));
    wire += packet(static_cast<uint8_t>(i), payloads.back());
  }
  const size_t first = 94 + 20004 + 20000;
  const size_t cut = wire.size() - (payloads[6].size() + payloads[5].size() + 4 * 3 + 7);
  Send(wire.substr(0, first));
  writer.join();
  ASSERT_EQ(ka_net_read(&net), 90u);
  EXPECT_TRUE(Payload(90) == payloads[0]);
  Send(wire.substr(first, cut - first));
  for (size_t i = 1; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      Send(wire.substr(cut, 11));
      writer.join();
    }
    if (i == 5) Send(wire.substr(cut + 11));
    bool placed = false;
    const uint32_t n = Read(16384, &placed);
    ASSERT_EQ(n, steps[i].size);
    EXPECT_EQ(placed, steps[i].placed);
    EXPECT_TRUE(Payload(n) == payloads[i]);
    EXPECT_EQ(net.read_pos[n], 0);
    EXPECT_EQ(asked.empty(), !steps[i].placed);
  }
  EXPECT_TRUE(GuardsIntact());
  EXPECT_EQ(net.buffer_size, round_up_4096(300000)) << "grown as reading it alone grows it";
}

// Everything the placed read does not take is read as ka_net_read reads it, without
// asking place: small packets, a split packet, a declined place, a compressed channel
// and non-blocking operation.
TEST_F(PlacedRead, OtherPacketsAreReadAsUsual) {
  const Bytes big = random_bytes(200000, 3);
  {
    bool placed = true;
    Send(packet(0, big));
    ASSERT_EQ(Read(kChunk, &placed), big.size());
    EXPECT_FALSE(placed) << "below min_length";
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(Payload(200000) == big);
  }
  {
    bool placed = true;
    Send(packet(1, big));
    ASSERT_EQ(Read(16384, &placed, /*decline=*/true), big.size());
    EXPECT_FALSE(placed);
    EXPECT_EQ(asked, std::vector<uint32_t>{200000});
    EXPECT_TRUE(Payload(200000) == big);
  }
  {
    const Bytes split = random_bytes(kChunk + 10, 4);
    bool placed = true;
    Send(packet(2, split.substr(0, kChunk)) + packet(3, split.substr(kChunk)));
    ASSERT_EQ(Read(16384, &placed), split.size());
    EXPECT_FALSE(placed);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(Payload(static_cast<uint32_t>(split.size())) == split);
  }
  TearDown();
  SetUp();
  {
    net.compress = true;
    bool placed = true;
    Send(block(0, packet(0, big), true));
    ASSERT_EQ(Read(16384, &placed), big.size());
    EXPECT_FALSE(placed);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(Payload(200000) == big);
  }
  TearDown();
  SetUp();
  {
    ASSERT_TRUE(kanet::set_nonblocking(&net, true));
    bool placed = true;
    Send(packet(0, big));
    ASSERT_EQ(Read(16384, &placed), big.size());
    EXPECT_FALSE(placed);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(Payload(200000) == big);
  }
}

// Failures are ka_net_read's: a wrong number fails without breaking the channel, a
// packet over the limit with 1153, a link lost before the header or halfway through
// the payload breaks the channel; place is asked only once a payload will follow.
TEST_F(PlacedRead, FailuresAreThoseOfAnOrdinaryRead) {
  struct Case {
    const char* what;
    Bytes wire;
    uint8_t error;
    uint32_t last_errno;
    bool asks;
  };
  const Bytes big = random_bytes(100000, 9);
  const Case cases[] = {
      {"wrong sequence", packet(4, big), 0, 0, false},
      {"over the limit", packet(0, Bytes(600000, 'x')), 1, 1153, false},
      {"lost before the header", Bytes("\x10\x27"), 2, 0, false},
      {"lost halfway through the payload", packet(0, big).substr(0, 50000), 2, 0, true},
      {"lost early in the payload", packet(0, big).substr(0, 9000), 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    net.max_packet_size = 500000;
    Send(c.wire, 1 << 20, /*close_after=*/true);
    bool placed = true;
    EXPECT_EQ(Read(16384, &placed), NET_PACKET_ERROR);
    EXPECT_EQ(net.error, c.error);
    EXPECT_EQ(net.last_errno, c.last_errno);
    EXPECT_EQ(!asked.empty(), c.asks);
    EXPECT_EQ(net.buffer_size, c.asks ? round_up_4096(100000) : 8192u);
    EXPECT_TRUE(GuardsIntact());
  }
}

}  // namespace
}  // namespace net_test
