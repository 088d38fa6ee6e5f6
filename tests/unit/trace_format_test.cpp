// The trace's lines read back as they were written; anything else is not taken for a call.
#include "trace_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(TraceFormat, LinesReadBackAsWrittenAndOthersAreRefused) {
  struct Case {
    vexa::HostCall call;
    // Compared as text, so the exact spelling of the number counts: 1.0 must come back as "1", not
    // "1.0".
    const char* value;
  };
  // JSON has no NaN, hence null; 16.666666666666668 needs all 17 significant digits to survive as
  // a double.
  const Case cases[] = {
      {{123456789, vexa::HostFunction::kEnabled, 1.0}, "1"},
      {{5, vexa::HostFunction::kMatchTime, 16.666666666666668}, "16.666666666666668"},
      {{6, vexa::HostFunction::kMatchTime, NAN}, "null"},
      {{7, vexa::HostFunction::kNewData, 0.0}, ""},
  };
  for (const auto& c : cases) {
    std::string line = vexa_sim::FormatTraceLine(c.call);
    ASSERT_EQ(line.back(), '\n');
    // The parser gets the line without its newline.
    line.pop_back();
    auto r = vexa_sim::ParseTraceLine(line);
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->t_ns, c.call.t_ns);
    EXPECT_EQ(r->fn, vexa::HostFunctionName(c.call.fn));
    EXPECT_EQ(r->value, c.value);
  }
  // In order: empty, no fields, non-numeric time, unclosed brace, unknown key, wrong opening
  // bracket.
  for (const char* bad : {"", "{}", "{\"t_ns\":x,\"fn\":\"F\"}", "{\"t_ns\":1,\"fn\":\"F\"",
                          "{\"t_ns\":1,\"fn\":\"F\",\"other\":2}", "[\"t_ns\":1]"}) {
    EXPECT_FALSE(vexa_sim::ParseTraceLine(bad)) << bad;
  }
}

}  // namespace
