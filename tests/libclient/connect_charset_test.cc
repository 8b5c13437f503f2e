// Which character set a connection takes: the one its options name (loaded from a
// definition directory), else the one whose number the server announces, else the
// compiled default.
#include <gtest/gtest.h>

#include <string>

#include "ka_charset.h"
#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

const char kShippedSets[] = ORVEX_SOURCE_DIR "/charsets/";

// Points the process-wide character-set directory at the shipped sets for one test.
class ShippedCharsetsDir {
 public:
  ShippedCharsetsDir() : saved_(charsets_dir) { charsets_dir = kShippedSets; }
  ~ShippedCharsetsDir() { charsets_dir = saved_; }

 private:
  const char *saved_;
};

TEST(ConnectCharset, OptionNameThenServerNumberThenDefault) {
  struct Case {
    const char *name;
    uint8_t server_number;
    const char *option_name;  // null: no option
    const char *option_dir;   // null: the process-wide directory
    const char *expected;
  } table[] = {
      {"named in the options, from the option's directory", 8, "latin2", kShippedSets,
       "latin2"},
      {"named in the options, from the process-wide directory", 8, "cp1251", nullptr, "cp1251"},
      {"the server's number", 9, nullptr, nullptr, "latin2"},
      {"an option wins over the server's number", 9, "koi8r", nullptr, "koi8r"},
      {"an unknown server number falls back to the default", 200, nullptr, nullptr, "latin1"},
      {"no number from the server", 0, nullptr, nullptr, "latin1"},
  };
  ShippedCharsetsDir dir;
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    orvex_test::Greeting greeting;
    greeting.charset = tc.server_number;
    orvex_test::Script script;
    script.login(greeting);
    orvex_test::ScriptedPeer peer(script);
    client_test::Handle conn;
    if (tc.option_name) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_CHARSET_NAME, tc.option_name), 0);
    }
    if (tc.option_dir) {
      ASSERT_EQ(orvex_options(conn.get(), OPT_CHARSET_DIR, tc.option_dir), 0);
    }
    ASSERT_EQ(client_test::connect_to(conn.get(), peer), conn.get()) << orvex_error(conn.get());
    // The byte is read as signed: 200 arrives as -56.
    EXPECT_EQ(conn->server_language, static_cast<int8_t>(tc.server_number));
    EXPECT_STREQ(orvex_character_set_name(conn.get()), tc.expected);
    // The option's directory is used for the one lookup only.
    EXPECT_STREQ(charsets_dir, kShippedSets);
  }
}

}  // namespace
