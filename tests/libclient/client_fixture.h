// Small helpers shared by the client API tests: a handle that closes itself, and
// connecting one to a scripted peer.
#ifndef TESTS_LIBCLIENT_CLIENT_FIXTURE_H
#define TESTS_LIBCLIENT_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvex.h"
#include "tests/support/scripted_peer.h"

namespace client_test {

// A handle prepared by orvex_init in the test's own storage and closed when the
// test ends.
class Handle {
 public:
  Handle() { EXPECT_EQ(orvex_init(&conn_), &conn_); }
  ~Handle() { orvex_close(&conn_); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  orvex_conn *get() { return &conn_; }
  orvex_conn *operator->() { return &conn_; }

 private:
  orvex_conn conn_;
};

// Connects `conn` to the Unix socket of a scripted peer.
inline orvex_conn *connect_to(orvex_conn *conn, const orvex_test::ScriptedPeer &peer,
                              const char *user = "alice", const char *password = "",
                              const char *db = nullptr, unsigned flags = 0) {
  return orvex_real_connect(conn, "localhost", user, password, db, 0, peer.socket_path().c_str(),
                            flags);
}

// A port on the loopback interface where nothing listens.
inline unsigned closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// A file in a fresh temporary directory, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string &content, const char *name = "data.txt") {
    char pattern[] = "/tmp/orvex-test-file-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/" + name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};

// True when every byte of the options block is zero.
inline bool options_are_empty(const orvex_conn *conn) {
  orvex_conn_options zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&conn->options, &zero, sizeof zero) == 0;
}

}  // namespace client_test

#endif  // TESTS_LIBCLIENT_CLIENT_FIXTURE_H
