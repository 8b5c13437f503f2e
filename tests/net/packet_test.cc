// The packet layer on an uncompressed channel: framing, buffered output, split
// packets, limits, buffer growth, sequence numbers and failure handling.
#include <fcntl.h>

#include <atomic>

#include "tests/net/socket_pair.h"

namespace net_test {
namespace {

// The largest length a packet header can announce in its three length bytes. A chunk of exactly
// this size tells the reader that another follows, so a packet that ends on this boundary needs an
// empty chunk behind it.
constexpr uint32_t kChunk = 0xFFFFFF;

class PacketTest : public SocketPairTest {};

// Counts the transport writes the channel makes, then delegates to the socket.
std::atomic<int> write_calls{0};
// A test puts this into v->ops.vio_write. It calls vio_write directly, so the bytes still reach
// the socket while the counter goes up. The counter is shared by the whole file, so a test sets it
// to zero before relying on it.
int counting_write(vio* v, const void* buf, int size) {
  ++write_calls;
  return vio_write(v, buf, size);
}

TEST_F(PacketTest, OutputIsGatheredAndLeavesInOneWritePerFlush) {
  v->ops.vio_write = counting_write;
  write_calls = 0;
  const Bytes a = "hello", b(100, 'b');
  const Bytes wire = Capture([&] {
    // A null pointer with length zero is a valid packet: only its header goes out, and it uses up
    // sequence number 0.
    ASSERT_EQ(ka_net_write(&net, nullptr, 0), 0);
    ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>(a.data()), 5), 0);
    ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>(b.data()), 100), 0);
    EXPECT_EQ(write_calls, 0) << "nothing leaves before the flush";
    ASSERT_EQ(net_flush(&net), 0);
    EXPECT_EQ(write_calls, 1);
    EXPECT_EQ(net.write_pos, net.write_buffer);
  });
  // With four header bytes each, the three packets take 4 + 9 + 104 = 117 bytes, far below the
  // 8192 of the buffer, which is why one transport write is enough.
  EXPECT_EQ(wire, packet(0, "") + packet(1, a) + packet(2, b));
  EXPECT_EQ(net.seq_nr, 3u);
}

// Packets around the buffer size (8192): exactly filling it, one byte over, and far
// larger (written straight from the caller's memory) all arrive framed and intact.
TEST_F(PacketTest, PacketsOfAnySizeAreFramedExactly) {
  // 8188 bytes plus the four header bytes make exactly 8192. The loop does not flush between
  // packets, so the 8187-byte packet starts behind the 4 + 5 bytes of the first two, and the later
  // ones meet the buffer end at different offsets.
  const std::vector<size_t> sizes = {0, 1, 8187, 8188, 8189, 20000, 8192 * 3 + 5};
  Bytes expected;
  const Bytes wire = Capture([&] {
    uint8_t seq = 0;
    for (size_t n : sizes) {
      const Bytes data = random_bytes(n, static_cast<uint32_t>(n));
      expected += packet(seq++, data);
      ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>(data.data()),
                             static_cast<uint32_t>(n)), 0) << n;
    }
    ASSERT_EQ(net_flush(&net), 0);
  });
  EXPECT_EQ(wire, expected);
}

// A logical packet of N bytes goes out as chunks of 0xFFFFFF bytes plus a final chunk
// of the remainder (empty when N is a multiple), each with the next sequence number.
TEST_F(PacketTest, LongPacketsAreSplitIntoChunks) {
  struct Case {
    bool command;
    uint64_t payload;  // command byte included
    std::vector<uint32_t> chunks;
  };
  const Case cases[] = {
      {true, 4, {4}},
      {true, kChunk - 1, {kChunk - 1}},
      {true, kChunk, {kChunk, 0}},
      {true, 2ull * kChunk + 5, {kChunk, kChunk, 5}},
      {false, kChunk, {kChunk, 0}},
      {false, kChunk + 10, {kChunk, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.command ? "command " : "packet ") << c.payload);
    // Every case starts with a new channel, so sequence numbers begin at 0 again and nothing from
    // the previous case can end up in the captured bytes.
    TearDown();
    SetUp();
    const Bytes data = random_bytes(c.payload, 3);
    const Bytes wire = Capture([&] {
      if (c.command) {
        // The command byte is passed apart from the arguments but counts towards the first chunk:
        // kChunk - 1 argument bytes plus the command fill one chunk and call for an empty second
        // one. Unlike the plain write below, this call is not followed by a flush.
        ASSERT_EQ(net_write_command(&net, static_cast<uint8>(data[0]),
                                    reinterpret_cast<const byte*>(data.data() + 1),
                                    static_cast<uint32_t>(c.payload - 1)), 0);
      } else {
        ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>(data.data()),
                               static_cast<uint32_t>(c.payload)), 0);
        ASSERT_EQ(net_flush(&net), 0);
      }
    });
    Bytes joined;
    const auto chunks = parse_packets(wire, &joined);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].length, c.chunks[i]);
      EXPECT_EQ(chunks[i].seq, i);
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing payloads of up to 32 MB.
    EXPECT_TRUE(joined == data);
  }
}

// The channel reads packets however the bytes are cut up by the transport.
TEST_F(PacketTest, ReadsPacketsWithZeroByteAfterThePayload) {
  // The wire holds 30015 bytes, so the first piece size sends it whole. Pieces of 1 and 3 bytes
  // cut through the four-byte headers as well as the payloads.
  for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(piece);
    TearDown();
    SetUp();
    const Bytes big = random_bytes(30000);
    Send(packet(0, "abc") + packet(1, "") + packet(2, big), piece);
    ASSERT_EQ(ka_net_read(&net), 3u);
    EXPECT_EQ(Payload(3), "abc");
    // The zero lets a caller use the payload as a C string. When packets arrive together, this
    // position may also hold the first header byte of the next packet, so the reads that follow
    // check that this header was not lost.
    EXPECT_EQ(net.read_pos[3], 0);
    ASSERT_EQ(ka_net_read(&net), 0u);
    ASSERT_EQ(ka_net_read(&net), big.size());
    EXPECT_TRUE(Payload(30000) == big);
    EXPECT_EQ(net.read_pos[30000], 0);
    EXPECT_EQ(net.seq_nr, 3u);
  }
}

TEST_F(PacketTest, SplitPacketsAreJoinedContiguously) {
  const Bytes data = random_bytes(kChunk + 10, 11);
  // Packets 0 and 1 form one logical packet, 2 and 3 another, and 4 stands alone. The reader has
  // to stop at the first chunk shorter than kChunk, here the ones of 10, 0 and 4 bytes.
  Send(packet(0, data.substr(0, kChunk)) + packet(1, data.substr(kChunk)) +
       packet(2, Bytes(kChunk, 'x')) + packet(3, "") + packet(4, "next"));
  ASSERT_EQ(ka_net_read(&net), kChunk + 10u);
  EXPECT_TRUE(Payload(kChunk + 10) == data);
  EXPECT_EQ(net.read_pos[kChunk + 10], 0);
  // The offset is used while chunks are being joined and must be back at zero before the next
  // logical packet is read.
  EXPECT_EQ(net.read_offset, 0u);

  ASSERT_EQ(ka_net_read(&net), kChunk) << "a full chunk followed by an empty one";
  EXPECT_EQ(net.read_pos[kChunk], 0);
  ASSERT_EQ(ka_net_read(&net), 4u);
  EXPECT_EQ(Payload(4), "next");
}

TEST_F(PacketTest, PacketOutOfSequenceFailsWithoutBreakingTheChannel) {
  net.seq_nr = 4;
  Send(packet(5, "late"));
  EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
  // A wrong sequence number is reported only through the return value. An oversized packet sets
  // error to 1 and a transfer failure sets it to 2, as the tests below show.
  EXPECT_EQ(net.error, 0);
}

// The buffer grows to the next multiple of 4096 that holds the packet and its
// offset, and a packet that reaches max_packet_size is refused with 1153.
TEST_F(PacketTest, BufferGrowsInStepsUpToTheLimit) {
  struct Case {
    uint32_t length;
    uint32_t limit;
    bool ok;
    uint32_t buffer_size;
  };
  // The header does not count towards the size: 8192 payload bytes still fit the initial buffer,
  // while 8193 round up to 12288. With a limit of 16384, a length of 16383 passes and 16384 is
  // refused, leaving the buffer at 8192.
  const Case cases[] = {
      {8191, 1 << 20, true, 8192},   {8192, 1 << 20, true, 8192},
      {8193, 1 << 20, true, 12288},  {10000, 1 << 20, true, 12288},
      {16383, 16384, true, 16384},   {16384, 16384, false, 8192},
      {kChunk, 1 << 20, false, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TearDown();
    SetUp();
    net.max_packet_size = c.limit;
    const Bytes data = random_bytes(c.length);
    Send(packet(0, data));
    const uint32_t got = ka_net_read(&net);
    if (c.ok) {
      ASSERT_EQ(got, c.length);
      EXPECT_TRUE(Payload(got) == data);
      EXPECT_EQ(net.error, 0);
    } else {
      EXPECT_EQ(got, NET_PACKET_ERROR);
      EXPECT_EQ(net.error, 1);
      EXPECT_EQ(net.last_errno, 1153u);
    }
    EXPECT_EQ(net.buffer_size, c.buffer_size);
    EXPECT_EQ(net.write_pos, net.write_buffer) << "growing the input leaves the output alone";
  }
}

TEST_F(PacketTest, JoinedSplitPacketIsCheckedAgainstTheLimit) {
  // Each chunk alone is below the limit, but together they hold kChunk + 200 bytes. The check must
  // therefore include what has already been joined, not just the length in the latest header.
  net.max_packet_size = kChunk + 100;
  Send(packet(0, Bytes(kChunk, 'a')) + packet(1, Bytes(200, 'b')));
  EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
  EXPECT_EQ(net.last_errno, 1153u);
  EXPECT_EQ(net.error, 1);
}

TEST(PacketLimits, ReadLimitIsAtLeastTheBufferLength) {
  // The limit is a global that other tests share, so it is put back before the second half. The
  // check in between is an EXPECT, which lets the test go on to that line even when it fails.
  const uint32_t saved = max_allowed_packet;
  net_channel net{};
  max_allowed_packet = 1000;
  ka_net_local_init(&net);
  EXPECT_EQ(net.max_packet_size, net_buffer_length);
  max_allowed_packet = saved;
  ka_net_local_init(&net);
  EXPECT_EQ(net.max_packet_size, saved);
  EXPECT_EQ(net.retry_count, 1u);
  EXPECT_EQ(net.buffer_size, net_buffer_length);
  EXPECT_EQ(net.read_timeout, net_read_timeout);
}

// A stream that ends anywhere inside a packet is a transfer failure.
TEST_F(PacketTest, EndOfStreamBreaksTheChannel) {
  // The stream ends before any header, in the middle of one, and after two of five announced
  // payload bytes. Explicit lengths keep the embedded zeros, and the literal is split because
  // "\x00ab" would be read as one hex escape.
  const Bytes cuts[] = {"", Bytes("\x05\x00", 2), Bytes("\x05\x00\x00\x00" "ab", 6)};
  for (const Bytes& cut : cuts) {
    SCOPED_TRACE(cut.size());
    TearDown();
    SetUp();
    Send(cut, 1 << 20, /*close_after=*/true);
    EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
    EXPECT_EQ(net.error, 2);
  }
}

// Interrupted and would-block reads are retried, and the blocking mode the read
// found is restored afterwards.
int fail_reads = 0;
int fail_errno = 0;
// Fails the way read(2) does, with -1 and errno set, until fail_reads is used up. After that it
// passes calls through, so the count must be set before the channel reads.
int failing_read(vio* v, void* buf, int size) {
  if (fail_reads > 0) {
    --fail_reads;
    errno = fail_errno;
    return -1;
  }
  return vio_read(v, buf, size);
}

TEST_F(PacketTest, InterruptedReadsAreRetried) {
  const std::pair<int, int> cases[] = {{EINTR, 1}, {EAGAIN, 1}, {EINTR, 3}, {EAGAIN, 4}};
  for (auto [error, count] : cases) {
    SCOPED_TRACE(testing::Message() << error << " x" << count);
    TearDown();
    SetUp();
    v->ops.vio_read = failing_read;
    fail_errno = error;
    fail_reads = count;
    Send(packet(0, "data"));
    ASSERT_EQ(ka_net_read(&net), 4u);
    EXPECT_EQ(Payload(4), "data");
  }
}

TEST_F(PacketTest, NonBlockingSocketWaitsForDataAndStaysNonBlocking) {
  bool old_mode;
  ASSERT_EQ(v->ops.vio_blocking(v, false, &old_mode), 0);
  writer = std::thread([this] {
    // The delay makes it likely that the reader finds the socket empty first and has to wait,
    // instead of finding the packet already there.
    usleep(50 * 1000);
    const Bytes p = packet(0, "late");
    ASSERT_EQ(write(peer, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  });
  ASSERT_EQ(ka_net_read(&net), 4u);
  EXPECT_EQ(Payload(4), "late");
  EXPECT_FALSE(vio_is_blocking(v));
  // The transport keeps its own idea of the mode, so the flag on the descriptor is checked as
  // well: the two must agree.
  EXPECT_NE(fcntl(v->fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(PacketTest, ClearDiscardsUnreadInputAndRestartsNumbering) {
  Send(random_bytes(50000));
  // All bytes must be in the socket before the clear. Any written later would survive it and be
  // taken for the header of the fresh packet.
  writer.join();
  bool old_mode;
  ASSERT_EQ(v->ops.vio_blocking(v, false, &old_mode), 0);
  net.seq_nr = 7;
  net.compress_seq_nr = 3;
  ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>("zzz"), 3), 0);
  net_clear(&net);
  EXPECT_EQ(net.seq_nr, 0u);
  EXPECT_EQ(net.compress_seq_nr, 0u);
  EXPECT_EQ(net.write_pos, net.write_buffer) << "pending output is dropped";
  EXPECT_TRUE(vio_is_blocking(v)) << "always left blocking";
  EXPECT_EQ(fcntl(v->fd, F_GETFL) & O_NONBLOCK, 0);

  Send(packet(0, "fresh"));
  ASSERT_EQ(ka_net_read(&net), 5u);
  EXPECT_EQ(Payload(5), "fresh");
}

// With nothing to discard, clearing the channel switches no mode (one poll only);
// with input pending it drains as before and leaves the socket blocking.
TEST_F(PacketTest, ClearWithNothingPendingLeavesTheModeAlone) {
  // Static, because the lambda below has to convert to a plain function pointer and so cannot
  // capture a local variable.
  static int switches;
  switches = 0;
  v->ops.vio_blocking = [](vio *t, bool set_blocking, bool *old_mode) {
    ++switches;
    return vio_blocking(t, set_blocking, old_mode);
  };
  net_clear(&net);
  EXPECT_EQ(switches, 0);

  Send(packet(0, "stale"));
  writer.join();
  net_clear(&net);
  // One switch to non-blocking, so that draining stops when the socket is empty, and one back to
  // blocking.
  EXPECT_EQ(switches, 2);
  // vio_poll_read returns false when there is something to read, so true means that nothing is
  // waiting.
  EXPECT_TRUE(vio_poll_read(v, 0)) << "the stale packet is gone";
  EXPECT_TRUE(vio_is_blocking(v));
}

// After a failed write the channel refuses every further write without touching the
// socket.
TEST_F(PacketTest, FailedWriteRefusesLaterWrites) {
  ClosePeer();
  v->ops.vio_write = counting_write;
  write_calls = 0;
  // A small write is only copied into the buffer, so it succeeds although the peer is gone. The
  // failure shows at the flush, and the same holds for the write after it.
  ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>("abc"), 3), 0);
  EXPECT_NE(net_flush(&net), 0);
  EXPECT_EQ(net.error, 2);
  const int calls = write_calls;
  EXPECT_GE(calls, 1);

  ASSERT_EQ(ka_net_write(&net, reinterpret_cast<const byte*>("abc"), 3), 0);
  EXPECT_EQ(net_flush(&net), -1);
  EXPECT_EQ(net_real_write(&net, reinterpret_cast<const byte*>("x"), 1), -1);
  // The command call reports failure as 1, where the flush and the direct write return -1.
  EXPECT_EQ(net_write_command(&net, 3, reinterpret_cast<const byte*>("q"), 1), 1);
  EXPECT_EQ(write_calls, calls);
}

TEST_F(PacketTest, FileRequestCarriesAtMost511Characters) {
  const Bytes long_name(600, 'n');
  const Bytes wire = Capture([&] {
    ASSERT_EQ(net_request_file(&net, long_name.c_str()), 0);
    ASSERT_EQ(net_request_file(&net, "/tmp/a"), 0);
  });
  // The payload is the byte 0xFB and then the name without a terminator, so the longest request
  // has 1 + 511 = 512 bytes.
  EXPECT_EQ(wire, packet(0, "\xFB" + long_name.substr(0, 511)) + packet(1, "\xFB/tmp/a"));
}

TEST(PacketInit, InitResetsTheChannelAndSetsUpTheTransport) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  vio* v = vio_new(fds[0], VIO_KIND_UNIX, true);
  net_channel net;
  // The filler makes every field nonzero, so one that the init forgets to set cannot pass as zero
  // by luck.
  memset(&net, 0x5A, sizeof net);
  ASSERT_EQ(ka_net_init(&net, v), 0);
  EXPECT_EQ(net.vio, v);
  EXPECT_EQ(net.fd, fds[0]);
  EXPECT_EQ(net.buffer_end - net.write_buffer, static_cast<ptrdiff_t>(net_buffer_length));
  EXPECT_EQ(net.read_pos, net.buffer);
  EXPECT_EQ(net.write_pos, net.write_buffer);
  EXPECT_EQ(net.error, 0);
  EXPECT_FALSE(net.compress);
  EXPECT_EQ(net.seq_nr, 0u);
  EXPECT_EQ(net.remain_in_buf, 0u);
  EXPECT_EQ(net.read_offset, 0u);
  EXPECT_EQ(net.last_errno, 0u);
  EXPECT_EQ(net.last_error[0], '\0');
  // Releases the channel's buffers and clears both pointers, but the transport stays with the
  // test, which deletes it afterwards.
  net_end(&net);
  EXPECT_EQ(net.buffer, nullptr);
  EXPECT_EQ(net.write_buffer, nullptr);
  vio_delete(v);
  close(fds[1]);
}

}  // namespace
}  // namespace net_test
