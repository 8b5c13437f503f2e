// Copies of a password that the library makes (the handle's, the options', a new
// user's) leave nothing readable behind once they are freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

using orvex_test::Script;

// 47 characters and a zero byte: the blocks that held a copy are 48 bytes long.
const std::string kPassword = "pw-0123456789-abcdefghijklmnopqrstuvwxyz-ZYXWVU";
const std::string kNewPassword = "nw-0123456789-abcdefghijklmnopqrstuvwxyz-ZYXWVU";

// Whether a freshly allocated block of the copies' size still shows the end of
// `secret` (the allocator reuses freed blocks of a size first; their first 16 bytes
// hold its own bookkeeping, the rest is what the last owner left).
bool heap_shows(const std::string &secret) {
  const std::string tail = secret.substr(20);
  std::vector<char *> blocks;
  bool found = false;
  for (int i = 0; i < 64; ++i) {
    char *block = static_cast<char *>(std::malloc(secret.size() + 1));
    blocks.push_back(block);
    if (memmem(block, secret.size() + 1, tail.data(), tail.size()) != nullptr) found = true;
  }
  for (char *block : blocks) std::free(block);
  return found;
}

TEST(PasswordCopies, AreWipedBeforeTheyAreFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "freed blocks are held back and refilled by the address checker";
#endif
  orvex_test::ScriptedPeer peer(Script()
                                    .login()
                                    .expect_packet()
                                    .send_packet(orvex_test::error_packet(1045, "denied"))
                                    .wait_for_close());
  {
    client_test::Handle conn;
    conn->options.password = strdup(kPassword.c_str());  // as an option file sets it
    ASSERT_NE(orvex_real_connect(conn.get(), "localhost", "alice", nullptr, nullptr, 0,
                                 peer.socket_path().c_str(), 0),
              nullptr)
        << orvex_error(conn.get());
    EXPECT_EQ(std::string(conn->password), kPassword);
    // The server refuses the new user: the copy made for it goes at once.
    EXPECT_NE(orvex_change_user(conn.get(), "bob", kNewPassword.c_str(), nullptr), 0);
  }
  EXPECT_FALSE(heap_shows(kPassword));
  EXPECT_FALSE(heap_shows(kNewPassword));
}

}  // namespace
