/* Connects to a real orvex-peer from strict C11 through the public header alone.
 *
 * Usage: connect ORVEX_PEER_PATH
 *
 * Starts the peer on a socket in a private directory and on a free TCP port, connects
 * over both with and without a password and compression, checks the values the
 * library reports, pings, provokes the connect errors with their exact numbers and
 * texts, and stops the peer. Prints "N passed, N failed"; exits non-zero on a failure.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_harness.h"
#include "orvex.h"

/* Adds to the same counters as CHECK, but prints both texts on a mismatch. A null text counts as a
   failure and is printed as "(null)", so it never reaches strcmp. */
static void check_text(const char *got, const char *want, int line) {
  int ok = got != NULL && strcmp(got, want) == 0;
  if (ok) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "line %d: got \"%s\", want \"%s\"\n", line, got != NULL ? got : "(null)",
            want);
  }
}
/* A macro, so that __LINE__ is the line of the check itself and not one inside check_text. */
#define CHECK_TEXT(got, want) check_text((got), (want), __LINE__)

/* A running orvex-peer. */
struct peer {
  struct peer_child child;
  unsigned port;
  char dir[64];
  char socket_path[256];
};

/* Starts the peer and waits for its "ready port=N socket=PATH" line. */
static int start_peer(const char *program, struct peer *p) {
  /* Cleared before anything can fail, because main calls stop_peer even after a failed start: a
     zero pid and a null output tell peer_child_stop that there is nothing to stop or close. */
  memset(p, 0, sizeof *p);
  /* mkdtemp replaces the X's in place, so the template has to sit in a writable array. */
  strcpy(p->dir, "/tmp/orvex-c-XXXXXX");
  if (mkdtemp(p->dir) == NULL) return -1;
  char wanted_socket[256];
  snprintf(wanted_socket, sizeof wanted_socket, "%s/peer.sock", p->dir);
  /* The two users are what the tables in main rely on: alice needs a password, bob has an empty
     one. The port asked for is 0, so the real one is known only from the ready line. */
  char *const args[] = {(char *)program, "--socket", wanted_socket, "--port", "0", "--user",
                        "alice:secret", "--user", "bob:", "--database", "shop", NULL};
  char line[512];
  if (peer_child_start(&p->child, program, args, line, sizeof line) != 0) return -1;
  /* Both fields must convert. The width 255 leaves room for the NUL in socket_path. */
  if (sscanf(line, "ready port=%u socket=%255s", &p->port, p->socket_path) != 2) return -1;
  return 0;
}

/* Stops the peer with SIGTERM and removes its directory; the exit status. */
static int stop_peer(struct peer *p) {
  /* The peer goes first, then its socket file, then the directory, since rmdir removes only an
     empty one. The value is the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1
     when no child was running. */
  int status = peer_child_stop(&p->child);
  unlink(p->socket_path);
  rmdir(p->dir);
  return status;
}

/* A loopback port where nothing listens. */
static unsigned closed_port(void) {
  /* Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
     socket never listens and is closed again, so a connect to that port is refused. The result is
     0 when either call fails. */
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
      getsockname(fd, (struct sockaddr *)&a, &length) != 0)
    a.sin_port = 0;
  close(fd);
  return ntohs(a.sin_port);
}

/* One successful connection. Compression can be asked for in two separate ways, by a connect flag
   or by an option set beforehand, and the table in main tries each. */
struct session_case {
  const char *name;
  int tcp;
  const char *user;
  const char *password;
  unsigned flags;
  int compress_option;
};

static void run_session(const struct peer *p, const struct session_case *c) {
  fprintf(stderr, "session: %s\n", c->name);
  orvex_conn *conn = orvex_init(NULL);
  CHECK(conn != NULL);
  if (conn == NULL) return;
  if (c->compress_option) CHECK(orvex_options(conn, OPT_COMPRESS, NULL) == 0);
  orvex_conn *result =
      c->tcp ? orvex_real_connect(conn, "127.0.0.1", c->user, c->password, NULL, p->port, NULL,
                                  c->flags)
             : orvex_real_connect(conn, "localhost", c->user, c->password, NULL, 0,
                                  p->socket_path, c->flags);
  /* Success returns the very handle passed in. After a failure that handle is still ours: it holds
     the error number and text, and must be closed. */
  CHECK(result == conn);
  if (result == NULL) {
    fprintf(stderr, "  connect failed: %u %s\n", orvex_errno(conn), orvex_error(conn));
    orvex_close(conn);
    return;
  }
  CHECK_TEXT(orvex_get_host_info(conn),
             c->tcp ? "127.0.0.1 via TCP/IP" : "Localhost via UNIX socket");
  CHECK_TEXT(orvex_get_server_info(conn), "4.0.17-orvex-peer");
  CHECK(orvex_get_proto_info(conn) == 10);
  CHECK(orvex_thread_id(conn) != 0);
  /* Compression must be on exactly when one of the two ways asked for it. Testing flags against 0
     is enough only while CAP_COMPRESS is the sole flag in the table; a row with another flag needs
     a narrower test here. */
  CHECK(((conn->client_flag & CAP_COMPRESS) != 0) == (c->flags != 0 || c->compress_option));
  CHECK(orvex_ping(conn) == 0);
  CHECK(orvex_errno(conn) == 0);
  CHECK_TEXT(orvex_error(conn), "");
  /* The connect named no database, so the name checked in conn->db next comes from this call. The
     ping after it shows that the connection still answers. */
  CHECK(orvex_select_db(conn, "shop") == 0);
  CHECK_TEXT(conn->db, "shop");
  CHECK(orvex_ping(conn) == 0);
  orvex_close(conn);
}

/* One connect that must fail, with the error number and text it has to leave on the handle. */
struct error_case {
  const char *name;
  const char *host;
  const char *user;
  const char *password;
  unsigned port;
  const char *socket_path;
  unsigned expected_errno;
  const char *expected_error;  /* exact text, or the start of it when prefix_only */
  int prefix_only;
};

static void run_error(const struct error_case *c) {
  fprintf(stderr, "error: %s\n", c->name);
  orvex_conn *conn = orvex_init(NULL);
  CHECK(conn != NULL);
  if (conn == NULL) return;
  CHECK(orvex_real_connect(conn, c->host, c->user, c->password, NULL, c->port, c->socket_path,
                           0) == NULL);
  /* Number and text are read from the handle, so both checks come before orvex_close. */
  CHECK(orvex_errno(conn) == c->expected_errno);
  if (c->prefix_only) {
    CHECK(strncmp(orvex_error(conn), c->expected_error, strlen(c->expected_error)) == 0);
  } else {
    CHECK_TEXT(orvex_error(conn), c->expected_error);
  }
  orvex_close(conn);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ORVEX_PEER_PATH\n", argv[0]);
    return 2;
  }
  struct peer p;
  if (start_peer(argv[1], &p) != 0) {
    fprintf(stderr, "could not start %s: %s\n", argv[1], strerror(errno));
    /* The child may be running even though its ready line was missing or wrong, so it is stopped
       here too. The message comes first, while errno is still that of the failed start. */
    stop_peer(&p);
    printf("0 passed, 1 failed\n");
    return 1;
  }

  const struct session_case sessions[] = {
      {"unix socket, password", 0, "alice", "secret", 0, 0},
      {"unix socket, no password, compressed by flag", 0, "bob", "", CAP_COMPRESS, 0},
      {"tcp, password, compressed by option", 1, "alice", "secret", 0, 1},
      {"tcp, no password", 1, "bob", NULL, 0, 0},
  };
  for (size_t i = 0; i < sizeof sessions / sizeof sessions[0]; ++i) run_session(&p, &sessions[i]);

  /* The texts are built at run time because the directory name is random and the value of
     ECONNREFUSED differs between platforms. The 2 in the socket message is ENOENT. */
  char missing_socket[320], missing_text[512], refused_text[128];
  snprintf(missing_socket, sizeof missing_socket, "%s/nothing.sock", p.dir);
  snprintf(missing_text, sizeof missing_text,
           "Can't connect to local Orvex server through socket '%s' (2)", missing_socket);
  snprintf(refused_text, sizeof refused_text, "Can't connect to Orvex server on '127.0.0.1' (%d)",
           ECONNREFUSED);
  /* Filled in only after the peer has started, as the rows use its port and socket path. The host
     under .invalid, a domain reserved never to resolve, is compared only up to the bracket,
     leaving the resolver's code open. The password part of the access errors follows what was
     sent: YES for "guess", NO for the empty one. */
  const struct error_case errors[] = {
      {"nothing at the socket path", "localhost", "bob", "", 0, missing_socket, 2002,
       missing_text, 0},
      {"refused port", "127.0.0.1", "bob", "", closed_port(), NULL, 2003, refused_text, 0},
      {"unknown host", "no-such-host.invalid", "bob", "", 1, NULL, 2005,
       "Unknown Orvex Server Host 'no-such-host.invalid' (", 1},
      {"wrong password", "localhost", "alice", "guess", 0, p.socket_path, 1045,
       "Access denied for user 'alice' (using password: YES)", 0},
      {"unknown user over tcp", "127.0.0.1", "mallory", "", p.port, NULL, 1045,
       "Access denied for user 'mallory' (using password: NO)", 0},
  };
  for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) run_error(&errors[i]);

  int status = stop_peer(&p);
  /* Death by the signal itself would fail this check: the peer has to catch SIGTERM and exit with
     0. */
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  orvex_server_end();
  return report_checks();
}
