// orvex-peer: a small Orvex-protocol server for tests and development.
//
// It listens on a Unix socket and/or a TCP port, serves each connection on its own
// thread, runs SQL on SQLite databases kept in its data directory, and stops cleanly on
// SIGTERM, SIGINT or the shutdown command: the listeners close, the socket file is
// removed, open connections are ended, a temporary data directory is removed and the
// process exits with status 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/peer/accounts.h"
#include "tools/peer/config.h"
#include "tools/peer/datadir.h"
#include "tools/peer/listener.h"
#include "tools/peer/session.h"
#include "tools/peer/tls.h"
#include "tools/peer/wire.h"

namespace {

// More connections than this at once are refused with an error reply.
constexpr int kMaxSessions = 512;

int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &b, 1);
  errno = saved;
}

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Joins the workers whose sessions have ended.
void reap(std::list<Worker>& workers) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// Answers a connection beyond the limit with an error greeting and closes it.
void refuse(int fd) {
  wire::Bytes err(1, static_cast<char>(255));
  wire::put_int(err, 1040, 2);
  err += "Too many connections";
  wire::Channel ch(fd);
  ch.write_packet(err, 0);
}

}  // namespace

int main(int argc, char** argv) {
  peer::Config config;
  const peer::ParseOutcome parsed = peer::parse_command_line(argc, argv, config);
  if (parsed.action == peer::ParseOutcome::Action::help) {
    std::fputs(peer::usage_text(argv[0]).c_str(), stdout);
    return 0;
  }
  if (parsed.action == peer::ParseOutcome::Action::version) {
    std::fputs(peer::version_text().c_str(), stdout);
    return 0;
  }
  if (parsed.action == peer::ParseOutcome::Action::fail) {
    std::fprintf(stderr, "orvex-peer: %s\n", parsed.error.c_str());
    return 2;
  }

  ::signal(SIGPIPE, SIG_IGN);
  int wake[2];
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    std::perror("orvex-peer: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  std::vector<int> listeners;
  std::string error;
  unsigned bound_port = 0;
  bool socket_created = false;
  if (!config.socket_path.empty()) {
    const int fd = peer::listen_unix(config.socket_path, error);
    if (fd < 0) {
      std::fprintf(stderr, "orvex-peer: %s\n", error.c_str());
      return 1;
    }
    socket_created = true;
    listeners.push_back(fd);
  }
  if (config.port) {
    const int fd = peer::listen_tcp(config.bind_address, *config.port, bound_port, error);
    if (fd < 0) {
      std::fprintf(stderr, "orvex-peer: %s\n", error.c_str());
      if (socket_created) ::unlink(config.socket_path.c_str());
      return 1;
    }
    listeners.push_back(fd);
  }

  peer::Accounts accounts(config.users);
  peer::DataDir datadir;
  if (!datadir.open(config.datadir, error)) {
    std::fprintf(stderr, "orvex-peer: %s\n", error.c_str());
    if (socket_created) ::unlink(config.socket_path.c_str());
    return 1;
  }
  for (const std::string& name : config.databases) {
    if (datadir.create(name, error) == peer::DataDir::Outcome::failed) {
      std::fprintf(stderr, "orvex-peer: cannot make database %s: %s\n", name.c_str(), error.c_str());
      if (socket_created) ::unlink(config.socket_path.c_str());
      return 1;
    }
  }
  peer::TlsServer tls;
  if (!config.tls_cert.empty() &&
      !tls.load(config.tls_cert, config.tls_key.empty() ? config.tls_cert : config.tls_key, config.tls_ca, error)) {
    std::fprintf(stderr, "orvex-peer: %s\n", error.c_str());
    if (socket_created) ::unlink(config.socket_path.c_str());
    return 1;
  }
  peer::ServerContext server(config, accounts, datadir);
  if (!config.tls_cert.empty()) server.tls = &tls;
  server.wake_fd = wake[0];
  server.stop_fd = signal_pipe[1];

  std::string ready = "ready";
  if (config.port) ready += " port=" + std::to_string(bound_port);
  if (!config.socket_path.empty()) ready += " socket=" + config.socket_path;
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);

  std::list<Worker> workers;
  for (;;) {
    std::vector<pollfd> fds;
    for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
    fds.push_back({signal_pipe[0], POLLIN, 0});
    // Wake now and then to join finished workers even when no one connects.
    const int r = ::poll(fds.data(), fds.size(), 1000);
    reap(workers);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds.back().revents != 0) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or an aborted connection: try again on the next round.
        if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
        continue;
      }
      // Replies leave as soon as they are written: with Nagle's algorithm a client that
      // pipelines statements would see small replies held back behind delayed
      // acknowledgements. A Unix socket refuses the option, which is harmless.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (server.open_sessions.load() >= kMaxSessions) {
        refuse(fd);
        continue;
      }
      server.open_sessions.fetch_add(1);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([&server, fd, done] {
                           peer::Session session(server, fd);
                           session.run();
                           server.open_sessions.fetch_sub(1);
                           done->store(true);
                         }),
                         done});
    }
  }

  // Shutdown: no new connections, then end the open ones.
  for (int fd : listeners) ::close(fd);
  if (socket_created) ::unlink(config.socket_path.c_str());
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
  server.registry.end_all();
  for (Worker& w : workers) w.thread.join();
  return 0;
}
