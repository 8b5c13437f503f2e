/* Many connections from one thread, driven by poll().
 *
 * Usage: poll_many [-n COUNT] [-u USER] SOCKET_PATH
 *        poll_many [-n COUNT] [-u USER] HOST PORT
 *
 * Opens COUNT connections (default 500) to the server with orvex_connect_start and
 * orvex_connect_poll, sends three statements on each without waiting for the replies
 * (orvex_start_query), takes the replies in order (orvex_take_result), prints a
 * summary and closes every connection. Nothing blocks: every call says what it waits
 * for, and one poll() over all the descriptors says which connection can go on. The
 * password, if the account has one, comes from the environment (ORVEX_PASSWORD), never
 * from the command line. The exit status is 0 when every statement gave the row it
 * should.
 */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "orvex.h"

/* Connects under way at once: a burst far beyond the server's listen backlog would be
   refused, so new connects start as earlier ones finish. */
#define CONNECTS_IN_FLIGHT 64

/* The statements each connection runs, and the value of the one row each returns. */
static const char *const statements[] = {"SELECT 1", "SELECT 'hello'", "SELECT 6 * 7"};
static const char *const expected[] = {"1", "hello", "42"};
#define STATEMENTS (sizeof statements / sizeof statements[0])

enum phase { IDLE, CONNECTING, RUNNING, FINISHED, FAILED };

struct connection {
  orvex_conn *conn;
  enum phase phase;
  int status;    /* what the last call waits for: ORVEX_NB_READ or ORVEX_NB_WRITE */
  unsigned sent; /* statements handed to orvex_start_query */
  unsigned taken;
};

/* Where to connect and as whom. */
struct target {
  const char *host;
  unsigned port;
  const char *socket_path;
  const char *user;
  const char *password;
};

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Sends the statements not yet sent. A WRITE means the handle holds part of one
   until the descriptor is writable; orvex_flush then sends it. */
static int send_statements(struct connection *c) {
  if (c->status == ORVEX_NB_WRITE && c->sent > 0) {
    int status = orvex_flush(c->conn);
    if (status != ORVEX_NB_DONE) return status;
  }
  while (c->sent < STATEMENTS) {
    int status = orvex_start_query(c->conn, statements[c->sent], 0);
    if (status == ORVEX_NB_ERROR) return status;
    c->sent++;
    if (status == ORVEX_NB_WRITE) return status;
  }
  return ORVEX_NB_DONE;
}

/* Takes every reply that has arrived whole, in the order the statements were sent. */
static int take_replies(struct connection *c) {
  while (c->taken < STATEMENTS) {
    orvex_result *result = NULL;
    int status = orvex_take_result(c->conn, &result);
    if (status != ORVEX_NB_DONE) return status;
    orvex_row row = result != NULL ? orvex_fetch_row(result) : NULL;
    int right = row != NULL && row[0] != NULL && strcmp(row[0], expected[c->taken]) == 0;
    orvex_free_result(result);
    if (!right) {
      fprintf(stderr, "\"%s\" did not return %s\n", statements[c->taken], expected[c->taken]);
      return ORVEX_NB_ERROR;
    }
    c->taken++;
  }
  return ORVEX_NB_DONE;
}

/* Takes one connection as far as it can go without waiting. Returns what it waits
   for now, DONE once its statements are all answered, or ERROR. */
static int step(struct connection *c) {
  int status;
  if (c->phase == CONNECTING) {
    status = orvex_connect_poll(c->conn);
    if (status != ORVEX_NB_DONE) return status;
    c->phase = RUNNING;
  }
  status = send_statements(c);
  if (status != ORVEX_NB_DONE) return status;
  return take_replies(c);
}

/* Prepares a handle and starts its connect; ERROR when it failed at once. */
static int start_connect(struct connection *c, const struct target *t) {
  c->conn = orvex_init(NULL);
  if (c->conn == NULL) {
    fprintf(stderr, "orvex_init: out of memory\n");
    return ORVEX_NB_ERROR;
  }
  c->phase = CONNECTING;
  return orvex_connect_start(c->conn, t->host, t->user, t->password, NULL, t->port,
                             t->socket_path, 0);
}

/* Failures printed; the rest are only counted, as they tend to repeat the first. */
#define FAILURES_SHOWN 3

/* Records the outcome of a call on c: a connection that failed or finished leaves the
   poll set. Returns 1 when the connection left it. */
static int settle(struct connection *c, int status) {
  static int shown;
  c->status = status;
  if (status == ORVEX_NB_READ || status == ORVEX_NB_WRITE) return 0;
  if (status == ORVEX_NB_ERROR) {
    if (orvex_errno(c->conn) != 0 && shown++ < FAILURES_SHOWN)
      fprintf(stderr, "connection failed: %u %s\n", orvex_errno(c->conn), orvex_error(c->conn));
    c->phase = FAILED;
  } else {
    c->phase = FINISHED;
  }
  return 1;
}

/* Drives all connections until each has finished or failed. Returns the number that
   failed, or -1 when poll itself failed. */
static int run_all(struct connection *conns, int count, const struct target *t) {
  struct pollfd *fds = malloc(sizeof *fds * (size_t)count);
  int *which = malloc(sizeof *which * (size_t)count);
  int next = 0, connecting = 0, active = count, failures = 0;
  if (fds == NULL || which == NULL) {
    free(fds);
    free(which);
    fprintf(stderr, "out of memory\n");
    return -1;
  }
  while (active > 0) {
    /* Start more connects while there is room. */
    while (next < count && connecting < CONNECTS_IN_FLIGHT) {
      struct connection *c = &conns[next++];
      int status = start_connect(c, t);
      if (status == ORVEX_NB_DONE) {
        /* A quick server can see the whole connect through before the call returns. */
        c->phase = RUNNING;
        status = step(c);
      }
      if (settle(c, status)) {
        active--;
        if (c->phase == FAILED) failures++;
      } else if (c->phase == CONNECTING) {
        connecting++;
      }
    }
    /* Wait for any connection that waits, at most as long as the first to run out. */
    int n = 0;
    long timeout = -1;
    for (int i = 0; i < count; i++) {
      struct connection *c = &conns[i];
      if (c->phase != CONNECTING && c->phase != RUNNING) continue;
      fds[n].fd = orvex_socket(c->conn);
      fds[n].events = c->status == ORVEX_NB_WRITE ? POLLOUT : POLLIN;
      fds[n].revents = 0;
      which[n++] = i;
      long left = orvex_time_left(c->conn);
      if (left >= 0 && (timeout < 0 || left < timeout)) timeout = left;
    }
    if (n == 0) continue;
    if (poll(fds, (nfds_t)n, (int)timeout) < 0) {
      perror("poll");
      failures = -1;
      break;
    }
    /* Step every connection whose descriptor is ready, and those whose time ran out
       (the call then reports the loss). */
    for (int k = 0; k < n; k++) {
      struct connection *c = &conns[which[k]];
      if (fds[k].revents == 0 && orvex_time_left(c->conn) != 0) continue;
      enum phase before = c->phase;
      int left_set = settle(c, step(c));
      if (before == CONNECTING && c->phase != CONNECTING) connecting--;
      if (left_set) {
        active--;
        if (c->phase == FAILED) failures++;
      }
    }
  }
  free(fds);
  free(which);
  return failures;
}

static void usage(const char *program) {
  fprintf(stderr, "usage: %s [-n COUNT] [-u USER] SOCKET_PATH\n"
                  "       %s [-n COUNT] [-u USER] HOST PORT\n", program, program);
}

int main(int argc, char **argv) {
  struct target t = {NULL, 0, NULL, "poll_many", ""};
  int count = 500, option;
  while ((option = getopt(argc, argv, "n:u:")) != -1) {
    if (option == 'n') {
      count = atoi(optarg);
    } else if (option == 'u') {
      t.user = optarg;
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  if (count < 1 || (argc - optind != 1 && argc - optind != 2)) {
    usage(argv[0]);
    return 2;
  }
  if (argc - optind == 1) {
    t.host = "localhost";
    t.socket_path = argv[optind];
  } else {
    t.host = argv[optind];
    t.port = (unsigned)strtoul(argv[optind + 1], NULL, 10);
    if (t.port == 0 || t.port > 65535) {
      usage(argv[0]);
      return 2;
    }
  }
  if (getenv("ORVEX_PASSWORD") != NULL) t.password = getenv("ORVEX_PASSWORD");

  struct connection *conns = calloc((size_t)count, sizeof *conns);
  if (conns == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  double started = now_seconds();
  int failures = run_all(conns, count, &t);
  double seconds = now_seconds() - started;

  unsigned long statements_done = 0;
  for (int i = 0; i < count; i++) statements_done += conns[i].taken;
  printf("%d connections from one thread, %lu statements answered, %d failed, %.3f s\n", count,
         statements_done, failures < 0 ? count : failures, seconds);

  /* Closing also frees whatever a failed connection still had outstanding. */
  for (int i = 0; i < count; i++) orvex_close(conns[i].conn);
  free(conns);
  return failures == 0 ? 0 : 1;
}
