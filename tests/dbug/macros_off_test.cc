// With DBUG_OFF the instrumentation macros compile to nothing but the returns.
#define DBUG_OFF
#include "ka_dbug.h"

#include "tests/dbug/trace_fixture.h"

namespace {

int doubled(int value) {
  DBUG_ENTER("doubled");
  DBUG_PRINT("info", ("value %d", value));
  DBUG_DUMP("mem", reinterpret_cast<const unsigned char *>("a"), 1);
  // The statement must vanish with the macro: were it run, doubled(4) would return -2 instead of
  // 8.
  DBUG_EXECUTE("info", value = -1;);
  DBUG_RETURN(value * 2);
}

void nothing() {
  DBUG_ENTER("nothing");
  DBUG_VOID_RETURN;
}

class MacrosOffTest : public dbug_test::TraceFixture {};

TEST_F(MacrosOffTest, InstrumentationWritesNothing) {
  int result = 0;
  // These settings would turn on both keyword output and call tracing, so the silence comes from
  // the macros.
  std::string text = traced("d:t", [&] {
    result = doubled(4);
    nothing();
  });
  EXPECT_EQ(result, 8);
  EXPECT_EQ(text, "");
}

}  // namespace
