// Directory listings and file status: sorted and unsorted listings, status records,
// failures and their reports, and the directory-name helper.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ka_error.h"
#include "ka_files.h"
#include "ka_init.h"
#include "ka_memory.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::report_capture;

// Checks directory listings, file status calls and the directory-name helper against real files.
// SetUp makes a fresh temporary directory for each fixture test, the test fills it as needed and
// compares what ka_dir, ka_stat or ka_fstat returns, and TearDown removes the whole tree. Failures
// are tried without the report flag, where just the result and ka_errno show them, and with it,
// where one report is expected. A listing stays with the caller until ka_dirend and must not be
// read after that.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ka_init());
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ka_dir_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // A failed assertion in here returns from this helper alone; the calling test goes on.
  void MakeFile(const std::string &name, size_t size) {
    FILE *f = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string content(size, 'z');
    fwrite(content.data(), 1, size, f);
    fclose(f);
  }

  std::string dir_;
};

// Copies the names in listing order, so that a whole listing can be compared in one step.
std::vector<std::string> Names(const ka_dir_list *list) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < list->count; i++) names.push_back(list->entries[i].name);
  return names;
}

TEST_F(DirTest, EmptyDirectoryHoldsDotAndDotDot) {
  ka_dir_list *list = ka_dir(dir_.c_str(), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Names(list), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(list->entries[0].status, nullptr);
  ka_dirend(list);
}

TEST_F(DirTest, ListingIsSortedByteWiseAndCarriesStatusOnRequest) {
  MakeFile("b", 3);
  MakeFile("B", 0);
  MakeFile("a.long.name", 1000);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  // Names in byte order: '.' < 'B' < 'a' < 'b' < 's'.
  const std::vector<std::string> sorted = {".", "..", "B", "a.long.name", "b", "sub"};

  // The path with a trailing slash must give the same listing as the one without it further down.
  ka_dir_list *plain = ka_dir((dir_ + "/").c_str(), 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Names(plain), sorted);
  for (unsigned i = 0; i < plain->count; i++) EXPECT_EQ(plain->entries[i].status, nullptr);
  ka_dirend(plain);

  ka_dir_list *with_stat = ka_dir(dir_.c_str(), KA_WANT_STAT);
  ASSERT_NE(with_stat, nullptr);
  // Asserted, not just expected, because the indexes below depend on this order: 3 is a.long.name,
  // 4 is b, 5 is sub and 0 is the directory itself.
  ASSERT_EQ(Names(with_stat), sorted);
  const file_entry *e = with_stat->entries;
  ASSERT_NE(e[3].status, nullptr);
  EXPECT_EQ(e[3].status->st_size, 1000);
  EXPECT_TRUE(S_ISREG(e[3].status->st_mode));
  EXPECT_EQ(e[4].status->st_size, 3);
  EXPECT_TRUE(S_ISDIR(e[5].status->st_mode));
  EXPECT_TRUE(S_ISDIR(e[0].status->st_mode));
  ka_dirend(with_stat);
}

TEST_F(DirTest, DontSortKeepsTheDirectoryOrder) {
  for (const char *name : {"m", "c", "x", "a", "q", "k"}) MakeFile(name, 1);
  // The order that readdir delivers is the reference. The directory does not change between the
  // two passes, so ka_dir without sorting should meet the same sequence.
  std::vector<std::string> raw;
  DIR *d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *entry = readdir(d)) raw.push_back(entry->d_name);
  closedir(d);

  ka_dir_list *list = ka_dir(dir_.c_str(), KA_DONT_SORT);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Names(list), raw);
  ka_dirend(list);
}

TEST_F(DirTest, EmptyPathListsTheCurrentDirectory) {
  MakeFile("here", 1);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ka_dir_list *list = ka_dir("", 0);
  // The working directory belongs to the whole process. It is restored before the list is checked,
  // so that a failed check cannot leave later tests in a directory that TearDown removes.
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Names(list), (std::vector<std::string>{".", "..", "here"}));
  ka_dirend(list);
}

TEST_F(DirTest, MissingDirectoryIsReportedOnRequest) {
  const std::string missing = Path("nothing");
  {
    report_capture capture;
    EXPECT_EQ(ka_dir(missing.c_str(), 0), nullptr);
    EXPECT_EQ(ka_errno, ENOENT);
    EXPECT_TRUE(capture.reports().empty());
  }
  // The first capture ended with its block, so the single report counted below comes from the call
  // with KA_REPORT_ERROR.
  report_capture capture;
  EXPECT_EQ(ka_dir(missing.c_str(), KA_REPORT_ERROR), nullptr);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_READ_DIR);
  EXPECT_NE(capture.last_message().find(missing), std::string::npos) << capture.last_message();
  EXPECT_NE(capture.last_message().find("Errcode: 2"), std::string::npos) << capture.last_message();

  // A name too long for a directory-name buffer is refused rather than cut.
  EXPECT_EQ(ka_dir(std::string(600, 'd').c_str(), 0), nullptr);
  EXPECT_EQ(ka_errno, ENAMETOOLONG);
  ka_dirend(nullptr);
}

// Reports of entries whose status cannot be had run after the directory lock is
// released: a hook that opens a file (and so takes that lock) must not deadlock.
std::vector<std::string> *g_hook_messages = nullptr;
// g_hook_messages must point at a live vector for as long as this hook is installed.
int OpeningHook(int, const char *message, ka_flags) {
  g_hook_messages->push_back(message);
  int fd = ka_open("/dev/null", O_RDONLY, 0);
  if (fd >= 0) ka_close(fd, 0);
  return 0;
}

TEST_F(DirTest, EntryWithoutStatusIsZeroedAndReported) {
  MakeFile("real", 7);
  // The link's target does not exist, so the directory lists the name while a status call that
  // follows links fails for it.
  ASSERT_EQ(symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  std::vector<std::string> messages;
  g_hook_messages = &messages;
  ka_error_hook saved = error_handler_hook;
  error_handler_hook = OpeningHook;
  ka_dir_list *list = ka_dir(dir_.c_str(), KA_WANT_STAT | KA_REPORT_ERROR);
  // The hook and its pointer are reset before the first assertion, because a failed one would
  // leave the test with the hook still writing to a destroyed local vector.
  error_handler_hook = saved;
  g_hook_messages = nullptr;

  ASSERT_NE(list, nullptr);
  ASSERT_EQ(Names(list), (std::vector<std::string>{".", "..", "dangling", "real"}));
  // An entry without a status still gets a record, filled with zero bytes, so a null check on
  // status does not reveal the failure to a caller.
  const struct stat zero {};
  ASSERT_NE(list->entries[2].status, nullptr);
  EXPECT_EQ(memcmp(list->entries[2].status, &zero, sizeof(zero)), 0);
  EXPECT_EQ(list->entries[3].status->st_size, 7);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(Path("dangling")), std::string::npos) << messages[0];
  ka_dirend(list);
}

TEST(DirectoryFileNameTest, AppendsOneSlash) {
  // An empty path stands for the current directory. The last case shows the limit: 600 characters
  // are cut to 510, so that with the slash and the terminator the result takes 512 bytes.
  struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", "./"},
      {"/tmp", "/tmp/"},
      {"/tmp/", "/tmp/"},
      {"rel/dir", "rel/dir/"},
      {std::string(600, 'x'), std::string(510, 'x') + "/"},
  };
  for (const auto &c : cases) {
    char to[KA_NAME_BUFFER_SIZE];
    EXPECT_EQ(directory_file_name(to, c.path.c_str()), to);
    EXPECT_EQ(to, c.expected) << "path of " << c.path.size() << " characters";
  }
}

TEST_F(DirTest, StatFillsTheCallersRecordOrAnAllocatedOne) {
  MakeFile("f", 42);
  struct stat mine;
  EXPECT_EQ(ka_stat(Path("f").c_str(), &mine, 0), &mine);
  EXPECT_EQ(mine.st_size, 42);

  // A null record asks ka_stat to allocate one, which the caller then frees with ka_no_flags_free.
  struct stat *allocated = ka_stat(Path("f").c_str(), nullptr, KA_REPORT_ERROR);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(allocated->st_size, 42);
  ka_no_flags_free(allocated);

  int fd = ka_open(Path("f").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat by_fd;
  EXPECT_EQ(ka_fstat(fd, &by_fd, 0), 0);
  // Equal inode numbers show that the call by descriptor and the call by path reached the same
  // file.
  EXPECT_EQ(by_fd.st_ino, mine.st_ino);
  ka_close(fd, 0);
  EXPECT_EQ(ka_fstat(-1, &by_fd, 0), -1);
  EXPECT_EQ(ka_errno, EBADF);
}

TEST_F(DirTest, StatOfMissingFileFailsAndReportsOnRequest) {
  const std::string missing = Path("missing");
  {
    report_capture capture;
    EXPECT_EQ(ka_stat(missing.c_str(), nullptr, 0), nullptr);  // nothing stays allocated
    EXPECT_EQ(ka_errno, ENOENT);
    EXPECT_TRUE(capture.reports().empty());
  }
  report_capture capture;
  struct stat area;
  EXPECT_EQ(ka_stat(missing.c_str(), &area, KA_REPORT_ERROR), nullptr);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_STAT);
  EXPECT_NE(capture.last_message().find(missing), std::string::npos);
}

}  // namespace
