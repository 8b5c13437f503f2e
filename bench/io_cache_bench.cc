// The buffered file cache against plain read(2)/write(2) of the same bytes, and the
// MD5 digest against zlib's crc32 over the same buffers.
//
// Each cache case has two plain companions in the same run: one system call per
// record (what the cache saves its callers from) and one per 64 KB block (the limit:
// the fewest system calls that move the same bytes). The file lives in the page
// cache, so the figures measure the library's own overhead, not a disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "ka_files.h"

namespace {

// 4 MiB is an exact multiple of the 64 KB block (64 blocks). The block writer relies on that: with
// a remainder its last write would run past the end of its data.
constexpr size_t kFileBytes = 4 << 20;
constexpr size_t kBlockBytes = 64 << 10;
constexpr unsigned kCacheBytes = 64 << 10;

// The process id in the name keeps two runs at the same time apart; within one run the cases
// differ by name.
std::string BenchPath(const char *name) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

// Fills n bytes from a linear congruential generator with a fixed seed, so every call yields the
// same sequence and the cases work on equal data. Unsigned wraparound is the modulus.
std::vector<char> Bytes(size_t n) {
  std::vector<char> bytes(n);
  unsigned x = 1;
  for (char &c : bytes) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    // The first step gives x = 1103527590, so the first byte is 0xC6.
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// A scratch file of kFileBytes, removed when the benchmark ends.
class scratch_file {
 public:
  explicit scratch_file(const char *name, bool text = false) : path_(BenchPath(name)) {
    std::vector<char> data = Bytes(kFileBytes);
    // Text mode maps the low four bits of each byte to a letter from a to p and puts a newline at
    // every 80th place. 4194304 bytes make 52428 full lines and a tail of 64 letters with no
    // newline.
    if (text)
      for (size_t i = 0; i < data.size(); i++) data[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + (data[i] & 15));
    // After the setup write the descriptor's offset stands at the end of the file, so the plain
    // cases must rewind before they read or overwrite.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0 || write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
  }
  ~scratch_file() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

void BM_cache_write_records(benchmark::State &state) {
  const size_t record = static_cast<size_t>(state.range(0));
  scratch_file file("ka_cache_write");
  std::vector<char> data = Bytes(kFileBytes);
  for (auto _ : state) {
    io_cache cache;
    // The cache is set up and ended within each timed iteration, so both costs count against it.
    if (init_io_cache(&cache, file.fd(), kCacheBytes, IO_CACHE_WRITE, 0, 0, 0) != 0) abort();
    for (size_t done = 0; done + record <= kFileBytes; done += record)
      ka_b_write(&cache, data.data() + done, static_cast<unsigned>(record));
    if (end_io_cache(&cache) != 0) abort();
  }
  // Counts whole records only, as the loop writes them: with 100-byte records 41943 fit, which is
  // 4194300 bytes, and the last 4 are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kFileBytes / record * record)));
}

void BM_plain_write_records(benchmark::State &state) {
  const size_t record = static_cast<size_t>(state.range(0));
  scratch_file file("ka_plain_write");
  std::vector<char> data = Bytes(kFileBytes);
  for (auto _ : state) {
    // Without the rewind each iteration would append another copy and the file would keep growing.
    lseek(file.fd(), 0, SEEK_SET);
    for (size_t done = 0; done + record <= kFileBytes; done += record)
      if (write(file.fd(), data.data() + done, record) != static_cast<ssize_t>(record)) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kFileBytes / record * record)));
}

// The lower limit for writing: 64 system calls per iteration, whatever record size the other cases
// use.
void BM_plain_write_blocks(benchmark::State &state) {
  scratch_file file("ka_plain_write_blocks");
  std::vector<char> data = Bytes(kFileBytes);
  for (auto _ : state) {
    lseek(file.fd(), 0, SEEK_SET);
    for (size_t done = 0; done < kFileBytes; done += kBlockBytes)
      if (write(file.fd(), data.data() + done, kBlockBytes) != static_cast<ssize_t>(kBlockBytes)) abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_cache_read_records(benchmark::State &state) {
  const size_t record = static_cast<size_t>(state.range(0));
  scratch_file file("ka_cache_read");
  std::vector<char> buf(record);
  for (auto _ : state) {
    io_cache cache;
    if (init_io_cache(&cache, file.fd(), kCacheBytes, IO_CACHE_READ, 0, 0, 0) != 0) abort();
    while (ka_b_read(&cache, buf.data(), static_cast<unsigned>(record)) == 0) benchmark::DoNotOptimize(buf.data());
    end_io_cache(&cache);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// One system call per record. With 100-byte records that is 41943 full reads, one of 4 bytes and
// one returning 0 that ends the loop, so the whole file is counted.
void BM_plain_read_records(benchmark::State &state) {
  const size_t record = static_cast<size_t>(state.range(0));
  scratch_file file("ka_plain_read");
  std::vector<char> buf(record);
  for (auto _ : state) {
    lseek(file.fd(), 0, SEEK_SET);
    while (read(file.fd(), buf.data(), record) > 0) benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_plain_read_blocks(benchmark::State &state) {
  scratch_file file("ka_plain_read_blocks");
  std::vector<char> buf(kBlockBytes);
  for (auto _ : state) {
    lseek(file.fd(), 0, SEEK_SET);
    while (read(file.fd(), buf.data(), kBlockBytes) > 0) benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Lines of 80 characters: the cache's line reader against stdio's.
void BM_cache_gets(benchmark::State &state) {
  scratch_file file("ka_cache_gets", true);
  // Room for an 80-character line and its terminator, so a line is never split over two calls.
  char line[256];
  for (auto _ : state) {
    io_cache cache;
    if (init_io_cache(&cache, file.fd(), kCacheBytes, IO_CACHE_READ, 0, 0, 0) != 0) abort();
    while (ka_b_gets(&cache, line, sizeof(line)) != 0) benchmark::DoNotOptimize(line);
    end_io_cache(&cache);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_stdio_fgets(benchmark::State &state) {
  scratch_file file("ka_stdio_gets", true);
  char line[256];
  for (auto _ : state) {
    // Opened by path in each iteration, which gives the stream its own descriptor starting at
    // offset 0. Opening and closing are timed, as the cache's setup and end are.
    FILE *stream = fopen(file.path().c_str(), "r");
    if (stream == nullptr) abort();
    while (fgets(line, sizeof(line), stream) != nullptr) benchmark::DoNotOptimize(line);
    fclose(stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_md5(benchmark::State &state) {
  std::vector<char> data = Bytes(static_cast<size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    ka_md5_ctx context;
    // A fresh context per iteration makes each digest cover the buffer exactly once. MD5's padding
    // adds a whole block to the 64-byte case, so two blocks are hashed for 64 bytes counted; at 1
    // MiB that extra is negligible.
    ka_MD5Init(&context);
    ka_MD5Update(&context, reinterpret_cast<const unsigned char *>(data.data()), static_cast<unsigned>(data.size()));
    ka_MD5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_zlib_crc32(benchmark::State &state) {
  std::vector<char> data = Bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // 0 is zlib's starting value for a new checksum, so no iteration continues the one before.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

// The argument is the record size in bytes. 16 divides the 64 KB cache size evenly, while 100 and
// 1000 do not, so those records also meet the buffer's edge partway through. The plain cases take
// the same sizes so that rows can be compared one to one.
BENCHMARK(BM_cache_write_records)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_write_records)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_write_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cache_read_records)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_read_records)->Arg(16)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_read_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cache_gets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stdio_fgets)->Unit(benchmark::kMillisecond);
// Here the argument is the buffer size in bytes: 64 shows the cost per call, 1 MiB the sustained
// rate.
BENCHMARK(BM_md5)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
