/* A short session through the client library, as an application would run it.
 *
 * Usage: demo_session SOCKET_PATH USER PASSWORD
 *
 * Connects over the Unix socket, prints what the server and the connection report,
 * pings, and closes.
 */
#include <stdio.h>

#include "orvex.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SOCKET_PATH USER PASSWORD\n", argv[0]);
    return 2;
  }
  const char *socket_path = argv[1];
  const char *user = argv[2];
  const char *password = argv[3];

  orvex_conn *conn = orvex_init(NULL);
  if (conn == NULL) {
    fprintf(stderr, "orvex_init failed\n");
    return 1;
  }
  if (orvex_real_connect(conn, "localhost", user, password, NULL, 0, socket_path, 0) == NULL) {
    fprintf(stderr, "connect failed: %u %s\n", orvex_errno(conn), orvex_error(conn));
    orvex_close(conn);
    return 1;
  }
  printf("client version:   %s\n", orvex_get_client_info());
  printf("server version:   %s\n", orvex_get_server_info(conn));
  printf("host info:        %s\n", orvex_get_host_info(conn));
  printf("thread id:        %u\n", (unsigned)orvex_thread_id(conn));
  printf("protocol version: %u\n", orvex_get_proto_info(conn));
  printf("character set:    %s\n", orvex_character_set_name(conn));

  int status = 0;
  if (orvex_ping(conn) == 0) {
    printf("ping:             ok\n");
  } else {
    fprintf(stderr, "ping failed: %u %s\n", orvex_errno(conn), orvex_error(conn));
    status = 1;
  }
  orvex_close(conn);
  printf("closed\n");
  orvex_server_end();
  return status;
}
