// Many threads connecting at once, each with its own character set and definition
// directory (orvexclient_r only). A connection's directory is its own setting: the
// process-wide charsets_dir is only read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ka_charset.h"
#include "orvex.h"
#include "tests/kasys/child_files.h"
#include "tests/support/protocol_pieces.h"
#include "tests/support/scripted_peer.h"

namespace {

#ifdef ORVEX_THREAD_SAFE

const char kShippedSets[] = ORVEX_SOURCE_DIR "/charsets/";

// A private definition directory holding `count` sets named prefix0, prefix1, ...,
// each a copy of a shipped table; removed with the object.
class PrivateSets {
 public:
  PrivateSets(const std::string &prefix, unsigned first_number, int count) {
    char pattern[] = "/tmp/orvex-thread-sets-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    const std::string table = kasys_test::read_file(std::string(kShippedSets) + "latin2.conf");
    std::string index;
    for (int i = 0; i < count; i++) {
      std::string name = prefix + std::to_string(i);
      index += name + " " + std::to_string(first_number + static_cast<unsigned>(i)) + "\n";
      kasys_test::write_file(dir_ + name + ".conf", table);
    }
    kasys_test::write_file(dir_ + "Index", index);
  }
  ~PrivateSets() { EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

// Half the threads name sets that only their own directory holds, a new one on every
// connect; the other half name shipped sets from the process-wide directory. Every
// connection gets the set it named, and charsets_dir keeps its value throughout.
TEST(ConnectCharsetThreads, EachConnectionUsesItsOwnDirectory) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 8;
  const char *const shipped[] = {"latin2", "cp1251", "greek", "koi8r", "cp866", "cp1250"};

  orvex_test::Script script;
  script.login().wait_for_close();
  orvex_test::ScriptedPeer peer(script);
  std::vector<std::unique_ptr<PrivateSets>> dirs;
  for (int t = 0; t < kThreads; t += 2) {
    dirs.push_back(std::make_unique<PrivateSets>("t" + std::to_string(t) + "_",
                                                 static_cast<unsigned>(100 + t * kRounds),
                                                 kRounds));
  }

  const char *saved_dir = charsets_dir;
  charsets_dir = kShippedSets;
  orvex_close(orvex_init(nullptr));  // the one-time set-up, before the threads
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      waiting--;
      while (waiting.load() > 0) {
      }
      for (int round = 0; round < kRounds && failures[t].empty(); round++) {
        const bool own = t % 2 == 0;
        std::string name = own ? "t" + std::to_string(t) + "_" + std::to_string(round)
                               : shipped[(t / 2 + round) % 6];
        orvex_conn *conn = orvex_init(nullptr);
        if (own) {
          const std::string &dir = dirs[static_cast<size_t>(t / 2)]->dir();
          orvex_options(conn, OPT_CHARSET_DIR, dir.c_str());
        }
        orvex_options(conn, OPT_CHARSET_NAME, name.c_str());
        if (orvex_real_connect(conn, "localhost", "alice", "", nullptr, 0,
                               peer.socket_path().c_str(), 0) == nullptr) {
          failures[t] = name + ": " + orvex_error(conn);
        } else if (name != orvex_character_set_name(conn)) {
          failures[t] = name + ": got " + orvex_character_set_name(conn);
        }
        orvex_close(conn);
      }
      orvex_thread_end();
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_STREQ(charsets_dir, kShippedSets);
  charsets_dir = saved_dir;
}

#endif  // ORVEX_THREAD_SAFE

}  // namespace
