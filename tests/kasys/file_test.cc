// File primitives and the open-file registry: what each flag word makes of short and
// failed transfers, the registry's names and counters, temporary files and streams.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

using kasys_test::read_file;
using kasys_test::write_file;

// Checks the file primitives and the registry of open files against real files, a pipe and
// devices. The fixture gives each test a temporary directory and notes the global counters
// ka_file_opened and ka_stream_opened; TearDown demands the same values back, so what a test opens
// through the library it must also close through it. Many tests run one call under several flag
// words and compare its result, ka_errno and the reports caught by report_capture. Later ones use
// up the low descriptors to get beyond the registry and, in thread-safe builds, let several
// threads transfer, open and close at once.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ka_init());
    char pattern[] = "/tmp/ka_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The counters belong to the whole process, so the test compares against their values at its
    // start and not against 0.
    files_before_ = ka_file_opened;
    streams_before_ = ka_stream_opened;
  }
  void TearDown() override {
    EXPECT_EQ(ka_file_opened, files_before_) << "descriptors left open";
    EXPECT_EQ(ka_stream_opened, streams_before_) << "streams left open";
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
  int files_before_ = 0;
  int streams_before_ = 0;
};

TEST_F(FileTest, RegistryNamesDescriptors) {
  // A slot without an entry reads as UNOPENED, and so does a negative number. A number past the
  // end of the registry reads as UNKNOWN.
  EXPECT_STREQ(ka_filename(-1), "UNOPENED");
  EXPECT_STREQ(ka_filename(1024), "UNKNOWN");
  EXPECT_STREQ(ka_filename(70000), "UNKNOWN");
  int raw = open("/dev/null", O_RDONLY);  // not through the library
  ASSERT_GE(raw, 0);
  EXPECT_STREQ(ka_filename(raw), "UNOPENED");
  close(raw);

  const std::string path = Path("named");
  int fd = ka_create(path.c_str(), 0, O_RDWR, KA_REPORT_ERROR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ka_file_opened, files_before_ + 1);
  EXPECT_STREQ(ka_filename(fd), path.c_str());
  EXPECT_EQ(ka_file_info[fd].type, OPENED_BY_CREATE);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A mode of 0 makes ka_create use ka_umask, from which the system removes the bits of the
  // process mask; for instance 0664 under a mask of 022 leaves 0644. The mask can be read only by
  // setting it, so the lambda sets 0 and at once puts the old value back.
  EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(ka_umask) & ~[] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }());
  EXPECT_EQ(ka_close(fd, 0), 0);
  // The system may hand out the same number again right away, so an entry left behind here would
  // put the wrong name on the next file.
  EXPECT_EQ(ka_file_info[fd].type, OPENED_NONE);
  EXPECT_EQ(ka_file_info[fd].name, nullptr);
  EXPECT_STREQ(ka_filename(fd), "UNOPENED");

  fd = ka_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ka_file_info[fd].type, OPENED_BY_OPEN);
  EXPECT_EQ(ka_close(fd, 0), 0);
}

TEST_F(FileTest, FailedOpensReportOnlyWhenAsked) {
  const std::string missing = Path("missing");
  // Creating a file that is missing would succeed, so the create case needs a missing parent
  // directory to fail with the same ENOENT.
  const std::string no_dir = Path("no/such/file");
  struct open_case {
    const char *what;
    bool create;
    ka_flags flags;
    int want_error;  // -1: no report
  };
  const open_case cases[] = {
      {"quiet open", false, 0, -1},
      {"open, KA_REPORT_ERROR", false, KA_REPORT_ERROR, KA_ERR_FILE_NOT_FOUND},
      {"open, KA_FATAL_NOT_FOUND", false, KA_FATAL_NOT_FOUND, KA_ERR_FILE_NOT_FOUND},
      {"open, KA_FAIL_EXIT only reports", false, KA_FAIL_EXIT, KA_ERR_FILE_NOT_FOUND},
      {"create, KA_REPORT_ERROR", true, KA_REPORT_ERROR, KA_ERR_CANT_CREATE_FILE},
  };
  for (const open_case &c : cases) {
    report_capture capture;
    // Cleared so that the ENOENT checked below must come from this round.
    ka_errno = 0;
    const std::string &path = c.create ? no_dir : missing;
    int fd = c.create ? ka_create(path.c_str(), 0, O_WRONLY, c.flags)
                      : ka_open(path.c_str(), O_RDONLY, c.flags);
    EXPECT_EQ(fd, -1) << c.what;
    EXPECT_EQ(ka_errno, ENOENT) << c.what;
    EXPECT_EQ(ka_file_opened, files_before_) << c.what;
    if (c.want_error < 0) {
      EXPECT_TRUE(capture.reports().empty()) << c.what;
      continue;
    }
    ASSERT_EQ(capture.reports().size(), 1u) << c.what;
    EXPECT_EQ(capture.reports()[0].error, c.want_error) << c.what;
    // Whichever flag asked for the report, the hook receives KA_MSG_ERROR and not the caller's own
    // flag word.
    EXPECT_EQ(capture.reports()[0].flags, KA_MSG_ERROR) << c.what;
    const char *verb = c.create ? "Can't create/write to file '" : "File '";
    const char *tail = c.create ? "' (Errcode: 2)" : "' not found (Errcode: 2)";
    EXPECT_EQ(capture.last_message(), verb + path + tail) << c.what;
  }
}

TEST_F(FileTest, ShortReadsFollowTheFlagWord) {
  const std::string path = Path("forty");
  // The file holds 40 bytes and the buffer 100, so every read in the loop below is short.
  write_file(path, std::string(40, 'r'));
  struct read_case {
    ka_flags flags;
    unsigned want;
    int want_report;  // -1: none
  };
  // A short bit, KA_SHORT_IO_ERROR or KA_FATAL_SHORT_IO, turns the count of a short read into
  // KA_IO_FAILED. A report needs a short bit together with a reporting one; KA_FATAL_SHORT_IO does
  // both by itself. KA_FULL_IO tries to get the rest but meets the end of the file after 40 bytes,
  // so it does not change the outcome here.
  const read_case cases[] = {
      {0, 40, -1},
      {KA_SHORT_IO_ERROR, KA_IO_FAILED, -1},
      {KA_FATAL_SHORT_IO, KA_IO_FAILED, KA_ERR_EOF},
      {KA_REPORT_ERROR | KA_SHORT_IO_ERROR, KA_IO_FAILED, KA_ERR_EOF},
      {KA_REPORT_ERROR, 40, -1},  // a short read without a short bit is no error
      {KA_FULL_IO, 40, -1},
      {KA_FULL_IO | KA_SHORT_IO_ERROR, KA_IO_FAILED, -1},
      {KA_FULL_IO | KA_FATAL_SHORT_IO, KA_IO_FAILED, KA_ERR_EOF},
  };
  for (const read_case &c : cases) {
    // Opened anew for each case so that the read starts at offset 0.
    int fd = ka_open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    report_capture capture;
    unsigned char buf[100];
    EXPECT_EQ(ka_read(fd, buf, sizeof(buf), c.flags), c.want) << "flags " << c.flags;
    if (c.want_report < 0) {
      EXPECT_TRUE(capture.reports().empty()) << "flags " << c.flags;
    } else {
      ASSERT_EQ(capture.reports().size(), 1u) << "flags " << c.flags;
      EXPECT_EQ(capture.reports()[0].error, c.want_report);
      // Reaching the end of a file is not a system error, so the report carries -1 in place of an
      // error number.
      EXPECT_EQ(capture.last_message(),
                "Unexpected eof found when reading file '" + path + "' (Errcode: -1)");
    }
    ka_close(fd, 0);
  }

  // Complete reads: 0 with a short bit, else the count.
  int fd = ka_open(path.c_str(), O_RDONLY, 0);
  unsigned char buf[40];
  // Four reads of 10 use up the 40 bytes and the fifth meets the end of the file. A result of 0
  // therefore has two meanings: a complete read when a short bit is set, and nothing left to read
  // when none is. A caller has to judge it by the flags it passed.
  EXPECT_EQ(ka_read(fd, buf, 10, 0), 10u);
  EXPECT_EQ(ka_read(fd, buf, 10, KA_SHORT_IO_ERROR), 0u);
  EXPECT_EQ(ka_read(fd, buf, 10, KA_FULL_IO), 10u);
  EXPECT_EQ(ka_read(fd, buf, 10, 0), 10u);
  EXPECT_EQ(ka_read(fd, buf, 10, 0), 0u);  // end of file
  ka_close(fd, 0);
}

TEST_F(FileTest, FullReadCollectsPiecesFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The pipe does not come from ka_open, so it is entered in the registry by hand. That also
  // counts it as open, which the ka_close at the end of the test balances.
  int reader = ka_register_filename(fds[0], "pipe", OPENED_BY_OPEN, KA_ERR_FILE_NOT_FOUND, 0);
  ASSERT_EQ(reader, fds[0]);
  // Five writes of 10 bytes with a pause after each make it likely that a single system read
  // returns fewer than 50 bytes, so KA_FULL_IO has to go on reading to collect them.
  std::thread writer([&] {
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
      usleep(2000);
    }
    close(fds[1]);
  });
  unsigned char buf[64];
  EXPECT_EQ(ka_read(reader, buf, 50, KA_FULL_IO | KA_SHORT_IO_ERROR), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 50),
            "01234567890123456789012345678901234567890123456789");
  writer.join();
  ka_close(reader, 0);
}

TEST_F(FileTest, ReadAndWriteErrorsAreReportedWithTheName) {
  const std::string path = Path("rw");
  write_file(path, "data");
  // A read-only descriptor makes the system refuse the writes with EBADF, which is the 9 in the
  // messages below.
  int fd = ka_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  report_capture capture;
  const unsigned char bytes[] = "abc";
  EXPECT_EQ(ka_write(fd, bytes, 3, KA_REPORT_ERROR | KA_SHORT_IO_ERROR), KA_IO_FAILED);
  EXPECT_EQ(ka_errno, EBADF);
  // The same failure without a reporting flag stays silent, so the one report counted next belongs
  // to the first write.
  EXPECT_EQ(ka_write(fd, bytes, 3, 0), KA_IO_FAILED);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_WRITE);
  EXPECT_EQ(capture.last_message(), "Error writing file '" + path + "' (Errcode: 9)");
  ka_close(fd, 0);

  fd = ka_open(path.c_str(), O_WRONLY, 0);
  unsigned char buf[4];
  // KA_REPORT_ERROR alone is enough here, unlike for a short read, because the system call itself
  // failed.
  EXPECT_EQ(ka_read(fd, buf, 4, KA_REPORT_ERROR), KA_IO_FAILED);
  EXPECT_EQ(capture.last_message(), "Error reading file '" + path + "' (Errcode: 9)");
  // A read that fails outright is reported as KA_ERR_READ even when KA_FATAL_SHORT_IO asked for
  // the report; KA_ERR_EOF is kept for short reads.
  EXPECT_EQ(ka_pread(fd, buf, 4, 0, KA_FATAL_SHORT_IO), KA_IO_FAILED);
  EXPECT_EQ(capture.reports().back().error, KA_ERR_READ);
  ka_close(fd, 0);

  // Closing a descriptor twice: the second close fails and names what it can.
  fd = ka_open(path.c_str(), O_RDONLY, 0);
  ASSERT_EQ(close(fd), 0);
  // The plain close above bypassed the registry, so the entry still has the name for the report.
  // ka_close gives up the entry and lowers the counter although the system call fails; otherwise
  // TearDown would find a descriptor left open.
  EXPECT_EQ(ka_close(fd, KA_REPORT_ERROR), -1);
  EXPECT_EQ(capture.last_message(), "Error on close of '" + path + "' (Errcode: 9)");
  EXPECT_EQ(ka_file_info[fd].type, OPENED_NONE);
}

TEST_F(FileTest, WritesReturnTheCountOrZero) {
  const std::string path = Path("written");
  int fd = ka_create(path.c_str(), 0600, O_WRONLY | O_TRUNC, 0);
  ASSERT_GE(fd, 0);
  const std::string text(10000, 'w');
  auto bytes = reinterpret_cast<const unsigned char *>(text.data());
  EXPECT_EQ(ka_write(fd, bytes, 10000, 0), 10000u);
  // As with reads, a short bit turns the count of a complete write into 0. The position of 10005
  // that follows shows that the five bytes were written.
  EXPECT_EQ(ka_write(fd, bytes, 5, KA_SHORT_IO_ERROR), 0u);
  EXPECT_EQ(ka_tell(fd, 0), 10005u);
  EXPECT_EQ(ka_seek(fd, 2, SEEK_SET, 0), 2u);
  EXPECT_EQ(ka_write(fd, reinterpret_cast<const unsigned char *>("XY"), 2, 0), 2u);
  ka_errno = 0;
  // 12345 is no valid origin for a seek, so the system refuses it with EINVAL. ka_errno was
  // cleared first, so the value comes from this call.
  EXPECT_EQ(ka_seek(fd, 0, 12345, 0), KA_OFF_FAILED);
  EXPECT_EQ(ka_errno, EINVAL);
  ka_close(fd, 0);
  // Of the 10005 letters, XY replaced those at offsets 2 and 3. That leaves two before it and
  // 10005 - 4 = 10001 after it.
  EXPECT_EQ(read_file(path), "wwXY" + std::string(10001, 'w'));
}

TEST_F(FileTest, DiskFullWriteFailsWhenTheCallWroteNothing) {
  // /dev/full refuses every write with ENOSPC; a write that fails outright is not
  // waited for, even with KA_WAIT_IF_FULL.
  int fd = ka_open("/dev/full", O_WRONLY, 0);
  // The device does not exist on every platform, so the test is skipped where it cannot be opened.
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  report_capture capture;
  EXPECT_EQ(ka_write(fd, reinterpret_cast<const unsigned char *>("x"), 1,
                     KA_WAIT_IF_FULL | KA_FATAL_SHORT_IO),
            KA_IO_FAILED);
  EXPECT_EQ(ka_errno, ENOSPC);
  ASSERT_EQ(capture.reports().size(), 1u);
  // 28 is ENOSPC on Linux, the error the device gives for a write.
  EXPECT_EQ(capture.last_message(), "Error writing file '/dev/full' (Errcode: 28)");
#ifdef ORVEX_THREAD_SAFE
  // A thread whose abort flag is set does not wait in a positioned write either.
  _ka_thread_var()->abort_flag = 1;
  EXPECT_EQ(ka_pwrite(fd, reinterpret_cast<const unsigned char *>("x"), 1, 0,
                      KA_WAIT_IF_FULL | KA_SHORT_IO_ERROR),
            KA_IO_FAILED);
  // Reset because the variable belongs to the thread that also runs the tests after this one.
  _ka_thread_var()->abort_flag = 0;
  EXPECT_EQ(ka_errno, ENOSPC);
#endif
  ka_close(fd, 0);
}

TEST_F(FileTest, PositionedTransfersMoveTheFilePosition) {
  const std::string path = Path("positioned");
  int fd = ka_create(path.c_str(), 0600, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Writing at offset 10 of an empty file leaves ten unwritten bytes before the text. The position
  // ends at 10 + 5 = 15, whereas the POSIX pwrite leaves it alone, so code that goes on with
  // ka_read or ka_write on the same descriptor has to seek first.
  EXPECT_EQ(ka_pwrite(fd, reinterpret_cast<const unsigned char *>("hello"), 5, 10, 0), 5u);
  EXPECT_EQ(ka_tell(fd, 0), 15u);
  EXPECT_EQ(ka_pwrite(fd, reinterpret_cast<const unsigned char *>("HE"), 2, 10,
                      KA_SHORT_IO_ERROR),
            0u);
  unsigned char buf[16] = {};
  // HE replaced the bytes at 10 and 11, and the llo from the first write is still at 12 to 14.
  EXPECT_EQ(ka_pread(fd, buf, 5, 10, 0), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "HEllo");
  // Offsets 0 to 4 were not written, and such a gap reads as zeros. The buffer still held HEllo,
  // so the zeros must come from this read.
  EXPECT_EQ(ka_pread(fd, buf, 5, 0, KA_SHORT_IO_ERROR), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), std::string(5, '\0'));

  report_capture capture;
  // The file ends at 15, so from offset 12 there are 3 bytes left of the 10 asked for.
  EXPECT_EQ(ka_pread(fd, buf, 10, 12, 0), 3u);  // short, no short bit
  EXPECT_EQ(ka_pread(fd, buf, 10, 12, KA_SHORT_IO_ERROR), KA_IO_FAILED);
  EXPECT_TRUE(capture.reports().empty());
  EXPECT_EQ(ka_pread(fd, buf, 10, 12, KA_FATAL_SHORT_IO), KA_IO_FAILED);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_EOF);
  ka_close(fd, 0);
}

TEST_F(FileTest, DeleteReportsWithTheCallersMessageBit) {
  const std::string path = Path("doomed");
  write_file(path, "x");
  EXPECT_EQ(ka_delete(path.c_str(), KA_REPORT_ERROR), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  report_capture capture;
  EXPECT_EQ(ka_delete(path.c_str(), 0), -1);
  EXPECT_EQ(ka_errno, ENOENT);
  EXPECT_TRUE(capture.reports().empty());
  EXPECT_EQ(ka_delete(path.c_str(), KA_REPORT_ERROR), -1);
  // KA_FAIL_EXIT asks for a report, and the call still returns -1. The caller's 0x80 bit is passed
  // on to the hook, added to KA_MSG_ERROR.
  EXPECT_EQ(ka_delete(path.c_str(), KA_FAIL_EXIT | 0x80), -1);
  ASSERT_EQ(capture.reports().size(), 2u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_DELETE);
  EXPECT_EQ(capture.reports()[0].message, "Error on delete of '" + path + "' (Errcode: 2)");
  EXPECT_EQ(capture.reports()[0].flags, KA_MSG_ERROR);
  EXPECT_EQ(capture.reports()[1].flags, KA_MSG_ERROR | 0x80u);
}

TEST_F(FileTest, TemporaryFiles) {
  char name[KA_NAME_BUFFER_SIZE];
  // The counter runs on for the whole process and closing a file does not lower it, so the checks
  // compare with its value at the start.
  int created = ka_tmp_file_created;

  int fd = create_temp_file(name, dir_.c_str(), "pre", 0, KA_REPORT_ERROR);
  ASSERT_GE(fd, 0);
  std::string got = name;
  // The name is the directory, a slash, the prefix of 3 and the 6 characters that make it unique.
  ASSERT_EQ(got.size(), dir_.size() + 1 + 3 + 6);
  EXPECT_EQ(got.substr(0, dir_.size() + 4), dir_ + "/pre");
  EXPECT_EQ(access(name, F_OK), 0);
  EXPECT_STREQ(ka_filename(fd), name);
  EXPECT_EQ(ka_file_info[fd].type, OPENED_BY_MKSTEMP);
  EXPECT_EQ(ka_tmp_file_created, created + 1);
  ka_close(fd, 0);

  // A long prefix is cut to 23 characters; the directory may already end in '/'.
  const std::string slash_dir = dir_ + "/";
  fd = create_temp_file(name, slash_dir.c_str(), std::string(40, 'p').c_str(), 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name).size(), dir_.size() + 1 + 23 + 6);
  ka_close(fd, 0);

  // No directory: TMPDIR, else /tmp; no prefix: "tmp.".
  const char *saved = getenv("TMPDIR");
  // Copies the value, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved_value = saved != nullptr ? saved : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  fd = create_temp_file(name, nullptr, nullptr, 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name).substr(0, dir_.size() + 5), dir_ + "/tmp.");
  ka_close(fd, 0);
  unsetenv("TMPDIR");
  fd = create_temp_file(name, nullptr, nullptr, 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name).substr(0, 9), "/tmp/tmp.");
  // The 9 characters of the directory and the default prefix plus 6 unique ones make 15.
  EXPECT_EQ(std::string(name).size(), 15u);
  ka_close(fd, 0);
  // This file lies in /tmp and not in dir_, so TearDown would leave it behind.
  ka_delete(name, 0);
  // If the variable was not set before the test, the unsetenv above has already restored that
  // state.
  if (saved != nullptr) setenv("TMPDIR", saved_value.c_str(), 1);
  EXPECT_EQ(ka_tmp_file_created, created + 4);

  // Too long a directory: error 91, nothing created.
  const std::string long_dir = dir_ + "/" + std::string(600, 'd');
  ka_errno = 0;
  EXPECT_EQ(create_temp_file(name, long_dir.c_str(), nullptr, 0, KA_REPORT_ERROR), -1);
  EXPECT_EQ(ka_errno, 91);
  // errno is set along with ka_errno, so a caller that looks at either one finds the same number.
  EXPECT_EQ(errno, 91);
  EXPECT_EQ(ka_tmp_file_created, created + 4);

  // A directory that does not exist.
  report_capture capture;
  const std::string gone = dir_ + "/gone";
  EXPECT_EQ(create_temp_file(name, gone.c_str(), "x", 0, KA_REPORT_ERROR), -1);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_CANT_CREATE_FILE);
}

TEST_F(FileTest, StreamModesFollowTheOpenFlags) {
  struct mode_case {
    const char *what;
    int flags;
    bool writes;
    const char *want;  // file content afterwards; "old" was there before
  };
  // The open flags are turned into a stream mode and do not act as they do in open: O_WRONLY
  // alone, and O_RDWR with O_CREAT, both empty the file without O_TRUNC. Plain O_RDWR keeps the
  // content and writes from the start, so XY over old gives XYd.
  const mode_case cases[] = {
      {"read-only", O_RDONLY, false, "old"},
      {"read-only binary", O_RDONLY | KA_O_BINARY, false, "old"},
      {"write-only truncates", O_WRONLY, true, "XY"},
      {"read-write keeps", O_RDWR, true, "XYd"},
      {"write-only append appends", O_WRONLY | O_APPEND, true, "oldXY"},
      {"read-write create truncates", O_RDWR | O_CREAT, true, "XY"},
      {"read-write create binary", O_RDWR | O_CREAT | KA_O_BINARY, true, "XY"},
  };
  const std::string path = Path("stream");
  for (const mode_case &c : cases) {
    // Restores the content that the round before may have changed.
    write_file(path, "old");
    FILE *stream = ka_fopen(path.c_str(), c.flags, KA_REPORT_ERROR);
    ASSERT_NE(stream, nullptr) << c.what;
    EXPECT_EQ(ka_stream_opened, streams_before_ + 1) << c.what;
    // The number is taken while the stream is open, because the stream must not be used after
    // ka_fclose and the slot is checked once more then.
    int fd = fileno(stream);
    EXPECT_EQ(ka_file_info[fd].type, OPENED_BY_FOPEN) << c.what;
    EXPECT_STREQ(ka_filename(fd), path.c_str()) << c.what;
    if (c.writes) {
      EXPECT_EQ(ka_fwrite(stream, reinterpret_cast<const unsigned char *>("XY"), 2, 0), 2u)
          << c.what;
    } else {
      unsigned char buf[8];
      EXPECT_EQ(ka_fread(stream, buf, 3, KA_SHORT_IO_ERROR), 0u) << c.what;
    }
    EXPECT_EQ(ka_fclose(stream, 0), 0) << c.what;
    EXPECT_EQ(ka_file_info[fd].type, OPENED_NONE) << c.what;
    // Read after the close, since written bytes may wait in the stream's buffer until then.
    EXPECT_EQ(read_file(path), c.want) << c.what;
  }
}

TEST_F(FileTest, StreamFailuresAndShortTransfers) {
  report_capture capture;
  const std::string missing = Path("missing");
  EXPECT_EQ(ka_fopen(missing.c_str(), O_RDONLY, KA_REPORT_ERROR), nullptr);
  EXPECT_EQ(ka_errno, ENOENT);
  EXPECT_EQ(ka_fopen(missing.c_str(), O_RDONLY | KA_O_BINARY, KA_FATAL_NOT_FOUND), nullptr);
  const std::string no_dir = Path("no/file");
  EXPECT_EQ(ka_fopen(no_dir.c_str(), O_WRONLY, KA_REPORT_ERROR), nullptr);
  EXPECT_EQ(ka_fopen(missing.c_str(), O_RDONLY, 0), nullptr);
  // Four opens failed, and the last one had no reporting flag. The failed write-only open is
  // reported as a file that cannot be created, the two read-only ones as files not found.
  ASSERT_EQ(capture.reports().size(), 3u);
  EXPECT_EQ(capture.reports()[0].message, "File '" + missing + "' not found (Errcode: 2)");
  EXPECT_EQ(capture.reports()[1].error, KA_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(capture.reports()[2].message,
            "Can't create/write to file '" + no_dir + "' (Errcode: 2)");
  EXPECT_EQ(ka_stream_opened, streams_before_);

  const std::string path = Path("short");
  write_file(path, "12345");
  FILE *stream = ka_fopen(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(stream, nullptr);
  unsigned char buf[10];
  EXPECT_EQ(ka_fread(stream, buf, 10, 0), 5u);
  ka_fseek(stream, 0, SEEK_SET, 0);
  EXPECT_EQ(ka_fread(stream, buf, 10, KA_SHORT_IO_ERROR), KA_IO_FAILED);
  EXPECT_EQ(capture.reports().size(), 3u);
  // ka_fseek returns the new position. From offset 1 there are 4 bytes left of the 10 that the
  // next read asks for.
  EXPECT_EQ(ka_fseek(stream, 1, SEEK_SET, 0), 1u);
  EXPECT_EQ(ka_fread(stream, buf, 10, KA_FATAL_SHORT_IO), KA_IO_FAILED);
  EXPECT_EQ(capture.last_message(),
            "Unexpected eof found when reading file '" + path + "' (Errcode: -1)");
  // The read that returned KA_IO_FAILED still consumed the 4 bytes it found, so the position is 1
  // + 4 = 5, the end of the file.
  EXPECT_EQ(ka_ftell(stream, 0), 5u);
  EXPECT_EQ(ka_fseek(stream, 2, SEEK_SET, 0), 2u);
  EXPECT_EQ(ka_fread(stream, buf, 3, 0), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "345");
  // Writing to a read-only stream fails with its error indicator set.
  EXPECT_EQ(ka_fwrite(stream, buf, 3, KA_REPORT_ERROR), KA_IO_FAILED);
  EXPECT_EQ(capture.reports().back().error, KA_ERR_WRITE);
  EXPECT_EQ(ka_fclose(stream, 0), 0);
}

TEST_F(FileTest, StreamOverADescriptorTakesOverItsEntry) {
  const std::string path = Path("fd");
  int fd = ka_create(path.c_str(), 0600, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ka_file_opened, files_before_ + 1);
  FILE *stream = ka_fdopen(fd, "ignored", O_RDWR, 0);
  ASSERT_NE(stream, nullptr);
  // The entry changes hands and is not added a second time: one open file fewer, one stream more.
  // From here on the descriptor is closed through ka_fclose and must not be passed to ka_close as
  // well.
  EXPECT_EQ(ka_file_opened, files_before_);
  EXPECT_EQ(ka_stream_opened, streams_before_ + 1);
  EXPECT_STREQ(ka_filename(fd), path.c_str());  // the name from the open stays
  EXPECT_EQ(ka_file_info[fd].type, OPENED_BY_FDOPEN);
  EXPECT_EQ(ka_fwrite(stream, reinterpret_cast<const unsigned char *>("abc"), 3,
                      KA_SHORT_IO_ERROR),
            0u);
  EXPECT_EQ(ka_fclose(stream, 0), 0);
  EXPECT_EQ(ka_file_info[fd].type, OPENED_NONE);
  EXPECT_EQ(read_file(path), "abc");

  // A descriptor opened elsewhere gets the given name.
  int raw = open(path.c_str(), O_RDONLY);
  // This descriptor was not counted as an open file, so ka_fdopen must not lower that counter for
  // it; TearDown would notice the difference.
  stream = ka_fdopen(raw, "given name", O_RDONLY, 0);
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(ka_filename(raw), "given name");
  EXPECT_EQ(ka_fclose(stream, 0), 0);
  EXPECT_STREQ(ka_filename(raw), "UNOPENED");

  report_capture capture;
  EXPECT_EQ(ka_fdopen(-1, "bad", O_RDONLY, KA_REPORT_ERROR), nullptr);
  EXPECT_EQ(capture.last_message(), "Can't open stream from handle (Errcode: 9)");
  EXPECT_EQ(ka_stream_opened, streams_before_);
}

// Takes every free descriptor below the registry's end, so that the next open
// lands above it; gives them back and restores the limit when it goes.
class LowDescriptorsTaken {
 public:
  // The system hands out the lowest free descriptor, so once one reaches KA_FILE_REGISTRY_SIZE the
  // lower ones are all in use. That last one is closed again and left for the test. An early
  // return keeps ready_ false, which tells the test to skip.
  LowDescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    // A process without special rights can raise its soft limit no higher than the hard one.
    if (raised.rlim_max < 2048) return;
    raised.rlim_cur = 2048;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    for (;;) {
      int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) return;
      if (fd >= KA_FILE_REGISTRY_SIZE) {
        close(fd);
        break;
      }
      taken_.push_back(fd);
    }
    ready_ = true;
  }
  // Also correct after an early return: it closes just the descriptors that were taken, and
  // setting an unchanged limit again has no effect.
  ~LowDescriptorsTaken() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ready() const { return ready_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool ready_ = false;
};

// Above the registry, files open and work untracked in both builds: counted, named
// "UNKNOWN", never reported, and every transfer works.
TEST_F(FileTest, DescriptorsBeyondTheRegistry) {
  const std::string path = Path("high");
  write_file(path, "0123456789");
  report_capture capture;
  LowDescriptorsTaken low;
  if (!low.ready()) GTEST_SKIP() << "cannot raise the descriptor limit";

  int fd = ka_open(path.c_str(), O_RDWR, KA_REPORT_ERROR);
  ASSERT_GE(fd, KA_FILE_REGISTRY_SIZE);
  // The counter moves even without a registry entry, so the balance that TearDown checks holds for
  // these descriptors too.
  EXPECT_EQ(ka_file_opened, files_before_ + 1);
  EXPECT_STREQ(ka_filename(fd), "UNKNOWN");
  unsigned char buf[4];
  EXPECT_EQ(ka_read(fd, buf, 4, 0), 4u);
  EXPECT_EQ(memcmp(buf, "0123", 4), 0);
  // Writing ab at offset 8 makes the content 01234567ab, of which the four bytes from offset 6 are
  // 67ab.
  EXPECT_EQ(ka_pwrite(fd, reinterpret_cast<const unsigned char *>("ab"), 2, 8,
                      KA_SHORT_IO_ERROR), 0u);
  EXPECT_EQ(ka_pread(fd, buf, 4, 6, KA_SHORT_IO_ERROR), 0u);
  EXPECT_EQ(memcmp(buf, "67ab", 4), 0);
  EXPECT_EQ(ka_close(fd, 0), 0);
  EXPECT_EQ(ka_file_opened, files_before_);

  // Creating a file, making a temporary one and opening a stream would each fill in a registry
  // entry, so each is tried with a number that has no slot.
  fd = ka_create(Path("created").c_str(), 0600, O_WRONLY, KA_REPORT_ERROR);
  ASSERT_GE(fd, KA_FILE_REGISTRY_SIZE);
  EXPECT_EQ(ka_close(fd, 0), 0);
  char temp[KA_NAME_BUFFER_SIZE];
  fd = create_temp_file(temp, dir_.c_str(), "t", 0, KA_REPORT_ERROR);
  ASSERT_GE(fd, KA_FILE_REGISTRY_SIZE);
  EXPECT_EQ(ka_close(fd, 0), 0);

  FILE *stream = ka_fopen(path.c_str(), O_RDONLY, KA_REPORT_ERROR);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ka_fread(stream, buf, 4, KA_SHORT_IO_ERROR), 0u);
  EXPECT_EQ(ka_fclose(stream, 0), 0);
  EXPECT_TRUE(capture.reports().empty()) << capture.last_message();
}

#ifdef ORVEX_THREAD_SAFE
// Threads sharing one descriptor: each positioned write and read is one step, so no
// thread's record lands at another's offset.
TEST_F(FileTest, PositionedTransfersOfThreadsDoNotInterleave) {
  const std::string path = Path("shared");
  int fd = ka_create(path.c_str(), 0600, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  constexpr unsigned kRecord = 64;
  std::vector<std::thread> threads;
  // Each thread changes just its own element and the main thread reads them after the joins, so
  // the vector needs no lock.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop changes it while the thread is starting; the variables captured
    // by reference outlive the joins.
    threads.emplace_back([&, t] {
      ASSERT_FALSE(ka_thread_init());
      unsigned char mine[kRecord], back[kRecord];
      for (int round = 0; round < kRounds; round++) {
        // The letter alternates between rounds, A and B for thread 0, so reading back the record
        // of the round before shows up as a mismatch.
        memset(mine, 'A' + t + (round % 2), sizeof(mine));
        // Each thread has a 64-byte range of its own; thread 3, for example, owns bytes 192 to
        // 255. A wrong byte therefore means that a transfer went to another thread's offset.
        ka_off_t offset = static_cast<ka_off_t>(t) * kRecord;
        if (ka_pwrite(fd, mine, kRecord, offset, KA_SHORT_IO_ERROR) != 0) mismatches[t]++;
        if (ka_pread(fd, back, kRecord, offset, KA_SHORT_IO_ERROR) != 0 ||
            memcmp(mine, back, kRecord) != 0)
          mismatches[t]++;
      }
      ka_thread_end();
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  ka_close(fd, 0);
}

// The registry and its counters stay consistent when threads open and close at once.
TEST_F(FileTest, RegistryUnderConcurrentOpenAndClose) {
  const std::string path = Path("concurrent");
  write_file(path, "x");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      ASSERT_FALSE(ka_thread_init());
      for (int i = 0; i < 300; i++) {
        int fd = ka_open(path.c_str(), O_RDONLY, 0);
        // With a descriptor and a stream open in each of the 8 threads, up to 16 entries and both
        // counters change at the same time.
        FILE *stream = ka_fopen(path.c_str(), O_RDONLY, 0);
        if (fd >= 0) {
          // Compared while fd is still open, when the system cannot give the same number to
          // another thread. After ka_close the slot may already carry another thread's entry.
          EXPECT_STREQ(ka_filename(fd), path.c_str());
          ka_close(fd, 0);
        }
        if (stream != nullptr) ka_fclose(stream, 0);
      }
      ka_thread_end();
    });
  }
  for (std::thread &thread : threads) thread.join();
  // The fixture checks that both counters are back where they started.
}
#endif

}  // namespace
