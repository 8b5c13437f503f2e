// The option-file loader wipes what held a password before it releases it: the
// option strings in its pool, the stream buffer and the line buffer.
//
// The test program's own free() looks into every block released while a needle is
// set and counts the blocks that still hold it, then hands the block to the C
// library. The sanitizers bring their own free(), so there the test is skipped.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "ka_options.h"
#include "tests/kasys/child_files.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KA_TEST_WATCHES_FREE 0
#else
#define KA_TEST_WATCHES_FREE 1

namespace {
std::atomic<const char *> watched_text{nullptr};
std::atomic<int> blocks_still_holding{0};
}  // namespace

extern "C" void __libc_free(void *block);

extern "C" void free(void *block) noexcept {
  const char *needle = watched_text.load(std::memory_order_relaxed);
  if (block != nullptr && needle != nullptr &&
      memmem(block, malloc_usable_size(block), needle, strlen(needle)) != nullptr)
    blocks_still_holding++;
  __libc_free(block);
}
#endif

namespace {

const char kPassword[] = "Zq8-not-a-real-password-XY";

TEST(OptionFileSecrets, ReleasedBlocksHoldNoPassword) {
  if (!KA_TEST_WATCHES_FREE) GTEST_SKIP() << "the sanitizer's free() cannot be watched";
#if KA_TEST_WATCHES_FREE
  char dir[] = "/tmp/ka_option_secret.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/secret.cnf";
  // Enough lines that the options spread over several pool blocks.
  std::string content = "[client]\n";
  for (int i = 0; i < 60; i++) content += "init-command=set @v" + std::to_string(i) + "=1\n";
  content += std::string("password=") + kPassword + "\n";
  kasys_test::write_file(path, content);
  std::string forced = "--defaults-file=" + path;
  char program[] = "prog";
  char *args[] = {program, forced.data(), nullptr};
  int argc = 2;
  char **argv = args;
  const char *groups[] = {"client", nullptr};

  blocks_still_holding = 0;
  watched_text = kPassword;
  ASSERT_EQ(load_defaults("ka", groups, &argc, &argv), 0);
  bool found = false;
  for (int i = 1; i < argc; i++)
    found = found || (strncmp(argv[i], "--password=", 11) == 0 && strcmp(argv[i] + 11, kPassword) == 0);
  free_defaults(argv);
  watched_text = nullptr;

  EXPECT_TRUE(found);
  EXPECT_EQ(blocks_still_holding, 0);
  unlink(path.c_str());
  rmdir(dir);
#endif
}

}  // namespace
