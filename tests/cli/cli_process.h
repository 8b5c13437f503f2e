// Runs the orvex program for the command-line client's tests: once with a given
// standard input (a pipe) and captured output, or on a pseudo-terminal that a test
// types into. Every run gets a private HOME, so no personal option file or history
// takes part.
#ifndef TESTS_CLI_CLI_PROCESS_H
#define TESTS_CLI_CLI_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvex_cli_test {

#ifdef ORVEX_CLI_PATH
inline constexpr const char* kCliPath = ORVEX_CLI_PATH;
#else
inline constexpr const char* kCliPath = "orvex";
#endif

struct CliRun {
  int status = -1;  // exit status; -1 when it did not exit normally (or timed out)
  std::string out, err;
};

struct CliOptions {
  std::string input;                          // written to standard input, then closed
  std::map<std::string, std::string> env;     // added to (or replacing in) the environment
  bool new_session = false;                   // no controlling terminal (setsid)
  std::string stdout_path;                    // standard output goes to this file instead
  std::chrono::milliseconds timeout{60000};
};

// Runs orvex with args and waits for it to end.
inline CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options = {});

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the directory (mode 0600) and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// orvex running on a pseudo-terminal.
class PtySession {
 public:
  PtySession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  // Types text (a line ends with "\r", as the Enter key sends it).
  void type(const std::string& text);
  // Reads until everything seen since the last wait contains needle; true when found.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // All output since the start.
  const std::string& output() const { return seen_; }
  // Waits for the program to end; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
  size_t mark_ = 0;  // where the next wait_for starts looking
};


namespace detail {

// Replaces the child's environment entries and execs orvex; never returns.
[[noreturn]] inline void exec_cli(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kCliPath));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(kCliPath, argv.data());
  _exit(127);
}

inline int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(2000);
  }
}

}  // namespace detail

inline CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options) {
  CliRun run;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.new_session) ::setsid();
    ::dup2(in[0], 0);
    const int file = options.stdout_path.empty() ? -1 : ::open(options.stdout_path.c_str(), O_WRONLY);
    ::dup2(file >= 0 ? file : out[1], 1);
    ::dup2(err[1], 2);
    detail::exec_cli(args, options.env);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  size_t written = 0;
  int to_child = in[1];
  if (options.input.empty()) {
    ::close(to_child);
    to_child = -1;
  } else {
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {to_child, POLLOUT, 0}};
    if (::poll(fds, 3, 100) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (to_child >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(to_child, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == options.input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  if (to_child >= 0) ::close(to_child);
  ::close(out[0]);
  ::close(err[0]);
  run.status = detail::wait_child(pid, std::chrono::milliseconds(5000));
  return run;
}

inline TempDir::TempDir() {
  char dir[] = "/tmp/orvex-cli-XXXXXX";
  if (::mkdtemp(dir) != nullptr) path_ = dir;
}

inline TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

inline std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string file = path_ + "/" + name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, content.data(), content.size());
    ::close(fd);
  }
  return file;
}

inline PtySession::PtySession(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) detail::exec_cli(args, env);
  if (pid_ < 0) master_ = -1;
}

inline PtySession::~PtySession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

inline void PtySession::type(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

inline bool PtySession::read_some(std::chrono::milliseconds timeout) {
  pollfd fd{master_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  seen_.append(buf, static_cast<size_t>(n));
  return true;
}

inline bool PtySession::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t at = seen_.find(needle, mark_);
    if (at != std::string::npos) {
      mark_ = at + needle.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A time-out, or the terminal closed because the program ended.
    if (left.count() <= 0 || !read_some(left)) return false;
  }
}

inline int PtySession::wait_exit(std::chrono::milliseconds timeout) {
  // Keep draining the terminal so the program never blocks on a full one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      while (read_some(std::chrono::milliseconds(50))) {
      }
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    read_some(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace orvex_cli_test

#endif  // TESTS_CLI_CLI_PROCESS_H
