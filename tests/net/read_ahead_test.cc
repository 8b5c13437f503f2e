// The socket transport's read-ahead: small reads are served from one large read, and
// nothing a caller can observe changes: the bytes of the stream, end-of-stream and
// errno, readiness, blocking-mode switches, closing, and the channel's discarding of
// unread input.
#include <fcntl.h>
#include <poll.h>

#include <string>
#include <vector>

#include "tests/net/socket_pair.h"

namespace net_test {
namespace {

// A transport on one end of a Unix socket pair; the test writes the other end.
struct Pair {
  int peer = -1;
  vio* v = nullptr;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    peer = fds[1];
    v = vio_new(fds[0], VIO_KIND_UNIX, true);
  }
  ~Pair() {
    vio_delete(v);
    if (peer >= 0) close(peer);
  }
  void Write(const Bytes& bytes) const {
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

// True when the descriptor itself has bytes waiting, whatever the transport buffered.
bool socket_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ReadAhead, SmallReadTakesWhatArrivedInOneCallAndPollSeesIt) {
  Pair pair;
  ASSERT_NE(pair.v, nullptr);
  const Bytes stream = random_bytes(1000);
  pair.Write(stream);

  char buf[1000];
  errno = EINTR;
  ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf, 4), 4);
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(socket_readable(pair.v->fd)) << "one read took everything that had arrived";
  EXPECT_FALSE(vio_poll_read(pair.v, 0)) << "bytes read ahead are readable";

  // The rest comes from the buffer, never more than asked for.
  ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf + 4, 6), 6);
  ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf + 10, 5000), 990);
  EXPECT_EQ(Bytes(buf, sizeof buf), stream);
  EXPECT_TRUE(vio_poll_read(pair.v, 0)) << "nothing left anywhere";
}

// Whatever the sizes asked for, the bytes come out as they were sent: small reads from
// the buffer, a large read with nothing buffered straight into the caller's memory,
// and a large read behind buffered bytes first gets those.
TEST(ReadAhead, AnySequenceOfReadSizesYieldsTheStreamUnchanged) {
  const int kBuf = VIO_READ_AHEAD_SIZE;
  const std::vector<std::vector<int>> patterns = {
      {1},
      {4, 90},
      {4, 65540},
      {kBuf - 1, 1},
      {kBuf},
      {7, kBuf + 1, 3},
  };
  const Bytes stream = random_bytes(150000, 11);
  for (const std::vector<int>& pattern : patterns) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    Pair pair;
    ASSERT_NE(pair.v, nullptr);
    std::thread writer([&] {
      for (size_t at = 0; at < stream.size();) {
        const ssize_t n = write(pair.peer, stream.data() + at, std::min<size_t>(30000, stream.size() - at));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      shutdown(pair.peer, SHUT_WR);
    });
    Bytes got;
    std::vector<char> buf(200000);
    for (size_t i = 0;; ++i) {
      const int want = pattern[i % pattern.size()];
      const int n = pair.v->ops.vio_read(pair.v, buf.data(), want);
      ASSERT_GE(n, 0) << errno;
      ASSERT_LE(n, want);
      if (n == 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
  }

  // A large first read needs no buffer at all.
  Pair pair;
  pair.Write("abc");
  std::vector<char> big(kBuf);
  EXPECT_EQ(pair.v->ops.vio_read(pair.v, big.data(), kBuf), 3);
  EXPECT_EQ(pair.v->read_ahead, nullptr);
}

TEST(ReadAhead, EndOfStreamAndErrorsAreTheSocketsOwn) {
  {
    Pair pair;
    pair.Write("xy");
    shutdown(pair.peer, SHUT_WR);
    char buf[8];
    ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf, 1), 1);
    EXPECT_EQ(buf[0], 'x');
    errno = EAGAIN;
    ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf, 8), 1);
    EXPECT_EQ(buf[0], 'y');
    EXPECT_FALSE(pair.v->ops.vio_should_retry(pair.v)) << "a buffered read clears errno";
    EXPECT_EQ(pair.v->ops.vio_read(pair.v, buf, 8), 0);
    EXPECT_EQ(pair.v->ops.vio_errno(pair.v), 0);
    EXPECT_FALSE(pair.v->ops.vio_should_retry(pair.v));
  }
  {
    // Non-blocking: nothing there is a would-block, and buffered bytes are handed out
    // in either mode.
    Pair pair;
    bool old_mode;
    ASSERT_EQ(pair.v->ops.vio_blocking(pair.v, false, &old_mode), 0);
    char buf[16];
    EXPECT_EQ(pair.v->ops.vio_read(pair.v, buf, 4), -1);
    EXPECT_EQ(pair.v->ops.vio_errno(pair.v), EAGAIN);
    EXPECT_TRUE(pair.v->ops.vio_should_retry(pair.v));
    pair.Write("abcdef");
    ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf, 2), 2);
    ASSERT_EQ(pair.v->ops.vio_blocking(pair.v, true, &old_mode), 0);
    ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf + 2, 10), 4);
    EXPECT_EQ(Bytes(buf, 6), "abcdef");
    ASSERT_EQ(pair.v->ops.vio_blocking(pair.v, false, &old_mode), 0);
    EXPECT_EQ(pair.v->ops.vio_read(pair.v, buf, 4), -1);
    EXPECT_EQ(pair.v->ops.vio_errno(pair.v), EAGAIN);
  }
  {
    // Closing drops what was read ahead: the closed transport reads nothing more.
    Pair pair;
    pair.Write("0123456789");
    char buf[16];
    ASSERT_EQ(pair.v->ops.vio_read(pair.v, buf, 1), 1);
    ASSERT_EQ(pair.v->ops.vio_close(pair.v), 0);
    EXPECT_EQ(pair.v->read_ahead, nullptr);
    EXPECT_EQ(pair.v->read_ahead_pos, pair.v->read_ahead_end);
    EXPECT_TRUE(vio_poll_read(pair.v, 0));
    EXPECT_EQ(pair.v->ops.vio_read(pair.v, buf, 4), -1);
    EXPECT_EQ(pair.v->ops.vio_errno(pair.v), EBADF);
  }
  {
    // A negative size would be a huge one to read(2): refused before any transfer.
    Pair pair;
    pair.Write("abc");
    char buf[4];
    EXPECT_EQ(pair.v->ops.vio_read(pair.v, buf, -1), -1);
    EXPECT_EQ(pair.v->ops.vio_errno(pair.v), EINVAL);
    EXPECT_EQ(pair.v->ops.vio_read(pair.v, buf, 0), 0);
    EXPECT_EQ(pair.v->ops.vio_read(pair.v, buf, 4), 3) << "the stream is untouched";
  }
}

class ReadAheadChannel : public SocketPairTest {};

// Back-to-back packets whose boundaries fall anywhere in the read-ahead buffer, some
// larger than it, are each read whole.
TEST_F(ReadAheadChannel, PacketsOfEverySizeAroundTheBufferAreReadWhole) {
  const uint32_t kBuf = VIO_READ_AHEAD_SIZE;
  const std::vector<uint32_t> sizes = {90,       1,        kBuf - 4, kBuf - 3, 90,  kBuf,
                                       kBuf + 5, 3,        65540,    90,       200000, 0,
                                       kBuf - 5, 2 * kBuf, 1};
  Bytes wire;
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < sizes.size(); ++i) {
    payloads.push_back(random_bytes(sizes[i], static_cast<uint32_t>(i + 1)));
    wire += packet(static_cast<uint8_t>(i), payloads.back());
  }
  Send(wire, 70000);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ka_net_read(&net), sizes[i]);
    EXPECT_TRUE(Payload(sizes[i]) == payloads[i]);
    EXPECT_EQ(net.read_pos[sizes[i]], 0);
  }
}

// Counts the transport's read calls of the channel under test.
int g_reads = 0;
int counting_read(vio* v, void* buf, int size) {
  ++g_reads;
  return vio_read(v, buf, size);
}

// Packets that arrived together are served in place from the channel's buffer in
// blocking operation: one transport read for all of them, and each payload stays
// where it is, whole, while the packets after it are read.
TEST_F(ReadAheadChannel, PacketsThatArrivedTogetherCostOneReadAndStayInPlace) {
  Bytes wire;
  std::vector<Bytes> payloads;
  for (uint32_t i = 0; i < 40; ++i) {
    payloads.push_back(random_bytes(20 + i * 3, i + 1));
    wire += packet(static_cast<uint8_t>(i), payloads.back());
  }
  Send(wire);
  writer.join();
  v->ops.vio_read = counting_read;
  g_reads = 0;
  std::vector<const byte*> places;
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ka_net_read(&net), payloads[i].size());
    EXPECT_TRUE(Payload(static_cast<uint32_t>(payloads[i].size())) == payloads[i]);
    places.push_back(net.read_pos);
  }
  EXPECT_EQ(g_reads, 1);
  for (size_t i = 0; i < payloads.size(); ++i)
    EXPECT_TRUE(Bytes(reinterpret_cast<const char*>(places[i]), payloads[i].size()) == payloads[i])
        << i;
  EXPECT_TRUE(vio_is_blocking(v));
}

// Bytes that arrived behind the packet read last are held by the channel, not in the
// socket; clearing the channel must discard them all the same.
TEST_F(ReadAheadChannel, ClearDiscardsBytesReadAheadBehindAPacket) {
  Send(packet(1, "row") + packet(2, "stale one") + packet(3, "stale two"));
  writer.join();
  net.seq_nr = 1;
  ASSERT_EQ(ka_net_read(&net), 3u);
  EXPECT_EQ(Payload(3), "row");
  ASSERT_GT(net.remain_in_buf, 0u) << "the stale packets were read with the row";
  ASSERT_TRUE(vio_poll_read(v, 0));

  net_clear(&net);
  EXPECT_EQ(net.remain_in_buf, 0u);
  EXPECT_TRUE(vio_poll_read(v, 0));
  EXPECT_TRUE(vio_is_blocking(v));

  Send(packet(0, "fresh"));
  ASSERT_EQ(ka_net_read(&net), 5u);
  EXPECT_EQ(Payload(5), "fresh");
}

}  // namespace
}  // namespace net_test
