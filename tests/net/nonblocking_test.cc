// The channel in non-blocking operation: kept output, input fed in pieces, the reader
// that waits for a packet still arriving, and the connect that does not wait.
#include "net/nonblocking.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "tests/net/socket_pair.h"

namespace net_test {
namespace {

constexpr uint32_t kChunk = 0xFFFFFF;

// Counts the calls of the transport's read slot, to show a packet handed out without one.
std::atomic<int> g_reads{0};
int counting_read(vio* v, void* buf, int size) {
  g_reads++;
  return vio_read(v, buf, size);
}

// Writes all of `bytes` to a blocking fd.
void write_all(int fd, const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

// A mix of writes: a command, small packets gathered and flushed, a file request and
// (when `large`) a command longer than one chunk.
void write_script(net_channel* net, bool large) {
  Bytes text;
  for (int i = 0; i < 4000; i++) text += "row " + std::to_string(i) + " of some text; ";
  EXPECT_EQ(net_write_command(net, 3, reinterpret_cast<const byte*>(text.data()),
                              static_cast<uint32_t>(text.size())),
            0);
  for (int i = 0; i < 50; i++) {
    const Bytes row = random_bytes(static_cast<size_t>(i) * 37, static_cast<uint32_t>(i));
    EXPECT_EQ(ka_net_write(net, reinterpret_cast<const byte*>(row.data()),
                           static_cast<uint32_t>(row.size())),
              0);
  }
  EXPECT_EQ(net_flush(net), 0);
  EXPECT_EQ(net_request_file(net, "/tmp/some file"), 0);
  if (large) {
    Bytes big(kChunk + 5000, 'q');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    EXPECT_EQ(net_write_command(net, 3, reinterpret_cast<const byte*>(big.data()),
                                static_cast<uint32_t>(big.size())),
              0);
  }
}

class NonblockingTest : public SocketPairTest {
 protected:
  // Makes the channel's send buffer small, so the socket soon stops taking output.
  void SmallSendBuffer() {
    int size = 4096;
    ASSERT_EQ(setsockopt(v->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  }

  // The bytes the same script sends in blocking operation.
  static Bytes BlockingBytes(bool compress, bool large) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    vio* other = vio_new(fds[0], VIO_KIND_UNIX, true);
    net_channel channel{};
    EXPECT_EQ(ka_net_init(&channel, other), 0);
    channel.compress = compress;
    Bytes got;
    std::thread reader([&] { got = read_to_end(fds[1]); });
    write_script(&channel, large);
    shutdown(fds[0], SHUT_WR);
    reader.join();
    net_end(&channel);
    vio_delete(other);
    close(fds[1]);
    return got;
  }

  // Flushes the kept output while the peer reads it; everything the peer received.
  Bytes FlushWhilePeerReads() {
    Bytes got;
    std::thread reader([&] { got = read_to_end(peer); });
    for (;;) {
      const kanet::Flush state = kanet::flush_output(&net);
      if (state != kanet::Flush::wait) {
        EXPECT_EQ(state, kanet::Flush::done);
        break;
      }
      pollfd fds = {v->fd, POLLOUT, 0};
      poll(&fds, 1, 1000);
    }
    shutdown(v->fd, SHUT_WR);
    reader.join();
    return got;
  }
};

TEST_F(NonblockingTest, OutputIsKeptUntilThePeerReadsThenSentAsInBlockingOperation) {
  struct Case {
    const char* what;
    bool compress;
    bool large;
  };
  const Case cases[] = {
      {"plain", false, false},
      {"compressed", true, false},
      {"plain, a command over one chunk", false, true},
      {"compressed, a command over one chunk", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SmallSendBuffer();
    net.compress = c.compress;
    ASSERT_TRUE(kanet::set_nonblocking(&net, true));
    EXPECT_TRUE(kanet::is_nonblocking(&net));
    EXPECT_FALSE(kanet::output_pending(&net));
    write_script(&net, c.large);
    EXPECT_TRUE(kanet::output_pending(&net)) << "the peer has not read anything";
    EXPECT_EQ(kanet::flush_output(&net), kanet::Flush::wait);
    EXPECT_EQ(net.error, 0);
    const Bytes sent = FlushWhilePeerReads();
    EXPECT_FALSE(kanet::output_pending(&net));
    const Bytes expected = BlockingBytes(c.compress, c.large);
    EXPECT_EQ(sent.size(), expected.size());
    EXPECT_TRUE(sent == expected);
  }
}

TEST_F(NonblockingTest, SwitchingBackToBlockingSendsWhatWasKept) {
  SmallSendBuffer();
  ASSERT_TRUE(kanet::set_nonblocking(&net, true));
  write_script(&net, false);
  ASSERT_TRUE(kanet::output_pending(&net));
  Bytes got;
  std::thread reader([&] { got = read_to_end(peer); });
  ASSERT_TRUE(kanet::set_nonblocking(&net, false));
  EXPECT_FALSE(kanet::output_pending(&net));
  EXPECT_TRUE(v->ops.vio_is_blocking(v));
  shutdown(v->fd, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == BlockingBytes(false, false));
}

TEST_F(NonblockingTest, WriteToAClosedPeerFails) {
  ASSERT_TRUE(kanet::set_nonblocking(&net, true));
  ClosePeer();
  const byte payload[] = "select 1";
  EXPECT_EQ(net_write_command(&net, 3, payload, sizeof payload - 1), 1);
  EXPECT_EQ(net.error, NET_ERROR_BROKEN);
  EXPECT_EQ(net_real_write(&net, payload, 1), -1) << "a broken channel refuses writes";
}

// A stream fed to the channel in pieces and the packets it must yield.
struct Stream {
  const char* what;
  bool compress;
  Bytes wire;
  std::vector<Bytes> packets;
};

// Plain packets numbered from 0, one of them empty.
Stream plain_stream() {
  Stream s{"plain packets", false, {}, {}};
  const Bytes payloads[] = {"ok", "", random_bytes(300, 1), "x", random_bytes(5000, 2), "end"};
  uint8_t seq = 0;
  for (const Bytes& p : payloads) {
    s.wire += packet(seq++, p);
    s.packets.push_back(p);
  }
  return s;
}

// Packets inside compressed blocks, deflated and stored, a packet cut across blocks.
Stream compressed_stream() {
  Stream s{"compressed blocks", true, {}, {}};
  Bytes inner;
  const Bytes payloads[] = {"first", Bytes(400, 'a'), "", random_bytes(700, 3), "last one"};
  for (const Bytes& p : payloads) {
    inner += packet(0, p);
    s.packets.push_back(p);
  }
  const size_t cut1 = 9, cut2 = 420;
  s.wire = block(0, inner.substr(0, cut1), false) + block(1, inner.substr(cut1, cut2 - cut1), true) +
           block(2, inner.substr(cut2), true);
  return s;
}

// Feeds `s` to the channel in the given piece sizes (cycled), checking after every
// piece that the cursor and packet_at_hand agree with what has arrived and that every
// packet at hand is handed out without a read of the transport.
void feed_in_pieces(net_channel* net, int peer, const Stream& s, const std::vector<size_t>& pieces) {
  size_t at = 0, next_packet = 0, piece = 0;
  while (at < s.wire.size() || next_packet < s.packets.size()) {
    if (at < s.wire.size()) {
      const size_t n = std::min(pieces[piece++ % pieces.size()], s.wire.size() - at);
      write_all(peer, s.wire.substr(at, n));
      at += n;
      // The piece has arrived whole at the channel's end of a Unix socket pair.
      kanet::Fill filled;
      do {
        filled = kanet::fill_input(net);
      } while (filled == kanet::Fill::got);
      ASSERT_EQ(filled, kanet::Fill::nothing);
    } else {
      FAIL() << "packets missing after the whole stream: " << s.packets.size() - next_packet;
    }
    // The cursor sees exactly the packets that are whole, without consuming them.
    kanet::InputCursor cursor(net, static_cast<uint8>(net->seq_nr));
    kanet::PacketView view;
    size_t whole = 0;
    while (cursor.next(&view)) {
      ASSERT_LT(next_packet + whole, s.packets.size());
      const Bytes& want = s.packets[next_packet + whole];
      ASSERT_EQ(view.payload, want.size());
      const size_t shown = std::min<size_t>(want.size(), 9);
      EXPECT_TRUE(Bytes(reinterpret_cast<const char*>(view.head), shown) == want.substr(0, shown));
      whole++;
    }
    EXPECT_EQ(cursor.status(), kanet::Frame::need_more);
    EXPECT_EQ(kanet::packet_at_hand(net), whole > 0);
    for (; whole > 0; whole--) {
      const int reads = g_reads;
      const uint32 n = ka_net_read(net);
      EXPECT_EQ(g_reads, reads) << "a whole packet needs no read";
      ASSERT_NE(n, NET_PACKET_ERROR);
      const Bytes& want = s.packets[next_packet++];
      ASSERT_EQ(n, want.size());
      EXPECT_TRUE(Bytes(reinterpret_cast<const char*>(net->read_pos), n) == want);
      EXPECT_EQ(net->read_pos[n], 0);
    }
    EXPECT_FALSE(kanet::packet_at_hand(net));
  }
  EXPECT_EQ(net->remain_in_buf, 0u);
}

TEST_F(NonblockingTest, InputFedInPiecesIsHandedOutOncePacketsAreWhole) {
  const std::vector<std::vector<size_t>> cuts = {{1}, {2, 5, 1, 17}, {4}, {7}, {300, 1, 1000}};
  for (const Stream& s : {plain_stream(), compressed_stream()}) {
    for (const auto& pieces : cuts) {
      SCOPED_TRACE(std::string(s.what) + ", first piece " + std::to_string(pieces[0]));
      TearDown();
      SetUp();
      net.compress = s.compress;
      v->ops.vio_read = counting_read;
      ASSERT_TRUE(kanet::set_nonblocking(&net, true));
      feed_in_pieces(&net, peer, s, pieces);
    }
  }
}

TEST_F(NonblockingTest, SplitPacketFedInPiecesIsJoined) {
  // Two chunks: a full one and a short one that ends the packet, then a small packet.
  const Bytes payload = random_bytes(kChunk + 1000, 11);
  Stream s{"split packet", false, packet(0, payload.substr(0, kChunk)) +
                                      packet(1, payload.substr(kChunk)) + packet(2, "after"),
           {payload, "after"}};
  v->ops.vio_read = counting_read;
  ASSERT_TRUE(kanet::set_nonblocking(&net, true));
  // Pieces that fit the socket buffer; the cuts fall inside the second header, too.
  feed_in_pieces(&net, peer, s, {65536, 3, 100000, 1});
}

TEST_F(NonblockingTest, MalformedHeldPacketIsReportedWithoutWaiting) {
  struct Case {
    const char* what;
    Bytes wire;
    uint32_t limit;
    uint8_t error;
  };
  const Case cases[] = {
      {"wrong sequence number", packet(5, "abc"), 1 << 20, 0},
      {"over the limit", le3(5000) + '\0' + "partial", 4096, NET_ERROR_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    net.max_packet_size = c.limit;
    ASSERT_TRUE(kanet::set_nonblocking(&net, true));
    write_all(peer, c.wire);
    ASSERT_EQ(kanet::fill_input(&net), kanet::Fill::got);
    EXPECT_TRUE(kanet::packet_at_hand(&net)) << "ka_net_read fails at once";
    EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
    EXPECT_EQ(net.error, c.error);
    EXPECT_EQ(net.remain_in_buf, 0u);
  }
}

TEST_F(NonblockingTest, SendingLeavesHeldInputIntact) {
  const Bytes reply = packet(1, "one") + packet(2, "two") + packet(3, "three");
  const Bytes command(20000, 'c');
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed, blocking" : "plain, non-blocking");
    TearDown();
    SetUp();
    net.compress = compress;
    net.seq_nr = 1;
    if (compress) {
      write_all(peer, block(1, reply, false));
    } else {
      ASSERT_TRUE(kanet::set_nonblocking(&net, true));
      write_all(peer, reply);
      ASSERT_EQ(kanet::fill_input(&net), kanet::Fill::got);
    }
    ASSERT_EQ(ka_net_read(&net), 3u);
    EXPECT_EQ(Payload(3), "one");
    std::thread reader([&] { read_to_end(peer); });
    const uint8 seq = static_cast<uint8>(net.seq_nr);
    EXPECT_EQ(net_write_command(&net, 3, reinterpret_cast<const byte*>(command.data()),
                                static_cast<uint32_t>(command.size())),
              0);
    // The reply goes on where it left off (compressed packets carry no check).
    if (!compress) net.seq_nr = seq;
    ASSERT_EQ(ka_net_read(&net), 3u);
    EXPECT_EQ(Payload(3), "two");
    ASSERT_EQ(ka_net_read(&net), 5u);
    EXPECT_EQ(Payload(5), "three");
    if (!compress) {
      while (kanet::flush_output(&net) == kanet::Flush::wait) {
        pollfd fds = {v->fd, POLLOUT, 0};
        poll(&fds, 1, 1000);
      }
    }
    shutdown(v->fd, SHUT_WR);
    reader.join();
  }
}

TEST_F(NonblockingTest, ReadWaitsForAPacketThatTricklesIn) {
  ASSERT_TRUE(kanet::set_nonblocking(&net, true));
  const Bytes payload = random_bytes(200, 5);
  const Bytes wire = packet(0, payload) + packet(1, "next");
  std::thread trickle([&] {
    for (char c : wire) {
      write_all(peer, Bytes(1, c));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_EQ(ka_net_read(&net), payload.size());
  EXPECT_TRUE(Payload(static_cast<uint32_t>(payload.size())) == payload);
  ASSERT_EQ(ka_net_read(&net), 4u);
  EXPECT_EQ(Payload(4), "next");
  trickle.join();
  EXPECT_TRUE(kanet::is_nonblocking(&net)) << "the read never switched the socket";
  EXPECT_FALSE(v->ops.vio_is_blocking(v));
}

TEST_F(NonblockingTest, ReadSendsKeptOutputBeforeItWaits) {
  // The peer answers only once it has the whole command, which the socket could not
  // take at once: the read must send it first.
  SmallSendBuffer();
  ASSERT_TRUE(kanet::set_nonblocking(&net, true));
  const Bytes command(300000, 'k');
  ASSERT_EQ(net_write_command(&net, 3, reinterpret_cast<const byte*>(command.data()),
                              static_cast<uint32_t>(command.size())),
            0);
  ASSERT_TRUE(kanet::output_pending(&net));
  std::thread answer([&] {
    size_t want = 4 + 1 + command.size(), got = 0;
    char buf[1 << 16];
    while (got < want) {
      const ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    write_all(peer, packet(1, "answer"));
  });
  ASSERT_EQ(ka_net_read(&net), 6u);
  EXPECT_EQ(Payload(6), "answer");
  EXPECT_FALSE(kanet::output_pending(&net));
  answer.join();
}

TEST_F(NonblockingTest, ReadOfAnIncompletePacketFailsAfterTheTimeOutOrAtEndOfStream) {
  for (bool close_peer : {false, true}) {
    SCOPED_TRACE(close_peer ? "end of stream" : "time-out");
    TearDown();
    SetUp();
    net.read_timeout = 1;
    ASSERT_TRUE(kanet::set_nonblocking(&net, true));
    write_all(peer, le3(100) + '\0' + "only part");
    if (close_peer) shutdown(peer, SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
    EXPECT_EQ(net.error, NET_ERROR_BROKEN);
    if (!close_peer) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
  }
}

TEST_F(NonblockingTest, HeldInputIsFinishedInBlockingOperation) {
  // A packet (or compressed block) half taken in non-blocking operation is completed by
  // the blocking reader from where the held input ends, not read again from the socket.
  const Bytes payload = random_bytes(3000, 9);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    TearDown();
    SetUp();
    net.compress = compress;
    const Bytes wire = compress ? block(0, packet(0, payload) + packet(0, "tail"), true)
                                : packet(0, payload) + packet(1, "tail");
    ASSERT_TRUE(kanet::set_nonblocking(&net, true));
    write_all(peer, wire.substr(0, 100));
    ASSERT_EQ(kanet::fill_input(&net), kanet::Fill::got);
    EXPECT_FALSE(kanet::packet_at_hand(&net));
    ASSERT_TRUE(kanet::set_nonblocking(&net, false));
    std::thread rest([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      write_all(peer, wire.substr(100));
    });
    ASSERT_EQ(ka_net_read(&net), payload.size());
    EXPECT_TRUE(Payload(static_cast<uint32_t>(payload.size())) == payload);
    ASSERT_EQ(ka_net_read(&net), 4u);
    EXPECT_EQ(Payload(4), "tail");
    rest.join();
  }
}

TEST_F(NonblockingTest, ClearDiscardsHeldInputButNotKeptOutput) {
  SmallSendBuffer();
  ASSERT_TRUE(kanet::set_nonblocking(&net, true));
  write_all(peer, packet(0, "stale") + packet(1, "stale too"));
  ASSERT_EQ(kanet::fill_input(&net), kanet::Fill::got);
  ASSERT_TRUE(kanet::packet_at_hand(&net));
  const Bytes command(100000, 'z');
  ASSERT_EQ(net_write_command(&net, 3, reinterpret_cast<const byte*>(command.data()),
                              static_cast<uint32_t>(command.size())),
            0);
  ASSERT_TRUE(kanet::output_pending(&net));
  net_clear(&net);
  EXPECT_FALSE(kanet::packet_at_hand(&net));
  EXPECT_EQ(net.seq_nr, 0u);
  EXPECT_TRUE(kanet::output_pending(&net));
  EXPECT_FALSE(v->ops.vio_is_blocking(v)) << "the drain keeps non-blocking operation";
  const Bytes sent = FlushWhilePeerReads();
  EXPECT_EQ(sent.size(), 4 + 1 + command.size());
  EXPECT_EQ(sent.substr(4), "\x03" + command);
}

TEST(NonblockingConnect, ConnectsOrReportsTheFailure) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  // Connects a non-blocking socket to `to`: 0 or the errno of the failure.
  auto connect_to = [](const sockaddr_in& to) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int result = kanet::connect_start(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (result == EINPROGRESS) {
      pollfd fds = {fd, POLLOUT, 0};
      EXPECT_EQ(poll(&fds, 1, 5000), 1);
      result = kanet::connect_finish(fd);
    }
    close(fd);
    return result;
  };
  EXPECT_EQ(connect_to(address), 0);
  close(listener);
  EXPECT_EQ(connect_to(address), ECONNREFUSED) << "nobody listens any more";
}

}  // namespace
}  // namespace net_test
