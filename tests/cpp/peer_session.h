// An orvex-peer for the C++ layer's tests: one account, one database, both
// transports, and the Settings that reach it. Each test file gets its own copy (an
// unnamed namespace): files built with and without exceptions see different Settings.
#ifndef TESTS_CPP_PEER_SESSION_H
#define TESTS_CPP_PEER_SESSION_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvex/orvex.hpp"
#include "tests/support/peer_process.h"

namespace cpp_test {
namespace {

class PeerSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex_test::PeerProcess::Options options;
    options.args = {"--user", "alice:secret", "--database", "test"};
    options.tcp = true;
    peer_ = std::make_unique<orvex_test::PeerProcess>(options);
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override { ASSERT_TRUE(peer_->running()) << peer_->error(); }

  // The account's settings over the Unix socket.
  static orvex::Settings settings() {
    orvex::Settings s;
    s.unix_socket = peer_->socket_path();
    s.user = "alice";
    s.password = "secret";
    s.database = "test";
    return s;
  }

  static std::unique_ptr<orvex_test::PeerProcess> peer_;
};

inline std::unique_ptr<orvex_test::PeerProcess> PeerSession::peer_;

// A statement that gives the numbers 1..n, one row each, without a table.
inline std::string numbers(int n) {
  return "with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
         std::to_string(n) + ") select x from c";
}

}  // namespace
}  // namespace cpp_test

#endif  // TESTS_CPP_PEER_SESSION_H
