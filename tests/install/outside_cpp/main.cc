// An outside C++ program over the C API, built with find_package(orvexclient).
//
// Usage: outside_cpp PORT USER PASSWORD DATABASE
//
// Connects by TCP to 127.0.0.1 (host localhost would mean the Unix socket), runs a
// few statements in a new DATABASE, streams the rows back and prints one line per
// step.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "orvex.h"

namespace {

struct Closer {
  void operator()(orvex_conn* conn) const { orvex_close(conn); }
};

// What the target made of the headers: orvex::orvexclient_r brings the thread-safe
// define with it.
const char* build_kind() {
#ifdef ORVEX_THREAD_SAFE
  return "thread-safe";
#else
  return "single-threaded";
#endif
}

int failed(orvex_conn* conn, const char* what) {
  std::fprintf(stderr, "%s failed: %u %s\n", what, orvex_errno(conn), orvex_error(conn));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT USER PASSWORD DATABASE\n", argv[0]);
    return 2;
  }
  std::unique_ptr<orvex_conn, Closer> conn(orvex_init(nullptr));
  if (!conn) return 1;
  const auto port = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  if (orvex_real_connect(conn.get(), "127.0.0.1", argv[2], argv[3], nullptr, port, nullptr, 0) == nullptr)
    return failed(conn.get(), "connect");
  std::printf("%s headers, client %s, %s\n", build_kind(), orvex_get_client_info(), orvex_get_host_info(conn.get()));
  const std::string create = std::string("create database ") + argv[4];
  if (orvex_query(conn.get(), create.c_str()) != 0) return failed(conn.get(), "create database");
  if (orvex_select_db(conn.get(), argv[4]) != 0) return failed(conn.get(), "select database");
  if (orvex_query(conn.get(), "create table t (n integer)") != 0 ||
      orvex_query(conn.get(), "insert into t values (1), (2), (3)") != 0)
    return failed(conn.get(), "statement");
  if (orvex_query(conn.get(), "select sum(n), count(*) from t") != 0) return failed(conn.get(), "select");
  orvex_result* res = orvex_use_result(conn.get());
  if (res == nullptr) return failed(conn.get(), "use result");
  while (orvex_row row = orvex_fetch_row(res)) std::printf("sum %s count %s\n", row[0], row[1]);
  orvex_free_result(res);
  return 0;
}
