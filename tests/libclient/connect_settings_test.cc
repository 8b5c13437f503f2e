// Settings that reach a connect from an option file named on the handle: a group
// header is matched by its name whatever blanks follow it inside the brackets.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

using orvex_test::Script;

TEST(ConnectSettings, GroupHeaderWithBlanksBeforeItsBracketTakesEffect) {
  const char *headers[] = {"[client  ]", "[appgroup \t]"};
  for (const char *header : headers) {
    SCOPED_TRACE(header);
    client_test::TempFile file(std::string(header) + "\nuser=carol\ndatabase=shop\n", "app.cnf");
    orvex_test::ScriptedPeer peer(Script().login().wait_for_close());
    client_test::Handle conn;
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, file.path().c_str()), 0);
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_GROUP, "appgroup"), 0);
    ASSERT_NE(orvex_real_connect(conn.get(), "localhost", nullptr, "", nullptr, 0,
                                 peer.socket_path().c_str(), 0),
              nullptr)
        << orvex_error(conn.get());
    EXPECT_STREQ(conn->user, "carol");
    EXPECT_STREQ(conn->db, "shop");
    orvex_close(conn.get());
    ASSERT_TRUE(peer.wait_finished());
    std::optional<orvex_test::AuthPacket> auth =
        orvex_test::parse_auth(peer.transcript().packets.at(0).payload);
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->user, "carol");
    EXPECT_EQ(auth->db, std::optional<std::string>("shop"));
  }
}

}  // namespace
