// Hostile and malformed server replies on the connect path: each one ends the connect
// with the client error for that case (or the server's own error), closes the socket,
// and leaves the handle closed with the error readable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

using namespace std::chrono_literals;
using orvex_test::Bytes;
using orvex_test::Greeting;
using orvex_test::Script;

// Both texts are compared whole with orvex_error, so a change in the library's wording fails the
// cases that use them.
const char kLost[] = "Lost connection to Orvex server during query";
const char kHandshake[] = "Error in server handshake";

// Rows are filled by position, and trailing members left out keep their defaults. To set a late
// member a row must spell out those before it: `nullptr, 0, 0, 1024` reaches max_packet.
struct MalformedCase {
  const char *name;
  Script script;
  unsigned expected_errno;
  std::string expected_error;
  const char *db = nullptr;
  unsigned flags = 0;
  uint32 connect_timeout = 0;
  uint32 max_packet = 0;  // when set, the process-wide packet limit during the connect
};

// Taken from the default greeting, so the cut point of the truncated greeting follows the version
// text if its length changes.
size_t version_length() { return Greeting{}.version.size(); }

// Plays a good greeting and takes in the client's login packet before sending `reply`, so the
// failure falls on the login answer and not on the greeting.
Script greeting_then(Bytes reply) {
  return Script().send_packet(orvex_test::greeting(), 0).expect_packet().send_packet(reply);
}

// A greeting without CAP_CONNECT_WITH_DB but with compression, so that a database
// given to connect is selected by a compressed command after the login.
Greeting compressing_greeting() {
  Greeting g;
  g.capabilities = orvex_test::kCapLongFlags | orvex_test::kCapStatusInOk |
                   orvex_test::kCapCompress;
  return g;
}

std::vector<MalformedCase> cases() {
  std::vector<MalformedCase> c;
  const size_t v = version_length();
  const std::string long_message(300, 'm');

  // The cut is counted from the version's length because that text is the part of the greeting
  // whose size varies.
  c.push_back({"greeting shorter than its fixed part",
               Script().send_packet(orvex_test::truncated_greeting({}, v + 14), 0),
               CLIENT_ERR_HANDSHAKE, kHandshake});
  // The byte 0x0a is protocol 10, which the client accepts, so the missing rest is what gets
  // reported.
  c.push_back({"greeting of the protocol byte alone", Script().send_packet(Bytes("\x0a", 1), 0),
               CLIENT_ERR_HANDSHAKE, kHandshake});
  c.push_back({"greeting without a zero after the version",
               Script().send_packet(Bytes("\x0a") + std::string(40, 'v'), 0),
               CLIENT_ERR_HANDSHAKE, kHandshake});
  {
    Greeting g;
    g.protocol = 9;
    c.push_back({"protocol 9", Script().send_packet(orvex_test::greeting(g), 0),
                 CLIENT_ERR_VERSION,
                 "Protocol mismatch. Server Version = 9 Client Version = 10"});
  }
  // Just as short as the lone 0x0a byte above, yet the expected error is the version mismatch: the
  // protocol number is judged before the length.
  c.push_back({"short greeting of protocol 11", Script().send_packet(Bytes("\x0b", 1), 0),
               CLIENT_ERR_VERSION, "Protocol mismatch. Server Version = 11 Client Version = 10"});
  c.push_back({"empty greeting", Script().send_packet(Bytes(), 0), CLIENT_ERR_SERVER_LOST, kLost});
  // The greeting's content is good; its number alone, 1 where the first packet must carry 0, ends
  // the connect.
  c.push_back({"greeting with sequence number 1",
               Script().send_packet(orvex_test::greeting(), 1), CLIENT_ERR_SERVER_LOST, kLost});
  c.push_back({"close before the greeting", Script().close(), CLIENT_ERR_SERVER_LOST, kLost});
  // The header announces 0x32 = 50 bytes but only 4 follow. The literal is split after \x0a
  // because a hex escape would otherwise take in the 4 of "4.0" as another digit.
  c.push_back({"greeting cut short by a close",
               Script().send_bytes(Bytes("\x32\x00\x00\x00", 4) + "\x0a" "4.0").close(),
               CLIENT_ERR_SERVER_LOST, kLost});
  c.push_back({"error packet of one byte", Script().send_packet(Bytes("\xff", 1), 0),
               CLIENT_ERR_UNKNOWN, "Unknown Orvex error"});
  c.push_back({"error packet of three bytes", Script().send_packet(Bytes("\xff\x15\x04", 3), 0),
               CLIENT_ERR_UNKNOWN, "Unknown Orvex error"});
  // The shortest error packet whose code is used: the low byte comes first, so 0x15 + 0x04 * 256 =
  // 21 + 1024 = 1045. With no message byte, as in the case above, the code is dropped for the
  // unknown error.
  c.push_back({"error packet with a one-character message",
               Script().send_packet(Bytes("\xff\x15\x04" "x", 4), 0), 1045, "x"});
  // A long message is cut, not rejected: the code survives with the first 199 of the 300
  // characters.
  c.push_back({"error packet with a 300-character message",
               Script().send_packet(orvex_test::error_packet(1064, long_message), 0), 1064,
               long_message.substr(0, 199)});
  c.push_back({"greeting over the packet limit",
               Script().send_packet(orvex_test::greeting() + std::string(9000, 'x'), 0),
               CLIENT_ERR_PACKET_TOO_LARGE, "Got packet bigger than 'max_allowed_packet'",
               nullptr, 0, 0, 1024});
  // The silence has to outlast the connect_timeout of 1 given at the end of the row.
  c.push_back({"no greeting within the connect time-out", Script().silence(2000ms),
               CLIENT_ERR_SERVER_LOST, kLost, nullptr, 0, 1});
  c.push_back({"login refused by the server",
               greeting_then(orvex_test::error_packet(
                   1045, "Access denied for user 'alice' (using password: NO)")),
               1045, "Access denied for user 'alice' (using password: NO)"});
  c.push_back({"login answered with a three-byte error packet",
               greeting_then(Bytes("\xff\x01\x02", 3)), CLIENT_ERR_UNKNOWN,
               "Unknown Orvex error"});
  c.push_back({"login answered with an empty packet", greeting_then(Bytes()),
               CLIENT_ERR_SERVER_LOST, kLost});
  c.push_back({"login answer with a wrong sequence number",
               Script()
                   .send_packet(orvex_test::greeting(), 0)
                   .expect_packet()
                   .send_packet(orvex_test::ok_packet(), 5),
               CLIENT_ERR_SERVER_LOST, kLost});
  // The login itself succeeds here. Both "shop" and CAP_COMPRESS are needed to make the client
  // send a compressed command and read this block as its answer.
  c.push_back({"compressed block that does not decompress",
               Script()
                   .login(compressing_greeting())
                   .compress()
                   .expect_packet()
                   // Block 1 announcing 100 bytes before compression, then 5 bytes of noise.
                   .send_bytes(Bytes("\x05\x00\x00\x01\x64\x00\x00", 7) + "noise"),
               CLIENT_ERR_SERVER_LOST, kLost, "shop", CAP_COMPRESS});
  // A refusal after a good login must still fail the whole connect, with the server's own code and
  // text.
  c.push_back({"database refused after the login",
               Script().login(compressing_greeting()).compress().expect_packet().send_packet(
                   orvex_test::error_packet(1049, "Unknown database 'shop'")),
               1049, "Unknown database 'shop'", "shop", CAP_COMPRESS});
  return c;
}

TEST(ConnectMalformed, EveryBadReplyEndsTheConnectWithItsError) {
  for (MalformedCase &tc : cases()) {
    SCOPED_TRACE(tc.name);
    // Read from the case's own script, before wait_for_close is added to the copy below. It is
    // true for the two cases that end in close().
    const bool peer_closes = !tc.script.steps().empty() &&
                             tc.script.steps().back().kind == orvex_test::ScriptStep::Kind::close;
    // The added last step keeps the peer there until the client closes, which the transcript then
    // shows.
    Script script = tc.script;
    script.wait_for_close();
    orvex_test::ScriptedPeer peer(script);

    client_test::Handle conn;
    conn->options.connect_timeout = tc.connect_timeout;
    // The limit is shared by the whole process, so it goes back right after the connect; otherwise
    // the 1024 of one case would apply to those after it.
    const uint32 saved_limit = max_allowed_packet;
    if (tc.max_packet != 0) max_allowed_packet = tc.max_packet;
    orvex_conn *result = client_test::connect_to(conn.get(), peer, "alice", "", tc.db, tc.flags);
    max_allowed_packet = saved_limit;

    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), tc.expected_errno);
    EXPECT_EQ(std::string(orvex_error(conn.get())), tc.expected_error);
    // The failure exit closed the handle: no transport, no texts, no options.
    EXPECT_EQ(conn->net.vio, nullptr);
    EXPECT_EQ(conn->host_info, nullptr);
    EXPECT_TRUE(client_test::options_are_empty(conn.get()));

    ASSERT_TRUE(peer.wait_finished(0, 15s));
    orvex_test::Transcript t = peer.transcript();
    // Where the peer closed first, the transcript need not show a close by the client, so only the
    // other cases demand it.
    EXPECT_TRUE(peer_closes || t.client_closed) << "the client kept its socket open";
  }
}

}  // namespace
