// The library's one-time set-up and its teardown: the client error table, the default
// port and socket path, the ignored broken-pipe signal, and the version calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "ka_error.h"
#include "orvex.h"

namespace {

// Sets or removes an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

TEST(LibrarySetup, DefaultPortAndSocketAreSettledOnlyWhereUnset) {
  struct Case {
    const char *name;
    uint32 preset_port;
    const char *preset_socket;
    const char *env_port;
    const char *env_socket;
    uint32 expected_port;
    const char *expected_socket;
  } table[] = {
      {"built-in defaults", 0, nullptr, nullptr, nullptr, 3306, "/var/orvex/orvex.sock"},
      {"environment", 0, nullptr, "4711", "/tmp/orvex-env.sock", 4711, "/tmp/orvex-env.sock"},
      {"application's values win", 5000, "/tmp/app.sock", "4711", "/tmp/orvex-env.sock", 5000,
       "/tmp/app.sock"},
  };
  const uint32 saved_port = orvex_port;
  const char *saved_socket = orvex_unix_port;
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    ScopedEnv port("ORVEX_TCP_PORT", tc.env_port);
    ScopedEnv socket("ORVEX_UNIX_PORT", tc.env_socket);
    orvex_server_end();  // the next set-up runs in full again
    orvex_port = tc.preset_port;
    orvex_unix_port = tc.preset_socket;
    orvex_conn conn;
    ASSERT_EQ(orvex_init(&conn), &conn);
    EXPECT_EQ(orvex_port, tc.expected_port);
    EXPECT_STREQ(orvex_unix_port, tc.expected_socket);
    orvex_close(&conn);
  }
  orvex_server_end();
  orvex_port = saved_port;
  orvex_unix_port = saved_socket;
  ASSERT_EQ(orvex_server_init(0, nullptr, nullptr), 0);
}

TEST(LibrarySetup, SetUpRegistersErrorsAndIgnoresBrokenPipes) {
  orvex_server_end();
  signal(SIGPIPE, SIG_DFL);
  ka_errmsg[CLIENT_ERR_FIRST / 1000] = nullptr;
  orvex_conn *conn = orvex_init(nullptr);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ka_errmsg[2], client_errors);
  struct sigaction now = {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  orvex_close(conn);

  // The table: one text per number 2000..2027, then the end.
  EXPECT_STREQ(client_errors[CLIENT_ERR_OUT_OF_SYNC - CLIENT_ERR_FIRST],
               "Commands out of sync;  You can't run this command now");
  EXPECT_STREQ(client_errors[CLIENT_ERR_MALFORMED_PACKET - CLIENT_ERR_FIRST], "Malformed packet");
  EXPECT_EQ(client_errors[CLIENT_ERR_COUNT], nullptr);
}

TEST(LibrarySetup, VersionAndBuildCalls) {
  EXPECT_STREQ(orvex_get_client_info(), "4.0.17");
  EXPECT_EQ(orvex_get_client_version(), 40017ul);
#ifdef ORVEX_THREAD_SAFE
  EXPECT_EQ(orvex_thread_safe(), 1u);
#else
  EXPECT_EQ(orvex_thread_safe(), 0u);
#endif
  ASSERT_EQ(orvex_server_init(0, nullptr, nullptr), 0);
  EXPECT_EQ(orvex_thread_init(), 0);
  orvex_thread_end();
  EXPECT_EQ(orvex_thread_init(), 0);  // this thread goes on using the library
}

}  // namespace
