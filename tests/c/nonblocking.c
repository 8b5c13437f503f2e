/* Drives connections to a real orvex-peer from strict C11 with the non-blocking calls
 * alone, waiting in poll() as an event loop would.
 *
 * Usage: nonblocking ORVEX_PEER_PATH
 *
 * Connects with orvex_connect_start and orvex_connect_poll (over the Unix socket and
 * over TCP), pipelines a batch of statements with an error among them and takes every
 * reply in order, takes a result row by row, then runs four connections at once from
 * one loop. Prints "N passed, N failed"; exits non-zero on a failure.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_harness.h"
#include "orvex.h"

/* Waits until the descriptor is ready for what a call asked; 0 when it timed out. */
static int wait_for(const orvex_conn *conn, int code) {
  struct pollfd p;
  long left = orvex_time_left(conn);
  p.fd = orvex_socket(conn);
  p.events = code == ORVEX_NB_WRITE ? POLLOUT : POLLIN;
  p.revents = 0;
  if (p.fd < 0) return 1;
  /* The connection's own time-out, but never longer than the test allows. */
  return poll(&p, 1, left < 0 || left > 10000 ? 10000 : (int)left) > 0;
}

static int connect_nonblocking(orvex_conn *conn, const char *socket_path, unsigned port) {
  int code = socket_path != NULL
                 ? orvex_connect_start(conn, "localhost", "alice", "secret", NULL, 0, socket_path, 0)
                 : orvex_connect_start(conn, "127.0.0.1", "alice", "secret", NULL, port, NULL, 0);
  int waits = 0;
  while (code == ORVEX_NB_READ || code == ORVEX_NB_WRITE) {
    ++waits;
    if (!wait_for(conn, code)) return ORVEX_NB_ERROR;
    code = orvex_connect_poll(conn);
  }
  CHECK(waits > 0);
  return code;
}

/* Takes the oldest reply, waiting in poll() while it has not arrived. */
static int take(orvex_conn *conn, orvex_result **res, int rows) {
  for (;;) {
    int code = rows ? orvex_take_result_rows(conn, res) : orvex_take_result(conn, res);
    if (code != ORVEX_NB_READ && code != ORVEX_NB_WRITE) return code;
    if (!wait_for(conn, code)) return ORVEX_NB_ERROR;
  }
}

enum { kBatch = 50, kBad = 20 };

/* Sends a batch with an error reply in the middle and checks every reply in order. */
static void pipeline_batch(orvex_conn *conn) {
  char statement[64];
  for (int i = 0; i < kBatch; ++i) {
    if (i == kBad)
      strcpy(statement, "select * from missing");
    else
      snprintf(statement, sizeof statement, "select %d, 'x'", i * 3);
    CHECK(orvex_start_query(conn, statement, 0) != ORVEX_NB_ERROR);
  }
  int code;
  while ((code = orvex_flush(conn)) == ORVEX_NB_WRITE) CHECK(wait_for(conn, code));
  CHECK(code == ORVEX_NB_DONE);
  CHECK(orvex_queries_outstanding(conn) == kBatch);
  int in_order = 1;
  for (int i = 0; i < kBatch; ++i) {
    orvex_result *res = NULL;
    code = take(conn, &res, 0);
    if (i == kBad) {
      CHECK(code == ORVEX_NB_ERROR && res == NULL && orvex_errno(conn) < CLIENT_ERR_FIRST);
      continue;
    }
    orvex_row row = code == ORVEX_NB_DONE && res != NULL ? orvex_fetch_row(res) : NULL;
    snprintf(statement, sizeof statement, "%d", i * 3);
    if (row == NULL || strcmp(row[0], statement) != 0) in_order = 0;
    orvex_free_result(res);
  }
  CHECK(in_order);
  CHECK(orvex_queries_outstanding(conn) == 0);
}

/* A result taken row by row, each row fetched as it arrives. */
static void rows_one_by_one(orvex_conn *conn) {
  CHECK(orvex_start_query(conn, "create table n (i integer)", 0) == ORVEX_NB_DONE);
  CHECK(orvex_start_query(conn, "insert into n values (1), (2), (3), (4), (5)", 0) ==
        ORVEX_NB_DONE);
  CHECK(orvex_start_query(conn, "select i from n order by i", 0) == ORVEX_NB_DONE);
  orvex_result *res = NULL;
  CHECK(take(conn, &res, 0) == ORVEX_NB_DONE);
  CHECK(take(conn, &res, 0) == ORVEX_NB_DONE && orvex_affected_rows(conn) == 5);
  CHECK(take(conn, &res, 1) == ORVEX_NB_DONE && res != NULL);
  if (res == NULL) return;
  long sum = 0;
  for (;;) {
    orvex_row row = NULL;
    int code = orvex_fetch_row_nonblocking(res, &row);
    if (code == ORVEX_NB_READ) {
      if (!wait_for(conn, code)) break;
      continue;
    }
    CHECK(code == ORVEX_NB_DONE);
    if (row == NULL) break;
    sum += atol(row[0]);
  }
  CHECK(sum == 15);
  orvex_free_result(res);
  CHECK(orvex_queries_outstanding(conn) == 0);
}

enum { kConnections = 4 };

/* Several connections driven from one poll() loop: connect, one statement, its reply. */
static void many_connections(const char *socket_path) {
  orvex_conn conns[kConnections];
  struct pollfd fds[kConnections];
  int state[kConnections]; /* 0 connecting, 1 taking the reply, 2 done, -1 failed */
  int code[kConnections];
  for (int i = 0; i < kConnections; ++i) {
    orvex_init(&conns[i]);
    code[i] = orvex_connect_start(&conns[i], "localhost", "alice", "secret", NULL, 0, socket_path,
                                  0);
    state[i] = code[i] == ORVEX_NB_ERROR ? -1 : 0;
  }
  for (int round = 0; round < 10000; ++round) {
    int busy = 0;
    for (int i = 0; i < kConnections; ++i) {
      fds[i].fd = -1;
      fds[i].revents = 0;
      if (state[i] == 0 && code[i] == ORVEX_NB_DONE) {
        char statement[32];
        snprintf(statement, sizeof statement, "select %d", 100 + i);
        state[i] = orvex_start_query(&conns[i], statement, 0) == ORVEX_NB_ERROR ? -1 : 1;
        code[i] = ORVEX_NB_READ;
      }
      if (state[i] == 1) {
        orvex_result *res = NULL;
        code[i] = orvex_take_result(&conns[i], &res);
        if (code[i] == ORVEX_NB_DONE) {
          orvex_row row = res != NULL ? orvex_fetch_row(res) : NULL;
          char expected[16];
          snprintf(expected, sizeof expected, "%d", 100 + i);
          state[i] = row != NULL && strcmp(row[0], expected) == 0 ? 2 : -1;
          orvex_free_result(res);
        } else if (code[i] == ORVEX_NB_ERROR) {
          state[i] = -1;
        }
      }
      if ((state[i] == 0 || state[i] == 1) &&
          (code[i] == ORVEX_NB_READ || code[i] == ORVEX_NB_WRITE)) {
        fds[i].fd = orvex_socket(&conns[i]);
        fds[i].events = code[i] == ORVEX_NB_WRITE ? POLLOUT : POLLIN;
        ++busy;
      }
    }
    if (busy == 0) break;
    if (poll(fds, kConnections, 10000) <= 0) break;
    for (int i = 0; i < kConnections; ++i)
      if (state[i] == 0 && fds[i].revents != 0) {
        code[i] = orvex_connect_poll(&conns[i]);
        if (code[i] == ORVEX_NB_ERROR) state[i] = -1;
      }
  }
  for (int i = 0; i < kConnections; ++i) {
    CHECK(state[i] == 2);
    if (state[i] != 2) fprintf(stderr, "connection %d: %s\n", i, orvex_error(&conns[i]));
    orvex_close(&conns[i]);
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ORVEX_PEER_PATH\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/orvex-nonblocking-XXXXXX";
  if (mkdtemp(dir) == NULL) return 1;
  char socket_path[128], datadir[96];
  snprintf(socket_path, sizeof socket_path, "%s/peer.sock", dir);
  snprintf(datadir, sizeof datadir, "%s/data", dir);
  char *const args[] = {argv[1], "--socket", socket_path, "--datadir", datadir, "--port", "0",
                        "--user", "alice:secret", NULL};
  struct peer_child peer;
  char ready[512];
  if (peer_child_start(&peer, argv[1], args, ready, sizeof ready) != 0) {
    fprintf(stderr, "could not start %s: %s\n", argv[1], strerror(errno));
    peer_child_stop(&peer);
    printf("0 passed, 1 failed\n");
    return 1;
  }
  const char *port_text = strstr(ready, "port=");
  unsigned port = port_text != NULL ? (unsigned)atoi(port_text + 5) : 0;

  orvex_conn *conn = orvex_init(NULL);
  int connected = connect_nonblocking(conn, socket_path, 0) == ORVEX_NB_DONE;
  CHECK(connected);
  if (connected) {
    CHECK(orvex_query(conn, "create database nb") == 0);
    CHECK(orvex_select_db(conn, "nb") == 0);
    pipeline_batch(conn);
    rows_one_by_one(conn);
    /* The blocking calls go on working on the same connection. */
    CHECK(orvex_query(conn, "select 1") == 0);
    orvex_free_result(orvex_store_result(conn));
  } else {
    fprintf(stderr, "connect: %s\n", orvex_error(conn));
  }
  orvex_close(conn);

  conn = orvex_init(NULL);
  connected = port != 0 && connect_nonblocking(conn, NULL, port) == ORVEX_NB_DONE;
  CHECK(connected);
  if (connected)
    pipeline_batch(conn);
  else
    fprintf(stderr, "connect over TCP: %s\n", orvex_error(conn));
  orvex_close(conn);

  many_connections(socket_path);

  int status = peer_child_stop(&peer);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char command[200];
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", dir);
  orvex_server_end();
  return report_checks();
}
