// The scripted peer itself, driven by a raw client: it plays its steps, records what the
// client sent, keeps per-connection scripts apart, and never hangs.
#include "tests/support/scripted_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/protocol_pieces.h"
#include "tests/support/raw_client.h"
#include "tools/peer/wire.h"

namespace orvex_test {
namespace {

// Checks a scripted server against a real socket client, then checks the byte layouts of the
// packet builders by themselves. A test that uses the peer builds a Script, hands it to a
// ScriptedPeer, connects through connect_to() and plays the client's side in the order the script
// expects. Where the recording matters, wait_finished() comes before transcript(), so the steps
// have run before their record is examined. The constant bounds each client read, so a silent peer
// fails a test instead of blocking it.
constexpr std::chrono::milliseconds kWait{5000};

// A nonzero port selects TCP, otherwise the Unix socket path is used. The check is EXPECT because
// gtest's ASSERT macros need a function returning void.
std::unique_ptr<wire::Channel> connect_to(const ScriptedPeer& peer) {
  const int fd = peer.port() != 0 ? connect_tcp(peer.port()) : connect_unix(peer.socket_path());
  EXPECT_GE(fd, 0);
  return std::make_unique<wire::Channel>(fd);
}

TEST(ScriptedPeer, PlaysItsScriptAndRecordsWhatTheClientSent) {
  for (auto transport : {ScriptedPeer::Transport::unix_socket, ScriptedPeer::Transport::tcp}) {
    Script s;
    s.login().expect_packet().send_packet(ok_packet({5, 7, kStatusAutocommit, "done"})).wait_for_close();
    ScriptedPeer peer(s, {transport});
    auto client = connect_to(peer);

    wire::Packet p;
    ASSERT_EQ(client->read_packet(p, kWait), wire::IoStatus::ok);
    EXPECT_EQ(p.seq, 0);
    EXPECT_TRUE(p.payload == greeting());
    // Capabilities 0x2005 in little-endian order, three zero bytes, then the user and its
    // terminator. Nothing follows, so parse_auth() must report an empty scramble and no database.
    const Bytes auth = Bytes("\x05\x20\x00\x00\x00", 5) + "bob" + Bytes(1, '\0');
    ASSERT_TRUE(client->write_packet(auth));
    ASSERT_EQ(client->read_packet(p, kWait), wire::IoStatus::ok);
    EXPECT_EQ(p.seq, 2);
    EXPECT_TRUE(p.payload == ok_packet());
    // A command restarts numbering at 0, so the reply carries 1. The login ran on from the
    // greeting instead: 0, 1, 2.
    ASSERT_TRUE(client->write_packet("\x0e", 0));
    ASSERT_EQ(client->read_packet(p, kWait), wire::IoStatus::ok);
    EXPECT_EQ(p.seq, 1);  // numbered on from the command
    // The explicit length keeps the embedded zeros: marker, 5 rows, id 7, two status bytes, then
    // length 4 and "done" make 10 bytes.
    EXPECT_EQ(p.payload, Bytes("\x00\x05\x07\x02\x00\x04" "done", 10));
    // Sent without a packet header, so it must show up in the transcript's raw bytes and not as a
    // third packet.
    client->write_raw("bye");
    client->close();

    ASSERT_TRUE(peer.wait_finished());
    const Transcript t = peer.transcript();
    // The streamed front() is evaluated only when the expectation fails, which means the list has
    // an entry.
    EXPECT_TRUE(t.failures.empty()) << t.failures.front();
    EXPECT_TRUE(t.client_closed);
    ASSERT_EQ(t.packets.size(), 2u);
    EXPECT_TRUE(t.packets[0].payload == auth);
    EXPECT_EQ(t.packets[0].seq, 1);
    auto parsed = parse_auth(t.packets[0].payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->user, "bob");
    EXPECT_EQ(parsed->scramble, "");
    EXPECT_FALSE(parsed->db);
    EXPECT_EQ(t.raw, "bye");
    EXPECT_TRUE(t.wire == wire::frame_packet_at(auth, 1) + wire::frame_packet_at("\x0e", 0) + "bye");
  }
}

TEST(ScriptedPeer, CompressedFramingInBothDirections) {
  Script s;
  s.compress()
      .expect_packet()
      .send_packet(Bytes(100, 'r'))
      .send_block(wire::frame_packet_at("one", 2) + wire::frame_packet_at("two", 3), 9,
                  wire::BlockMode::stored)
      .wait_for_close();
  ScriptedPeer peer(s);
  auto client = connect_to(peer);
  // The script has no login, so both sides must use compressed framing from the first byte.
  client->set_compressed(true);
  ASSERT_TRUE(client->write_packet(Bytes(80, 'q'), 0));

  wire::Packet p;
  ASSERT_EQ(client->read_packet(p, kWait), wire::IoStatus::ok);
  EXPECT_EQ(p.payload, Bytes(100, 'r'));
  EXPECT_EQ(p.seq, 1);
  EXPECT_EQ(client->next_block_seq(), 2);  // the peer answered with block 1
  ASSERT_EQ(client->read_packet(p, kWait), wire::IoStatus::ok);
  EXPECT_EQ(p.payload, "one");
  ASSERT_EQ(client->read_packet(p, kWait), wire::IoStatus::ok);
  EXPECT_EQ(p.payload, "two");
  // Blocks and packets are numbered separately: one block numbered 9 carried packets 2 and 3, and
  // the client's block counter moves on to 10.
  EXPECT_EQ(client->next_block_seq(), 10);
  client->close();

  ASSERT_TRUE(peer.wait_finished());
  const Transcript t = peer.transcript();
  ASSERT_EQ(t.packets.size(), 1u);
  EXPECT_EQ(t.packets[0].payload, Bytes(80, 'q'));
  ASSERT_EQ(t.blocks.size(), 1u);
  EXPECT_EQ(t.blocks[0].seq, 0);
  // 80 payload bytes plus the 4-byte packet header.
  EXPECT_EQ(t.blocks[0].uncompressed_length, 84u);  // compressible, so compressed
}

TEST(ScriptedPeer, ConnectionsPlayTheirOwnScripts) {
  Script first, second;
  first.send_packet(error_packet(1040, "Too many connections"), 0);
  second.send_packet(greeting(), 0).wait_for_close();
  ScriptedPeer peer({first, second}, {});
  // Three connections for two scripts: the last script serves again once the list runs out. An
  // error packet starts with 255, a greeting with 10.
  for (int i = 0; i < 3; ++i) {
    auto client = connect_to(peer);
    wire::Packet p;
    ASSERT_EQ(client->read_packet(p, kWait), wire::IoStatus::ok);
    EXPECT_EQ(static_cast<uint8_t>(p.payload[0]), i == 0 ? 255 : 10) << "connection " << i;
  }
  EXPECT_TRUE(peer.wait_connections(3));
  EXPECT_EQ(peer.connections(), 3u);
}

TEST(ScriptedPeer, AFailedStepIsRecordedAndEndsTheConnection) {
  struct Case {
    const char* name;
    Script script;
    bool client_closes;
  };
  Script expect, read;
  expect.expect_packet().send_packet("never sent");
  read.read_bytes(10).send_packet("never sent");
  // Both scripts fail at step 0, one by timeout and one by a close after 3 of 10 bytes. The single
  // recorded failure shows that the send after it was not attempted.
  const Case cases[] = {
      {"expect times out", expect, false},
      {"read_bytes sees the client close", read, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer::Options o;
    o.step_timeout = std::chrono::milliseconds(50);
    ScriptedPeer peer(c.script, o);
    auto client = connect_to(peer);
    if (c.client_closes) {
      client->write_raw("abc");
      client->close();
    }
    ASSERT_TRUE(peer.wait_finished());
    const Transcript t = peer.transcript();
    ASSERT_EQ(t.failures.size(), 1u);
    EXPECT_NE(t.failures[0].find("step 0"), std::string::npos) << t.failures[0];
    EXPECT_EQ(t.client_closed, c.client_closes);
    if (!c.client_closes) {
      // The peer hung up instead of sending the rest.
      wire::Packet p;
      EXPECT_EQ(client->read_packet(p, kWait), wire::IoStatus::closed);
    } else {
      EXPECT_EQ(t.raw, "abc");
    }
  }
}

TEST(ScriptedPeer, DestructorEndsAWaitingConnection) {
  // Declared outside the block so that the client outlives the peer and can observe the hang-up.
  std::unique_ptr<wire::Channel> client;
  {
    Script s;
    s.silence(std::chrono::milliseconds(60000)).wait_for_close();
    ScriptedPeer peer(s);
    client = connect_to(peer);
    // Makes sure the connection has been accepted before the destructor runs, so there is a
    // waiting script to interrupt.
    ASSERT_TRUE(peer.wait_connections(1));
  }  // must return promptly although the script would wait a minute
  wire::Packet p;
  EXPECT_EQ(client->read_packet(p, kWait), wire::IoStatus::closed);
}

TEST(ScriptedPeer, BuildsProtocolPiecesByTheirLayouts) {
  const Greeting g{10, "5.0", 0x01020304, "abcdefgh", 0x2024, 8, 2};
  const Bytes full = greeting(g);
  // The literals are split because a hex escape takes in any hex digits after it: "\x01" joined to
  // "abcdefgh" would be read as one longer escape.
  const Bytes expected = Bytes("\x0a" "5.0\0" "\x04\x03\x02\x01" "abcdefgh\0" "\x24\x20" "\x08" "\x02\x00", 23) +
                         Bytes(13, '\0');
  EXPECT_TRUE(full == expected);
  EXPECT_EQ(full.size(), 3u + 33);
  // Version byte, "5.0" with its terminator, thread id and challenge with its terminator are 1 + 4
  // + 4 + 9 = 18 bytes, so the cut falls just before the capabilities.
  EXPECT_TRUE(truncated_greeting(g, 3 + 15) == expected.substr(0, 18));
  EXPECT_EQ(error_packet(1045, "no"), Bytes("\xff\x15\x04no", 5));
  // 10000 is 0x2710, too large for one byte, so it becomes the prefix 0xfc and two little-endian
  // bytes. The absent status and info add nothing.
  EXPECT_EQ(ok_packet({10000, 1, std::nullopt, std::nullopt}), Bytes("\x00\xfc\x10\x27\x01", 5));
  // Null is the single byte 0xfb, while an empty string is a zero length.
  EXPECT_EQ(row_packet({"ab", std::nullopt, ""}), Bytes("\x02" "ab" "\xfb\x00", 5));
  EXPECT_EQ(column_descriptor({"t", "c", 11, 3, 0x0203, 2, true, std::nullopt}),
            Bytes("\x01t\x01" "c\x03\x0b\x00\x00\x01\x03\x03\x03\x02\x02", 14));
  auto auth = parse_auth(Bytes("\x0d\x20\x00\x00\x00" "u\0SCRAMBLE\0db", 18));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->capabilities, 0x200d);
  EXPECT_EQ(auth->scramble, "SCRAMBLE");
  EXPECT_EQ(auth->db, "db");
  // The user name has no terminator, so parsing must fail rather than accept "u".
  EXPECT_FALSE(parse_auth(Bytes("\x0d\x20\x00\x00\x00" "u", 6)));
}

}  // namespace
}  // namespace orvex_test
