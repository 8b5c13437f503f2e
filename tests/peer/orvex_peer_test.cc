// orvex-peer as a child process, spoken to by a raw client built on the peers' own
// framing: command line, greeting, authentication, commands, compression, bad input,
// concurrency and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <set>
#include <thread>

#include "orvex_net.h"
#include "tests/peer/scratch_dir.h"
#include "tests/support/peer_process.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_certs.h"
#include "tools/peer/wire.h"

namespace orvex_test {
namespace {

// The longest a single read may wait, passed to each read_packet call, so a peer that stays silent
// fails the test instead of hanging it.
constexpr std::chrono::milliseconds kWait{10000};

// The greeting's fields as the peer sent them.
struct ParsedGreeting {
  uint8_t protocol = 0;
  std::string version;
  uint32_t thread_id = 0;
  std::string challenge;
  uint16_t capabilities = 0;
  uint8_t charset = 0;
  uint16_t status = 0;
  // Length of the whole payload, kept so that a test can also account for the bytes after the
  // parsed fields.
  size_t size = 0;
};

// Reads the protocol byte, the version up to its zero, and then fixed offsets from at. Returns
// nothing when the packet is too short or the zero after the challenge is missing.
std::optional<ParsedGreeting> parse_greeting(const Bytes& p) {
  ParsedGreeting g;
  g.size = p.size();
  // The search starts after the protocol byte. On an empty packet it starts past the end, which
  // find answers with npos.
  const size_t zero = p.find('\0', 1);
  // The 18 bytes needed after the version's zero are 4 of thread id, 9 of challenge with its zero,
  // and 5 of capabilities, character set and status.
  if (p.empty() || zero == Bytes::npos || p.size() < zero + 1 + 4 + 9 + 5) return std::nullopt;
  g.protocol = static_cast<uint8_t>(p[0]);
  g.version = p.substr(1, zero - 1);
  const char* at = p.data() + zero + 1;
  g.thread_id = static_cast<uint32_t>(wire::get_int(at, 4));
  g.challenge.assign(at + 4, 8);
  if (at[12] != '\0') return std::nullopt;
  g.capabilities = static_cast<uint16_t>(wire::get_int(at + 13, 2));
  g.charset = static_cast<uint8_t>(at[15]);
  g.status = static_cast<uint16_t>(wire::get_int(at + 16, 2));
  return g;
}

// A raw connection to the peer.
struct Client {
  std::unique_ptr<wire::Channel> ch;
  ParsedGreeting greeting;

  // Connects and reads the greeting at once, since send_auth needs its challenge. The checks are
  // EXPECTs because an ASSERT returns from its function, which a constructor doesn't allow; after
  // a failure greeting keeps its zero defaults.
  explicit Client(const PeerProcess& peer, bool tcp = false) {
    const int fd = tcp ? connect_tcp(peer.port()) : connect_unix(peer.socket_path());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    ch = std::make_unique<wire::Channel>(fd);
    wire::Packet p;
    EXPECT_EQ(ch->read_packet(p, kWait), wire::IoStatus::ok);
    EXPECT_EQ(p.seq, 0);
    auto g = parse_greeting(p.payload);
    EXPECT_TRUE(g);
    if (g) greeting = *g;
  }

  // Sends an authentication packet answering the challenge with `password`.
  void send_auth(const std::string& user, const char* password, uint16_t caps = 0x2005,
                 std::optional<std::string> db = std::nullopt) {
    // With a null password this stays an empty string, so the packet carries no scramble at all.
    char scrambled[32] = "";
    if (password != nullptr) scramble(scrambled, greeting.challenge.c_str(), password, false);
    Bytes auth;
    // The flag and the extra field go together: a database name is appended below exactly when the
    // flag is added here.
    wire::put_int(auth, caps | (db ? kCapConnectWithDb : 0), 2);
    // Two bytes of flags and these three zero bytes make up the fixed part of five, which the raw
    // logins in the malformed cases spell out by hand.
    wire::put_int(auth, 0, 3);
    auth += user;
    auth.push_back('\0');
    auth += scrambled;
    if (db) {
      // The scramble gets its closing zero just when a database follows; otherwise it ends with
      // the packet.
      auth.push_back('\0');
      auth += *db;
    }
    // No number is given, so the channel carries on from the greeting's 0. The login is packet 1
    // and its reply packet 2.
    EXPECT_TRUE(ch->write_packet(auth));
  }

  wire::Packet reply() {
    wire::Packet p;
    EXPECT_EQ(ch->read_packet(p, kWait), wire::IoStatus::ok);
    return p;
  }

  // Sends a command with sequence number 0, as a client does after clearing its channel.
  wire::Packet command(uint8_t code, std::string_view data = {}) {
    Bytes payload(1, static_cast<char>(code));
    payload += data;
    EXPECT_TRUE(ch->write_packet(payload, 0));
    return reply();
  }

  // Does a single read, so replies still due must be read first: a waiting packet makes this
  // false, and so does a timeout.
  bool closed_by_peer() {
    wire::Packet p;
    return ch->read_packet(p, kWait) == wire::IoStatus::closed;
  }
};

bool is_ok(const wire::Packet& p) { return !p.payload.empty() && p.payload[0] == '\0'; }
// Gives 0 for a packet that is not an error or is too short to hold a number; otherwise the two
// bytes after the 255 marker.
uint16_t error_number(const wire::Packet& p) {
  if (p.payload.size() < 3 || static_cast<uint8_t>(p.payload[0]) != 255) return 0;
  return static_cast<uint16_t>(wire::get_int(p.payload.data() + 1, 2));
}

// Runs the peer with `args` to completion; returns the exit status and its output.
struct RunResult {
  // Stays -1 when the program did not exit by itself, for instance when a signal ended it; 127
  // means that execv failed.
  int status = -1;
  std::string out, err;
};
RunResult run_peer(std::vector<std::string> args) {
  args.insert(args.begin(), ORVEX_TEST_PEER_PATH);
  std::vector<char*> argv;
  // These pointers go into the strings of args, so args must not change from here until the child
  // has called execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  // The argument list is built before the fork, which leaves the child just system calls to make.
  // _exit keeps a failed child from running the test program's own exit handlers.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its copies of the write ends; with them open, the reads below would
  // never see the end of the output.
  RunResult r;
  for (auto [fd, text] : {std::pair{out[0], &r.out}, std::pair{err[0], &r.err}}) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  // Waiting comes after reading, because a child blocked on a full pipe would never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(OrvexPeerCommandLine, HelpAndBadArguments) {
  const RunResult help = run_peer({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"--socket PATH", "--port N", "--bind ADDR", "--datadir DIR",
                           "--database NAME", "--user NAME:PASSWORD", "--no-compress", "3306",
                           "127.0.0.1", "empty password", "shutdown command", "--ssl-cert FILE",
                           "--ssl-key FILE", "--ssl-ca FILE"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  // These fail on the arguments alone: a port above 65535, an account without a name, a value for
  // a flag that takes none, a key or CA file without a certificate. The .pem files need not exist,
  // since the peer doesn't get as far as opening them.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"}, {"--port", "x"}, {"--port"},        {"--user", "nocolon"},
      {"--user", ":pw"},   {"--bogus"},     {"--socket", ""},  {"--no-compress=1"},
      {"--database"},      {"--database", "a/b"}, {"--database", ""}, {"--datadir", ""},
      {"--ssl-cert"},      {"--ssl-cert", ""},  {"--ssl-key", "k.pem"}, {"--ssl-ca", "ca.pem"},
  };
  for (const auto& args : bad) {
    const RunResult r = run_peer(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("orvex-peer: "), std::string::npos) << args[0];
    // Nothing on standard output also means no ready line, which a caller could take for a started
    // peer.
    EXPECT_TRUE(r.out.empty()) << args[0];
  }
}

// Certificate files the peer cannot use stop it at start-up, saying which and why.
TEST(OrvexPeerCommandLine, UnusableCertificatesStopTheStart) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  TestCerts certs(dir.path);
  ASSERT_TRUE(certs.ok()) << certs.error();
  const std::string missing = dir.path + "/missing.pem";
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--ssl-cert", missing, "--ssl-key", certs.server_key}, "cannot use the certificate"},
      {{"--ssl-cert", certs.server_cert, "--ssl-key", missing}, "cannot use the key"},
      {{"--ssl-cert", certs.server_cert, "--ssl-key", certs.client_key}, "key values mismatch"},
      {{"--ssl-cert", certs.server_cert}, "cannot use the key"},  // the key is not in the certificate's file
      {{"--ssl-cert", certs.server_cert, "--ssl-key", certs.server_key, "--ssl-ca", missing}, "cannot use the CA file"},
  };
  for (Case& tc : cases) {
    // The socket completes the command line, so the certificate files are the one thing left to
    // fail. The runs can share a path because none of them gets to serve.
    tc.args.insert(tc.args.end(), {"--socket", dir.path + "/peer.sock"});
    const RunResult r = run_peer(tc.args);
    // Status 1 marks a start that failed, against 2 for arguments that are wrong in themselves.
    EXPECT_EQ(r.status, 1) << tc.expected;
    EXPECT_NE(r.err.find(tc.expected), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ready"), std::string::npos);
  }
}

TEST(OrvexPeerCommandLine, ReadyLineNamesWhatItListensOn) {
  PeerProcess::Options o;
  o.tcp = true;
  PeerProcess both(o);
  ASSERT_TRUE(both.running()) << both.error();
  EXPECT_NE(both.port(), 0u);
  EXPECT_EQ(both.ready_line(),
            "ready port=" + std::to_string(both.port()) + " socket=" + both.socket_path());
  Client over_tcp(both, true);
  EXPECT_EQ(over_tcp.greeting.protocol, 10);

  // tcp is still set in o from the first peer, so this one listens on TCP alone and its ready line
  // has no socket part.
  o.unix_socket = false;
  PeerProcess tcp_only(o);
  ASSERT_TRUE(tcp_only.running()) << tcp_only.error();
  EXPECT_EQ(tcp_only.ready_line(), "ready port=" + std::to_string(tcp_only.port()));

  // A second peer on a socket that is in use is refused; the first keeps it.
  const RunResult clash = run_peer({"--socket", both.socket_path()});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("another server"), std::string::npos) << clash.err;
  // A new connection shows that the refused start neither removed nor took over the first peer's
  // socket file.
  Client still(both);
  EXPECT_EQ(still.greeting.protocol, 10);
}

TEST(OrvexPeerGreeting, AnnouncesItselfWithAFreshChallengePerConnection) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "default" : "--no-compress");
    PeerProcess peer(compress ? std::vector<std::string>{} : std::vector<std::string>{"--no-compress"});
    ASSERT_TRUE(peer.running()) << peer.error();
    // Sets drop duplicates, so a size of 3 after three connections means that no value came twice.
    std::set<uint32_t> ids;
    std::set<std::string> challenges;
    for (int i = 0; i < 3; ++i) {
      Client c(peer);
      const ParsedGreeting& g = c.greeting;
      EXPECT_EQ(g.protocol, 10);
      EXPECT_EQ(g.version, "4.0.17-orvex-peer");
      // 33 is the protocol byte, the version's zero, the 18 bytes that parse_greeting reads and 13
      // more after them.
      EXPECT_EQ(g.size, g.version.size() + 33);
      EXPECT_EQ(g.charset, 8);
      EXPECT_EQ(g.status, kStatusAutocommit);
      const uint16_t want = kCapLongFlags | kCapConnectWithDb | kCapLocalFiles | kCapStatusInOk;
      // Masking checks that the wanted flags are there and lets the peer announce others.
      // Compression is checked apart because it depends on the flag.
      EXPECT_EQ(g.capabilities & want, want);
      EXPECT_EQ((g.capabilities & kCapCompress) != 0, compress);
      // send_auth hands the challenge to scramble as a C string, so a zero byte in it would cut it
      // short. The cast matters because isgraph is undefined for negative values.
      for (char ch : g.challenge) EXPECT_TRUE(std::isgraph(static_cast<unsigned char>(ch))) << int(ch);
      ids.insert(g.thread_id);
      challenges.insert(g.challenge);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(challenges.size(), 3u);
  }
}

TEST(OrvexPeerAuth, AcceptsOnlyTheRightScramble) {
  // Alice's password holds a colon itself, so the name has to end at the first one.
  PeerProcess peer({"--user", "alice:s3cret: with colon", "--user", "bob:", "--user", "carol:x"});
  ASSERT_TRUE(peer.running()) << peer.error();
  struct Case {
    const char* user;
    const char* password;  // null: empty scramble
    bool accepted;
  } cases[] = {
      {"alice", "s3cret: with colon", true},
      {"alice", "s3cret:with colon", true},  // blanks don't count in the hash
      {"alice", "wrong", false},
      {"alice", nullptr, false},  // an empty answer never passes for a password
      {"bob", nullptr, true},
      {"bob", "", true},
      {"bob", "anything", false},
      {"nobody", nullptr, false},
      {"carol", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + (c.password ? c.password : "(none)"));
    Client client(peer);
    client.send_auth(c.user, c.password);
    const wire::Packet r = client.reply();
    EXPECT_EQ(r.seq, 2);
    if (c.accepted) {
      EXPECT_TRUE(is_ok(r));
      // The ping shows that the session really works after the OK.
      EXPECT_TRUE(is_ok(client.command(kCmdPing)));
    } else {
      EXPECT_EQ(error_number(r), 1045);
      EXPECT_NE(r.payload.find("Access denied for user '" + std::string(c.user) + "'"),
                std::string::npos);
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

TEST(OrvexPeerAuth, WithoutAccountsAnyUserNeedsAnEmptyPassword) {
  PeerProcess peer({"--database", "somedb"});
  ASSERT_TRUE(peer.running()) << peer.error();
  Client anyone(peer);
  // The flags repeat the default value because the database is the argument after them.
  anyone.send_auth("whoever", nullptr, 0x2005, "somedb");
  EXPECT_TRUE(is_ok(anyone.reply()));
  Client with_password(peer);
  with_password.send_auth("whoever", "pw");
  EXPECT_EQ(error_number(with_password.reply()), 1045);
}

TEST(OrvexPeerCommands, AnswersEachCommandInSequence) {
  PeerProcess peer({"--user", "alice:pw", "--user", "bob:", "--database", "test", "--database", "otherdb"});
  ASSERT_TRUE(peer.running()) << peer.error();
  Client c(peer);
  c.send_auth("alice", "pw");
  ASSERT_TRUE(is_ok(c.reply()));

  const wire::Packet ping = c.command(kCmdPing);
  EXPECT_EQ(ping.seq, 1);
  EXPECT_EQ(ping.payload, Bytes("\x00\x00\x00\x02\x00", 5));  // 0 rows, id 0, autocommit
  EXPECT_TRUE(is_ok(c.command(kCmdSelectDb, "test")));
  EXPECT_EQ(error_number(c.command(kCmdSelectDb, "")), 1046);
  const wire::Packet stat = c.command(kCmdStatistics);
  EXPECT_EQ(stat.payload.rfind("Uptime: ", 0), 0u) << stat.payload;
  // The count covers this connection alone, as no other client is open on this peer.
  EXPECT_NE(stat.payload.find("Threads: 1"), std::string::npos) << stat.payload;
  // Unknown or empty commands get an error; the connection stays usable.
  EXPECT_EQ(error_number(c.command(5, "test")), 1047);
  EXPECT_EQ(error_number(c.command(200)), 1047);
  ASSERT_TRUE(c.ch->write_packet("", 0));
  EXPECT_EQ(error_number(c.reply()), 1047);

  // Change user: user, zero, scramble of the greeting's challenge, zero, database.
  auto change = [&](const char* user, const char* password) {
    char s[32] = "";
    // The challenge is sent once, in the greeting, so each change of user on this connection is
    // answered with the same one.
    scramble(s, c.greeting.challenge.c_str(), password, false);
    // The zeros are added as single characters, which a std::string keeps; s is appended up to its
    // own zero.
    return c.command(kCmdChangeUser, std::string(user) + '\0' + s + '\0' + "otherdb");
  };
  EXPECT_TRUE(is_ok(change("bob", "")));
  // Unlike a failed login, a refused change of user leaves the connection open, and the next line
  // uses it again.
  EXPECT_EQ(error_number(change("alice", "wrong")), 1045);
  EXPECT_TRUE(is_ok(change("alice", "pw")));
  EXPECT_EQ(error_number(c.command(kCmdChangeUser, "no terminating zero")), 1043);
  EXPECT_TRUE(is_ok(c.command(kCmdPing)));

  // Written directly because command() would wait for a reply that quit doesn't get.
  ASSERT_TRUE(c.ch->write_packet("\x01", 0));  // quit: no reply, connection closed
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(OrvexPeerCommands, CompressedProtocolAfterTheAuthReply) {
  PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  Client c(peer);
  c.send_auth("u", nullptr, 0x2005 | kCapCompress);
  const wire::Packet ok = c.reply();  // still plain
  ASSERT_TRUE(is_ok(ok));
  // The switch has to come after the OK is read: that reply is still plain and would be misread as
  // a compressed block.
  c.ch->set_compressed(true);
  std::vector<wire::Block> blocks;
  c.ch->set_block_log(&blocks);
  for (int round = 0; round < 2; ++round) {
    c.ch->set_next_block_seq(0);  // a client starts each command's numbering at 0
    const wire::Packet ping = c.command(kCmdPing);
    EXPECT_TRUE(is_ok(ping));
    EXPECT_EQ(ping.seq, 1);
    // A long unknown command compresses well; its error reply is short and stored.
    c.ch->set_next_block_seq(0);
    EXPECT_EQ(error_number(c.command(200, Bytes(5000, 's'))), 1047);
  }
  // Two rounds of two commands give four reply blocks; the blocks that the client sends are not in
  // the log.
  ASSERT_EQ(blocks.size(), 4u);
  for (const wire::Block& b : blocks) {
    // Each command went out as block 0, so each reply is block 1.
    EXPECT_EQ(b.seq, 1);
    EXPECT_EQ(b.uncompressed_length, 0u);  // replies below 50 bytes go out as they are
  }
  // Without compression on the client's side, nothing changes.
  Client plain(peer);
  plain.send_auth("u", nullptr);
  ASSERT_TRUE(is_ok(plain.reply()));
  EXPECT_TRUE(is_ok(plain.command(kCmdPing)));
}

// Full chunks adding up to the peer's 64 MiB limit, then the header of one more: the peer
// can refuse the packet as soon as it sees that header.
Bytes too_large_packet() {
  Bytes out;
  // A payload of exactly kMaxChunk bytes is followed by an empty closing packet in this protocol.
  // The cut keeps the 4-byte header and the data, so that the packet seems to go on.
  const Bytes chunk = wire::frame_packet_at(Bytes(wire::kMaxChunk, 'x'), 1).substr(0, 4 + wire::kMaxChunk);
  for (int i = 0; i < 4; ++i) out += chunk;
  // A header without its data, so the peer must answer before the promised bytes arrive.
  out += chunk.substr(0, 4);
  return out;
}

TEST(OrvexPeerRobustness, MalformedClientsDoNotHurtThePeer) {
  PeerProcess peer({"--user", "alice:pw"});
  ASSERT_TRUE(peer.running()) << peer.error();
  // Each case replaces the login on a new connection. The literals are split before alice because
  // \x00a would be read as one hex escape. Lengths are given because of the zeros: 5 fixed bytes
  // and the name make 10, and its zero 11.
  struct Case {
    const char* name;
    Bytes raw;           // sent after the greeting
    uint16_t error = 0;  // expected error reply, 0 for none (just closed)
  } cases[] = {
      {"empty packet", wire::frame_packet_at("", 1), 1043},
      {"shorter than the fixed part", wire::frame_packet_at("\x05\x20\x00", 1), 1043},
      {"user without zero", wire::frame_packet_at(Bytes("\x05\x20\x00\x00\x00" "alice", 10), 1), 1043},
      {"long scramble", wire::frame_packet_at(Bytes("\x05\x20\x00\x00\x00" "alice\0", 11) + Bytes(500, 'A'), 1), 1045},
      {"truncated header then close", Bytes("\x10\x00", 2)},
      {"header promising more than comes", Bytes("\xff\xff\x00\x01" "abc", 7)},
      {"too large", too_large_packet(), 1153},
      {"out of sequence", wire::frame_packet_at(Bytes("\x05\x20\x00\x00\x00" "alice\0", 11), 2), 1156},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(peer);
    client.ch->write_raw(c.raw);
    // These cases stop in the middle of a packet. Shutting down just the sending side tells the
    // peer that no more will come, while its close can still be read here.
    if (c.error == 0) {
      ::shutdown(client.ch->fd(), SHUT_WR);
      EXPECT_TRUE(client.closed_by_peer());
    } else {
      wire::Packet p;
      ASSERT_EQ(client.ch->read_packet(p, kWait), wire::IoStatus::ok);
      EXPECT_EQ(error_number(p), c.error);
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
  // Garbage in a compressed block after a compressed login.
  {
    Client client(peer);
    client.send_auth("alice", "pw", 0x2005 | kCapCompress);
    ASSERT_TRUE(is_ok(client.reply()));
    // 300 bytes are enough to be compressed. The block header has 3 bytes of length, the number,
    // and 3 bytes of original length, low byte first: 300 is 2c 01 00, and a 1 in byte 4 turns it
    // into 257.
    Bytes bad = wire::frame_block(Bytes(300, 'q'), 0);
    bad[4] = 1;  // wrong length before compression
    client.ch->write_raw(bad);
    EXPECT_TRUE(client.closed_by_peer());
  }
  // A normal login on a new connection shows that the peer survived all of the cases above.
  Client after(peer);
  after.send_auth("alice", "pw");
  EXPECT_TRUE(is_ok(after.reply()));
  // A command that does not start at 0 ends the connection.
  ASSERT_TRUE(after.ch->write_packet("\x0e", 3));
  EXPECT_EQ(error_number(after.reply()), 1156);
  EXPECT_TRUE(after.closed_by_peer());
}

TEST(OrvexPeerConcurrency, ServesManyConnectionsAtOnce) {
  PeerProcess peer({"--user", "alice:pw"});
  ASSERT_TRUE(peer.running()) << peer.error();
  // All connect first, so the sessions overlap, then each logs in and pings.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<Client>(peer));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (auto& c : clients) {
    // Each thread uses its own client alone, and the vector doesn't change while the threads run,
    // so the plain pointers stay valid.
    threads.emplace_back([&good, client = c.get()] {
      client->send_auth("alice", "pw");
      // A failure returns without counting, so 24 at the end means that each client got all its
      // replies.
      if (!is_ok(client->reply())) return;
      for (int i = 0; i < 20; ++i) {
        if (!is_ok(client->command(kCmdPing))) return;
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 24);
  // The threads are over but the 24 connections are still open, so the peer must count them all.
  // Client 0 can be used here because its thread has been joined.
  const wire::Packet stat = clients[0]->command(kCmdStatistics);
  EXPECT_NE(stat.payload.find("Threads: 24"), std::string::npos) << stat.payload;
}

TEST(OrvexPeerShutdown, SigtermEndsConnectionsRemovesTheSocketAndExitsZero) {
  PeerProcess peer;
  ASSERT_TRUE(peer.running()) << peer.error();
  const std::string path = peer.socket_path();
  Client idle(peer);  // logged in and idle
  idle.send_auth("u", nullptr);
  ASSERT_TRUE(is_ok(idle.reply()));
  Client greeted(peer);  // still in the handshake
  struct stat st;
  // The socket file has to exist now, or its absence after the stop would prove nothing.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  EXPECT_EQ(peer.stop(), 0);
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  // closed_by_peer reads once, so this also requires that no packet is sent ahead of the close.
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(greeted.closed_by_peer());
  EXPECT_LT(connect_unix(path), 0);
}

}  // namespace
}  // namespace orvex_test
