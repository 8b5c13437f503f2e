// The socket transport's time-outs: a transfer that would wait past the deadline the
// packet layer set fails with ETIMEDOUT, counted across the partial transfers of one
// packet, while bytes already read ahead and the default time-outs never wait.
#include <errno.h>
#include <poll.h>

#include <chrono>

#include "tests/net/socket_pair.h"

namespace {

using namespace std::chrono_literals;
using net_test::Bytes;
using net_test::packet;
using Clock = std::chrono::steady_clock;

class TransportTimeout : public net_test::SocketPairTest {};

TEST_F(TransportTimeout, SilentPeerFailsTheReadAtTheDeadline) {
  v->ops.vio_timeout(v, 1);
  char buf[8];
  const auto start = Clock::now();
  EXPECT_EQ(v->ops.vio_read(v, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(v->ops.vio_should_retry(v)) << "a time-out is not retried";
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(TransportTimeout, BytesReadAheadNeedNoWait) {
  ASSERT_EQ(write(peer, "abcdef", 6), 6);
  v->ops.vio_timeout(v, 1);
  char buf[2];
  ASSERT_EQ(v->ops.vio_read(v, buf, 2), 2);  // fills the read-ahead buffer
  v->deadline = 1;                           // long past
  EXPECT_EQ(v->ops.vio_read(v, buf, 2), 2) << "buffered bytes come without a wait";
  EXPECT_EQ(Bytes(buf, 2), "cd");
}

TEST_F(TransportTimeout, DefaultTimeOutsSetNoDeadline) {
  for (unsigned seconds : {0u, net_read_timeout, 4000000000u}) {
    v->ops.vio_timeout(v, seconds);
    EXPECT_EQ(v->deadline, 0) << seconds;
  }
  EXPECT_EQ(net.read_timeout, 31536000u);
  EXPECT_EQ(net.write_timeout, 31536000u);
}

// A packet whose header and first bytes arrive, and then nothing: the read fails once
// the packet's time is up, and the channel is broken.
TEST_F(TransportTimeout, PacketCutShortFailsWithinTheReadTimeOut) {
  const Bytes whole = packet(0, Bytes(100, 'x'));
  for (size_t cut : {size_t{2}, size_t{30}}) {
    SCOPED_TRACE(cut);
    net.error = NET_ERROR_NONE;
    net.seq_nr = 0;
    net.read_timeout = 1;
    ASSERT_EQ(write(peer, whole.data(), cut), static_cast<ssize_t>(cut));
    const auto start = Clock::now();
    EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
    EXPECT_EQ(net.error, NET_ERROR_BROKEN);
    EXPECT_LT(Clock::now() - start, 5s);
    // The rest of the packet, so the next round starts at a packet boundary.
    ASSERT_EQ(write(peer, whole.data() + cut, whole.size() - cut),
              static_cast<ssize_t>(whole.size() - cut));
    Bytes drained(whole.size() - cut, '\0');
    ASSERT_EQ(v->ops.vio_read(v, drained.data(), static_cast<int>(drained.size())),
              static_cast<int>(drained.size()));
  }
}

// The time is counted for the whole packet: a peer that trickles bytes in slower than
// the packet may take does not keep the read alive.
TEST_F(TransportTimeout, TricklingPeerDoesNotExtendTheDeadline) {
  net.read_timeout = 1;
  std::thread trickle([this] {
    const Bytes whole = packet(0, Bytes(40, 'y'));
    for (char c : whole) {
      if (write(peer, &c, 1) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(ka_net_read(&net), NET_PACKET_ERROR);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3500ms) << "44 bytes at 100 ms each would take 4.4 s";
  shutdown(v->fd, SHUT_RDWR);
  trickle.join();
}

TEST_F(TransportTimeout, PeerThatNeverReadsFailsTheWriteAtTheDeadline) {
  net.write_timeout = 1;
  const Bytes big(8 << 20, 'z');
  const auto start = Clock::now();
  EXPECT_EQ(net_real_write(&net, reinterpret_cast<const byte*>(big.data()),
                           static_cast<uint32>(big.size())),
            1);
  EXPECT_EQ(net.error, NET_ERROR_BROKEN);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(v->ops.vio_is_blocking(v)) << "the mode is as it was";
  EXPECT_EQ(net_flush(&net), 0) << "nothing pending";
  EXPECT_NE(net_real_write(&net, reinterpret_cast<const byte*>("a"), 1), 0)
      << "a broken channel refuses further writes";
}

// In non-blocking mode the transport never waits, deadline or not: the packet layer's
// discarding of unread input relies on that.
TEST_F(TransportTimeout, NonBlockingModeNeverWaits) {
  bool old_mode;
  ASSERT_EQ(v->ops.vio_blocking(v, false, &old_mode), 0);
  v->ops.vio_timeout(v, 5);
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(v->ops.vio_read(v, buf, sizeof buf), -1);
  EXPECT_TRUE(v->ops.vio_should_retry(v));
  EXPECT_LT(Clock::now() - start, 1s);
  net.read_timeout = 5;
  net_clear(&net);
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
