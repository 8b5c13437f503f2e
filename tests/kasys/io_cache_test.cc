// The buffered file cache and its utilities: buffer sizing, block alignment, reads
// and writes through the slow paths, positioning, append caches, line reading,
// formatted output, temporary-file caches and (thread-safe build) shared reading.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ka_error.h"
#include "ka_files.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "ka_thread.h"
#include "tests/kasys/child_files.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::report_capture;

// All bits set: the file_end of a cache whose file length was not looked up, as with a writer or
// under KA_SKIP_FILE_SIZE.
constexpr ka_off_t kUnknown = ~ka_off_t{0};

// Deterministic bytes that differ from block to block.
std::string Pattern(size_t n, unsigned seed = 1) {
  std::string bytes(n, '\0');
  unsigned x = seed;
  for (char &c : bytes) {
    // Unsigned arithmetic wraps, so the sequence is the same on each run. The byte is taken from
    // bit 16 upwards because the low eight bits of such a generator repeat every 256 steps, which
    // would make all blocks look alike and hide a block delivered from the wrong offset.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

using kasys_test::read_file;

// Reads count bytes through the cache; the bytes delivered go to out.
int Read(io_cache *cache, size_t count, std::string *out) {
  std::string buf(count, '\0');
  int rc = ka_b_read(cache, buf.data(), static_cast<unsigned>(count));
  // After a failed read cache->error holds the number of bytes that were still delivered, or -1
  // for a real error, so only a positive value counts as data. The bytes are appended to out,
  // which is why tests clear it between unrelated reads.
  size_t got = rc == 0 ? count : (cache->error > 0 ? static_cast<size_t>(cache->error) : 0);
  out->append(buf, 0, got);
  return rc;
}

int Write(io_cache *cache, const std::string &bytes) {
  return ka_b_write(cache, bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Gives each test its own directory and watches for leaked descriptors. A descriptor from OpenFile
// belongs to fds_ and is closed in TearDown; a test that closes one earlier must also pop it, or
// it would be closed twice. end_io_cache does not close the descriptor it was given.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ka_init());
    char pattern[] = "/tmp/ka_cache_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The baseline is taken per test because ka_file_opened counts for the whole process.
    files_before_ = ka_file_opened;
  }
  void TearDown() override {
    // Closing comes before the comparison, so a difference means a descriptor that neither fds_
    // nor the test itself closed.
    for (int fd : fds_) ka_close(fd, 0);
    EXPECT_EQ(ka_file_opened, files_before_) << "descriptors left open";
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  // Creates name with content and opens it read-write (not for appending).
  int OpenFile(const std::string &name, const std::string &content) {
    // Content is written through stdio, which leaves ka_file_opened alone. Mode "wb" empties an
    // existing file, so a loop can use the same name for each of its cases.
    FILE *f = fopen(Path(name).c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return -1;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    int fd = ka_open(Path(name).c_str(), O_RDWR, KA_REPORT_ERROR);
    EXPECT_GE(fd, 0);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::vector<std::string> DirectoryNames() const {
    std::vector<std::string> names;
    DIR *d = opendir(dir_.c_str());
    // A directory that cannot be opened yields an empty list, the same as an empty directory.
    while (dirent *e = d != nullptr ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  }

  std::string dir_;
  std::vector<int> fds_;
  int files_before_ = 0;
};

// Sizes come out as multiples of 8192: 65528 becomes 65536 and 10000 becomes 16384. What is left
// of a small file caps the request, so an empty file gets 8192 and a 100-byte file 16384. The cap
// needs the file length, so a writer and KA_SKIP_FILE_SIZE keep the full 65536. An asynchronous
// cache never goes below 16384, even for an empty file.
TEST_F(CacheTest, InitSizesTheBufferToWhatIsLeftOfTheFile) {
  struct {
    const char *what;
    size_t file_size;
    unsigned cachesize;
    int type;
    ka_flags flags;
    char async;
    unsigned expected;
  } cases[] = {
      {"empty file", 0, 65528, IO_CACHE_READ, 0, 0, 8192},
      {"100-byte file", 100, 65528, IO_CACHE_READ, 0, 0, 16384},
      {"large file", 300000, 65528, IO_CACHE_READ, 0, 0, 65536},
      {"default size", 100, 0, IO_CACHE_READ, 0, 0, 16384},
      {"size not looked up", 0, 65528, IO_CACHE_READ, KA_SKIP_FILE_SIZE, 0, 65536},
      {"asynchronous minimum", 0, 65528, IO_CACHE_READ, 0, 1, 16384},
      {"writer", 0, 65528, IO_CACHE_WRITE, 0, 0, 65536},
      {"append cache", 100, 65528, IO_CACHE_READ_APPEND, 0, 0, 16384},
      {"odd size rounded up", 300000, 10000, IO_CACHE_READ, 0, 0, 16384},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = OpenFile("sized", Pattern(c.file_size));
    io_cache cache;
    // KA_SHORT_IO_ERROR is added to each case so that the check of cache.flags below can show it
    // is not kept in the cache.
    ASSERT_EQ(init_io_cache(&cache, fd, c.cachesize, c.type, 0, c.async, c.flags | KA_SHORT_IO_ERROR), 0);
    EXPECT_EQ(cache.buffer_size, c.expected);
    EXPECT_EQ(cache.read_size, c.expected);
    EXPECT_EQ(cache.owns_buffer, 1);
    // The descriptor has not been positioned yet; the first real read or write has to move it to
    // the cache's offset.
    EXPECT_EQ(cache.seek_pending, 1);
    EXPECT_EQ(cache.error, 0);
    EXPECT_EQ(cache.flags & (KA_SHORT_IO_ERROR | KA_FATAL_SHORT_IO | KA_SKIP_FILE_SIZE), 0u);
    const bool looked_up = c.type != IO_CACHE_WRITE && !(c.flags & KA_SKIP_FILE_SIZE);
    EXPECT_EQ(cache.file_end, looked_up ? c.file_size : kUnknown);
    // An append cache holds two buffers of equal size in one allocation, the read half first and
    // the write half directly behind it. The other types use a single buffer for either purpose.
    if (c.type == IO_CACHE_READ_APPEND) {
      EXPECT_EQ(cache.write_buffer, cache.buffer + c.expected);
      EXPECT_EQ(cache.write_end, cache.write_buffer + c.expected);
    } else {
      EXPECT_EQ(cache.write_buffer, cache.buffer);
    }
    // With read_end at the start of the buffer nothing counts as buffered, so the first read has
    // to go to the file.
    EXPECT_EQ(cache.read_end, cache.buffer);
    EXPECT_EQ(end_io_cache(&cache), 0);
    EXPECT_EQ(cache.buffer, nullptr);
    ka_close(fd, 0);
    fds_.pop_back();
  }
}

// A size of 0 falls back to ka_default_record_cache_size, so with both at 0 there is no size at
// all and init returns 1. That differs from 2, which means that the allocation failed. The global
// is put back because later tests in the process depend on it.
TEST_F(CacheTest, InitWithoutAnySizeAllocatesNothing) {
  const unsigned saved = ka_default_record_cache_size;
  ka_default_record_cache_size = 0;
  io_cache cache;
  EXPECT_EQ(init_io_cache(&cache, -1, 0, IO_CACHE_WRITE, 0, 0, 0), 1);
  EXPECT_EQ(cache.buffer, nullptr);
  EXPECT_EQ(cache.owns_buffer, 0);
  ka_default_record_cache_size = saved;
}

// Runs in a child whose address space is capped, so each failure is a real one.
void CheckAllocationDegrades() {
  kasys_test::limit_address_space();
  kasys_test::child_checks check;
  report_capture capture;
  io_cache cache;
  // A gigabyte cannot be had; smaller sizes are tried, and only a failure at the
  // minimum would report (or end the process).
  int rc = init_io_cache(&cache, -1, 1u << 30, IO_CACHE_WRITE, 0, 0, KA_REPORT_ERROR | KA_FAIL_EXIT);
  check.expect(rc == 0, "a smaller buffer is taken");
  // The exact size depends on how much address space the child may use, so the check accepts any
  // multiple of 8192 from 64 MB up to, but not including, the gigabyte asked for.
  check.expect(cache.buffer_size < (1u << 30) && cache.buffer_size >= (64u << 20) && cache.buffer_size % 8192 == 0,
               "the size shrank by quarters: " + std::to_string(cache.buffer_size));
  check.expect(capture.reports().empty(), "nothing is reported");
  end_io_cache(&cache);

#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own bookkeeping needs the heap too
  // With the heap exhausted even the minimum fails: 2, reported once.
  std::vector<void *> hog;
  // Reserved while memory is still available, since push_back could not grow the vector once the
  // heap is full.
  hog.reserve(size_t{1} << 20);
  void *spare = nullptr;
  // Falling piece sizes fill the heap tightly: the 4096-byte and 64-byte pieces take up the gaps
  // that were too small for a megabyte. The last 4096-byte piece is remembered so that it can be
  // given back.
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{64}})
    while (void *p = malloc(piece)) {
      hog.push_back(p);
      if (piece == 4096) spare = p;
    }
  // Room for the hook to record its report, far below the smallest cache.
  if (spare != nullptr) {
    free(spare);
    hog.erase(std::find(hog.begin(), hog.end(), spare));
  }
  rc = init_io_cache(&cache, -1, 1u << 20, IO_CACHE_WRITE, 0, 0, KA_REPORT_ERROR);
  // The report count is taken and the heap released before the checks, because building their
  // messages needs memory again.
  const size_t reports = capture.reports().size();
  for (void *p : hog) free(p);
  check.expect(rc == 2, "no buffer at all gives 2: " + std::to_string(rc));
  check.expect(cache.buffer == nullptr && cache.owns_buffer == 0, "nothing is owned");
  check.expect(reports == 1, "only the last attempt reports: " + std::to_string(reports));
#endif
  check.finish();
}

TEST_F(CacheTest, AllocationDegradesByQuartersBeforeGivingUp) {
  kasys_test::use_memory_limited_children();
  EXPECT_EXIT(CheckAllocationDegrades(), ::testing::ExitedWithCode(0), "");
}

// A writer that starts inside a block gets less room at first, so that its later writes begin on
// block boundaries. With a 65536-byte buffer the room is 65536 - 904 = 64632, and 5000 + 64632 =
// 69632 = 17 * 4096. Writing one byte more than the room forces the buffer out and leaves that
// byte buffered: the file holds 69632 bytes while ka_b_tell says 69633.
TEST_F(CacheTest, WriterAtAnOddOffsetWritesOutUpToABlockBoundary) {
  int fd = OpenFile("aligned", std::string(5000, '-'));
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 65536, IO_CACHE_WRITE, 5000, 0, 0), 0);
  const size_t room = cache.buffer_size - 904;  // 5000 = 4096 + 904
  EXPECT_EQ(cache.write_end, cache.buffer + room);
  const std::string data = Pattern(room + 1);
  ASSERT_EQ(Write(&cache, data), 0);
  struct stat status;
  ASSERT_EQ(fstat(fd, &status), 0);
  EXPECT_EQ(static_cast<size_t>(status.st_size), 5000 + room);
  EXPECT_EQ((5000 + room) % KA_IO_BLOCK_SIZE, 0u);
  EXPECT_EQ(ka_b_tell(&cache), 5000 + room + 1);
  ASSERT_EQ(end_io_cache(&cache), 0);
  EXPECT_EQ(read_file(Path("aligned")), std::string(5000, '-') + data);
}

// The request of 10000 contains two whole 4096-byte blocks, which need no detour through the
// buffer. The later reads of 3000 stay below two blocks and use the buffer, so the final
// comparison covers the change from one path to the other.
TEST_F(CacheTest, ReadOfTwoBlocksOrMoreGoesStraightToTheCaller) {
  const std::string data = Pattern(100000);
  int fd = OpenFile("large", data);
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ, 0, 0, 0), 0);
  ASSERT_EQ(cache.buffer_size, 8192u);
  std::string got;
  ASSERT_EQ(Read(&cache, 10000, &got), 0);
  // 8192 bytes came directly, the remaining 1808 through the buffer that was then
  // filled from offset 8192.
  EXPECT_EQ(cache.file_pos, 8192u);
  EXPECT_EQ(cache.read_pos, cache.buffer + 1808);
  EXPECT_EQ(cache.read_end, cache.buffer + 8192);
  // file_pos is the file offset of the start of the buffer, so the position is 8192 + 1808.
  EXPECT_EQ(ka_b_tell(&cache), 10000u);
  while (got.size() < data.size()) ASSERT_EQ(Read(&cache, std::min<size_t>(3000, data.size() - got.size()), &got), 0);
  EXPECT_EQ(got, data);
  end_io_cache(&cache);
}

// A read beyond the end returns 1, hands over what there was and puts that count in cache.error.
// The position must stop at the file size, not at the offset asked for: reading 6000 of 5000 bytes
// leaves ka_b_tell at 5000. The last case finds out about the end only when a further read after
// 8192 bytes delivers nothing.
TEST_F(CacheTest, ShortReadReportsTheBytesDeliveredAndKeepsItsPlace) {
  struct {
    size_t file_size;
    unsigned cachesize;
    size_t first_read;
  } cases[] = {
      {5000, 8192, 6000},    // through the buffer
      {20000, 8192, 30000},  // straight into the caller's memory
      {0, 8192, 1},
      {8192, 8192, 8193},    // ends exactly at a block boundary
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_size << "-byte file, read of " << c.first_read);
    const std::string data = Pattern(c.file_size, 7);
    int fd = OpenFile("short", data);
    io_cache cache;
    ASSERT_EQ(init_io_cache(&cache, fd, c.cachesize, IO_CACHE_READ, 0, 0, 0), 0);
    std::string got;
    EXPECT_EQ(Read(&cache, c.first_read, &got), 1);
    EXPECT_EQ(cache.error, static_cast<int>(c.file_size));
    EXPECT_EQ(got, data);
    EXPECT_EQ(ka_b_tell(&cache), c.file_size);
    // Nothing is delivered twice, and the end stays the end.
    got.clear();
    EXPECT_EQ(Read(&cache, 1, &got), 1);
    // Zero means a clean end of file with nothing delivered, as opposed to -1 for an error.
    EXPECT_EQ(cache.error, 0);
    EXPECT_EQ(ka_b_get(&cache), KA_B_EOF);
    // The slow path signals the end with a value outside 0 to 255, so it cannot be taken for a
    // data byte.
    EXPECT_EQ(_ka_b_get(&cache), static_cast<int>(0x80000000u));
    end_io_cache(&cache);
    ka_close(fd, 0);
    fds_.pop_back();
  }
}

// The first read of 100 bytes brings all 5000 into the buffer. The seek to 10 then only moves
// read_pos, and the position advances to 60 after 50 bytes, 61 after the single byte and 63 after
// the last two.
TEST_F(CacheTest, SeekInsideTheBufferedDataMakesNoSystemCall) {
  const std::string data = Pattern(5000);
  int fd = OpenFile("seek", data);
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ, 0, 0, 0), 0);
  std::string got;
  ASSERT_EQ(Read(&cache, 100, &got), 0);
  // Emptying the file behind the cache's back shows that no further read happens.
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ka_b_seek(&cache, 10);
  EXPECT_EQ(cache.seek_pending, 0);
  got.clear();
  ASSERT_EQ(Read(&cache, 50, &got), 0);
  EXPECT_EQ(got, data.substr(10, 50));
  EXPECT_EQ(ka_b_tell(&cache), 60u);
  // The exported slow paths serve from the buffer too when it holds enough.
  EXPECT_EQ(_ka_b_get(&cache), static_cast<unsigned char>(data[60]));
  char two[2];
  EXPECT_EQ(_ka_b_read(&cache, two, 2), 0);
  EXPECT_EQ(std::string(two, 2), data.substr(61, 2));

  ka_b_seek(&cache, 6000);  // outside the buffer: emptied, the descriptor must move
  EXPECT_EQ(cache.seek_pending, 1);
  EXPECT_EQ(cache.read_pos, cache.read_end);
  EXPECT_EQ(ka_b_tell(&cache), 6000u);
  end_io_cache(&cache);
}

// The size lists are cycled through and mix requests below, at and above the buffer size, so fast
// path, refill and direct transfer follow one another in changing order. 200003 is no multiple of
// the block size, so a partial block remains: in the last case 24 writes of 8192 make 196608, and
// the final one carries 3395 bytes.
TEST_F(CacheTest, WrittenDataReadsBackAfterReinit) {
  struct {
    unsigned cachesize;
    std::vector<size_t> write_sizes;
    std::vector<size_t> read_sizes;
  } cases[] = {
      {8192, {1, 7, 100, 4095, 4096, 8193, 30000}, {3, 9000, 50, 16384}},
      {65536, {65536, 1, 70000, 123}, {1, 65535, 2, 100000}},
      {8192, {8192}, {8192}},
  };
  const std::string data = Pattern(200003, 3);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "cache of " << c.cachesize << ", first write " << c.write_sizes[0]);
    int fd = OpenFile("roundtrip", "");
    io_cache cache;
    ASSERT_EQ(init_io_cache(&cache, fd, c.cachesize, IO_CACHE_WRITE, 0, 0, 0), 0);
    for (size_t done = 0, i = 0; done < data.size(); i++) {
      size_t n = std::min(c.write_sizes[i % c.write_sizes.size()], data.size() - done);
      ASSERT_EQ(Write(&cache, data.substr(done, n)), 0);
      done += n;
    }
    EXPECT_EQ(ka_b_tell(&cache), data.size());
    EXPECT_EQ(ka_b_filelength(&cache), data.size());
    // Switching to reading writes out what is still buffered and makes the written length the
    // reader's end, which is why the extra one-byte read below must fail.
    ASSERT_EQ(reinit_io_cache(&cache, IO_CACHE_READ, 0, 0, 0), 0);
    EXPECT_EQ(cache.file_end, data.size());
    std::string got;
    for (size_t i = 0; got.size() < data.size(); i++)
      ASSERT_EQ(Read(&cache, std::min(c.read_sizes[i % c.read_sizes.size()], data.size() - got.size()), &got), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(Read(&cache, 1, &got), 1);
    EXPECT_EQ(end_io_cache(&cache), 0);
    EXPECT_EQ(read_file(Path("roundtrip")), data);
    ka_close(fd, 0);
    fds_.pop_back();
  }
}

TEST_F(CacheTest, ReinitInsideTheBufferReadsBackWhatTheFileHolds) {
  int fd = OpenFile("kept", "");
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  const std::string data = Pattern(100);
  ASSERT_EQ(Write(&cache, data), 0);
  // The offset lies inside the buffered data, which is read back from memory; the
  // file receives it as well.
  ASSERT_EQ(reinit_io_cache(&cache, IO_CACHE_READ, 10, 0, 0), 0);
  std::string got;
  // From offset 10, 90 of the 100 bytes remain; the next read must find the end and not run on
  // into unused buffer space.
  ASSERT_EQ(Read(&cache, 90, &got), 0);
  EXPECT_EQ(got, data.substr(10));
  EXPECT_EQ(Read(&cache, 1, &got), 1);
  EXPECT_EQ(end_io_cache(&cache), 0);
  EXPECT_EQ(read_file(Path("kept")), data);

  // Asked to clear the cache, a writer gives up what it buffers.
  int fd2 = OpenFile("cleared", "");
  ASSERT_EQ(init_io_cache(&cache, fd2, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  ASSERT_EQ(Write(&cache, data), 0);
  // The last argument asks for the cache to be cleared: the 100 buffered bytes are discarded, so
  // the reader finds nothing and the file stays empty.
  ASSERT_EQ(reinit_io_cache(&cache, IO_CACHE_READ, 0, 0, 1), 0);
  got.clear();
  EXPECT_EQ(Read(&cache, 1, &got), 1);
  end_io_cache(&cache);
  EXPECT_EQ(read_file(Path("cleared")), "");
  // An append cache's halves exist only when it was made as one.
  ASSERT_EQ(init_io_cache(&cache, fd2, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  EXPECT_EQ(reinit_io_cache(&cache, IO_CACHE_READ_APPEND, 0, 0, 0), 1);
  end_io_cache(&cache);
}

// A writer's operations against a model of the file they should produce.
struct write_op {
  // Selects which of the other fields counts: a seek uses pos and ignores data, a write uses data
  // and ignores pos.
  bool seek;  // else write data at the cache's position
  ka_off_t pos;
  std::string data;
};

void ApplyToModel(const write_op &op, std::string *model, size_t *at) {
  if (op.seek) {
    *at = op.pos;
    return;
  }
  // A seek alone never lengthens the file; only a write beyond the end does, with zeros in the
  // gap. After ten bytes, a seek to 20 and a write of five, the model has 25 bytes, with zeros
  // from 10 to 19. Growing must come before replace, which throws when its position lies past the
  // end of the string.
  if (model->size() < *at + op.data.size()) model->resize(*at + op.data.size(), '\0');
  model->replace(*at, op.data.size(), op.data);
  *at += op.data.size();
}

// Each move must keep the bytes buffered so far and must not disturb bytes that were skipped. In
// the case over existing letters, "ab" at 0 and "kl" at 10 must leave "CDEFGHIJ" between them, so
// the gap may not be filled with zeros or old buffer content. The 10000-byte cases move the buffer
// past offset 0 first, so that seeking to 100 leads to a place before it.
TEST_F(CacheTest, WriterNeverDropsDataWhenItMoves) {
  const std::string big = Pattern(10000, 5);
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct {
    const char *what;
    std::string initial;
    std::vector<write_op> ops;
  } cases[] = {
      {"back inside the buffer", "", {{false, 0, Pattern(100)}, {true, 10, ""}, {false, 0, "XY"}}},
      {"forward inside the buffer", "", {{false, 0, "0123456789"}, {true, 20, ""}, {false, 0, "abcde"}}},
      {"forward over a file's bytes", letters, {{false, 0, "ab"}, {true, 10, ""}, {false, 0, "kl"}}},
      {"to the same place", "", {{false, 0, "hello"}, {true, 5, ""}, {false, 0, "world"}}},
      {"before the buffer", "", {{false, 0, big}, {true, 100, ""}, {false, 0, "Q"}, {true, 10000, ""}, {false, 0, "end"}}},
      {"fresh cache, far ahead", "", {{true, 3000, ""}, {false, 0, "x"}}},
      {"past the buffer and back", "", {{false, 0, "head"}, {true, 50000, ""}, {false, 0, "far"}, {true, 2, ""}, {false, 0, "AD"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = OpenFile("moves", c.initial);
    io_cache cache;
    ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
    std::string model = c.initial;
    size_t at = 0;
    for (const write_op &op : c.ops) {
      if (op.seek)
        ka_b_seek(&cache, op.pos);
      else
        ASSERT_EQ(Write(&cache, op.data), 0);
      // The position is compared after each operation, so a wrong one shows at the step that
      // caused it and not just in the final file.
      ApplyToModel(op, &model, &at);
      EXPECT_EQ(ka_b_tell(&cache), at);
    }
    ASSERT_EQ(end_io_cache(&cache), 0);
    EXPECT_EQ(read_file(Path("moves")), model);
    ka_close(fd, 0);
    fds_.pop_back();
  }
}

// ka_block_write takes an absolute file offset. With file_pos at 0 the ten bytes land at 5 to 14,
// past the current end of the buffered data, so write_pos moves up to 15 and the next Write puts
// "Z" there. Bytes 2 to 4, which nobody wrote, must read as zeros.
TEST_F(CacheTest, BlockWritePlacesDataAtItsFileOffset) {
  int fd = OpenFile("blocks", "");
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  ASSERT_EQ(Write(&cache, "ab"), 0);
  ASSERT_EQ(ka_block_write(&cache, "0123456789", 10, cache.file_pos + 5), 0);
  EXPECT_EQ(cache.write_pos, cache.buffer + 15);
  ASSERT_EQ(Write(&cache, "Z"), 0);
  ASSERT_EQ(end_io_cache(&cache), 0);
  // The explicit length of 16 keeps the embedded nulls. The literal is split because "\0" followed
  // directly by digits would be read as a longer octal escape.
  EXPECT_EQ(read_file(Path("blocks")), std::string("ab\0\0\0" "0123456789" "Z", 16));

  // Around a buffer that no longer starts at offset 0.
  int fd2 = OpenFile("blocks2", "");
  ASSERT_EQ(init_io_cache(&cache, fd2, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  std::string model = std::string(10000, 'w');
  ASSERT_EQ(Write(&cache, model), 0);
  // 8192 of the 10000 bytes have gone to the file and 1808 are still buffered, so the buffer now
  // covers offsets from 8192 on.
  ASSERT_EQ(cache.file_pos, 8192u);
  ASSERT_EQ(ka_block_write(&cache, "BEFORE", 6, 100), 0);   // wholly before the buffer
  // Offsets 8190 to 8195 straddle the start of the buffer: the first two bytes belong in the file,
  // the other four in memory. If the buffered part were missed, writing out the buffer later would
  // put the old bytes back.
  ASSERT_EQ(ka_block_write(&cache, "SPAN..", 6, 8190), 0);  // across its start
  ASSERT_EQ(ka_block_write(&cache, "PAST", 4, 30000), 0);   // wholly past its room
  ASSERT_EQ(Write(&cache, "tail"), 0);                      // still at the cache's place
  EXPECT_EQ(ka_b_tell(&cache), 10004u);
  ASSERT_EQ(end_io_cache(&cache), 0);
  // The model is patched before it is lengthened: "tail" belongs at 10000, right after the
  // sequential data, and the zeros then fill 10004 to 29999, in front of "PAST".
  model.replace(100, 6, "BEFORE");
  model.replace(8190, 6, "SPAN..");
  model += "tail";
  model.resize(30000, '\0');
  model += "PAST";
  EXPECT_EQ(read_file(Path("blocks2")), model);
}

// Reads run from the file straight on into the write half without a visible seam: 1000 bytes on
// disk and 100 in memory arrive as one read of 1100. The append position is tracked apart from the
// read position and counts buffered bytes too: 1100, then 21100 after the 20000-byte body, then
// 21150.
TEST_F(CacheTest, AppendCacheReadsTheFileThenWhatIsStillBuffered) {
  const std::string head(1000, 'f');
  int fd = OpenFile("append", head);
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ_APPEND, 0, 0, 0), 0);
  ASSERT_EQ(ka_b_append(&cache, std::string(100, 'a').data(), 100), 0);
  EXPECT_EQ(ka_b_append_tell(&cache), 1100u);
  std::string got;
  ASSERT_EQ(Read(&cache, 1100, &got), 0);
  EXPECT_EQ(got, head + std::string(100, 'a'));
  got.clear();
  EXPECT_EQ(Read(&cache, 1, &got), 1);
  EXPECT_EQ(cache.error, 0);

  // More than the buffer holds: written out, partly straight from the caller.
  const std::string body = Pattern(20000, 9);
  ASSERT_EQ(ka_b_safe_write(&cache, body.data(), static_cast<unsigned>(body.size())), 0);
  EXPECT_EQ(ka_b_append_tell(&cache), 21100u);
  ASSERT_EQ(Read(&cache, 20000, &got), 0);
  EXPECT_EQ(got, body);

  // The reader moves the descriptor into the middle of the file; appending still
  // goes to its end.
  ka_b_seek(&cache, 500);
  got.clear();
  ASSERT_EQ(Read(&cache, 10, &got), 0);
  EXPECT_EQ(got, std::string(10, 'f'));
  ASSERT_EQ(ka_b_append(&cache, std::string(50, 'e').data(), 50), 0);
  EXPECT_EQ(ka_b_append_tell(&cache), 21150u);
  ASSERT_EQ(end_io_cache(&cache), 0);
  EXPECT_EQ(cache.type, IO_CACHE_READ);
  EXPECT_EQ(read_file(Path("append")), head + std::string(100, 'a') + body + std::string(50, 'e'));
}

// Writes to /dev/full fail with a full-disk error, so the moment of failure depends on the buffer.
// Eight bytes fit, and the error appears only when end_io_cache writes them out; 20000 bytes do
// not fit, so Write itself fails. ka_b_printf reports the same failure as ~0u, since its result is
// an unsigned length.
TEST_F(CacheTest, FailedWritesAreReported) {
  int fd = ka_open("/dev/full", O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  ASSERT_EQ(Write(&cache, "buffered"), 0);
  EXPECT_EQ(end_io_cache(&cache), -1);

  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  EXPECT_NE(Write(&cache, Pattern(20000)), 0);
  EXPECT_EQ(cache.error, -1);
  // Moving write_pos back to the start of the buffer makes it count as empty, so that end_io_cache
  // does not try the failed write again.
  cache.write_pos = cache.buffer;  // nothing left to write out
  end_io_cache(&cache);

  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  EXPECT_EQ(ka_b_printf(&cache, "%s", std::string(9000, 'p').c_str()), ~0u);
  cache.write_pos = cache.buffer;
  end_io_cache(&cache);
}

TEST_F(CacheTest, WriterStopsAtItsWriteLimit) {
  int fd = OpenFile("limited", "");
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  // For a writer file_end is an upper limit on the file, normally unknown and so without effect.
  // The 9000 bytes overflow the 8192-byte buffer and would pass offset 100, so the write is
  // refused with EFBIG before a single byte reaches the file.
  cache.file_end = 100;
  EXPECT_EQ(Write(&cache, Pattern(9000)), -1);
  EXPECT_EQ(cache.error, -1);
  EXPECT_EQ(ka_errno, EFBIG);
  end_io_cache(&cache);
  EXPECT_EQ(read_file(Path("limited")), "");
}

TEST_F(CacheTest, FileLengthOfWriterAndReader) {
  int fd = OpenFile("length", Pattern(777));
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ, 0, 0, 0), 0);
  EXPECT_EQ(ka_b_filelength(&cache), 777u);
  EXPECT_EQ(cache.seek_pending, 1);
  end_io_cache(&cache);
  // The writer starts at the old end of the file, so four buffered bytes make the length 777 + 4 =
  // 781 although the file itself has not grown yet.
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 777, 0, 0), 0);
  ASSERT_EQ(Write(&cache, "more"), 0);
  EXPECT_EQ(ka_b_filelength(&cache), 781u);  // the buffered bytes count
  end_io_cache(&cache);
}

// max_length includes the terminating null, so 5 allows four characters: "abcdefg" and its line
// feed come back as "abcd" and "efg\n". For "abcd\n" the line feed no longer fits and becomes a
// line of its own. A last line without a line feed is still returned, and 0 is returned only at
// the end of the file.
TEST_F(CacheTest, GetsReadsLinesOfAtMostTheRoomGiven) {
  struct {
    std::string content;
    unsigned max_length;
    std::vector<std::string> lines;
  } cases[] = {
      {"abcdefg\nxy\nlast", 5, {"abcd", "efg\n", "xy\n", "last"}},
      {"abcdefg\nxy\nlast", 100, {"abcdefg\n", "xy\n", "last"}},
      {"abcd\n", 5, {"abcd", "\n"}},
      {"\n\nz\n", 10, {"\n", "\n", "z\n"}},
      {"", 10, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "max_length " << c.max_length << ", " << c.content.size() << " bytes");
    int fd = OpenFile("lines", c.content);
    io_cache cache;
    ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ, 0, 0, 0), 0);
    std::vector<std::string> lines;
    char line[128];
    // Filling the array with a visible character means a missing terminating null would make
    // strlen differ from n.
    memset(line, 'Q', sizeof(line));
    while (unsigned n = ka_b_gets(&cache, line, c.max_length)) {
      ASSERT_LT(n, c.max_length);
      EXPECT_EQ(strlen(line), n);
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(ka_b_gets(&cache, line, c.max_length), 0u);
    end_io_cache(&cache);
    ka_close(fd, 0);
    fds_.pop_back();
  }
}

TEST_F(CacheTest, GetsFollowsLinesAcrossRefills) {
  std::vector<std::string> expected;
  std::string content;
  for (int i = 0; i < 400; i++) {
    // The lengths climb in steps of 37 and start over at 9000, the longest being 243 * 37 = 8991
    // characters. That is more than the 8192-byte buffer, so one line can need several refills,
    // yet it fits the 10000-byte array and is never cut.
    std::string line = std::string(static_cast<size_t>(i * 37 % 9000), static_cast<char>('a' + i % 26)) + "\n";
    expected.push_back(line);
    content += line;
  }
  int fd = OpenFile("long_lines", content);
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ, 0, 0, 0), 0);
  std::vector<std::string> lines;
  std::vector<char> line(10000);
  while (ka_b_gets(&cache, line.data(), static_cast<unsigned>(line.size())) != 0) lines.push_back(line.data());
  EXPECT_EQ(lines, expected);
  end_io_cache(&cache);
}

// Runs ka_b_vprintf with a format the compiler does not check.
unsigned Format(io_cache *cache, const char *format, ...) {
  va_list args;
  va_start(args, format);
  unsigned n = ka_b_vprintf(cache, format, args);
  va_end(args);
  return n;
}

// Widths and precisions are read past without effect, so "%-10.3s" prints all of "hello". The
// conversions known are s, d, u, ld and lu. Any other prints a percent sign and swallows one
// character after it: "%x" becomes "%", and "%lz" loses the l but keeps the z. A format that ends
// inside a conversion also prints just the percent sign.
TEST_F(CacheTest, PrintfSkipsWidthsAndKnowsFiveConversions) {
  const char *null_text = nullptr;
  struct {
    std::function<unsigned(io_cache *)> print;
    std::string expected;
  } cases[] = {
      {[](io_cache *c) { return ka_b_printf(c, "%5d|%-.2s|%lu%%", -7, "xyz", 3000000000UL); },
       "-7|xyz|3000000000%"},
      {[](io_cache *c) { return ka_b_printf(c, "%u %d", 4294967295u, INT_MIN); }, "4294967295 -2147483648"},
      {[](io_cache *c) { return ka_b_printf(c, "%ld|%lu", -5000000000L, ULONG_MAX); },
       "-5000000000|18446744073709551615"},
      {[](io_cache *c) { return ka_b_printf(c, "%-10.3s!", "hello"); }, "hello!"},
      {[](io_cache *c) { return Format(c, "a%xb%lz", 1); }, "a%b%z"},
      {[&](io_cache *c) { return Format(c, "[%s]", null_text); }, "[(null)]"},
      {[](io_cache *c) { return Format(c, "50%"); }, "50%"},
      {[](io_cache *c) { return Format(c, "%12"); }, "%"},
      {[](io_cache *c) { return ka_b_printf(c, "plain"); }, "plain"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    int fd = OpenFile("printed", "");
    io_cache cache;
    ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
    EXPECT_EQ(c.print(&cache), c.expected.size());
    ASSERT_EQ(end_io_cache(&cache), 0);
    EXPECT_EQ(read_file(Path("printed")), c.expected);
    ka_close(fd, 0);
    fds_.pop_back();
  }

  // Output larger than the buffer goes through the slow path.
  int fd = OpenFile("many", "");
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_WRITE, 0, 0, 0), 0);
  // The 3000 lines make 52890 bytes, several times the 8192-byte buffer, so many of the lines are
  // split by a write-out.
  std::string expected;
  for (int i = 0; i < 3000; i++) {
    EXPECT_GT(ka_b_printf(&cache, "line %d of %s\n", i, "many"), 0u);
    expected += "line " + std::to_string(i) + " of many\n";
  }
  ASSERT_EQ(end_io_cache(&cache), 0);
  EXPECT_EQ(read_file(Path("many")), expected);
}

// The cache starts without a descriptor, and 100 bytes can be written, read back and closed in
// memory alone. 20000 bytes overflow the buffer, and only then is a file created. Its name is
// removed at once, so the directory looks empty while the data stays readable, and closing the
// descriptor frees the space.
TEST_F(CacheTest, TemporaryFileIsMadeOnlyWhenTheBufferSpills) {
  const int created_before = ka_tmp_file_created;
  io_cache cache;
  ASSERT_EQ(open_cached_file(&cache, dir_.c_str(), "kc", 8192, KA_REPORT_ERROR), 0);
  EXPECT_EQ(cache.fd, -1);
  EXPECT_EQ(cache.file_name, nullptr);
  ASSERT_EQ(Write(&cache, Pattern(100)), 0);
  // Read back from memory: still no file.
  ASSERT_EQ(reinit_io_cache(&cache, IO_CACHE_READ, 0, 0, 0), 0);
  std::string got;
  ASSERT_EQ(Read(&cache, 100, &got), 0);
  EXPECT_EQ(got, Pattern(100));
  close_cached_file(&cache);
  EXPECT_EQ(ka_tmp_file_created, created_before);
  EXPECT_TRUE(DirectoryNames().empty());
  close_cached_file(&cache);  // a second close does nothing

  const std::string data = Pattern(20000, 11);
  ASSERT_EQ(open_cached_file(&cache, dir_.c_str(), "kc", 8192, KA_REPORT_ERROR), 0);
  ASSERT_EQ(Write(&cache, data), 0);
  EXPECT_GE(cache.fd, 0);
  EXPECT_EQ(ka_tmp_file_created, created_before + 1);
  EXPECT_EQ(ka_file_opened, files_before_ + 1);
  EXPECT_TRUE(DirectoryNames().empty()) << "the file lives on only through its descriptor";
  ASSERT_EQ(reinit_io_cache(&cache, IO_CACHE_READ, 0, 0, 0), 0);
  got.clear();
  ASSERT_EQ(Read(&cache, data.size(), &got), 0);
  EXPECT_EQ(got, data);
  close_cached_file(&cache);
  EXPECT_EQ(ka_file_opened, files_before_);
}

// Opening succeeds although the directory does not exist, because nothing is created at that
// point. The 9000 bytes overflow the buffer and call for the file, so the failure appears in
// Write. The capture starts after the open and therefore sees only what the write reports.
TEST_F(CacheTest, TemporaryFileThatCannotBeMadeFailsTheWrite) {
  io_cache cache;
  const std::string missing = Path("no/such/dir");
  ASSERT_EQ(open_cached_file(&cache, missing.c_str(), nullptr, 8192, KA_REPORT_ERROR), 0);
  report_capture capture;
  EXPECT_NE(Write(&cache, Pattern(9000)), 0);
  EXPECT_EQ(cache.error, -1);
  ASSERT_FALSE(capture.reports().empty());
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_CANT_CREATE_FILE);
  close_cached_file(&cache);
  EXPECT_EQ(ka_file_opened, files_before_);
}

#ifdef ORVEX_THREAD_SAFE

// How one reader of a group consumes the file.
enum class reader_kind { chunks_of_100, chunks_of_777, lines, leaves_early };

// Reads the whole file through the reader's own copy of the group's cache.
void RunReader(io_cache *copy, reader_kind kind, std::string *out) {
  // The layer keeps a record per thread, so each reader sets up its own here and gives it back
  // with ka_thread_end.
  ASSERT_FALSE(ka_thread_init());
  if (kind == reader_kind::lines) {
    std::vector<char> line(300);
    while (unsigned n = ka_b_gets(copy, line.data(), static_cast<unsigned>(line.size()))) out->append(line.data(), n);
  } else if (kind == reader_kind::leaves_early) {
    Read(copy, 3000, out);
    // Late enough, usually, that the others already wait for this reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Leaving must be announced: the remaining readers wait for each member of the group before
    // the next block is read, and would otherwise wait for this one forever.
    remove_io_thread(copy);
  } else {
    const size_t chunk = kind == reader_kind::chunks_of_100 ? 100 : 777;
    // The loop ends on the first short read, whose bytes Read has already added to out. For 10000
    // bytes in chunks of 777, twelve full reads give 9324, and the failing thirteenth still
    // delivers the last 676.
    while (Read(copy, chunk, out) == 0) {
    }
  }
  ka_thread_end();
}

// Each reader gets a copy of one cache; the copies outlive all reader threads, and
// the model is ended (with the share) once they are done.
std::vector<std::string> ReadTogether(io_cache *model, const std::vector<reader_kind> &kinds) {
  io_cache_share share;
  // The share must be attached before the copies are made, since each copy takes over the model's
  // pointer to it. Its reader count has to match the number of threads, because the group waits
  // for that many.
  init_io_cache_share(model, &share, static_cast<unsigned>(kinds.size()));
  std::vector<io_cache> copies(kinds.size(), *model);
  std::vector<std::string> results(kinds.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kinds.size(); i++)
    threads.emplace_back(RunReader, &copies[i], kinds[i], &results[i]);
  for (std::thread &t : threads) t.join();
  // The share lives on this function's stack, so the model has to let go of it before returning,
  // and only after the threads that use it have been joined.
  EXPECT_EQ(end_io_cache(model), 0);
  EXPECT_EQ(model->share, nullptr);
  return results;
}

// Text with line feeds, so that line readers see the same bytes.
std::string Text(size_t n) {
  std::string text = Pattern(n, 13);
  for (size_t i = 0; i < n; i++) {
    char c = static_cast<char>('a' + static_cast<unsigned char>(text[i]) % 26);
    // Each 61st byte is a line feed, so a line has at most 61 bytes and fits the 300-byte array of
    // the line reader. The 10000 bytes give 163 full lines and a rest of 57 bytes without a line
    // feed.
    text[i] = i % 61 == 60 ? '\n' : c;
  }
  return text;
}

// 10000 bytes do not fit the 8192-byte buffer, so the readers have to meet at least once for a
// refill, although they consume the data in different portions.
TEST_F(CacheTest, ReadersOfAGroupReceiveIdenticalBytes) {
  const std::string data = Text(10000);
  int fd = OpenFile("shared", data);
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ, 0, 0, 0), 0);
  std::vector<std::string> got = ReadTogether(&cache, {reader_kind::chunks_of_100, reader_kind::lines});
  EXPECT_EQ(got[0], data);
  EXPECT_EQ(got[1], data);
}

// Through a pipe a block can be read only once: had any reader read a block for
// itself, the others would miss those bytes.
class PipeSource {
 public:
  explicit PipeSource(const std::string &data) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // The data is written before any reader exists, so it must fit the pipe's capacity, 65536
    // bytes by default on Linux, or this write would block. The largest source used here has 40000
    // bytes.
    EXPECT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Without closing the writing end the readers would never see an end of file and would block
    // after the last byte.
    close(ends[1]);
    fd_ = ends[0];
  }
  // Plain close matches the plain pipe call: neither goes through the layer, so ka_file_opened
  // stays balanced.
  ~PipeSource() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST_F(CacheTest, EachBlockOfAGroupIsReadOnce) {
  const std::string data = Text(10000);
  PipeSource source(data);
  io_cache cache;
  // A pipe cannot be positioned, hence IO_CACHE_READ_FIFO in place of IO_CACHE_READ.
  ASSERT_EQ(init_io_cache(&cache, source.fd(), 8192, IO_CACHE_READ_FIFO, 0, 0, KA_FULL_IO), 0);
  std::vector<std::string> got = ReadTogether(&cache, {reader_kind::chunks_of_777, reader_kind::chunks_of_100});
  EXPECT_EQ(got[0], data);
  EXPECT_EQ(got[1], data);
}

// The 40000 bytes take several fillings of the 8192-byte buffer, while the second reader leaves
// after 3000, within the first. The other two must still get through the later ones; if the
// departure were not counted, they would hang at the next refill.
TEST_F(CacheTest, ReaderLeavingTheGroupDoesNotStallTheOthers) {
  const std::string data = Text(40000);
  PipeSource source(data);
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, source.fd(), 8192, IO_CACHE_READ_FIFO, 0, 0, KA_FULL_IO), 0);
  std::vector<std::string> got = ReadTogether(
      &cache, {reader_kind::chunks_of_100, reader_kind::leaves_early, reader_kind::lines});
  EXPECT_EQ(got[0], data);
  EXPECT_EQ(got[1], data.substr(0, 3000));
  EXPECT_EQ(got[2], data);
}

// The reader side of an append cache follows a writer in another thread: every
// record arrives once and in order, whether it was still buffered or written out.
TEST_F(CacheTest, AppendCacheReaderFollowsAWriterThread) {
  int fd = OpenFile("follow", "");
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, fd, 8192, IO_CACHE_READ_APPEND, 0, 0, 0), 0);
  // 97 does not divide the buffer size, so records keep straddling its end. Together they make
  // 291000 bytes, which fill the write half many times over.
  constexpr size_t kRecord = 97, kRecords = 3000;
  const std::string data = Pattern(kRecord * kRecords, 17);
  std::thread writer([&] {
    ASSERT_FALSE(ka_thread_init());
    for (size_t i = 0; i < kRecords; i++)
      ASSERT_EQ(ka_b_append(&cache, data.data() + i * kRecord, kRecord), 0);
    ka_thread_end();
  });
  std::string got;
  std::vector<char> buf(5000);
  // The request size runs through 1, 8, 57, 400, 2801, 4611 and so on. The remainder plus one
  // never exceeds 4999, so it fits the 5000-byte buffer.
  for (size_t want = 1; got.size() < data.size(); want = want * 7 % 4999 + 1) {
    const size_t n = std::min(want, data.size() - got.size());
    if (ka_b_read(&cache, buf.data(), static_cast<unsigned>(n)) == 0) {
      got.append(buf.data(), n);
    } else {
      // A short read only means that the writer has not got that far yet. The bytes delivered are
      // kept, because the next read continues after them, and the reader tries again; a negative
      // value would be a real error.
      ASSERT_GE(cache.error, 0);
      got.append(buf.data(), static_cast<size_t>(cache.error));
      std::this_thread::yield();
    }
  }
  // The writer is joined before the cache is examined and ended, so no append can still be running
  // in it.
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(ka_b_append_tell(&cache), data.size());
  ASSERT_EQ(end_io_cache(&cache), 0);
  EXPECT_EQ(read_file(Path("follow")), data);
}

#endif  // ORVEX_THREAD_SAFE

}  // namespace
