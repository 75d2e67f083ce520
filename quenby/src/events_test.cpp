// Event text: invalid UTF-8 replaced sequence by sequence, keys sorted.
#include "quenby/src/events.hpp"

#include <gtest/gtest.h>

namespace quenby {
namespace {

TEST(Events, LossyUtf8ReplacesEachInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain.CRM", "plain.CRM"},
      {"已取消", "已取消"},
      {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},  // four bytes
      {"a\xFF"
       "b",
       "a" + r + "b"},      // a byte that never starts a sequence
      {"\xC0\xAF", r + r},  // overlong: neither byte is valid
      {"\xE6\x89", r},      // a cut sequence is one replacement
      {"\xE6\x89"
       "x",
       r + "x"},
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x8E", r},
      {"\x80\x80", r + r},  // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    EXPECT_EQ(lossy_utf8(lossy_utf8(c.bytes)), c.text);  // the result is valid
  }
}

TEST(Events, TextIsCompactSortedAndNeverThrows) {
  EXPECT_EQ(event_text(Json{{"event", "error"}, {"error", "已取消"}}), R"({"error":"已取消","event":"error"})");
  EXPECT_EQ(event_text(Json{{"fps", std::numeric_limits<double>::infinity()}, {"event", "progress"}}),
            R"({"event":"progress","fps":null})");
  EXPECT_EQ(event_text(Json{{"input", "a\xFF"}}), "{\"input\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(error_event("bad \xFF"), (Json{{"error", "bad \xEF\xBF\xBD"}, {"event", "error"}}));
}

}  // namespace
}  // namespace quenby
