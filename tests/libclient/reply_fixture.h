// A handle connected to a scripted peer, for the tests of statements and result
// sets: the script logs in, then plays whatever replies a test wants to feed.
#ifndef TESTS_LIBCLIENT_REPLY_FIXTURE_H
#define TESTS_LIBCLIENT_REPLY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace reply_test {

using orvex_test::Bytes;
using orvex_test::Script;

// The packet a client sends when it closes: CMD_QUIT with sequence number 0.
inline Bytes quit_on_wire() { return Bytes("\x01\x00\x00\x00\x01", 5); }

// Three descriptors of type 253 (text) named a, b and c.
inline Script &three_text_columns(Script &s) {
  for (const char *name : {"a", "b", "c"}) {
    orvex_test::Column column;
    column.name = name;
    column.type = 253;
    s.send_packet(orvex_test::column_descriptor(column));
  }
  return s.send_packet(orvex_test::end_marker());
}

// Owns a scripted peer and a handle connected to it (the peer outlives the handle).
class Session {
 public:
  explicit Session(const Script &script, unsigned client_flag = 0) : peer_(script) {
    connected_ = client_test::connect_to(conn_.get(), peer_, "alice", "", nullptr, client_flag) !=
                 nullptr;
  }
  Session(std::vector<Script> scripts, unsigned client_flag = 0)
      : peer_(std::move(scripts), orvex_test::ScriptedPeer::Options{}) {
    connected_ = client_test::connect_to(conn_.get(), peer_, "alice", "", nullptr, client_flag) !=
                 nullptr;
  }

  bool connected() const { return connected_; }
  orvex_conn *conn() { return conn_.get(); }
  orvex_test::ScriptedPeer &peer() { return peer_; }

  // Closes the handle, waits for the script of connection `index` to end and returns
  // what it saw. The packets start with the authentication packet.
  orvex_test::Transcript finish(size_t index = 0) {
    orvex_close(conn_.get());
    EXPECT_TRUE(peer_.wait_finished(index));
    orvex_test::Transcript t = peer_.transcript(index);
    EXPECT_TRUE(t.failures.empty()) << t.failures.front();
    return t;
  }

 private:
  orvex_test::ScriptedPeer peer_;
  client_test::Handle conn_;
  bool connected_ = false;
};

}  // namespace reply_test

#endif  // TESTS_LIBCLIENT_REPLY_FIXTURE_H
