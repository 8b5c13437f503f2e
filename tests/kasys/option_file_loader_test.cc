// The option-file loader: which files are read in which order, the special first
// arguments, the line format, and the paths that end the process (run in a child).
//
// The fixed directories are pointed at a temporary tree and the home directory at a
// temporary one, so no test reads the machine's own option files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ka_init.h"
#include "ka_options.h"
#include "tests/kasys/child_files.h"

namespace {

using Args = std::vector<std::string>;

using ChildResult = kasys_test::child_result;
using kasys_test::read_file;

// Each test gets its own directory tree. SetUp saves the process-wide loader settings and the HOME
// variable before replacing them, and TearDown puts them back. The helpers build on each other:
// ClientFile uses Write and Load, and LoadInChild wraps Load for use inside RunInChild.
class OptionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the globals are saved below, so the saved values are those in force after
    // initialisation.
    ASSERT_FALSE(ka_init());
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ka_option_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char *sub : {"/etc", "/data", "/home"})
      ASSERT_EQ(mkdir((root_ + sub).c_str(), 0700), 0);
    etc_ = root_ + "/etc/";
    data_ = root_ + "/data";  // without '/': the loader adds it
    home_ = root_ + "/home/";
    // All five entries are saved although just the first two are replaced; the other three keep
    // their values during the test.
    for (int i = 0; i < 5; i++) saved_dirs_[i] = default_directories[i];
    // The table holds bare pointers into etc_ and data_, so these strings must not change until
    // TearDown has restored the table.
    default_directories[0] = etc_.c_str();
    default_directories[1] = data_.c_str();
    saved_home_ = home_dir;
    // home_dir is a non-const char pointer, so it gets a writable copy of the path; snprintf would
    // cut a path of 512 or more characters.
    snprintf(home_buffer_, sizeof(home_buffer_), "%s", home_.c_str());
    home_dir = home_buffer_;
    const char *home_env = getenv("HOME");
    saved_home_env_ = home_env != nullptr ? home_env : "";
    // An unset HOME and an empty one both leave saved_home_env_ empty. This flag lets TearDown
    // unset the variable in the first case and set it to "" in the second.
    had_home_env_ = home_env != nullptr;
    setenv("HOME", home_.c_str(), 1);
    saved_extra_ = defaults_extra_file;
    defaults_extra_file = nullptr;
  }
  void TearDown() override {
    // Must happen before the fixture is destroyed, because the first two entries point into its
    // strings.
    for (int i = 0; i < 5; i++) default_directories[i] = saved_dirs_[i];
    home_dir = saved_home_;
    if (had_home_env_)
      setenv("HOME", saved_home_env_.c_str(), 1);
    else
      unsetenv("HOME");
    defaults_extra_file = saved_extra_;
    EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
  }

  // Writes an option file readable by all and writable only by its owner.
  std::string Write(const std::string &path, const std::string &content, mode_t mode = 0644) {
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return path;
    // Writes by count and not up to a terminator, so the body with an embedded NUL in LineFormat
    // reaches the file whole.
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    // The mode is set explicitly because fopen applies the umask and keeps the mode of an existing
    // file. With umask 022 a new file would get 0644, and the 0666 that the world-writable test
    // needs would be lost.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // Runs load_defaults over a copy of args and returns the rewritten arguments; the
  // arguments' storage stays alive for the test, as the loader may point into it.
  Args Load(const Args &args, int *result, std::vector<const char *> groups = {"client"},
            const char *conf = "ka") {
    // When storage_ grows it moves the inner vectors, which hands over their arrays. The strings
    // therefore stay at their addresses, and pointers taken from earlier calls remain valid, short
    // strings included.
    storage_.push_back(args);
    std::vector<char *> argv;
    for (std::string &a : storage_.back()) argv.push_back(a.data());
    argv.push_back(nullptr);
    // groups is passed by value, so the closing null can be appended here without touching the
    // caller's list.
    groups.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    // load_defaults receives the address of this pointer and of argc, so it can put a longer
    // argument vector in place of argv.
    char **vector = argv.data();
    *result = load_defaults(conf, groups.data(), &argc, &vector);
    Args out;
    // Copies each argument into its own string, since the vector is released by free_defaults
    // before the result is compared.
    for (int i = 0; i < argc; i++) out.push_back(vector[i]);
    EXPECT_EQ(vector[argc], nullptr);
    free_defaults(vector);
    return out;
  }
  Args Load(const Args &args) {
    // Starts at a value other than 0, so a result that was never set could not pass for success.
    int result = -1;
    Args out = Load(args, &result);
    EXPECT_EQ(result, 0);
    return out;
  }
  // Loads body as the forced file and returns just the options it yields, without the program
  // name: "[client]\nname\n" gives {"--name"}. It also requires result 0, so it does not suit
  // bodies that end the process.
  Args ClientFile(const std::string &body, std::vector<const char *> groups = {"client"}) {
    const std::string path = Write(root_ + "/forced.cnf", body);
    int result = -1;
    Args out = Load({"prog", "--defaults-file=" + path}, &result, groups);
    EXPECT_EQ(result, 0);
    out.erase(out.begin());
    return out;
  }

  // Runs body, which is expected to end the process, in a child with its standard
  // output and error captured; a body that returns exits with 99.
  ChildResult RunInChild(const std::function<void()> &body) {
    // The tests using this expect status 0 or 1, so 99 makes a loader that wrongly returned stand
    // out from one that ended the process.
    return kasys_test::run_in_child([&] {
      body();
      return 99;
    });
  }
  void LoadInChild(const Args &args, std::vector<const char *> groups = {"client"}) {
    int result;
    Load(args, &result, groups);
  }

  std::string root_, etc_, data_, home_;
  std::vector<Args> storage_;
  const char *saved_dirs_[5];
  char *saved_home_ = nullptr;
  char home_buffer_[512];
  std::string saved_home_env_;
  bool had_home_env_ = false;
  const char *saved_extra_ = nullptr;
};

TEST_F(OptionFileTest, DefaultFilesComeFirstInSearchOrder) {
  Write(etc_ + "ka.cnf", "[client]\na=1\n");
  Write(data_ + "/ka.cnf", "[client]\nb=2\n");
  Write(home_ + ".ka.cnf", "[client]\nc=3\n");
  EXPECT_EQ(Load({"prog"}), (Args{"prog", "--a=1", "--b=2", "--c=3"}));
  EXPECT_EQ(Load({"prog", "--x", "y"}), (Args{"prog", "--a=1", "--b=2", "--c=3", "--x", "y"}));

  // The extra file is read after the fixed directories and before the home one, and
  // stays in force for later calls of the process.
  const std::string extra = Write(root_ + "/extra.cnf", "[client]\ne=5\n");
  EXPECT_EQ(Load({"prog", "--defaults-extra-file=" + extra, "--x"}),
            (Args{"prog", "--a=1", "--b=2", "--e=5", "--c=3", "--x"}));
  ASSERT_NE(defaults_extra_file, nullptr);
  EXPECT_EQ(std::string(defaults_extra_file), extra);
  // The global points into the argument's own text, just past the '=' sign, and is not a copy.
  // That is why storage_ has to outlive the call: the next Load reads the file name through this
  // pointer.
  EXPECT_EQ(defaults_extra_file, storage_.back()[1].c_str() + strlen("--defaults-extra-file="));
  EXPECT_EQ(Load({"prog"}), (Args{"prog", "--a=1", "--b=2", "--e=5", "--c=3"}));

  // Missing and unreadable files are skipped without changing the result.
  const std::string gone = root_ + "/gone.cnf";
  defaults_extra_file = gone.c_str();
  // Mode 0 takes the read permission even from the owner, so for a user other than root opening
  // the file fails and --a=1 drops out.
  chmod((etc_ + "ka.cnf").c_str(), 0);
  int result = -1;
  Args got = Load({"prog"}, &result);
  EXPECT_EQ(result, 0);
  if (geteuid() != 0) {  // root reads it anyway
    EXPECT_EQ(got, (Args{"prog", "--b=2", "--c=3"}));
  }
  // gone is destroyed when the test body ends, which is before TearDown runs, so the global must
  // not keep pointing at it.
  defaults_extra_file = nullptr;
}

TEST_F(OptionFileTest, SpecialArgumentsOnlyInTheirPlace) {
  Write(etc_ + "ka.cnf", "[client]\nd=0\n");
  const std::string forced = Write(root_ + "/forced.cnf", "[client]\nf=1\n");
  const std::string missing = root_ + "/missing.cnf";
  // want_result is 1 just for the forced file that does not exist; a file missing from the default
  // search leaves the result at 0.
  struct special_case {
    Args args;
    int want_result;
    Args want;
  };
  // The option d=0 in the default file acts as a marker. When --no-defaults or --defaults-file
  // comes first, --d=0 is absent; when it comes after another argument, the default file is still
  // read and the argument is passed on unchanged.
  const special_case cases[] = {
      {{"prog", "--no-defaults", "--y"}, 0, {"prog", "--y"}},
      {{"prog", "--no-defaults"}, 0, {"prog"}},
      {{"prog", "--y", "--no-defaults"}, 0, {"prog", "--d=0", "--y", "--no-defaults"}},
      {{"prog", "--defaults-file=" + forced, "--z"}, 0, {"prog", "--f=1", "--z"}},
      {{"prog", "--defaults-file=" + missing}, 1, {"prog"}},
      {{"prog", "--z", "--defaults-file=" + forced},
       0,
       {"prog", "--d=0", "--z", "--defaults-file=" + forced}},
      {{"prog", "--y", "--print-defaults"}, 0, {"prog", "--d=0", "--y", "--print-defaults"}},
      {{"prog", "--defaults-file=" + forced, "--no-defaults"},
       0,
       {"prog", "--f=1", "--no-defaults"}},
  };
  for (const special_case &c : cases) {
    int result = -1;
    // args[1] labels a failure, so each case needs at least one argument after the program name.
    EXPECT_EQ(Load(c.args, &result), c.want) << c.args[1];
    EXPECT_EQ(result, c.want_result) << c.args[1];
  }
}

TEST_F(OptionFileTest, SingleFilesByName) {
  // None of the expected results below contains --d=0, which shows that a forced file, a path or
  // another base name replaces the search for ka.cnf.
  Write(etc_ + "ka.cnf", "[client]\nd=0\n");
  Write(home_ + "mine.cnf", "[client]\nm=1\n");
  int result = -1;
  // A leading ~ of the forced file is the home directory.
  EXPECT_EQ(Load({"prog", "--defaults-file=~/mine.cnf"}, &result), (Args{"prog", "--m=1"}));
  EXPECT_EQ(result, 0);
  // A conf_file with a directory part is that file alone, without an extension.
  const std::string named = Write(root_ + "/named", "[client]\nn=1\n");
  EXPECT_EQ(Load({"prog", "--q"}, &result, {"client"}, named.c_str()), (Args{"prog", "--n=1", "--q"}));
  EXPECT_EQ(result, 0);
  // A missing file that was named by its path gives result 1, as a missing forced file does.
  EXPECT_EQ(Load({"prog"}, &result, {"client"}, (root_ + "/absent").c_str()), (Args{"prog"}));
  EXPECT_EQ(result, 1);
  // Another base name is looked for as <name>.cnf.
  Write(etc_ + "other.cnf", "[client]\no=1\n");
  EXPECT_EQ(Load({"prog"}, &result, {"client"}, "other"), (Args{"prog", "--o=1"}));
}

TEST_F(OptionFileTest, LineFormat) {
  struct line_case {
    const char *body;  // lines after a [client] header
    Args want;
  };
  // Quotes are removed when the same kind opens and closes the value, so 'x" keeps both. The split
  // is at the first '=', so a=1=2 has the value 1=2. Known escapes are replaced, while an unknown
  // one such as \q and a lone backslash at the end of the line are kept as written.
  const line_case cases[] = {
      {"name = \"va#l\" # comment\n", {"--name=va#l"}},
      {"name = 'a \"#\" b'#c\n", {"--name=a \"#\" b"}},
      {"name=\n", {"--name="}},
      {"name\n", {"--name"}},
      {"  name  \t\n", {"--name"}},
      {"name=\"\n", {"--name=\""}},
      {"name=\"\"\n", {"--name="}},
      {"name='x\"\n", {"--name='x\""}},
      {"name=\"open # no comment\n", {"--name=\"open # no comment"}},  // unterminated quote
      {"\t key \t=\t value with  spaces \t\r\n", {"--key=value with  spaces"}},
      {"x=\\\"\\'\\\\\\b\\n\\r\\s\\t\\q\\\n", {"--x=\"'\\\b\n\r \t\\q\\"}},
      {"x=\"\\tquoted\\s\"\n", {"--x=\tquoted "}},
      {"a=1=2\n", {"--a=1=2"}},
      {"# comment\n; other comment\n\n   \nk=v\n", {"--k=v"}},
      {"k=v # tail\nj # tail\n", {"--k=v", "--j"}},
      {"=v\n", {"--=v"}},
      {"no-newline=at end", {"--no-newline=at end"}},
      {"nb\xa0=\xa0v\xa0\n", {"--nb=v"}},  // the no-break space is whitespace in latin1
  };
  for (const line_case &c : cases) {
    EXPECT_EQ(ClientFile(std::string("[client]\n") + c.body), c.want) << c.body;
  }
  // A NUL byte ends its line; nothing past it is read.
  EXPECT_EQ(ClientFile(std::string("[client]\nx=ab\0cd\ny=2\n", 21)), (Args{"--x=ab", "--y=2"}));
}

TEST_F(OptionFileTest, GroupsSwitchTakingOnAndOff) {
  // Group names match without regard to case and trailing blanks, so [CLIENT] and [client \t]
  // count as client. A leading blank, a longer name or a prefix does not match, which drops e, h
  // and i. A group may return later in the file: [extra] supplies both c and j.
  const std::string body =
      "[client]\na\n"
      "[other]\nb\n"
      "[extra]\nc\n"
      "[CLIENT]\nd\n"
      "[ client]\ne\n"
      "[client  ]\nf\n"
      "[other]\nb2\n"
      "[client \t]\nf2\n"
      "[client] trailing text\ng\n"
      "[clientx]\nh\n"
      "[cli]\ni\n"
      "[extra]\nj\n";
  EXPECT_EQ(ClientFile(body, {"client", "extra"}),
            (Args{"--a", "--c", "--d", "--f", "--f2", "--g", "--j"}));
  // With no groups asked for, the well-formed file is still read without error but yields no
  // options.
  EXPECT_EQ(ClientFile(body, {}), Args{});
}

TEST_F(OptionFileTest, LongLinesAreReadInPieces) {
  // The line has 5002 characters, so 908 of them are left after the first read. They contain no
  // '=' and come out as an option name of their own.
  const std::string long_value(5000, 'a');
  // 4094 characters per read: "x=" and 4092 characters, then the rest as a line.
  EXPECT_EQ(ClientFile("[client]\nx=" + long_value + "\n"),
            (Args{"--x=" + long_value.substr(0, 4092), "--" + long_value.substr(4092)}));
  // A line of exactly 4094 characters leaves its line feed as a blank line.
  const std::string fits(4092, 'b');
  EXPECT_EQ(ClientFile("[client]\ny=" + fits + "\nz\n"), (Args{"--y=" + fits, "--z"}));
}

TEST_F(OptionFileTest, WorldWritableFilesAreIgnored) {
  const std::string forced = Write(root_ + "/open.cnf", "[client]\nw=1\n", 0666);
  testing::internal::CaptureStderr();
  int result = -1;
  Args got = Load({"prog", "--defaults-file=" + forced}, &result);
  std::string err = testing::internal::GetCapturedStderr();
  // An ignored forced file still gives result 0, unlike a missing one, so the warning is the sign
  // that it was skipped.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got, Args{"prog"});
  EXPECT_EQ(err, "warning: World-writeable config file " + forced + " is ignored\n");

  // Mode 0646 gives write permission to others but not to the group, so the others' bit alone is
  // enough to have the file ignored. The search then goes on to the home file.
  Write(etc_ + "ka.cnf", "[client]\nw=1\n", 0646);
  Write(home_ + ".ka.cnf", "[client]\nh=1\n");
  testing::internal::CaptureStderr();
  got = Load({"prog"});
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (Args{"prog", "--h=1"}));
  EXPECT_EQ(err, "warning: World-writeable config file " + etc_ + "ka.cnf is ignored\n");
}

TEST_F(OptionFileTest, MalformedFilesEndTheProcess) {
  const std::string fatal = "Fatal error in defaults handling. Program aborted\n";
  const std::string path = root_ + "/bad.cnf";
  struct fatal_case {
    std::string content;
    std::vector<const char *> groups;
    std::string want_err;
  };
  const fatal_case cases[] = {
      {"[client]\na=1\n[client\n", {"client"},
       "error: Wrong group definition in config file: " + path + " at line 3\n"},
      {"\n# c\na=1\n[client]\n", {"nothing"},
       "error: Found option without preceding group in config file: " + path + " at line: 3\n"},
      // The long comment is two lines, and its second piece is an option.
      {"[client]\n#" + std::string(4200, 'x') + "\n[bad\n", {"client"},
       "error: Wrong group definition in config file: " + path + " at line 4\n"},
  };
  for (const fatal_case &c : cases) {
    Write(path, c.content);
    ChildResult child = RunInChild([&] { LoadInChild({"prog", "--defaults-file=" + path}, c.groups); });
    EXPECT_EQ(child.status, 1) << c.content.substr(0, 30);
    EXPECT_EQ(child.err, c.want_err + fatal) << c.content.substr(0, 30);
    EXPECT_EQ(child.out, "");
  }
  // The same through the default search.
  Write(data_ + "/ka.cnf", "oops\n");
  // A malformed file met in the default search ends the process too, whereas a missing or
  // unreadable one is passed over.
  ChildResult child = RunInChild([&] { LoadInChild({"prog"}); });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, "error: Found option without preceding group in config file: " + data_ +
                           "/ka.cnf at line: 1\n" + fatal);
}

TEST_F(OptionFileTest, PrintDefaultsShowsTheArgumentsAndEnds) {
  Write(etc_ + "ka.cnf", "[client]\nd=0\n");
  const std::string forced = Write(root_ + "/forced.cnf", "[client]\na=1\nb\n");
  // --print-defaults takes effect here because it directly follows --defaults-file; behind an
  // ordinary argument such as --y it is passed on like any other.
  ChildResult child = RunInChild(
      [&] { LoadInChild({"prog", "--defaults-file=" + forced, "--print-defaults", "--k"}); });
  EXPECT_EQ(child.status, 0);
  // Each argument is followed by a space, hence the one before the line feed. The two special
  // arguments are not listed.
  EXPECT_EQ(child.out, "prog would have been started with the following arguments:\n--a=1 --b --k \n");
  EXPECT_EQ(child.err, "");

  child = RunInChild([&] { LoadInChild({"prog", "--print-defaults"}); });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "prog would have been started with the following arguments:\n--d=0 \n");
}

TEST_F(OptionFileTest, PrintDefaultsListsFilesAndGroups) {
  const std::string options =
      "The following options may be given as the first argument:\n"
      "--print-defaults\tPrint the program argument list and exit\n"
      "--no-defaults\t\tDon't read default options from any options file\n"
      "--defaults-file=#\tOnly read default options from the given file #\n"
      "--defaults-extra-file=# Read this file after the global files are read\n";
  const char *groups[] = {"client", "extra", nullptr};
  testing::internal::CaptureStdout();
  // No option file exists in this test: the list is made from the names to be searched, not from
  // files found. The home entry is printed as ~/ and not as the temporary path.
  print_defaults("ka", groups);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nDefault options are read from the following files in the given order:\n" + etc_ +
                "ka.cnf " + data_ + "/ka.cnf ~/.ka.cnf \nThe following groups are read: client "
                "extra\n" + options);

  defaults_extra_file = "/x/extra.cnf";
  const char *one[] = {"client", nullptr};
  testing::internal::CaptureStdout();
  // A name with a directory part is listed alone, so the extra file set above does not appear
  // here, though it does for the plain name my further down.
  print_defaults("/some/file.cnf", one);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nDefault options are read from the following files in the given order:\n"
            "/some/file.cnf\nThe following groups are read: client\n" + options);
  testing::internal::CaptureStdout();
  print_defaults("my", one);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nDefault options are read from the following files in the given order:\n" + etc_ +
                "my.cnf " + data_ + "/my.cnf /x/extra.cnf ~/.my.cnf \nThe following groups are "
                "read: client\n" + options);
}

}  // namespace
