// Starting and stopping orvex-peer as a child process; see peer_process.h.
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace orvex_test {

// Launches a child process in a fresh temporary directory, reads its standard output up to the
// first newline, and takes port and socket path from that line. Both constructors settle options_
// and then call start(), which reports failure through error_. A positive pid_ means there is a
// child to stop; stop() resets it, also when the ready line is missing or wrong. The destructor
// stops the child first and only then removes the directory it was using.
PeerProcess::PeerProcess(std::vector<std::string> args, const char* default_path) {
  options_.args = std::move(args);
  options_.path = default_path;
  start();
}

PeerProcess::PeerProcess(Options options, const char* default_path)
    : options_(std::move(options)) {
  if (options_.path.empty()) options_.path = default_path;
  start();
}

PeerProcess::~PeerProcess() {
  stop();
  if (!dir_.empty()) {
    // The error_code overload does not throw on file system errors; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PeerProcess::start() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/orvex-peer-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // Recorded before the later steps, so the destructor removes the directory even if the start
  // fails.
  dir_ = dir;

  std::vector<std::string> argv_text{options_.path};
  if (options_.unix_socket) {
    argv_text.push_back("--socket");
    argv_text.push_back(dir_ + "/peer.sock");
  }
  if (options_.tcp) {
    argv_text.push_back("--port");
    argv_text.push_back("0");
  }
  argv_text.insert(argv_text.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change from here on. Everything is built
  // before the fork because allocating in the child is not async-signal-safe.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Both pipe ends close on exec, but the copy dup2 makes on standard output does not inherit the
  // flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;

  // Wait for the one ready line.
  std::string line;
  // A fixed end time, so that bytes trickling in and interrupted calls do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  bool complete = false;
  while (!complete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c;
    const ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file is seen only because the parent closed its own write end; a child that exits
    // early thus ends the wait at once.
    if (n <= 0) break;
    if (c == '\n') complete = true;
    else line.push_back(c);
  }
  ::close(out[0]);
  if (!complete || line.rfind("ready", 0) != 0) {
    error_ = complete ? "unexpected first line: " + line
                      : "no ready line from " + options_.path + " (got '" + line + "')";
    stop();
    return;
  }
  ready_line_ = line;
  // "ready port=N socket=PATH"; the path is the rest of the line.
  if (const size_t p = line.find(" port="); p != std::string::npos) {
    // Skips the six characters of " port="; strtoul stops at the next space, so "port=4711
    // socket=..." gives 4711.
    port_ = static_cast<unsigned>(std::strtoul(line.c_str() + p + 6, nullptr, 10));
  }
  if (const size_t s = line.find(" socket="); s != std::string::npos) {
    socket_path_ = line.substr(s + 8);
  }
}

int PeerProcess::stop() {
  // Makes a repeated call harmless, such as the destructor's after a test has already stopped the
  // peer.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool reaped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns at once, which lets the loop keep to its deadline.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      reaped = r == pid_;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so a blocking wait is acceptable here; it collects the child and
    // leaves no zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return 128 + SIGKILL;
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A peer that dies of SIGTERM (15) without handling it gives 143, distinct from a clean exit's
  // 0.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace orvex_test
