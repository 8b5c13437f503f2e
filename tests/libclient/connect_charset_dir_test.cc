// A connection's character-set directory is searched through its own "Index", without
// touching the process-wide charsets_dir.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ka_charset.h"
#include "ka_error.h"
#include "orvex.h"
#include "tests/kasys/child_files.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

const char kShippedSets[] = ORVEX_SOURCE_DIR "/charsets/";

std::vector<std::string> reported;
int record_report(int error, const char *message, ka_flags) {
  reported.push_back(std::to_string(error) + " " + message);
  return 0;
}

class ConnectCharsetDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvex-conn-sets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    // A set the shipped directory does not know, and an index the process-wide
    // directory does not have.
    kasys_test::write_file(dir_ + "Index", "private 77\n");
    kasys_test::write_file(dir_ + "private.conf",
                           kasys_test::read_file(std::string(kShippedSets) + "koi8r.conf"));
    saved_dir_ = charsets_dir;
    charsets_dir = kShippedSets;
    saved_hook_ = error_handler_hook;
    error_handler_hook = record_report;
    reported.clear();
    free_charsets();  // sets loaded earlier in this process would be found by name
  }
  void TearDown() override {
    free_charsets();
    charsets_dir = saved_dir_;
    error_handler_hook = saved_hook_;
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // Connects with the options' set name and directory; the error text, or "" on success.
  std::string connect(const char *name, const char *dir, std::string *set_name) {
    orvex_test::Script script;
    script.login().wait_for_close();
    orvex_test::ScriptedPeer peer(script);
    client_test::Handle conn;
    orvex_options(conn.get(), OPT_CHARSET_NAME, name);
    if (dir != nullptr) orvex_options(conn.get(), OPT_CHARSET_DIR, dir);
    if (client_test::connect_to(conn.get(), peer) == nullptr)
      return std::to_string(orvex_errno(conn.get())) + " " + orvex_error(conn.get());
    *set_name = orvex_character_set_name(conn.get());
    return "";
  }

  std::string dir_;

 private:
  const char *saved_dir_ = nullptr;
  ka_error_hook saved_hook_ = nullptr;
};

TEST_F(ConnectCharsetDir, SetOnlyTheOptionsDirectoryKnows) {
  std::string set_name;
  EXPECT_EQ(connect("private", dir_.c_str(), &set_name), "");
  EXPECT_EQ(set_name, "private");
  EXPECT_STREQ(charsets_dir, kShippedSets);
  EXPECT_TRUE(reported.empty());
}

TEST_F(ConnectCharsetDir, UnknownSetNamesTheOptionsDirectory) {
  std::string set_name;
  EXPECT_EQ(connect("absent", dir_.c_str(), &set_name),
            "2019 Can't initialize character set absent (path: " + dir_ + ")");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "22 Character set 'absent' is not a compiled character set and is not "
                         "specified in the '" + dir_ + "Index' file");
  // Without a directory of its own, the process-wide one does not know it either.
  EXPECT_EQ(connect("private", nullptr, &set_name),
            std::string("2019 Can't initialize character set private (path: ") + kShippedSets +
                ")");
}

}  // namespace
