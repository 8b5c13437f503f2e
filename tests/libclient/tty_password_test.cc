// The password prompt, run in a child whose controlling terminal is a pseudo-terminal
// that the test types into.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orvex.h"

namespace {

struct PromptRun {
  std::string screen;    // everything the child wrote to its terminal
  std::string password;  // what get_tty_password returned
  bool ok = false;       // the child ran to its end and reported
};

// Reads what is available on fd within timeout_ms; false at end of file or time-out.
bool read_some(int fd, std::string &into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;  // EIO on the master once the child's side is closed
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Runs get_tty_password(prompt) in a child on a fresh pseudo-terminal; once the prompt
// `expected_prompt` is on the screen, types `typed`.
PromptRun run_prompt(const char *prompt, const std::string &expected_prompt,
                     const std::string &typed) {
  PromptRun run;
  int result_pipe[2];
  if (pipe(result_pipe) != 0) return run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(result_pipe[0]);
    char *password = get_tty_password(prompt);
    const std::string report = password == nullptr ? std::string("<null>") : "=" + std::string(password);
    ka_no_flags_free(password);
    ssize_t unused = write(result_pipe[1], report.data(), report.size());
    (void)unused;
    _exit(0);
  }
  close(result_pipe[1]);
  if (pid < 0) {
    close(result_pipe[0]);
    return run;
  }
  // Typing before the prompt is out would race with the terminal being switched to
  // no-echo (which also discards pending input).
  while (run.screen.find(expected_prompt) == std::string::npos) {
    if (!read_some(master, run.screen, 10000)) break;
  }
  if (write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size())) {
    while (read_some(master, run.screen, 10000)) {
    }
  }
  std::string report;
  while (read_some(result_pipe[0], report, 10000)) {
  }
  close(result_pipe[0]);
  close(master);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      report.size() >= 1 && report[0] == '=') {
    run.password = report.substr(1);
    run.ok = true;
  }
  return run;
}

TEST(TtyPassword, ReadsWithoutEchoAndKeepsAtMost79Characters) {
  std::string hundred;
  for (int i = 0; i < 100; i++) hundred += static_cast<char>('A' + i % 26);
  const std::string seventy_nine = hundred.substr(0, 79);

  struct Case {
    const char *name;
    const char *prompt;
    std::string typed;
    std::string expected;
  } table[] = {
      {"default prompt", nullptr, "s3cr3t\n", "s3cr3t"},
      {"own prompt", "Manager key: ", "k-ey\n", "k-ey"},
      {"100 characters are cut to 79", nullptr, hundred + "\n", seventy_nine},
      {"80 characters are cut to 79", nullptr, hundred.substr(0, 80) + "\n", seventy_nine},
      {"79 characters stay whole", nullptr, seventy_nine + "\n", seventy_nine},
      {"empty answer", nullptr, "\n", ""},
      // End of input at the prompt: getpass gives nothing, the password is empty.
      {"end of input", nullptr, "\x04", ""},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    const std::string prompt = tc.prompt != nullptr ? tc.prompt : "Enter password: ";
    PromptRun run = run_prompt(tc.prompt, prompt, tc.typed);
    ASSERT_TRUE(run.ok) << "screen: " << testing::PrintToString(run.screen);
    EXPECT_EQ(run.password, tc.expected);
    // The screen shows the prompt and at most the line end after the answer: nothing
    // typed is echoed.
    ASSERT_EQ(run.screen.substr(0, prompt.size()), prompt);
    EXPECT_EQ(run.screen.find_first_not_of("\r\n", prompt.size()), std::string::npos)
        << testing::PrintToString(run.screen);
  }
}

}  // namespace
