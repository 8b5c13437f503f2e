// File names and paths: splitting and composing names, normalising directories, "~"
// expansion, the working-directory cache, links, and the 512-byte limit on every name
// whatever the input.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ka_error.h"
#include "ka_files.h"
#include "ka_init.h"
#include "tests/kasys/report_capture.h"

namespace {

using kasys_test::report_capture;

// Gives each test a fixed home and current directory (both are process-wide state
// that the functions read) and puts the real ones back afterwards.
class PathTest : public ::testing::Test {
 protected:
  // The globals are saved after ka_init(), so the values put back by TearDown are the ones that
  // call left behind, and the fake ones go in last.
  void SetUp() override {
    ASSERT_FALSE(ka_init());
    // Just the pointer is kept. SetHome points home_dir into this fixture, so the old pointer has
    // to be back before the fixture is destroyed, or home_dir would dangle.
    saved_home_ = home_dir;
    strcpy(saved_curr_dir_, curr_dir);
    // The real working directory is saved apart from the cached curr_dir because some tests move
    // the process with ka_setwd, while others change only the cache.
    ASSERT_NE(getcwd(saved_cwd_, sizeof(saved_cwd_)), nullptr);
    SetHome("/home/u/");
    SetCurrentDir("/cur/dir/");
  }
  // Runs after the test body, so a TempDir local to the test is already deleted and the process
  // may be standing in a removed directory until the chdir here. Plain chdir keeps the restore
  // independent of the functions under test.
  void TearDown() override {
    home_dir = saved_home_;
    EXPECT_EQ(chdir(saved_cwd_), 0);
    strcpy(curr_dir, saved_curr_dir_);
  }
  // A null home stands for "no home directory known". Any other value is copied into the fixture,
  // so a caller may pass a string that does not outlive the call.
  void SetHome(const char *home) {
    if (home == nullptr) {
      home_dir = nullptr;
      return;
    }
    snprintf(home_, sizeof(home_), "%s", home);
    home_dir = home_;
  }
  // The cached current directory is what the path functions use, so a fake one
  // makes their results independent of where the tests run.
  void SetCurrentDir(const char *dir) { snprintf(curr_dir, sizeof(curr_dir), "%s", dir); }

  char *saved_home_ = nullptr;
  char saved_curr_dir_[KA_NAME_BUFFER_SIZE];
  char saved_cwd_[PATH_MAX];
  // Backing store for home_dir. A home of up to 511 characters fits uncut, which the overlong test
  // relies on.
  char home_[KA_NAME_BUFFER_SIZE];
};

// A temporary directory, removed at the end of the test.
class TempDir {
 public:
  // Leaves path_ empty when mkdtemp fails, which the tests check before using it. The path is
  // resolved because the tests compare it with what the system reports for the current directory
  // and for links, and those answers contain no symbolic links even when /tmp is one.
  TempDir() {
    char pattern[] = "/tmp/ka_path_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      char resolved[PATH_MAX];
      path_ = realpath(pattern, resolved) != nullptr ? resolved : pattern;
    }
  }
  // An empty path skips the command. A failing rm is recorded as a test failure, with the command
  // as its message.
  ~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (!path_.empty() && system(command.c_str()) != 0) ADD_FAILURE() << command;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(PathTest, NamePartsAndTests) {
  struct part_case {
    const char *name;
    // Length up to and including the last '/' or ':'. In "/a:b/c" the last separator is the '/' at
    // index 4, giving 5; in "a/b:c" it is the ':' at index 3, giving 4.
    unsigned dir_length;
    // Starts at the first dot of the base name, so "dir.d/a.b.c" gives ".b.c", and the dot in the
    // directory of "dir.d/abc" does not count.
    const char *ext;
  };
  const part_case parts[] = {
      {"/a/b/c", 5, ""},         {"c", 0, ""},
      {"d:x", 2, ""},            {"/a:b/c", 5, ""},
      {"a/b:c", 4, ""},          {"dir.d/a.b.c", 6, ".b.c"},
      {"dir.d/abc", 6, ""},      {"x.tar.gz", 0, ".tar.gz"},
      {"", 0, ""},               {"/", 1, ""},
  };
  for (const part_case &c : parts) {
    EXPECT_EQ(dirname_length(c.name), c.dir_length) << c.name;
    EXPECT_STREQ(fn_ext(c.name), c.ext) << c.name;
    char to[KA_NAME_BUFFER_SIZE];
    // dirname_part must agree with dirname_length and copy exactly that prefix, so a name without
    // a directory yields an empty string.
    EXPECT_EQ(dirname_part(to, c.name), c.dir_length) << c.name;
    EXPECT_EQ(std::string(to), std::string(c.name, c.dir_length)) << c.name;
  }

  char to[KA_NAME_BUFFER_SIZE];
  // The return value points at the terminating null, so stepping back over the four characters of
  // "abc/" reaches the start of the buffer.
  EXPECT_STREQ(convert_dirname(to, "abc", nullptr) - 4, "abc/");
  EXPECT_STREQ(to, "abc/");
  convert_dirname(to, "abc/def", nullptr);
  EXPECT_STREQ(to, "abc/def/");
  const char *name = "abc/def";
  // The third argument marks the end of the part to copy: name + 2 stops after "ab", and the slash
  // is then added.
  convert_dirname(to, name, name + 2);
  EXPECT_STREQ(to, "ab/");
  // A trailing ':' already ends a directory, so no slash follows it. An empty name also stays
  // empty, since a lone slash would turn it into the root.
  convert_dirname(to, "dev:", nullptr);
  EXPECT_STREQ(to, "dev:");
  EXPECT_EQ(*convert_dirname(to, "", nullptr), '\0');
  EXPECT_STREQ(to, "");

  // Only trailing spaces are left out of the length: "ab c  " counts the inner space and gives 4.
  EXPECT_EQ(strlength("ab c  "), 4u);
  EXPECT_EQ(strlength("   "), 0u);

  struct hard_case {
    const char *name;
    const char *home;
    // 1 when the name does not depend on the current directory. "~/x" qualifies only if there is a
    // home and that home is itself such a path, so "rel/h" gives 0. The home "~/loop" refers back
    // to itself and must give 0 instead of recursing without end.
    int want;
  };
  const hard_case hard[] = {
      {"/x", nullptr, 1}, {"x", nullptr, 0},       {"a:b", nullptr, 1},
      {"~/x", "/h", 1},   {"~/x", nullptr, 0},     {"~/x", "rel/h", 0},
      {"~x", "/h", 0},    {"~/x", "~/loop", 0},    {"", nullptr, 0},
  };
  for (const hard_case &c : hard) {
    SetHome(c.home);
    EXPECT_EQ(test_if_hard_path(c.name), c.want) << c.name << " home " << (c.home ? c.home : "-");
  }
}

TEST_F(PathTest, CleanupRemovesDotsAndDoubledSlashes) {
  struct cleanup_case {
    const char *from;
    const char *want;
  };
  // Each ".." removes the component before it, if there is one. In "a/../../b/" the first ".."
  // removes "a" and the second finds nothing left, so it stays and the result is "../b/". A "~"
  // component starts the path afresh, which is why "/x/~/y" becomes "~/y".
  const cleanup_case cases[] = {
      {"/a/b/../c/", "/a/c/"},
      {"a//b/./c/", "a/b/c/"},
      {"../a/../b", "../b"},
      {"/x/~/y", "~/y"},
      {"/../a", "/../a"},          // a parent of the root stays
      {"../../x/", "../../x/"},    // leading parents are never removed
      {"a/../../b/", "../b/"},
      {"a/b/c/../../d", "a/d"},
      {"ab/../c", "c"},            // the removed component starts the buffer
      {"x/../", ""},
      {"c:/a/../b", "c:/b"},       // the device prefix is set aside
      {"~user/../x", "~user/../x"},  // a ~user component is not removed
      {"~/../x/", "/home/x/"},     // the home directory's parent
      {"./../x/", "/cur/x/"},      // the current directory's parent
      {"/a/./b//", "/a/b/"},
      {"", ""},
  };
  for (const cleanup_case &c : cases) {
    char to[KA_NAME_BUFFER_SIZE];
    // The return value is the length of the cleaned name, not of the input.
    EXPECT_EQ(cleanup_dirname(to, c.from), strlen(c.want)) << c.from;
    EXPECT_STREQ(to, c.want) << c.from;
  }
  char to[KA_NAME_BUFFER_SIZE];
  // With no home there is nothing to put in place of "~", so the parent step after it cannot be
  // worked out and both are kept.
  SetHome(nullptr);
  cleanup_dirname(to, "~/../x");
  EXPECT_STREQ(to, "~/../x");
  // The home is now the root, which has no component to remove. The ".." disappears here, unlike
  // in the "/../a" row above, where it is kept.
  SetHome("/");
  cleanup_dirname(to, "~/../x/");
  EXPECT_STREQ(to, "/x/");
  // In place.
  strcpy(to, "/p/q/../r/");
  cleanup_dirname(to, to);
  EXPECT_STREQ(to, "/p/r/");
}

TEST_F(PathTest, UnpackExpandsTheHomeDirectory) {
  struct unpack_case {
    const char *from;
    const char *want;
  };
  // A non-empty result ends in exactly one slash, whether or not the input or the home had one. An
  // unknown user's "~name" is kept as written, and an empty name stays empty.
  const unpack_case cases[] = {
      {"~/x", "/home/u/x/"},
      {"~", "/home/u/"},
      {"~/", "/home/u/"},
      {"~no_such_user_here/x", "~no_such_user_here/x/"},
      {"/plain", "/plain/"},
      {"rel/a/../b", "rel/b/"},
      {"", ""},
  };
  for (const unpack_case &c : cases) {
    char to[KA_NAME_BUFFER_SIZE];
    EXPECT_EQ(unpack_dirname(to, c.from), strlen(c.want)) << c.from;
    EXPECT_STREQ(to, c.want) << c.from;
  }
  // Skipped on a system without a root entry. The expected home is read from the user database
  // because it differs between systems.
  if (struct passwd *root = getpwnam("root"); root != nullptr) {
    char to[KA_NAME_BUFFER_SIZE];
    unpack_dirname(to, "~root/x");
    std::string home = root->pw_dir;
    // Removing the slash avoids a doubled one below: "/root" gives "/root/x/", and a home of "/"
    // gives "/x/".
    if (home.back() == '/') home.pop_back();
    EXPECT_EQ(std::string(to), home + "/x/");
  }
  char to[KA_NAME_BUFFER_SIZE];
  SetHome(nullptr);
  unpack_dirname(to, "~/x");
  EXPECT_STREQ(to, "~/x/");

  // This home has no trailing slash, unlike the one from SetUp, so the join has to supply it.
  SetHome("/home/u");
  EXPECT_STREQ(unpack_filename(to, "~/notes.txt"), "/home/u/notes.txt");
  EXPECT_STREQ(unpack_filename(to, "plain.txt"), "plain.txt");
  // Expanding in place lengthens the directory from "~/d/" to "/home/u/d/". The base name "f"
  // would be overwritten if it were not set aside first.
  strcpy(to, "~/d/f");
  unpack_filename(to, to);
  EXPECT_STREQ(to, "/home/u/d/f");
  EXPECT_STREQ(intern_filename(to, "a/b/c"), "a/b/c");
}

TEST_F(PathTest, PackShortensRelativeToCurrentAndHome) {
  struct pack_case {
    const char *cwd;
    const char *from;
    const char *want;
  };
  // The current directory is tried before the home: in "/home/u/w/", the name "/home/u/w/x/"
  // becomes "x/" and not "~/w/x/". A name with a parent step is first made absolute, so "../x/" in
  // "/cur/dir/" turns into "/cur/x/", which neither prefix can shorten.
  const pack_case cases[] = {
      {"/cur/dir/", "/cur/dir/", "./"},
      {"/cur/dir/", "/cur/dir/sub/", "sub/"},
      {"/cur/dir/", "sub", "sub"},
      {"/cur/dir/", "../x/", "/cur/x/"},
      {"/cur/dir/", "/home/u/docs/", "~/docs/"},
      {"/cur/dir/", "/other/", "/other/"},
      {"/home/u/w/", "/home/u/w/x/", "x/"},
      {"/home/u/w/", "/home/u/y/", "~/y/"},
      {"/cur/dir/", "", ""},
  };
  for (const pack_case &c : cases) {
    SetCurrentDir(c.cwd);
    char to[KA_NAME_BUFFER_SIZE];
    pack_dirname(to, c.from);
    EXPECT_STREQ(to, c.want) << c.from << " in " << c.cwd;
  }
}

TEST_F(PathTest, FormatComposesNames) {
  // At 300 characters this is longer than the 255 allowed for a base name, though it would still
  // fit the buffer.
  const std::string long_base(300, 'b');
  // The leading slash and 509 letters make 510 characters. The separator brings that to 511, the
  // most a 512-byte buffer can hold with its terminator, so no base name fits behind it.
  const std::string long_dir = "/" + std::string(509, 'd');  // 511 with its '/'

  struct format_case {
    std::string name, dir, ext;
    unsigned flags;
    const char *want;  // null: fn_format returns null
  };
  // By default the directory and extension fill in only what the name lacks: "a/x" keeps "a/" and
  // "x.old" keeps ".old". FN_REPLACE_EXT cuts at the first dot, so "x.tar.gz" becomes "x.z".
  // FN_RELATIVE_DIR puts the directory in front, except for an absolute name such as "/a/x". When
  // the result is too long, FN_SAFE_LENGTH gives null; without it the name comes back with its
  // trailing spaces cut.
  const format_case cases[] = {
      {"x", "/tmp", ".cnf", 0, "/tmp/x.cnf"},
      {"x.old", "/tmp", ".cnf", 0, "/tmp/x.old"},
      {"x.old", "/tmp", ".cnf", FN_REPLACE_EXT, "/tmp/x.cnf"},
      {"x.tar.gz", "/tmp", ".z", FN_REPLACE_EXT, "/tmp/x.z"},
      {"a/x", "/tmp", ".c", 0, "a/x.c"},
      {"a/x", "/tmp", ".c", FN_REPLACE_DIR, "/tmp/x.c"},
      {"a/x", "/tmp/", ".c", FN_RELATIVE_DIR, "/tmp/a/x.c"},
      {"a/x", "/tmp", "", FN_RELATIVE_DIR, "/tmp/a/x"},
      {"/a/x", "/tmp/", "", FN_RELATIVE_DIR, "/a/x"},
      {"x  ", "d", "", 0, "d/x"},
      {"x.y  ", "", "", 0, "x.y"},
      {"~/x", "", "", FN_UNPACK_DIR, "/home/u/x"},
      {"x", "~/etc", ".cnf", FN_UNPACK_DIR, "/home/u/etc/x.cnf"},
      {"/cur/dir/x", "", "", FN_PACK_DIR, "./x"},
      {long_base, "/d", "", 0, nullptr},  // replaced below: unchanged name
      {long_base, "/d", "", FN_SAFE_LENGTH, nullptr},
      {"name  ", long_dir, ".ext", FN_SAFE_LENGTH, nullptr},
      {"name  ", long_dir, ".ext", 0, "name"},
  };
  for (const format_case &c : cases) {
    char to[KA_NAME_BUFFER_SIZE];
    char *result = fn_format(to, c.name.c_str(), c.dir.c_str(), c.ext.c_str(), c.flags);
    // This row has a null want but expects a result, so it has to be handled before the general
    // null check below.
    if (c.name == long_base && c.flags == 0) {
      ASSERT_EQ(result, to);
      EXPECT_EQ(std::string(to), long_base);  // a base beyond 255 leaves the name
      continue;
    }
    if (c.want == nullptr) {
      EXPECT_EQ(result, nullptr) << c.name.substr(0, 20) << " flags " << c.flags;
      continue;
    }
    // On success the return value is the destination itself, so callers can use the call inside an
    // expression.
    ASSERT_EQ(result, to) << c.name;
    EXPECT_STREQ(to, c.want) << c.name << " in " << c.dir << " flags " << c.flags;
  }
  // The destination may be the name itself.
  char same[KA_NAME_BUFFER_SIZE] = "abc";
  // Writing "/d/" takes three bytes, exactly where "abc" stands, so the base name must be copied
  // out before the directory is written.
  fn_format(same, same, "/d", ".e", 0);
  EXPECT_STREQ(same, "/d/abc.e");
  strcpy(same, "sub/abc.x");
  fn_format(same, same, "/d", ".e", FN_REPLACE_DIR | FN_REPLACE_EXT);
  EXPECT_STREQ(same, "/d/abc.e");
}

TEST_F(PathTest, WildcardMatching) {
  struct wild_case {
    const char *str, *pattern;
    // As with strcmp, 0 means that the string matches; 1 means that it does not.
    int want;
  };
  const wild_case cases[] = {
      {"abc", "a*", 0},       {"abc", "?b?", 0},     {"abc", "a?", 1},
      {"", "*", 0},           {"", "", 0},           {"a", "", 1},
      {"", "?", 1},           {"abc", "*c", 0},      {"abc", "*b", 1},
      {"abcbc", "*bc", 0},    {"axxbyyc", "a*b*c", 0}, {"ab", "a**b", 0},
      {"abc", "abc", 0},      {"abc", "abd", 1},     {"abc", "ab", 1},
      {"ab", "abc", 1},       {"abc", "*?", 0},      {"abc", "*???", 0},
      {"ab", "*???", 1},      {"ABC", "abc", 1},     // case-sensitive
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c", 1},
  };
  for (const wild_case &c : cases)
    EXPECT_EQ(wild_compare(c.str, c.pattern), c.want) << c.str << " ~ " << c.pattern;

  // An escape character makes the next pattern character literal.
  char saved = wild_prefix;
  // wild_prefix is a global that the fixture does not save, so this test puts it back itself.
  wild_prefix = '\\';
  EXPECT_EQ(wild_compare("a*c", "a\\*c"), 0);
  EXPECT_EQ(wild_compare("abc", "a\\*c"), 1);
  // An escaped character directly after a star: the search must look for a real '?' and not accept
  // any character.
  EXPECT_EQ(wild_compare("a?c", "*\\?c"), 0);
  EXPECT_EQ(wild_compare("abc", "*\\?c"), 1);
  EXPECT_EQ(wild_compare("a\\", "a\\"), 0);  // a trailing escape is itself
  wild_prefix = saved;
  // Holds as long as the restored wild_prefix is not a backslash. The pattern then wants a real
  // '\' after the "a", which "a*c" lacks.
  EXPECT_EQ(wild_compare("a*c", "a\\*c"), 1);  // no escape: '\' is a literal
}

TEST_F(PathTest, WorkingDirectoryCache) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  char buf[KA_NAME_BUFFER_SIZE];

  ASSERT_EQ(ka_setwd("", 0), 0);  // the root
  // An empty curr_dir means "not known". The next ka_getwd asks the system and refills it, as the
  // "/" two checks below shows.
  EXPECT_STREQ(curr_dir, "");
  ASSERT_EQ(ka_getwd(buf, sizeof(buf), 0), 0);
  EXPECT_STREQ(buf, "/");
  EXPECT_STREQ(curr_dir, "/");

  ASSERT_EQ(ka_setwd(temp.path().c_str(), KA_REPORT_ERROR), 0);
  // An absolute path can be cached without asking the system; a slash is appended so that names
  // can be joined to it directly.
  EXPECT_EQ(std::string(curr_dir), temp.path() + "/");
  ASSERT_EQ(ka_getwd(buf, sizeof(buf), 0), 0);
  EXPECT_EQ(std::string(buf), temp.path() + "/");
  // Room for four characters and the terminator.
  char small[5];
  ASSERT_EQ(ka_getwd(small, sizeof(small), 0), 0);  // the cached copy is cut to fit
  EXPECT_EQ(std::string(small), temp.path().substr(0, 4));

  ASSERT_EQ(mkdir((temp.path() + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(ka_setwd("sub", 0), 0);  // relative: learned again when needed
  EXPECT_STREQ(curr_dir, "");
  ASSERT_EQ(ka_getwd(buf, sizeof(buf), 0), 0);
  EXPECT_EQ(std::string(buf), temp.path() + "/sub/");
  // Emptying the cache forces a real lookup. Unlike the cached copy above, which is cut to fit, a
  // lookup into three bytes fails with ERANGE.
  curr_dir[0] = '\0';
  report_capture capture;
  EXPECT_EQ(ka_getwd(small, 3, KA_REPORT_ERROR), -1);  // no room for the real one
  EXPECT_EQ(ka_errno, ERANGE);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_GETWD);

  ASSERT_EQ(ka_setwd("/", 0), 0);
  EXPECT_STREQ(curr_dir, "/");
  const std::string missing = temp.path() + "/missing";
  // Without KA_REPORT_ERROR a failure still sets ka_errno but reaches no hook, so the count below
  // stays at the one report from ka_getwd.
  EXPECT_EQ(ka_setwd(missing.c_str(), 0), -1);
  EXPECT_EQ(ka_errno, ENOENT);
  EXPECT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(ka_setwd(missing.c_str(), KA_REPORT_ERROR), -1);
  EXPECT_EQ(capture.last_message(), "Can't change dir to '" + missing + "' (Errcode: 2)");
  EXPECT_STREQ(curr_dir, "/");  // unchanged by the failure
}

TEST_F(PathTest, SymbolicLinksAndRealPaths) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string target = temp.path() + "/target";
  const std::string link = temp.path() + "/link";
  // An empty file is enough, but it has to exist: ka_realpath is later expected to resolve the
  // link to it.
  FILE *f = fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  report_capture capture;
  char to[KA_NAME_BUFFER_SIZE];

  ASSERT_EQ(ka_symlink(target.c_str(), link.c_str(), KA_REPORT_ERROR), 0);
  // Three outcomes are told apart: 0 for a link, with its target copied; 1 for an existing name
  // that is not a link, with the name itself copied; -1 for an error. The 1 is not an error, so
  // nothing is reported even with KA_REPORT_ERROR.
  EXPECT_EQ(ka_readlink(to, link.c_str(), 0), 0);
  EXPECT_EQ(std::string(to), target);
  EXPECT_EQ(ka_readlink(to, target.c_str(), KA_REPORT_ERROR), 1);  // not a link
  EXPECT_EQ(std::string(to), target);
  EXPECT_TRUE(capture.reports().empty());

  const std::string missing = temp.path() + "/missing";
  // Of these three failures the first two ask for a report, hence the two expected below. The link
  // already exists by now, so both ka_symlink calls fail.
  EXPECT_EQ(ka_readlink(to, missing.c_str(), KA_REPORT_ERROR), -1);
  EXPECT_EQ(ka_symlink(target.c_str(), link.c_str(), KA_REPORT_ERROR), -1);
  EXPECT_EQ(ka_symlink(target.c_str(), link.c_str(), 0), -1);
  ASSERT_EQ(capture.reports().size(), 2u);
  EXPECT_EQ(capture.reports()[0].error, KA_ERR_READLINK);
  // The hook receives 0 here: the caller's KA_REPORT_ERROR decides whether to report and is not
  // passed on.
  EXPECT_EQ(capture.reports()[0].flags, 0u);
  EXPECT_EQ(capture.reports()[0].message,
            "Can't read value for symlink '" + missing + "' (Error 2)");
  EXPECT_EQ(capture.reports()[1].message,
            "Can't create symlink '" + link + "' pointing at '" + target + "' (Error 17)");
  // Set by the last ka_symlink call, which failed without a report.
  EXPECT_EQ(ka_errno, EEXIST);

  EXPECT_EQ(ka_realpath(to, link.c_str(), 0), 0);
  EXPECT_EQ(std::string(to), target);
  EXPECT_EQ(ka_realpath(to, link.c_str(), KA_RESOLVE_LINK), 0);
  EXPECT_EQ(std::string(to), target);
  const std::string dotted = temp.path() + "/./target";
  EXPECT_EQ(ka_realpath(to, dotted.c_str(), KA_RESOLVE_LINK), 0);  // no link: as given
  EXPECT_EQ(std::string(to), dotted);
  EXPECT_EQ(ka_realpath(to, dotted.c_str(), 0), 0);
  EXPECT_EQ(std::string(to), target);
  // On failure the given name is still copied out, so the buffer holds something usable after -1.
  EXPECT_EQ(ka_realpath(to, missing.c_str(), KA_REPORT_ERROR), -1);
  EXPECT_EQ(std::string(to), missing);
  EXPECT_EQ(capture.last_message(), "Error on realpath() on '" + missing + "' (Error 2)");
  EXPECT_EQ(capture.reports().back().flags, 0u);

  EXPECT_STREQ(fn_format(to, "link", temp.path().c_str(), "", FN_RESOLVE_LINKS), target.c_str());
  // FN_REPLACE_DIR drops the "./" and puts the temporary directory in its place before the link is
  // followed. Otherwise the lookup would happen in the current directory.
  EXPECT_STREQ(fn_format(to, "./link", temp.path().c_str(), "",
                         FN_REPLACE_DIR | FN_REAL_PATH | FN_RESOLVE_LINKS),
               target.c_str());
  EXPECT_STREQ(fn_format(to, "target", temp.path().c_str(), "", FN_RESOLVE_LINKS),
               target.c_str());
}

TEST_F(PathTest, ProgramAndLoadPaths) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string bin = temp.path() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  // fopen creates the file without execute permission, so the search through PATH below has to
  // accept a file that merely exists.
  FILE *f = fopen((bin + "/ka_tool").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  // Records whether the variable was set as well as its value, because an unset variable and an
  // empty one must be restored differently. The value is copied since a later setenv may
  // invalidate what getenv returned.
  auto save = [](const char *name) {
    const char *v = getenv(name);
    return std::make_pair(v != nullptr, std::string(v != nullptr ? v : ""));
  };
  auto restore = [](const char *name, const std::pair<bool, std::string> &v) {
    if (v.first)
      setenv(name, v.second.c_str(), 1);
    else
      unsetenv(name);
  };
  // The checks from here to the restore calls are EXPECTs: a failed ASSERT would leave the test at
  // once, with the environment still changed.
  const auto path_env = save("PATH"), underscore = save("_"), base = save("KA_BASEDIR"),
             base_version = save("KA_BASEDIR_VERSION");

  char to[KA_NAME_BUFFER_SIZE];
  // A program name that contains a directory answers the question by itself, so PATH and the last
  // argument are not used. A relative one is placed under the cached current directory.
  EXPECT_STREQ(ka_path(to, "/usr/bin/prog", "share"), "/usr/bin/");
  EXPECT_STREQ(ka_path(to, "bin/prog", "share"), "/cur/dir/bin/");
  // The two empty entries and a directory that does not exist must be passed over before the match
  // in bin.
  setenv("PATH", ("::" + temp.path() + "/none:" + bin).c_str(), 1);
  EXPECT_EQ(std::string(ka_path(to, "ka_tool", "share")), bin + "/");
  // With no match in PATH, the directory part of "_" is used next.
  setenv("_", "/opt/tool/run", 1);
  EXPECT_STREQ(ka_path(to, "not_anywhere", "share"), "/opt/tool/");
  unsetenv("_");
  unsetenv("KA_BASEDIR_VERSION");
  // Once PATH and "_" give nothing, the base directory joined with the last argument is the
  // result. A null program name goes straight to this step.
  setenv("KA_BASEDIR", "/base", 1);
  EXPECT_STREQ(ka_path(to, "not_anywhere", "share"), "/base/share");
  EXPECT_STREQ(ka_path(to, nullptr, "share"), "/base/share");
  // This variable takes precedence over KA_BASEDIR, which is still set. Its trailing slash is not
  // doubled in the result.
  setenv("KA_BASEDIR_VERSION", "/versioned/", 1);
  EXPECT_STREQ(ka_path(to, nullptr, "lib"), "/versioned/lib");
  unsetenv("KA_BASEDIR_VERSION");
  unsetenv("KA_BASEDIR");
  EXPECT_STREQ(ka_path(to, nullptr, "lib"), "/ka/lib");
  restore("PATH", path_env);
  restore("_", underscore);
  restore("KA_BASEDIR", base);
  restore("KA_BASEDIR_VERSION", base_version);

  struct load_case {
    const char *path, *prefix, *want;
  };
  // Absolute and "~/" paths come back as given. "./x" and "../x" belong to the current directory
  // even when a prefix is passed, and are joined without being cleaned. Any other path goes under
  // the prefix, or under the current directory when the prefix is null.
  const load_case cases[] = {
      {"~/x", "/own/", "~/x"},         {"/abs", "/own/", "/abs"},
      {"./x", "/own/", "/cur/dir/./x"}, {"../x", "/own/", "/cur/dir/../x"},
      {"rel", "/own/", "/own/rel"},    {"rel", nullptr, "/cur/dir/rel"},
  };
  for (const load_case &c : cases) {
    EXPECT_STREQ(ka_load_path(to, c.path, c.prefix), c.want) << c.path;
  }
}

// Every name function keeps to its 512-byte buffer whatever it is given. The
// destinations are exact-size heap blocks, so the sanitizer build sees any overrun.
TEST_F(PathTest, OverlongInputsStayWithinTheBuffer) {
  const std::string a(5000, 'a');
  std::string parents;
  for (int i = 0; i < 1500; i++) parents += "../";
  // 4800 characters in which each "/ab/.." cancels itself out. The input is far longer than a
  // buffer although its cleaned form is tiny, so the length of the result says nothing about the
  // space needed on the way.
  std::string steps;
  for (int i = 0; i < 800; i++) steps += "/ab/..";
  std::string components;
  for (int i = 0; i < 1200; i++) components += "x/";
  // The last two rows sit right at the limit: 509 letters and two slashes fill 511 characters
  // before the parent step begins, and 512 slashes are one more than a buffer holds.
  const std::vector<std::string> inputs = {
      "/" + a,
      a,
      "~/" + a,
      "~" + a + "/x",
      a + ":" + a,
      parents + "x",
      steps + "/",
      "~/" + steps,
      "./" + parents,
      components,
      "/" + std::string(509, 'q') + "/../r/",
      std::string(511, '/') + "/",
  };
  // 511 characters without a trailing slash, so adding the separator alone is already one too
  // many.
  const std::string long_home = "/" + std::string(510, 'h');
  const char *homes[] = {"/home/u/", long_home.c_str()};
  const std::string long_cwd = "/" + std::string(509, 'c') + "/";
  const char *cwds[] = {"/cur/dir/", long_cwd.c_str()};

  auto fresh = [] { return std::unique_ptr<char[]>(new char[KA_NAME_BUFFER_SIZE]); };
  // strnlen stops at the buffer size, so a missing terminator shows up as 512 against the limit of
  // 511 and is not read past.
  auto within = [](const char *what, const std::string &in, const char *out) {
    EXPECT_LE(strnlen(out, KA_NAME_BUFFER_SIZE), KA_NAME_BUFFER_SIZE - 1u)
        << what << " of " << in.substr(0, 30);
  };
  for (const char *home : homes) {
    SetHome(home);
    for (const char *cwd : cwds) {
      for (const std::string &in : inputs) {
        // Set again for each input, so all start from the same cached directory whatever the
        // previous calls did to it.
        SetCurrentDir(cwd);
        auto to = fresh();
        cleanup_dirname(to.get(), in.c_str());
        within("cleanup_dirname", in, to.get());
        unpack_dirname(to.get(), in.c_str());
        within("unpack_dirname", in, to.get());
        unpack_filename(to.get(), in.c_str());
        within("unpack_filename", in, to.get());
        pack_dirname(to.get(), in.c_str());
        within("pack_dirname", in, to.get());
        intern_filename(to.get(), in.c_str());
        within("intern_filename", in, to.get());
        system_filename(to.get(), in.c_str());
        within("system_filename", in, to.get());
        convert_dirname(to.get(), in.c_str(), nullptr);
        within("convert_dirname", in, to.get());
        dirname_part(to.get(), in.c_str());
        within("dirname_part", in, to.get());
        ka_load_path(to.get(), in.c_str(), in.c_str());
        within("ka_load_path", in, to.get());
        ka_load_path(to.get(), in.c_str(), nullptr);
        within("ka_load_path", in, to.get());
        ka_path(to.get(), in.c_str(), in.c_str());
        within("ka_path", in, to.get());
        ka_realpath(to.get(), in.c_str(), 0);
        within("ka_realpath", in, to.get());
        ka_readlink(to.get(), in.c_str(), 0);
        within("ka_readlink", in, to.get());
        // A null result means that the name was refused, and the buffer is then not examined. The
        // second call uses the short base "x", so that the length of the directory is what gets
        // tested and not that of the base.
        for (unsigned flags : {0u, FN_UNPACK_DIR, FN_PACK_DIR, FN_RELATIVE_DIR | FN_REPLACE_EXT,
                               FN_REPLACE_DIR | FN_UNPACK_DIR | FN_PACK_DIR, FN_RESOLVE_LINKS}) {
          if (fn_format(to.get(), in.c_str(), in.c_str(), in.c_str(), flags) != nullptr)
            within("fn_format", in, to.get());
          if (fn_format(to.get(), "x", in.c_str(), ".e", flags) != nullptr)
            within("fn_format", in, to.get());
        }
        // The destination may be the source: the source is then a name buffer.
        auto same = fresh();
        // Cut to 511 characters so that the source is a valid name buffer. It is filled again
        // before each call because the previous one overwrote it.
        snprintf(same.get(), KA_NAME_BUFFER_SIZE, "%s", in.c_str());
        cleanup_dirname(same.get(), same.get());
        within("cleanup_dirname in place", in, same.get());
        snprintf(same.get(), KA_NAME_BUFFER_SIZE, "%s", in.c_str());
        pack_dirname(same.get(), same.get());
        within("pack_dirname in place", in, same.get());
        snprintf(same.get(), KA_NAME_BUFFER_SIZE, "%s", in.c_str());
        unpack_dirname(same.get(), same.get());
        within("unpack_dirname in place", in, same.get());
      }
    }
  }
  // A cached current directory of the largest size still leaves room in ka_setwd.
  TempDir temp;
  // The cache still holds the 511-character directory from the last pass of the loops when this
  // call replaces it.
  EXPECT_EQ(ka_setwd(temp.path().c_str(), 0), 0);
  EXPECT_EQ(ka_setwd(("/" + a).c_str(), 0), -1);
  EXPECT_EQ(ka_errno, ENAMETOOLONG);
}

}  // namespace
