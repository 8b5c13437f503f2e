// The bytes the client sends while connecting and closing: the authentication packet,
// the database selected after it when the server can't take it in the login, and the
// quit command on close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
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

// The length is passed explicitly because these packets contain zero bytes, at which a plain C
// string would end. For "\x05\x20\0\0\0" "alice\0" it is 5 + 6 = 11, leaving out the literal's own
// terminator.
Bytes b(const char *text, size_t length) { return Bytes(text, length); }

// One way of connecting and everything it must lead to: the login bytes, a possible second packet,
// and what the handle holds afterwards. The last two fields have defaults, so rows that don't need
// them leave them out.
struct AuthCase {
  const char *name;
  const char *user;
  const char *db;
  unsigned flags;
  size_t greeting_cut;               // 0: full greeting; else it ends after V + this many bytes
  Bytes expected_auth;
  std::optional<Bytes> expected_select;  // the select-db command after the login
  std::string expected_db;               // the handle's db after connecting ("" = null)
  unsigned expected_server_capabilities;
  const char *option_user = nullptr;     // set in the options block before connecting
  bool allow_local_files = false;        // OPT_LOCAL_FILES before connecting
};

std::vector<AuthCase> cases() {
  const unsigned full_caps = orvex_test::kDefaultServerCaps;
  // These are static because the rows keep only c_str() pointers, which must stay valid after this
  // function returns.
  static const std::string long_user(40, 'u');
  static const std::string long_db(70, 'd');
  // A login is five fixed bytes, the user name with its zero, then, if a database is sent, the
  // scramble's zero and the name without a terminator: 5 + 6 + 1 + 4 = 16 bytes for alice and
  // shop. Asking for a database turns the first byte from 0x05 into 0x0d, even in the V + 15 row,
  // where the login stops after the user and the name follows in its own packet. Where 70
  // characters are cut to 64 on the wire, the handle still keeps all 70.
  return {
      {"empty password and no database", "alice", nullptr, 0, 0,
       b("\x05\x20\0\0\0" "alice\0", 11), std::nullopt, "", full_caps},
      {"user name cut to 32 characters", long_user.c_str(), nullptr, 0, 0,
       b("\x05\x20\0\0\0", 5) + std::string(32, 'u') + b("\0", 1), std::nullopt, "", full_caps},
      {"database in the login", "alice", "shop", 0, 0,
       b("\x0d\x20\0\0\0" "alice\0\0shop", 16), std::nullopt, "shop", full_caps},
      {"database cut to 64 characters", "alice", long_db.c_str(), 0, 0,
       b("\x0d\x20\0\0\0" "alice\0\0", 12) + std::string(64, 'd'), std::nullopt, long_db,
       full_caps},
      {"greeting of V + 15 bytes: database selected afterwards, no compression", "alice",
       "shop", CAP_COMPRESS, 15, b("\x0d\x20\0\0\0" "alice\0", 11),
       b("\x02" "shop", 5), "shop", 0},
      {"greeting ending inside the capabilities: only their low byte counts", "alice", "shop",
       0, 16, b("\x0d\x20\0\0\0" "alice\0\0shop", 16), std::nullopt, "shop",
       full_caps & 0xFF},
      {"user taken from the options", nullptr, nullptr, 0, 0,
       b("\x05\x20\0\0\0" "optuser\0", 13), std::nullopt, "", full_caps, "optuser"},
      {"local files allowed", "alice", nullptr, CAP_FOUND_ROWS, 0,
       b("\x87\x20\0\0\0" "alice\0", 11), std::nullopt, "", full_caps, nullptr, true},
  };
}

// Each row gets its own peer and handle. The script is built first, the client connects and
// closes, and only then is the recorded traffic compared, since the script ends by waiting for
// that close.
TEST(AuthPacket, BytesSentForEachConnectShape) {
  for (const AuthCase &tc : cases()) {
    SCOPED_TRACE(tc.name);
    Greeting g;
    Script script;
    if (tc.greeting_cut != 0)
      script.send_packet(orvex_test::truncated_greeting(g, g.version.size() + tc.greeting_cut), 0);
    else
      script.send_packet(orvex_test::greeting(g), 0);
    script.expect_packet().send_packet(orvex_test::ok_packet());
    // The extra exchange is scripted only for rows that expect it, so the quit command is left
    // over as raw bytes instead of being taken as a scripted packet.
    if (tc.expected_select) script.expect_packet().send_packet(orvex_test::ok_packet());
    script.wait_for_close();
    orvex_test::ScriptedPeer peer(script);

    client_test::Handle conn;
    if (tc.option_user != nullptr) conn->options.user = ka_strdup(tc.option_user, 0);
    if (tc.allow_local_files) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_LOCAL_FILES, nullptr), 0);
    }
    // Success is reported by returning the very handle that was passed in.
    ASSERT_EQ(client_test::connect_to(conn.get(), peer, tc.user, "", tc.db, tc.flags),
              conn.get())
        << orvex_error(conn.get());
    EXPECT_EQ(conn->server_capabilities, tc.expected_server_capabilities);
    // A null db is turned into an empty string here, so one comparison serves rows with and
    // without a database.
    EXPECT_EQ(conn->db != nullptr ? std::string(conn->db) : std::string(), tc.expected_db);
    // The handle stores the name uncut: the 40-character user is compared whole, although only 32
    // characters were sent. A name from the options ends up here too.
    EXPECT_STREQ(conn->user, tc.user != nullptr ? tc.user : tc.option_user);
    orvex_close(conn.get());

    ASSERT_TRUE(peer.wait_finished(0, 10s));
    orvex_test::Transcript t = peer.transcript();
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(t.failures.empty()) << t.failures.front();
    ASSERT_GE(t.packets.size(), 1u);
    EXPECT_EQ(t.packets[0].payload, tc.expected_auth);
    // The login continues the numbering of the greeting, which was sent as 0. A command starts
    // again at 0, as the select below shows.
    EXPECT_EQ(t.packets[0].seq, 1);
    size_t next = 1;
    if (tc.expected_select) {
      ASSERT_GE(t.packets.size(), 2u);
      EXPECT_EQ(t.packets[1].payload, *tc.expected_select);
      EXPECT_EQ(t.packets[1].seq, 0);
      next = 2;
    }
    // Closing says goodbye with the quit command and nothing else, then closes.
    EXPECT_EQ(t.packets.size(), next);
    // Three length bytes (1, low byte first), sequence number 0, then the one-byte quit command
    // 0x01.
    EXPECT_EQ(t.raw, b("\x01\0\0\0\x01", 5));
    EXPECT_TRUE(t.client_closed);
  }
}

TEST(AuthPacket, PasswordTravelsOnlyAsTheScrambleOfTheChallenge) {
  Greeting g;
  g.challenge = "Q7#vR!x9";
  orvex_test::ScriptedPeer peer(Script().login(g).wait_for_close());
  client_test::Handle conn;
  ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "secret"), nullptr);
  EXPECT_STREQ(conn->password, "secret");
  EXPECT_STREQ(conn->challenge, "Q7#vR!x9");
  orvex_close(conn.get());
  ASSERT_TRUE(peer.wait_finished());

  std::optional<orvex_test::AuthPacket> auth =
      orvex_test::parse_auth(peer.transcript().packets.at(0).payload);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->user, "alice");
  ASSERT_EQ(auth->scramble.size(), 8u);
  EXPECT_EQ(auth->scramble.find("secret"), std::string::npos);
  EXPECT_FALSE(auth->db.has_value());
  // The scramble is checked from the password's hash and the challenge, without the plain text. A
  // result of 0 means a match.
  uint32 salt[2];
  hash_password(salt, "secret");
  EXPECT_EQ(check_scramble(auth->scramble.c_str(), g.challenge.c_str(), salt, false), 0);
  // Changing one letter must break the match, which shows that the 0 above was not simply the
  // answer to any password.
  hash_password(salt, "secreT");
  EXPECT_NE(check_scramble(auth->scramble.c_str(), g.challenge.c_str(), salt, false), 0);
}

TEST(AuthPacket, MissingUserNameComesFromTheEnvironmentCutTo16) {
  orvex_test::ScriptedPeer peer(Script().login().wait_for_close());
  client_test::Handle conn;
  ASSERT_NE(client_test::connect_to(conn.get(), peer, "", ""), nullptr);
  EXPECT_STREQ(conn->user, "");  // the derived name is sent, not stored
  orvex_close(conn.get());
  ASSERT_TRUE(peer.wait_finished());
  std::optional<orvex_test::AuthPacket> auth =
      orvex_test::parse_auth(peer.transcript().packets.at(0).payload);
  ASSERT_TRUE(auth.has_value());
  // Only root gives a predictable name. For other accounts the test can check just that a name was
  // found and that it keeps to the limit of 16, which is lower than the 32 for a name given by the
  // caller.
  if (geteuid() == 0) {
    EXPECT_EQ(auth->user, "root");
  } else {
    EXPECT_FALSE(auth->user.empty());
    EXPECT_LE(auth->user.size(), 16u);
  }
}

TEST(AuthPacket, CompressionIsUsedOnlyWhenBothSidesHaveIt) {
  Greeting g;
  g.capabilities |= orvex_test::kCapCompress;
  struct Case {
    const char *name;
    unsigned flags;
    bool option;
    bool server_has_it;
    bool expect_compressed;
  } table[] = {
      {"flag, server has it", CAP_COMPRESS, false, true, true},
      {"option, server has it", 0, true, true, true},
      {"neither asked", 0, false, true, false},
      {"flag, server lacks it", CAP_COMPRESS, false, false, false},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    Greeting greeting = tc.server_has_it ? g : Greeting{};
    Script script;
    script.login(greeting);
    // Compression is switched on after the login step, because the greeting and login themselves
    // travel uncompressed; the ping is the first packet affected.
    if (tc.expect_compressed) script.compress();
    script.expect_packet().send_packet(orvex_test::ok_packet()).wait_for_close();
    orvex_test::ScriptedPeer peer(script);
    client_test::Handle conn;
    if (tc.option) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_COMPRESS, nullptr), 0);
    }
    ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "", nullptr, tc.flags), nullptr);
    // The flag must be gone from the handle when the server lacks the capability, even though the
    // caller asked for it.
    EXPECT_EQ((conn->client_flag & CAP_COMPRESS) != 0, tc.expect_compressed);
    EXPECT_EQ(orvex_ping(conn.get()), 0) << orvex_error(conn.get());
    orvex_close(conn.get());
    ASSERT_TRUE(peer.wait_finished());
    orvex_test::Transcript t = peer.transcript();
    EXPECT_TRUE(t.failures.empty());
    ASSERT_EQ(t.packets.size(), 2u);
    EXPECT_EQ(t.packets[1].payload, b("\x0e", 1));
    EXPECT_EQ(!t.blocks.empty(), tc.expect_compressed);
  }
}

TEST(AuthPacket, CloseOfAHandleThatNeverConnectedSendsNothing) {
  orvex_test::ScriptedPeer peer(Script().wait_for_close());
  orvex_conn *conn = orvex_init(nullptr);
  ASSERT_NE(conn, nullptr);
  // Passing null made orvex_init allocate the record, and this mark makes orvex_close free it, so
  // conn must not be used after the close.
  EXPECT_EQ(conn->free_on_close, 1);
  orvex_close(conn);  // frees the record
  orvex_close(nullptr);
  EXPECT_EQ(peer.connections(), 0u);
}

}  // namespace

namespace {

TEST(ChangeUser, DataIsUserScrambleAndDatabase) {
  // Declared outside the table because its row holds a pointer into this string.
  const std::string long_user(40, 'u');
  struct Case {
    const char *name;
    const char *user;
    const char *password;
    const char *db;
    Bytes expected_data;  // after the command byte; "S" marks where the 8-byte scramble goes
  } table[] = {
      {"no password", "bob", "", "stock", b("bob\0\0stock", 10)},
      {"null password and database", "bob", nullptr, nullptr, b("bob\0\0", 5)},
      {"password", "alice", "secret", "stock", b("alice\0S\0stock", 13)},
      {"user name cut to 32 characters", long_user.c_str(), "", "", long_user.substr(0, 32) +
       b("\0\0", 2)},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    Greeting g;
    orvex_test::ScriptedPeer peer(Script()
                                      .login(g)
                                      .expect_packet()
                                      .send_packet(orvex_test::ok_packet())
                                      .wait_for_close());
    client_test::Handle conn;
    ASSERT_NE(client_test::connect_to(conn.get(), peer), nullptr);
    ASSERT_EQ(orvex_change_user(conn.get(), tc.user, tc.password, tc.db), 0)
        << orvex_error(conn.get());
    EXPECT_STREQ(conn->user, tc.user);
    // A null password is stored as an empty string, whereas a null database stays null, as checked
    // next.
    EXPECT_STREQ(conn->password, tc.password != nullptr ? tc.password : "");
    if (tc.db == nullptr) {
      EXPECT_EQ(conn->db, nullptr);
    } else {
      EXPECT_STREQ(conn->db, tc.db);
    }
    orvex_close(conn.get());
    ASSERT_TRUE(peer.wait_finished());

    Bytes expected = tc.expected_data;
    // A capital S occurs only in the password row, so the other rows pass through unchanged. There
    // one byte becomes eight: 13 bytes grow to 20, and 21 with the command byte.
    if (size_t mark = expected.find('S'); mark != Bytes::npos) {
      // Eight scramble bytes and a terminator, which replace() needs to find the end.
      char scrambled[9];
      scramble(scrambled, g.challenge.c_str(), tc.password, false);
      expected.replace(mark, 1, scrambled);
    }
    orvex_test::Transcript t = peer.transcript();
    ASSERT_EQ(t.packets.size(), 2u);
    EXPECT_EQ(t.packets[1].payload, b("\x11", 1) + expected);
    EXPECT_EQ(t.packets[1].seq, 0);
  }
}

// The new name, password and database may replace the old ones only after the server accepts them.
// After a refusal the handle must still describe the login that is in force, and the call returns
// 1 with the server's own error number and text.
TEST(ChangeUser, RefusalKeepsTheOldIdentity) {
  orvex_test::ScriptedPeer peer(
      Script()
          .login()
          .expect_packet()
          .send_packet(orvex_test::error_packet(1045, "Access denied for user 'eve'"))
          .wait_for_close());
  client_test::Handle conn;
  ASSERT_NE(client_test::connect_to(conn.get(), peer, "alice", "pw", "shop"), nullptr);
  EXPECT_EQ(orvex_change_user(conn.get(), "eve", "x", "other"), 1);
  EXPECT_EQ(orvex_errno(conn.get()), 1045u);
  EXPECT_STREQ(orvex_error(conn.get()), "Access denied for user 'eve'");
  EXPECT_STREQ(conn->user, "alice");
  EXPECT_STREQ(conn->password, "pw");
  EXPECT_STREQ(conn->db, "shop");
  EXPECT_NE(conn->net.vio, nullptr);  // a server error keeps the connection
}

}  // namespace
