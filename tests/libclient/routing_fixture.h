// Pieces shared by the master/slave routing tests: result sets as a server sends them,
// scripts for group members, and scripted peers that members reach by TCP/IP on the
// loopback address (spawned members connect by host and port; they do not inherit the
// head's socket path).
#ifndef TESTS_LIBCLIENT_ROUTING_FIXTURE_H
#define TESTS_LIBCLIENT_ROUTING_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace routing_test {

using orvex_test::Bytes;
using orvex_test::Script;
using Row = std::vector<std::optional<std::string>>;

inline constexpr char kLoopback[] = "127.0.0.1";

// The packets of a result set: header, one text descriptor per column name, end
// marker, the rows, end marker.
inline std::vector<Bytes> result_set(const std::vector<std::string> &columns,
                                     const std::vector<Row> &rows) {
  std::vector<Bytes> packets{orvex_test::result_header(columns.size())};
  for (const std::string &name : columns) {
    orvex_test::Column column;
    column.name = name;
    column.type = 253;
    packets.push_back(orvex_test::column_descriptor(column));
  }
  packets.push_back(orvex_test::end_marker());
  for (const Row &row : rows) packets.push_back(orvex_test::row_packet(row));
  packets.push_back(orvex_test::end_marker());
  return packets;
}

// Expects one statement and answers it with `packets`.
inline Script &answer(Script &s, const std::vector<Bytes> &packets) {
  s.expect_packet();
  for (const Bytes &p : packets) s.send_packet(p);
  return s;
}

// A status reply whose affected rows tell which connection carried a statement.
inline Bytes ok_with(uint64_t affected_rows) {
  orvex_test::Ok ok;
  ok.affected_rows = affected_rows;
  return orvex_test::ok_packet(ok);
}

// Logs in, then answers one statement per tag with the status reply ok_with(tag),
// then waits for the client to close.
inline Script member(std::vector<uint64_t> tags) {
  Script s;
  s.login();
  for (uint64_t tag : tags) answer(s, {ok_with(tag)});
  return s.wait_for_close();
}

// A scripted peer on a loopback TCP port, connection k playing scripts[k].
inline std::unique_ptr<orvex_test::ScriptedPeer> tcp_peer(std::vector<Script> scripts) {
  orvex_test::ScriptedPeer::Options options;
  options.transport = orvex_test::ScriptedPeer::Transport::tcp;
  return std::make_unique<orvex_test::ScriptedPeer>(std::move(scripts), options);
}

// The statements connection `index` of a peer received after its authentication
// packet, as text without the command byte.
inline std::vector<std::string> statements_seen(const orvex_test::ScriptedPeer &peer,
                                                size_t index = 0) {
  std::vector<std::string> out;
  orvex_test::Transcript t = peer.transcript(index);
  for (size_t i = 1; i < t.packets.size(); ++i) out.push_back(t.packets[i].payload.substr(1));
  return out;
}

// The members of a handle's ring after the handle, in ring order.
inline std::vector<orvex_conn *> ring_after(orvex_conn *head) {
  std::vector<orvex_conn *> out;
  for (orvex_conn *m = head->slave_ring_next; m != head && out.size() < 64; m = m->slave_ring_next)
    out.push_back(m);
  return out;
}

}  // namespace routing_test

#endif  // TESTS_LIBCLIENT_ROUTING_FIXTURE_H
