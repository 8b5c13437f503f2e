/* Runs statements end to end against a real orvex-peer from strict C11 through the
 * public header alone.
 *
 * Usage: statements ORVEX_PEER_PATH
 *
 * Starts the peer with a fresh data directory, creates a database and a table, inserts
 * thousands of rows, reads them back stored and streamed checking every value, length
 * and null, loads a local file into the table, lists databases, tables and columns,
 * then restarts the peer and checks that the same handle reconnects and finds the data.
 * Prints "N passed, N failed"; exits non-zero on a failure.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_harness.h"
#include "orvex.h"

/* Counts one check for a whole loop: the first mismatch is reported with its row. */
static int first_mismatch(long row, const char *what, int line) {
  fprintf(stderr, "line %d: row %ld: %s\n", line, row, what);
  return 0;
}
#define ROW_CHECK(ok, cond, row) \
  ((ok) = (ok) && ((cond) || first_mismatch((row), #cond, __LINE__)))

/* A statement that must succeed; its error is printed when it does not. */
static int run(orvex_conn *conn, const char *statement, int line) {
  if (orvex_query(conn, statement) == 0) {
    ++passed;
    return 0;
  }
  ++failed;
  fprintf(stderr, "line %d: \"%.60s\" failed: %u %s\n", line, statement, orvex_errno(conn),
          orvex_error(conn));
  return -1;
}
#define RUN(conn, statement) run((conn), (statement), __LINE__)

/* A running orvex-peer with its own socket and data directory. */
struct peer {
  struct peer_child child;
  char dir[64];
  char datadir[96];
  char socket_path[128];
};

/* Starts the peer on the socket and data directory of `p` and waits for its ready
   line. */
static int start_peer(const char *program, struct peer *p) {
  char *const args[] = {(char *)program, "--socket", p->socket_path, "--datadir", p->datadir,
                        "--user", "alice:secret", NULL};
  char line[512];
  return peer_child_start(&p->child, program, args, line, sizeof line);
}

/* Stops the peer with SIGTERM; its exit status. */
static int stop_peer(struct peer *p) { return peer_child_stop(&p->child); }

enum { kRows = 5000, kBatch = 250 };

/* The values of row `id`: a name whose length varies from 0 to 299, and a note that
   is null for every seventh row. */
static void expected_row(long id, char *name, size_t *name_length, char *note, int *note_null) {
  *name_length = (size_t)(id * 37 % 300);
  for (size_t i = 0; i < *name_length; ++i) name[i] = (char)('a' + (id + (long)i) % 26);
  name[*name_length] = '\0';
  *note_null = id % 7 == 0;
  snprintf(note, 32, "note %ld", id);
}

static void insert_rows(orvex_conn *conn) {
  static char statement[kBatch * 360 + 64];
  char name[320], note[32];
  size_t name_length;
  int note_null;
  for (long first = 0; first < kRows; first += kBatch) {
    char *to = statement + sprintf(statement, "insert into items (id, name, note) values ");
    for (long id = first; id < first + kBatch; ++id) {
      expected_row(id, name, &name_length, note, &note_null);
      to += sprintf(to, "%s(%ld, '%s', ", id == first ? "" : ", ", id, name);
      to += note_null ? sprintf(to, "null)") : sprintf(to, "'%s')", note);
    }
    if (RUN(conn, statement) != 0) return;
    CHECK(orvex_affected_rows(conn) == kBatch);
  }
}

/* Checks every row of "select id, name, note from items order by id" as stored or
   streamed rows. */
static void check_rows(orvex_conn *conn, int streamed) {
  fprintf(stderr, "reading %s rows\n", streamed ? "streamed" : "stored");
  if (RUN(conn, "select id, name, note from items order by id") != 0) return;
  CHECK(orvex_field_count(conn) == 3);
  orvex_result *res = streamed ? orvex_use_result(conn) : orvex_store_result(conn);
  CHECK(res != NULL);
  if (res == NULL) return;
  CHECK(orvex_num_fields(res) == 3);
  CHECK(strcmp(orvex_fetch_field_direct(res, 1)->name, "name") == 0);
  CHECK(orvex_eof(res) == !streamed);
  if (!streamed) {
    CHECK(orvex_num_rows(res) == kRows);
    CHECK(orvex_fetch_field_direct(res, 1)->max_value_length == 299);
  }

  char name[320], note[32], id_text[24];
  size_t name_length;
  int note_null, ok = 1;
  long id = 0;
  for (orvex_row row; (row = orvex_fetch_row(res)) != NULL; ++id) {
    const uint32 *lengths = orvex_fetch_lengths(res);
    expected_row(id, name, &name_length, note, &note_null);
    snprintf(id_text, sizeof id_text, "%ld", id);
    ROW_CHECK(ok, row[0] != NULL && strcmp(row[0], id_text) == 0, id);
    ROW_CHECK(ok, lengths[0] == strlen(id_text), id);
    ROW_CHECK(ok, row[1] != NULL && strcmp(row[1], name) == 0, id);
    ROW_CHECK(ok, lengths[1] == name_length, id);
    if (note_null) {
      ROW_CHECK(ok, row[2] == NULL && lengths[2] == 0, id);
    } else {
      ROW_CHECK(ok, row[2] != NULL && strcmp(row[2], note) == 0, id);
      ROW_CHECK(ok, lengths[2] == strlen(note), id);
    }
    if (!ok) break;
  }
  CHECK(ok);
  CHECK(id == kRows);
  CHECK(orvex_errno(conn) == 0);
  CHECK(orvex_eof(res));
  CHECK(orvex_num_rows(res) == kRows);
  orvex_free_result(res);
  CHECK(conn->status == CONN_READY);
}

/* A stream left after its first row is drained by orvex_free_result. */
static void check_abandoned_stream(orvex_conn *conn) {
  if (RUN(conn, "select id, name from items") != 0) return;
  orvex_result *res = orvex_use_result(conn);
  CHECK(res != NULL);
  if (res == NULL) return;
  CHECK(orvex_fetch_row(res) != NULL);
  orvex_free_result(res);
  if (RUN(conn, "select count(*) from items") != 0) return;
  res = orvex_store_result(conn);
  CHECK(res != NULL);
  if (res == NULL) return;
  orvex_row row = orvex_fetch_row(res);
  CHECK(row != NULL && strcmp(row[0], "5000") == 0);
  orvex_free_result(res);
}

/* Loads three lines (one with a null note) from a local file. */
static void load_local_file(orvex_conn *conn, const struct peer *p) {
  char path[160], statement[256];
  snprintf(path, sizeof path, "%s/rows.txt", p->dir);
  FILE *f = fopen(path, "w");
  CHECK(f != NULL);
  if (f == NULL) return;
  fputs("9001\tloaded one\tfirst\n9002\tloaded two\t\\N\n9003\tloaded three\tthird\n", f);
  fclose(f);
  snprintf(statement, sizeof statement, "load data local infile '%s' into table items", path);
  if (RUN(conn, statement) != 0) return;
  CHECK(orvex_affected_rows(conn) == 3);
  CHECK(orvex_info(conn) != NULL && strncmp(orvex_info(conn), "Records: 3", 10) == 0);

  if (RUN(conn, "select name, note from items where id > 9000 order by id") != 0) return;
  orvex_result *res = orvex_store_result(conn);
  CHECK(res != NULL && orvex_num_rows(res) == 3);
  if (res == NULL) return;
  orvex_data_seek(res, 1);
  orvex_row row = orvex_fetch_row(res);
  CHECK(row != NULL && strcmp(row[0], "loaded two") == 0 && row[1] == NULL);
  orvex_free_result(res);
  remove(path);
}

static void check_listings(orvex_conn *conn) {
  orvex_result *res = orvex_list_dbs(conn, "sh%");
  CHECK(res != NULL && orvex_num_rows(res) == 1);
  if (res != NULL) {
    orvex_row row = orvex_fetch_row(res);
    CHECK(row != NULL && strcmp(row[0], "shop") == 0);
  }
  orvex_free_result(res);
  res = orvex_list_tables(conn, NULL);
  CHECK(res != NULL && orvex_num_rows(res) == 1);
  orvex_free_result(res);
  res = orvex_list_fields(conn, "items", NULL);
  CHECK(res != NULL && orvex_num_fields(res) == 3);
  if (res != NULL) CHECK(strcmp(orvex_fetch_field_direct(res, 2)->name, "note") == 0);
  orvex_free_result(res);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ORVEX_PEER_PATH\n", argv[0]);
    return 2;
  }
  struct peer p;
  memset(&p, 0, sizeof p);
  strcpy(p.dir, "/tmp/orvex-statements-XXXXXX");
  if (mkdtemp(p.dir) == NULL) return 1;
  snprintf(p.datadir, sizeof p.datadir, "%s/data", p.dir);
  snprintf(p.socket_path, sizeof p.socket_path, "%s/peer.sock", p.dir);
  if (start_peer(argv[1], &p) != 0) {
    fprintf(stderr, "could not start %s: %s\n", argv[1], strerror(errno));
    stop_peer(&p);
    printf("0 passed, 1 failed\n");
    return 1;
  }

  orvex_conn *conn = orvex_init(NULL);
  CHECK(conn != NULL);
  CHECK(orvex_real_connect(conn, "localhost", "alice", "secret", NULL, 0, p.socket_path,
                           CAP_LOCAL_FILES) == conn);
  if (conn != NULL && conn->net.vio != NULL) {
    if (RUN(conn, "create database shop") == 0 && orvex_select_db(conn, "shop") == 0 &&
        RUN(conn, "create table items (id int not null primary key, name varchar(300), "
                  "note varchar(40))") == 0) {
      insert_rows(conn);
      check_rows(conn, 0);
      check_rows(conn, 1);
      check_abandoned_stream(conn);
      load_local_file(conn, &p);
      check_listings(conn);

      /* The peer goes away and comes back: the handle reconnects by itself. */
      fprintf(stderr, "restarting the peer\n");
      int status = stop_peer(&p);
      CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      CHECK(start_peer(argv[1], &p) == 0);
      if (RUN(conn, "select count(*) from items where note is null") == 0) {
        orvex_result *res = orvex_store_result(conn);
        orvex_row row = res != NULL ? orvex_fetch_row(res) : NULL;
        CHECK(row != NULL && strcmp(row[0], "716") == 0);
        orvex_free_result(res);
      }
      CHECK(conn->net.vio != NULL);
      CHECK(conn->db != NULL && strcmp(conn->db, "shop") == 0);
    }
  }
  orvex_close(conn);

  int status = stop_peer(&p);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char command[200];
  snprintf(command, sizeof command, "rm -rf '%s'", p.dir);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", p.dir);
  orvex_server_end();
  return report_checks();
}
