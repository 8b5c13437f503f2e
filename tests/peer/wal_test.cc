// orvex-peer keeps each database's write-ahead log bounded while readers never stop:
// with several connections always inside a read, a writer's log must still be
// checkpointed and started over instead of growing with every statement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/peer/scratch_dir.h"
#include "tests/peer/sql_client.h"

namespace orvex_test {
namespace {

SqlClient::Options in_db(std::string db) {
  SqlClient::Options o;
  o.db = std::move(db);
  return o;
}

off_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A peer with database "work" in a data directory of the test's own, where the test
// can watch the database's log file.
class PeerWal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    const std::string data = scratch_.path + "/data";
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"--datadir", data, "--database", "work"});
    ASSERT_TRUE(peer_->running()) << peer_->error();
    wal_ = data + "/work.sqlite-wal";
  }
  off_t log_size() const { return file_size(wal_); }

  ScratchDir scratch_;
  std::unique_ptr<PeerProcess> peer_;
  std::string wal_;
};

TEST_F(PeerWal, StaysBoundedUnderConstantReaders) {
  const PeerProcess& peer = *peer_;
  SqlClient writer(peer, in_db("work"));
  ASSERT_TRUE(writer.logged_in()) << describe(writer.login());
  ASSERT_EQ(writer.query("create table small (v int)").kind, Reply::Kind::ok);
  ASSERT_EQ(writer.query("insert into small values (1), (2), (3)").kind, Reply::Kind::ok);
  ASSERT_EQ(writer.query("create table big (v blob)").kind, Reply::Kind::ok);

  // Each reader statement keeps a read open for a while; together the readers leave
  // the log hardly a moment without one.
  constexpr int kReaders = 6;
  const char* const kRead =
      "select count(*) from small, (with recursive c(x) as (select 1 union all select x + 1 from c "
      "limit 3000) select x from c)";
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      SqlClient reader(peer, in_db("work"));
      while (!stop && reader.logged_in()) {
        if (reader.query(kRead).kind != Reply::Kind::result) break;
        reads++;
      }
    });
  }

  // 96 MB written in 256 KB statements; the table itself stays small.
  constexpr int kStatements = 384;
  off_t largest = 0;
  for (int i = 0; i < kStatements; ++i) {
    const Reply r = writer.query(i % 8 == 7 ? "delete from big" : "insert into big values (randomblob(262144))");
    ASSERT_EQ(r.kind, Reply::Kind::ok) << describe(r);
    largest = std::max(largest, log_size());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), kReaders);
  // The bound: the log is started over once a statement leaves it past 16 MB.
  EXPECT_LT(largest, off_t{17} << 20) << "largest log: " << (largest >> 20) << " MB";
}

// A transaction left open keeps its snapshot, so the log cannot start over while it
// lasts; the writer goes on without waiting for it, and once it ends the log comes
// back within its bound.
TEST_F(PeerWal, IsStartedOverOnceAnOpenTransactionEnds) {
  SqlClient writer(*peer_, in_db("work"));
  SqlClient holder(*peer_, in_db("work"));
  ASSERT_EQ(writer.query("create table big (v blob)").kind, Reply::Kind::ok);
  ASSERT_EQ(holder.query("begin").kind, Reply::Kind::ok);
  ASSERT_EQ(holder.query("select count(*) from big").kind, Reply::Kind::result);

  const char* const kWrite = "insert into big values (randomblob(262144))";
  for (int i = 0; i < 128; ++i) ASSERT_EQ(writer.query(kWrite).kind, Reply::Kind::ok) << i;
  EXPECT_GT(log_size(), off_t{24} << 20);  // held by the open snapshot
  ASSERT_EQ(holder.query("commit").kind, Reply::Kind::ok);

  // Within a few statements the log is back within its bound and stays there.
  off_t largest_after = 0;
  for (int i = 0; i < 96; ++i) {
    ASSERT_EQ(writer.query(kWrite).kind, Reply::Kind::ok) << i;
    if (i >= 8) largest_after = std::max(largest_after, log_size());
  }
  EXPECT_LT(largest_after, off_t{17} << 20) << "largest log after the commit: " << (largest_after >> 20) << " MB";
}

}  // namespace
}  // namespace orvex_test
