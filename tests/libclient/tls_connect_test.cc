// Encrypted connections through the public API: orvex_ssl_set, OPT_SSL_REQUIRED and the
// ssl-* option-file keys against orvex-peer with run-time certificates (verified and
// refused connections, reconnects, compression and large packets inside TLS, reads with
// a time limit), and against the scripted peer for the bytes of the exchange and a
// server that stops in the middle of the handshake.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_net.h"
#include "tests/libclient/client_fixture.h"
#include "tests/peer/scratch_dir.h"
#include "tests/support/peer_process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_certs.h"

namespace {

using client_test::Handle;
using orvex_test::PeerProcess;

// The capability bit that asks for encryption (and that a server offers it with).
constexpr uint32 kCapTls = 0x0800;
constexpr const char *kTlsErrorStart = "SSL connection error: ";

enum class Route { tcp, socket };

orvex_conn *connect_to(orvex_conn *conn, const PeerProcess &peer, Route route) {
  if (route == Route::tcp)
    return orvex_real_connect(conn, "127.0.0.1", "tester", "", nullptr, peer.port(), nullptr, 0);
  return orvex_real_connect(conn, "localhost", "tester", "", nullptr, 0, peer.socket_path().c_str(),
                            0);
}

// The rows of a statement's result, NULL as "(null)"; empty with a failure recorded
// when the statement fails.
std::vector<std::vector<std::string>> rows_of(orvex_conn *conn, const std::string &statement) {
  std::vector<std::vector<std::string>> rows;
  if (orvex_real_query(conn, statement.data(), static_cast<uint32>(statement.size())) != 0) {
    ADD_FAILURE() << statement.substr(0, 60) << ": " << orvex_errno(conn) << " " << orvex_error(conn);
    return rows;
  }
  orvex_result *res = orvex_store_result(conn);
  if (res == nullptr) {
    ADD_FAILURE() << statement.substr(0, 60) << ": no result: " << orvex_error(conn);
    return rows;
  }
  const unsigned columns = orvex_num_fields(res);
  while (orvex_row row = orvex_fetch_row(res)) {
    const uint32 *lengths = orvex_fetch_lengths(res);
    std::vector<std::string> values;
    for (unsigned i = 0; i < columns; ++i)
      values.push_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "(null)");
    rows.push_back(std::move(values));
  }
  orvex_free_result(res);
  return rows;
}

// The one value of a one-row, one-column result, or "" with a failure recorded.
std::string value_of(orvex_conn *conn, const std::string &statement) {
  const auto rows = rows_of(conn, statement);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << statement << ": not one value";
    return "";
  }
  return rows[0][0];
}

// What the peer's process list says of the connection with `thread_id`: its
// encryption column ("(null)" for clear text), or "missing" when it is not listed.
std::string listed_encryption(orvex_conn *lister, uint32 thread_id) {
  orvex_result *res = orvex_list_processes(lister);
  if (res == nullptr) {
    ADD_FAILURE() << "process list: " << orvex_error(lister);
    return "missing";
  }
  std::string found = "missing";
  while (orvex_row row = orvex_fetch_row(res)) {
    if (orvex_num_fields(res) == 9 && row[0] != nullptr && std::to_string(thread_id) == row[0])
      found = row[8] != nullptr ? row[8] : "(null)";
  }
  orvex_free_result(res);
  return found;
}

// orvex-peer in four set-ups, each started when a test first asks for it: with the
// test certificate, with a certificate for another server's name, without encryption,
// and requiring client certificates.
class TlsConnect : public ::testing::Test {
 protected:
  enum class Peer { tls, elsewhere, clear, client_certs };

  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    ASSERT_TRUE(certs_.ok()) << certs_.error();
  }

  PeerProcess &peer(Peer which) {
    std::unique_ptr<PeerProcess> &slot = peers_[static_cast<int>(which)];
    if (slot == nullptr) {
      PeerProcess::Options o;
      o.tcp = true;
      if (which == Peer::elsewhere)
        o.args = {"--ssl-cert", certs_.elsewhere_cert, "--ssl-key", certs_.elsewhere_key};
      else if (which != Peer::clear)
        o.args = {"--ssl-cert", certs_.server_cert, "--ssl-key", certs_.server_key};
      if (which == Peer::client_certs) o.args.insert(o.args.end(), {"--ssl-ca", certs_.ca});
      slot = std::make_unique<PeerProcess>(o);
      EXPECT_TRUE(slot->running()) << slot->error();
    }
    return *slot;
  }

  // Connects a fresh `conn` to peer `which` by `route` after `settings` were made;
  // connect's result (null also when the peer did not start).
  orvex_conn *connect_with(orvex_conn *conn, Peer which, Route route,
                           const std::function<void(orvex_conn *)> &settings) {
    PeerProcess &p = peer(which);
    if (!p.running()) return nullptr;
    settings(conn);
    return connect_to(conn, p, route);
  }
  // The settings of a connection verified with the CA file `ca`.
  static std::function<void(orvex_conn *)> verified_by(const std::string &ca) {
    return [ca](orvex_conn *c) { orvex_ssl_set(c, nullptr, nullptr, ca.c_str(), nullptr, nullptr); };
  }

  // A text of the option file <scratch>/<name>; returns its path.
  std::string write_file(const char *name, const std::string &body) {
    const std::string path = scratch_.path + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
      fputs(body.c_str(), f);
      fclose(f);
    }
    return path;
  }

  orvex_test::ScratchDir scratch_;
  orvex_test::TestCerts certs_{scratch_.path};
  std::unique_ptr<PeerProcess> peers_[4];
};

TEST_F(TlsConnect, AnEncryptedConnectionRunsStatementsAndNamesItsCipher) {
  struct Case {
    const char *what;
    Peer peer;
    Route route;
    std::function<void(orvex_conn *)> settings;
  } cases[] = {
      {"verified with a CA file, by address", Peer::tls, Route::tcp,
       verified_by(certs_.ca)},
      {"verified with a CA file, over the socket as localhost", Peer::tls, Route::socket,
       verified_by(certs_.ca)},
      {"verified with a CA directory", Peer::tls, Route::tcp,
       [&](orvex_conn *c) { orvex_ssl_set(c, nullptr, nullptr, nullptr, certs_.ca_dir.c_str(), nullptr); }},
      {"required only: encrypted, the server not authenticated", Peer::elsewhere, Route::tcp,
       [&](orvex_conn *c) { orvex_options(c, OPT_SSL_REQUIRED, nullptr); }},
      {"a cipher list only", Peer::tls, Route::tcp,
       [&](orvex_conn *c) { orvex_ssl_set(c, nullptr, nullptr, nullptr, nullptr, "HIGH"); }},
      {"a client certificate for a peer that requires one", Peer::client_certs, Route::tcp,
       [&](orvex_conn *c) {
         orvex_ssl_set(c, certs_.client_key.c_str(), certs_.client_cert.c_str(), certs_.ca.c_str(),
                       nullptr, nullptr);
         const uint32 required = 1;
         orvex_options(c, OPT_SSL_REQUIRED, &required);
       }},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    Handle conn;
    ASSERT_EQ(connect_with(conn.get(), tc.peer, tc.route, tc.settings), conn.get())
        << orvex_error(conn.get());
    const char *cipher = orvex_get_ssl_cipher(conn.get());
    ASSERT_NE(cipher, nullptr);
    EXPECT_NE(conn->client_flag & kCapTls, 0u);
    EXPECT_EQ(value_of(conn.get(), "select 6 * 7"), "42");
    // The server sees the same: its process list names the cipher.
    EXPECT_NE(listed_encryption(conn.get(), orvex_thread_id(conn.get())).find(cipher), std::string::npos);
  }

  // Without any setting a connection to the same peer is clear text, as it always was.
  Handle clear;
  ASSERT_EQ(connect_to(clear.get(), peer(Peer::tls), Route::tcp), clear.get()) << orvex_error(clear.get());
  EXPECT_EQ(orvex_get_ssl_cipher(clear.get()), nullptr);
  EXPECT_EQ(clear->client_flag & kCapTls, 0u);
  EXPECT_EQ(listed_encryption(clear.get(), orvex_thread_id(clear.get())), "(null)");
  // So is one that gives settings to a server without encryption, unless it is required.
  Handle unoffered;
  orvex_ssl_set(unoffered.get(), nullptr, nullptr, certs_.ca.c_str(), nullptr, nullptr);
  ASSERT_EQ(connect_to(unoffered.get(), peer(Peer::clear), Route::tcp), unoffered.get())
      << orvex_error(unoffered.get());
  EXPECT_EQ(orvex_get_ssl_cipher(unoffered.get()), nullptr);
  EXPECT_EQ(value_of(unoffered.get(), "select 1"), "1");
  // Before a connect and after the close there is no cipher to name.
  Handle never;
  EXPECT_EQ(orvex_get_ssl_cipher(never.get()), nullptr);
}

TEST_F(TlsConnect, RefusalsFailTheConnectWith2026AndTheReason) {
  const std::string missing = scratch_.path + "/missing.pem";
  struct Case {
    const char *what;
    Peer peer;
    Route route;
    std::function<void(orvex_conn *)> settings;
    const char *reason;  // part of the error text
  } cases[] = {
      {"a CA that did not sign the server's certificate", Peer::tls, Route::tcp,
       verified_by(certs_.other_ca),
       "does not verify"},
      {"a certificate for another server, by address", Peer::elsewhere, Route::tcp,
       verified_by(certs_.ca),
       "IP address mismatch"},
      {"a certificate for another server, by name", Peer::elsewhere, Route::socket,
       verified_by(certs_.ca),
       "hostname mismatch"},
      {"encryption required by a server without it", Peer::clear, Route::tcp,
       [&](orvex_conn *c) { orvex_options(c, OPT_SSL_REQUIRED, nullptr); },
       "the server does not offer encryption"},
      {"encryption required with a CA, by a server without it", Peer::clear, Route::socket,
       [&](orvex_conn *c) {
         orvex_ssl_set(c, nullptr, nullptr, certs_.ca.c_str(), nullptr, nullptr);
         orvex_options(c, OPT_SSL_REQUIRED, nullptr);
       },
       "the server does not offer encryption"},
      {"a client certificate required and missing", Peer::client_certs, Route::tcp,
       verified_by(certs_.ca),
       "certificate required"},
      {"a CA file that does not exist", Peer::tls, Route::tcp,
       verified_by(missing),
       "cannot use the CA file"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(peer(tc.peer).running());
    Handle conn;
    EXPECT_EQ(connect_with(conn.get(), tc.peer, tc.route, tc.settings), nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), 2026u);
    const std::string text = orvex_error(conn.get());
    EXPECT_EQ(text.rfind(kTlsErrorStart, 0), 0u) << text;
    EXPECT_NE(text.find(tc.reason), std::string::npos) << text;
    EXPECT_EQ(conn->net.vio, nullptr);
    EXPECT_TRUE(client_test::options_are_empty(conn.get()));
  }
}

// A reconnect runs on the settings of the first connect: the new connection is
// encrypted and verified again.
TEST_F(TlsConnect, AReconnectIsEncryptedAgain) {
  PeerProcess &p = peer(Peer::tls);
  ASSERT_TRUE(p.running());
  Handle conn;
  orvex_ssl_set(conn.get(), nullptr, nullptr, certs_.ca.c_str(), nullptr, nullptr);
  ASSERT_EQ(connect_to(conn.get(), p, Route::tcp), conn.get()) << orvex_error(conn.get());
  const uint32 first = orvex_thread_id(conn.get());

  Handle killer;
  ASSERT_EQ(connect_to(killer.get(), p, Route::socket), killer.get()) << orvex_error(killer.get());
  ASSERT_EQ(orvex_kill(killer.get(), first), 0) << orvex_error(killer.get());
  // The first command after the kill finds the link gone (the reply never comes), the
  // next one reconnects.
  if (orvex_query(conn.get(), "select 1") == 0) orvex_free_result(orvex_store_result(conn.get()));
  EXPECT_EQ(value_of(conn.get(), "select 2"), "2");
  EXPECT_NE(orvex_thread_id(conn.get()), first);
  const char *cipher = orvex_get_ssl_cipher(conn.get());
  ASSERT_NE(cipher, nullptr);
  EXPECT_NE(listed_encryption(killer.get(), orvex_thread_id(conn.get())).find(cipher), std::string::npos);
}

// The members of an encrypted connection's master/slave group connect with its
// settings: encrypted and verified, and not at all where encryption is required and a
// member's server does not offer it.
TEST_F(TlsConnect, GroupMembersAreEncryptedLikeTheHandle) {
  PeerProcess &tls = peer(Peer::tls);
  PeerProcess &clear = peer(Peer::clear);
  ASSERT_TRUE(tls.running());
  ASSERT_TRUE(clear.running());
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "encryption required" : "encryption not required");
    Handle conn;
    orvex_ssl_set(conn.get(), nullptr, nullptr, certs_.ca.c_str(), nullptr, nullptr);
    if (required) orvex_options(conn.get(), OPT_SSL_REQUIRED, nullptr);
    ASSERT_EQ(connect_to(conn.get(), tls, Route::socket), conn.get()) << orvex_error(conn.get());
    ASSERT_EQ(orvex_set_master(conn.get(), "127.0.0.1", tls.port(), nullptr, nullptr), 0);
    ASSERT_EQ(orvex_add_slave(conn.get(), "127.0.0.1", clear.port(), nullptr, nullptr), 0);
    ASSERT_EQ(orvex_master_query(conn.get(), "select 'master'", 15), 0) << orvex_error(conn.get());
    orvex_free_result(orvex_store_result(conn.get()));
    EXPECT_NE(orvex_get_ssl_cipher(conn->master_conn), nullptr);
    orvex_conn *slave = conn->slave_ring_next;
    ASSERT_NE(slave, conn.get());
    const int sent = orvex_slave_query(conn.get(), "select 'slave'", 14);
    if (required) {
      EXPECT_NE(sent, 0);
      EXPECT_EQ(slave->net.vio, nullptr);
      EXPECT_NE(std::string(orvex_error(slave)).find("does not offer encryption"), std::string::npos)
          << orvex_error(slave);
    } else {
      ASSERT_EQ(sent, 0) << orvex_error(conn.get());
      orvex_free_result(orvex_store_result(conn.get()));
      EXPECT_EQ(orvex_get_ssl_cipher(slave), nullptr);
    }
  }
}

// Packets far larger than a TLS record, with and without compression inside TLS: a
// 20 MB statement, and the same 20 MB back in its row.
TEST_F(TlsConnect, CompressionAndLargePacketsTravelInsideTls) {
  PeerProcess &p = peer(Peer::tls);
  ASSERT_TRUE(p.running());
  std::mt19937 gen(7);
  std::string value(20u << 20, 'a');
  for (char &ch : value) ch = static_cast<char>('a' + gen() % 26);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "not compressed");
    Handle conn;
    orvex_ssl_set(conn.get(), nullptr, nullptr, certs_.ca.c_str(), nullptr, nullptr);
    if (compress) orvex_options(conn.get(), OPT_COMPRESS, nullptr);
    ASSERT_EQ(connect_to(conn.get(), p, Route::tcp), conn.get()) << orvex_error(conn.get());
    ASSERT_NE(orvex_get_ssl_cipher(conn.get()), nullptr);
    EXPECT_EQ(conn->net.compress, compress);
    const auto rows = rows_of(conn.get(), "select '" + value + "', length('" + value + "')");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0][0] == value);
    EXPECT_EQ(rows[0][1], std::to_string(value.size()));
    EXPECT_EQ(value_of(conn.get(), "select 'after'"), "after");
  }
}

// With a time limit on reads, the wait before each packet must see input that TLS has
// already taken off the socket: a result whose rows all arrived in a few records is
// read to its end at once, not after a time-out.
TEST_F(TlsConnect, ReadsWithATimeLimitSeeInputTlsAlreadyHolds) {
  PeerProcess &p = peer(Peer::tls);
  ASSERT_TRUE(p.running());
  const uint32 saved = net_read_timeout;
  net_read_timeout = 10;
  Handle conn;
  orvex_ssl_set(conn.get(), nullptr, nullptr, certs_.ca.c_str(), nullptr, nullptr);
  ASSERT_EQ(connect_to(conn.get(), p, Route::tcp), conn.get()) << orvex_error(conn.get());
  net_read_timeout = saved;
  ASSERT_EQ(conn->net.read_timeout, 10u);
  const char *statement =
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
      "select i, 'row' from n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(orvex_query(conn.get(), statement), 0) << orvex_error(conn.get());
    orvex_result *res = orvex_use_result(conn.get());
    ASSERT_NE(res, nullptr) << orvex_error(conn.get());
    uint64 count = 0;
    while (orvex_fetch_row(res) != nullptr) ++count;
    EXPECT_EQ(count, 3000u) << orvex_errno(conn.get()) << " " << orvex_error(conn.get());
    orvex_free_result(res);
  }
  EXPECT_EQ(value_of(conn.get(), "select 'after'"), "after");
}

TEST_F(TlsConnect, OptionFileKeysSetUpEncryption) {
  struct Case {
    const char *what;
    Peer peer;
    std::string lines;    // the body of group [client]
    const char *refusal;  // part of the 2026 text, or null for an encrypted connection
  } cases[] = {
      {"a CA file", Peer::tls, "ssl-ca=" + certs_.ca + "\n", nullptr},
      {"a CA directory and a cipher list", Peer::tls,
       "ssl_capath=" + certs_.ca_dir + "\nssl-cipher=HIGH\n", nullptr},
      {"a client certificate and its key", Peer::client_certs,
       "ssl-ca=" + certs_.ca + "\nssl-cert=" + certs_.client_cert + "\nssl-key=" + certs_.client_key + "\n",
       nullptr},
      {"the wrong CA", Peer::tls, "SSL-CA=" + certs_.other_ca + "\n", "does not verify"},
      {"a cipher list that names no cipher", Peer::tls, "ssl-cipher=NO-SUCH-CIPHER\n", "no usable cipher"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    PeerProcess &p = peer(tc.peer);
    ASSERT_TRUE(p.running());
    const std::string file = write_file("tls.cnf", "[client]\n" + tc.lines);
    Handle conn;
    ASSERT_EQ(orvex_options(conn.get(), OPT_OPTION_FILE, file.c_str()), 0);
    orvex_conn *connected = connect_to(conn.get(), p, Route::tcp);
    if (tc.refusal == nullptr) {
      ASSERT_EQ(connected, conn.get()) << orvex_error(conn.get());
      EXPECT_NE(orvex_get_ssl_cipher(conn.get()), nullptr);
      EXPECT_EQ(value_of(conn.get(), "select 'in tls'"), "in tls");
    } else {
      EXPECT_EQ(connected, nullptr);
      EXPECT_EQ(orvex_errno(conn.get()), 2026u);
      EXPECT_NE(std::string(orvex_error(conn.get())).find(tc.refusal), std::string::npos)
          << orvex_error(conn.get());
    }
  }
}

#ifdef ORVEX_THREAD_SAFE
// Threads that each open encrypted connections at once, sharing nothing but the
// library (and OpenSSL's process-wide state underneath).
class TlsConnectThreads : public TlsConnect {};

TEST_F(TlsConnectThreads, EachThreadConnectsEncryptedAndVerified) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  PeerProcess &p = peer(Peer::tls);
  ASSERT_TRUE(p.running());
  orvex_close(orvex_init(nullptr));  // the one-time set-up, before the threads
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        orvex_conn *conn = orvex_init(nullptr);
        orvex_ssl_set(conn, nullptr, nullptr, certs_.ca.c_str(), nullptr, nullptr);
        orvex_options(conn, OPT_SSL_REQUIRED, nullptr);
        const std::string expected = std::to_string(t * 100 + round);
        if (connect_to(conn, p, t % 2 == 0 ? Route::tcp : Route::socket) != conn) {
          failures[t] = std::string("connect: ") + orvex_error(conn);
        } else if (orvex_get_ssl_cipher(conn) == nullptr) {
          failures[t] = "not encrypted";
        } else if (orvex_query(conn, ("select " + expected).c_str()) != 0) {
          failures[t] = std::string("query: ") + orvex_error(conn);
        } else {
          orvex_result *res = orvex_store_result(conn);
          orvex_row row = res != nullptr ? orvex_fetch_row(res) : nullptr;
          if (row == nullptr || row[0] == nullptr || expected != row[0]) failures[t] = "wrong value";
          orvex_free_result(res);
        }
        orvex_close(conn);
      }
      orvex_thread_end();
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}
#endif

// The scripted peer's greeting offers encryption.
orvex_test::Greeting offering_tls() {
  orvex_test::Greeting g;
  g.capabilities = orvex_test::kDefaultServerCaps | kCapTls;
  return g;
}

// A client that asks sends the short request (its capability flags with the TLS bit,
// sequence number 1) and then only TLS: a server that stops in the middle of the
// handshake fails the connect with the reason, and no clear-text login follows.
TEST(TlsConnectScripted, AServerThatStopsInTheHandshakeFailsTheConnect) {
  using orvex_test::Script;
  struct Case {
    const char *what;
    std::function<void(Script &)> after_hello;
    const char *reason;
  } cases[] = {
      {"closes", [](Script &s) { s.close(); }, "the server closed the connection"},
      {"answers with what is not TLS",
       [](Script &s) { s.send_bytes("HTTP/1.0 400 Bad Request\r\n\r\n").wait_for_close(); },
       "TLS handshake failed"},
      {"goes silent", [](Script &s) { s.silence(std::chrono::milliseconds(3000)).close(); },
       "no answer from the server in 1 s"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    Script script;
    script.send_packet(orvex_test::greeting(offering_tls()), 0).expect_packet().read_bytes(3);
    tc.after_hello(script);
    orvex_test::ScriptedPeer peer(script);
    Handle conn;
    ASSERT_EQ(orvex_options(conn.get(), OPT_SSL_REQUIRED, nullptr), 0);
    const uint32 timeout = 1;
    ASSERT_EQ(orvex_options(conn.get(), OPT_CONNECT_TIMEOUT, &timeout), 0);
    EXPECT_EQ(client_test::connect_to(conn.get(), peer), nullptr);
    EXPECT_EQ(orvex_errno(conn.get()), 2026u);
    EXPECT_NE(std::string(orvex_error(conn.get())).find(tc.reason), std::string::npos)
        << orvex_error(conn.get());
    ASSERT_TRUE(peer.wait_finished());
    const orvex_test::Transcript t = peer.transcript();
    ASSERT_EQ(t.packets.size(), 1u);
    EXPECT_EQ(t.packets[0].seq, 1);
    // The flags a clear-text login would send (0x0001, long flags, status in replies),
    // with the TLS bit.
    EXPECT_EQ(t.packets[0].payload, std::string("\x05\x28", 2));
    // A TLS handshake record, version 3.x.
    EXPECT_EQ(t.raw.substr(0, 3), std::string("\x16\x03\x01", 3));
    EXPECT_EQ(t.wire.find("alice"), std::string::npos) << "no user name in clear text";
  }
}

// Without any setting the login a server that offers encryption gets is the
// clear-text one it always was, byte for byte, also when the caller's flags carry the
// bit that asks for encryption.
TEST(TlsConnectScripted, WithoutSettingsTheLoginIsUnchanged) {
  using orvex_test::Script;
  struct Case {
    const char *what;
    orvex_test::Greeting greeting;
    unsigned flags;
  } cases[] = {
      {"a server without encryption", orvex_test::Greeting{}, 0},
      {"a server that offers it", offering_tls(), 0},
      {"the caller's flags with the bit", offering_tls(), kCapTls},
  };
  std::vector<std::string> logins;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    Script script;
    script.login(tc.greeting).wait_for_close();
    orvex_test::ScriptedPeer peer(script);
    Handle conn;
    ASSERT_EQ(client_test::connect_to(conn.get(), peer, "alice", "", nullptr, tc.flags), conn.get())
        << orvex_error(conn.get());
    EXPECT_EQ(orvex_get_ssl_cipher(conn.get()), nullptr);
    EXPECT_EQ(conn->client_flag & kCapTls, 0u);
    orvex_close(conn.get());
    ASSERT_TRUE(peer.wait_finished());
    const orvex_test::Transcript t = peer.transcript();
    ASSERT_EQ(t.packets.size(), 1u);
    EXPECT_EQ(t.packets[0].seq, 1);
    logins.push_back(t.packets[0].payload);
  }
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[1], logins[0]);
  EXPECT_EQ(logins[2], logins[0]);
}

}  // namespace
