/* An outside C program built against an installed library with pkg-config.
 *
 * Usage: outside SOCKET_PATH USER PASSWORD DATABASE
 *
 * Includes the headers both ways an application may (<orvex/orvex.h> and the flat
 * "ka_charset.h"), connects to host localhost (the Unix socket), asks for the latin2
 * character set (which the installed library must find in its own share directory
 * with nothing set), makes DATABASE and runs a few statements in it. Prints one line
 * per step.
 */
#include <orvex/orvex.h>
#include <stdio.h>

#include "ka_charset.h"

/* What the compile line made of the headers: pkg-config gives orvexclient_r's
   programs the thread-safe define. */
static const char *build_kind(void) {
#ifdef ORVEX_THREAD_SAFE
  return "thread-safe";
#else
  return "single-threaded";
#endif
}

static int failed(orvex_conn *conn, const char *what) {
  fprintf(stderr, "%s failed: %u %s\n", what, orvex_errno(conn), orvex_error(conn));
  orvex_close(conn);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s SOCKET_PATH USER PASSWORD DATABASE\n", argv[0]);
    return 2;
  }
  orvex_conn *conn = orvex_init(NULL);
  if (conn == NULL) return 1;
  orvex_options(conn, OPT_CHARSET_NAME, "latin2");
  if (orvex_real_connect(conn, "localhost", argv[2], argv[3], NULL, 0, argv[1], 0) == NULL)
    return failed(conn, "connect");
  printf("%s headers, client %s, %s, charset %s\n", build_kind(), orvex_get_client_info(),
         orvex_get_host_info(conn), orvex_character_set_name(conn));
  char create[128];
  snprintf(create, sizeof create, "create database %.64s", argv[4]);
  if (orvex_query(conn, create) != 0) return failed(conn, "create database");
  if (orvex_select_db(conn, argv[4]) != 0) return failed(conn, "select database");
  if (orvex_query(conn, "create table t (id integer primary key, name text)") != 0 ||
      orvex_query(conn, "insert into t (name) values ('alpha'), ('beta')") != 0)
    return failed(conn, "statement");
  if (orvex_query(conn, "select id, name from t order by id") != 0) return failed(conn, "select");
  orvex_result *res = orvex_store_result(conn);
  if (res == NULL) return failed(conn, "store result");
  orvex_row row;
  while ((row = orvex_fetch_row(res)) != NULL) printf("row %s %s\n", row[0], row[1]);
  orvex_free_result(res);
  orvex_close(conn);
  return 0;
}
