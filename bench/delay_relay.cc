// The delaying relay; see delay_relay.h.
#include "bench/delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The most one read takes, and the most a direction holds before it stops reading
// (the sender then waits on its socket, as it would on a full network).
constexpr size_t kReadBytes = 64 * 1024;
constexpr size_t kQueueLimit = 4 * 1024 * 1024;

void set_nodelay(int fd) {
  const int one = 1;
  // Fails harmlessly on a Unix socket.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Connects to the target, blocking (the target is local); the descriptor or -1.
int connect_target(const DelayRelay::Target& target) {
  if (!target.path.empty()) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (target.path.size() >= sizeof un.sun_path) return -1;
    std::memcpy(un.sun_path, target.path.data(), target.path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, target.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(target.port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, target.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(target.port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  set_nodelay(fd);
  return fd;
}

// Bytes read from one side, to be written to the other once `due` has come.
struct Piece {
  Clock::time_point due;
  std::string bytes;
  size_t sent = 0;
};

// One direction of a relayed connection.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Piece> queue;
  size_t queued = 0;         // bytes in queue not yet written
  bool input_ended = false;  // `from` said end of input
  bool output_ended = false; // `to` was shut for writing after the last piece
  bool blocked = false;      // a due piece waits for `to` to become writable

  bool reading() const { return !input_ended && queued < kQueueLimit; }

  // Reads what `from` holds (one read of up to kReadBytes into scratch) into a piece
  // due at `due`. False when the link failed.
  bool read_from(Clock::time_point due, char* scratch) {
    const ssize_t n = ::recv(from, scratch, kReadBytes, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) {
      input_ended = true;
      return true;
    }
    queued += static_cast<size_t>(n);
    queue.push_back({due, std::string(scratch, static_cast<size_t>(n)), 0});
    return true;
  }

  // Writes every piece that is due, then passes on the end of input once nothing is
  // left. False when the link failed.
  bool write_due(Clock::time_point now) {
    blocked = false;
    while (!queue.empty() && queue.front().due <= now) {
      Piece& p = queue.front();
      const ssize_t n = ::send(to, p.bytes.data() + p.sent, p.bytes.size() - p.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
          return true;
        }
        return false;
      }
      p.sent += static_cast<size_t>(n);
      queued -= static_cast<size_t>(n);
      if (p.sent == p.bytes.size()) queue.pop_front();
    }
    if (queue.empty() && input_ended && !output_ended) {
      ::shutdown(to, SHUT_WR);
      output_ended = true;
    }
    return true;
  }

  // When the next piece not yet due falls due (max() when none waits on time).
  Clock::time_point next_due(Clock::time_point now) const {
    if (queue.empty() || queue.front().due <= now) return Clock::time_point::max();
    return queue.front().due;
  }
};

// An accepted connection and its connection to the target.
struct Link {
  Direction up;    // client to target
  Direction down;  // target to client
  bool failed = false;

  Link(int client, int server) {
    up.from = down.to = client;
    up.to = down.from = server;
  }
  ~Link() {
    ::close(up.from);
    ::close(up.to);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool finished() const { return failed || (up.output_ended && down.output_ended); }
};

// The poll entry of fd, which `reads` reads from and `writes` writes to. A descriptor
// nothing is wanted from is left out (a negative fd), so that a hang-up that cannot be
// acted on yet does not wake the loop over and over.
pollfd entry_for(int fd, const Direction& reads, const Direction& writes) {
  short events = 0;
  if (reads.reading()) events |= POLLIN;
  if (writes.blocked) events |= POLLOUT;
  return {events != 0 ? fd : -1, events, 0};
}

}  // namespace

DelayRelay::~DelayRelay() { stop(); }

bool DelayRelay::start(const Target& target, std::chrono::microseconds delay) {
  if (thread_.joinable()) {
    error_ = "already running";
    return false;
  }
  target_ = target;
  delay_ = delay;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void DelayRelay::stop() {
  if (!thread_.joinable()) return;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listener_ = wake_[0] = wake_[1] = -1;
  port_ = 0;
}

void DelayRelay::run() {
  // Wake-ups as close to each piece's time as the kernel allows (the default slack
  // of 50 us would add up over thousands of round trips).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::list<Link> links;
  std::vector<pollfd> fds;
  std::vector<char> scratch(kReadBytes);
  for (;;) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake_at = Clock::time_point::max();
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (auto it = links.begin(); it != links.end();) {
      Link& l = *it;
      if (!l.up.write_due(now) || !l.down.write_due(now)) l.failed = true;
      if (l.finished()) {
        it = links.erase(it);
        continue;
      }
      wake_at = std::min({wake_at, l.up.next_due(now), l.down.next_due(now)});
      fds.push_back(entry_for(l.up.from, l.up, l.down));
      fds.push_back(entry_for(l.up.to, l.down, l.up));
      ++it;
    }

    timespec timeout{};
    timespec* limit = nullptr;
    if (wake_at != Clock::time_point::max()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake_at - now).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      limit = &timeout;
    }
    const int r = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    now = Clock::now();
    const Clock::time_point due = now + delay_;

    size_t i = 2;
    for (Link& l : links) {
      const short client = fds[i++].revents;
      const short server = fds[i++].revents;
      // A hang-up or error is read too: the read then reports the end or the failure.
      const short readable = POLLIN | POLLHUP | POLLERR;
      if ((client & readable) && l.up.reading() && !l.up.read_from(due, scratch.data())) l.failed = true;
      if ((server & readable) && l.down.reading() && !l.down.read_from(due, scratch.data())) l.failed = true;
    }

    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        set_nodelay(client);
        const int server = connect_target(target_);
        if (server < 0 || !set_nonblocking(server)) {
          failed_connects_.fetch_add(1);
          ::close(client);
          if (server >= 0) ::close(server);
          continue;
        }
        links.emplace_back(client, server);
      }
    }
  }
}

}  // namespace bench
