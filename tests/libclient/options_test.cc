// Connection options set with orvex_options before connecting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "orvex.h"
#include "tests/libclient/client_fixture.h"

namespace {

// Calls orvex_options and orvex_ssl_set on handles that are never connected, and reads the outcome
// straight from the options struct inside the handle. The first test runs a table of codes,
// arguments and checks; the others cover replacing a text, refused calls, and settings that a
// later call undoes. Numbers are passed by pointer and texts as the char pointer itself, while
// some codes also take a null argument.
TEST(Options, EachCodeSetsItsField) {
  const uint32 timeout = 12;
  const uint32 zero = 0, one = 1, seven = 7;
  // `arg` is untyped because its meaning depends on `code`; `holds` looks at the options after the
  // call.
  struct Case {
    const char *name;
    unsigned code;
    const void *arg;
    std::function<bool(const orvex_conn_options &)> holds;
  } table[] = {
      {"connect time-out", OPT_CONNECT_TIMEOUT, &timeout,
       [](const orvex_conn_options &o) { return o.connect_timeout == 12; }},
      {"compress", OPT_COMPRESS, nullptr, [](const orvex_conn_options &o) { return o.compress == 1; }},
      {"named pipe", OPT_NAMED_PIPE, nullptr,
       [](const orvex_conn_options &o) { return o.named_pipe == 1; }},
      {"init command", OPT_INIT_COMMAND, "set x=1",
       [](const orvex_conn_options &o) { return std::strcmp(o.init_command, "set x=1") == 0; }},
      {"option file", OPT_OPTION_FILE, "my",
       [](const orvex_conn_options &o) { return std::strcmp(o.option_file, "my") == 0; }},
      {"option group", OPT_OPTION_GROUP, "appgroup",
       [](const orvex_conn_options &o) { return std::strcmp(o.option_group, "appgroup") == 0; }},
      {"character-set directory", OPT_CHARSET_DIR, "/tmp/cs/",
       [](const orvex_conn_options &o) { return std::strcmp(o.charset_dir, "/tmp/cs/") == 0; }},
      {"character-set name", OPT_CHARSET_NAME, "latin1",
       [](const orvex_conn_options &o) { return std::strcmp(o.charset_name, "latin1") == 0; }},
      {"local files without argument", OPT_LOCAL_FILES, nullptr,
       [](const orvex_conn_options &o) { return o.client_flag == CAP_LOCAL_FILES; }},
      {"local files with 1", OPT_LOCAL_FILES, &one,
       [](const orvex_conn_options &o) { return o.client_flag == CAP_LOCAL_FILES; }},
      {"local files with another non-zero value", OPT_LOCAL_FILES, &seven,
       [](const orvex_conn_options &o) { return o.client_flag == CAP_LOCAL_FILES; }},
  };
  for (const Case &tc : table) {
    SCOPED_TRACE(tc.name);
    // A new handle for each row, so that comparing the whole of client_flag also shows that no
    // other bit was set.
    client_test::Handle conn;
    EXPECT_EQ(orvex_options(conn.get(), tc.code, tc.arg), 0);
    EXPECT_TRUE(tc.holds(conn->options));
  }

  // Clearing local files leaves every other flag bit alone.
  client_test::Handle conn;
  // Written directly into the field so that there are neighbouring bits to lose; the pointer to
  // zero must take out only CAP_LOCAL_FILES.
  conn->options.client_flag = CAP_FOUND_ROWS | CAP_LOCAL_FILES | CAP_INTERACTIVE;
  EXPECT_EQ(orvex_options(conn.get(), OPT_LOCAL_FILES, &zero), 0);
  EXPECT_EQ(conn->options.client_flag, CAP_FOUND_ROWS | CAP_INTERACTIVE);
}

TEST(Options, TextOptionReplacesItsOldCopy) {
  client_test::Handle conn;
  ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, "first"), 0);
  // Borrowed from the handle: the next call may free this copy, so `first` must not be read after
  // it.
  char *first = conn->options.init_command;
  // Setting a text from the option's own current value must not read freed memory.
  ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, first), 0);
  EXPECT_STREQ(conn->options.init_command, "first");
  // The new text needs 7 bytes with its terminator, the old one 6, so the old block is too small
  // to be overwritten in place.
  ASSERT_EQ(orvex_options(conn.get(), OPT_INIT_COMMAND, "second"), 0);
  EXPECT_STREQ(conn->options.init_command, "second");
}

TEST(Options, UnknownCodeOrMissingArgumentChangesNothing) {
  client_test::Handle conn;
  // The argument is a valid text, so only the code can be the reason for the refusal.
  for (unsigned code : {13u, 1000u, ~0u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(orvex_options(conn.get(), code, "x"), -1);
  }
  // Unlike compress or local files in the table above, these codes have no meaning without a
  // value.
  EXPECT_EQ(orvex_options(conn.get(), OPT_CONNECT_TIMEOUT, nullptr), -1);
  EXPECT_EQ(orvex_options(conn.get(), OPT_CHARSET_NAME, nullptr), -1);
  for (unsigned code : {OPT_READ_TIMEOUT, OPT_WRITE_TIMEOUT, OPT_RESULT_MEMORY})
    EXPECT_EQ(orvex_options(conn.get(), code, nullptr), -1) << code;
  // All eight refused calls used this one handle, so a single check at the end catches a change
  // made by any of them.
  EXPECT_TRUE(client_test::options_are_empty(conn.get()));
}

TEST(Options, TimeOutsMemoryAndEncryptionSettingsAreRecorded) {
  client_test::Handle conn;
  // A reference, not a copy, so the checks below see the effect of each later call.
  const orvex_conn_options &options = conn.get()->options;
  const uint32 seven = 7, eight = 8, size = 1 << 20, zero = 0;
  EXPECT_EQ(orvex_options(conn.get(), OPT_READ_TIMEOUT, &seven), 0);
  EXPECT_EQ(orvex_options(conn.get(), OPT_WRITE_TIMEOUT, &eight), 0);
  EXPECT_EQ(orvex_options(conn.get(), OPT_RESULT_MEMORY, &size), 0);
  EXPECT_EQ(options.read_timeout, 7u);
  EXPECT_EQ(options.write_timeout, 8u);
  EXPECT_EQ(options.result_memory, 1u << 20);
  // Null switches the requirement on, while a pointer to zero switches it off again.
  EXPECT_EQ(orvex_options(conn.get(), OPT_SSL_REQUIRED, nullptr), 0);
  EXPECT_EQ(options.ssl_required, 1);
  EXPECT_EQ(orvex_options(conn.get(), OPT_SSL_REQUIRED, &zero), 0);
  EXPECT_EQ(options.ssl_required, 0);

  EXPECT_EQ(orvex_ssl_set(conn.get(), "key.pem", "cert.pem", "ca.pem", "certs", "HIGH"), 0);
  EXPECT_STREQ(options.ssl_key, "key.pem");
  EXPECT_STREQ(options.ssl_cert, "cert.pem");
  EXPECT_STREQ(options.ssl_ca, "ca.pem");
  EXPECT_STREQ(options.ssl_capath, "certs");
  EXPECT_STREQ(options.ssl_cipher, "HIGH");
  EXPECT_EQ(orvex_ssl_set(conn.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // The list copies the pointers when the loop starts, so it has to come after the clearing call;
  // each must be null, not an empty text.
  for (const char *text : {options.ssl_key, options.ssl_cert, options.ssl_ca, options.ssl_capath,
                           options.ssl_cipher})
    EXPECT_EQ(text, nullptr);
}

}  // namespace
