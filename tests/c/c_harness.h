/* What the strict C11 test programs share: pass/fail counting and starting and
 * stopping orvex-peer as a child process.
 *
 * Header-only (static functions), so each program stays one translation unit. The
 * including file defines _POSIX_C_SOURCE before any system header.
 */
#ifndef TESTS_C_HARNESS_H
#define TESTS_C_HARNESS_H

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int passed;
static int failed;

static void check(int ok, const char *what, int line) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "line %d: check failed: %s\n", line, what);
  }
}
#define CHECK(cond) check((cond) != 0, #cond, __LINE__)

/* Prints the closing "N passed, N failed" line; the program's exit status. */
static int report_checks(void) {
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

/* A running orvex-peer child and the pipe of its standard output. */
struct peer_child {
  pid_t pid;
  FILE *output;
};

/* Starts `program` with the null-terminated `args` (args[0] is the program name) and
   reads its "ready ..." line into `ready` (at most `size` bytes). 0, or -1 when the
   peer did not start or said something else. */
static int peer_child_start(struct peer_child *c, const char *program, char *const args[],
                            char *ready, size_t size) {
  int fds[2];
  c->pid = 0;
  c->output = NULL;
  if (pipe(fds) != 0) return -1;
  c->pid = fork();
  if (c->pid < 0) return -1;
  if (c->pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(program, args);
    _exit(127);
  }
  close(fds[1]);
  c->output = fdopen(fds[0], "r");
  if (c->output == NULL || fgets(ready, (int)size, c->output) == NULL) return -1;
  return strncmp(ready, "ready ", 6) == 0 ? 0 : -1;
}

/* Stops the peer with SIGTERM; its wait status, or -1 when none was running. */
static int peer_child_stop(struct peer_child *c) {
  int status = -1;
  if (c->pid > 0) {
    kill(c->pid, SIGTERM);
    waitpid(c->pid, &status, 0);
    c->pid = 0;
  }
  if (c->output != NULL) fclose(c->output);
  c->output = NULL;
  return status;
}

#endif /* TESTS_C_HARNESS_H */
