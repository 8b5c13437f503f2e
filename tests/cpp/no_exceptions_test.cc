// The C++ layer as code built with -fno-exceptions uses it: every outcome comes back
// as an Expected, and a stream that ends early says why in error(). The build gives
// this file -fno-exceptions; the layer's inline namespace keeps its functions apart
// from those of the files built with exceptions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvex/orvex.hpp"
#include "tests/cpp/peer_session.h"

// Stops the build if the flag is missing; otherwise these tests would run against the throwing
// variant of the layer.
static_assert(ORVEX_HPP_EXCEPTIONS == 0, "this file is meant to be built with -fno-exceptions");

namespace {

using cpp_test::numbers;

class CppNoExceptions : public cpp_test::PeerSession {};

TEST_F(CppNoExceptions, OutcomesComeBackAsValues) {
  orvex::Settings wrong = settings();
  wrong.password = "wrong";
  orvex::Expected<orvex::Connection> refused = orvex::Connection::try_connect(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), 1045u);

  orvex::Expected<orvex::Connection> connected = orvex::Connection::try_connect(settings());
  ASSERT_TRUE(connected) << connected.error().message();
  // Takes the connection out of the Expected; `connected` must not be used for statements after
  // this.
  orvex::Connection conn = std::move(*connected);

  orvex::Expected<orvex::Status> created = conn.try_execute("create table t (v text)");
  // Fatal, because the lines that follow make no sense without the table.
  ASSERT_TRUE(created) << created.error().message();
  orvex::Expected<orvex::Status> inserted = conn.try_execute("insert into t values ('x'), (null)");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->affected_rows, 2u);

  orvex::Expected<orvex::Result> rows = conn.try_query("select v from t");
  ASSERT_TRUE(rows);
  std::string seen;
  // Null is spelled out so that it differs from an empty string: 'x' and null join to "xNULL".
  for (const orvex::Row &row : *rows) seen += row[0] ? std::string(*row[0]) : "NULL";
  EXPECT_EQ(seen, "xNULL");

  orvex::Expected<orvex::Result> missing = conn.try_query("select * from missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number(), 1146u);
  // The failed query just before must not have harmed the connection.
  EXPECT_TRUE(conn.try_ping());
  orvex::Expected<void> bad_db = conn.try_select_db("no_such_db");
  ASSERT_FALSE(bad_db);
  EXPECT_EQ(bad_db.error().number(), 1049u);

  // Never connected, so the error has to come from the client side.
  orvex::Connection empty;
  orvex::Expected<orvex::Stream> nothing = empty.try_stream("select 1");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().number(), unsigned{CLIENT_ERR_SERVER_GONE});
}

TEST_F(CppNoExceptions, CutOffStreamEndsWithItsError) {
  std::optional<orvex::Stream> s;
  {
    orvex::Expected<orvex::Connection> conn = orvex::Connection::try_connect(settings());
    ASSERT_TRUE(conn);
    orvex::Expected<orvex::Stream> started = conn->try_stream(numbers(1000));
    ASSERT_TRUE(started);
    s = std::move(*started);
    size_t rows = 0;
    // The step to the next row runs before the count is tested again, so the tenth pass also
    // fetches row 11. That leaves most of the 1000 rows unread when the connection closes.
    for (auto it = s->begin(); it != s->end() && rows < 10; ++it) ++rows;
    EXPECT_EQ(rows, 10u);
    EXPECT_EQ(s->error(), nullptr);
  }
  size_t after = 0;
  // Without exceptions a cut-off stream simply looks finished: begin() equals end() and the body
  // does not run. Only error(), checked after the loop, tells this from a complete result.
  for (const orvex::Row &row : *s) after += row.size();
  EXPECT_EQ(after, 0u);
  ASSERT_NE(s->error(), nullptr);
  EXPECT_EQ(s->error()->number(), unsigned{CLIENT_ERR_SERVER_LOST});
}

}  // namespace
