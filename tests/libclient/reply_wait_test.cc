// The wait before a reply: a command's reply is awaited for at most the channel's read
// time-out, and a server that stays silent past it is a lost connection.
#include <gtest/gtest.h>

#include "orvex.h"
#include "tests/libclient/reply_fixture.h"

namespace {

using orvex_test::Script;
using namespace std::chrono_literals;

TEST(ReplyWait, SilenceBeyondTheReadTimeOutLosesTheConnection) {
  Script s;
  s.login().expect_packet().silence(3000ms).wait_for_close();
  reply_test::Session session(s);
  ASSERT_TRUE(session.connected());
  orvex_conn *conn = session.conn();
  conn->net.read_timeout = 1;
  conn->auto_reconnect = 0;

  EXPECT_EQ(orvex_ping(conn), -1);
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_LOST));
  EXPECT_EQ(conn->net.vio, nullptr);
  EXPECT_EQ(orvex_ping(conn), -1);  // no link, and no reconnect allowed
  EXPECT_EQ(orvex_errno(conn), static_cast<unsigned>(CLIENT_ERR_SERVER_GONE));
}

}  // namespace
