#include "marlet/src/timecode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace marlet {
namespace {

struct TimecodeCase {
  std::uint32_t frames;
  std::uint32_t fps;
  bool drop;
  const char* text;
};

TEST(TimecodeText, Table) {
  const TimecodeCase cases[] = {
      {0, 25, false, "00:00:00:00"},
      {1'800, 30, true, "00:01:00;02"},  // the first minute skips ;00 and ;01
      {1'799, 30, true, "00:00:59;29"},
      {17'982, 30, true, "00:10:00;00"},  // every tenth minute keeps its numbers
      {107'892, 30, true, "01:00:00;00"},
      {2'589'408, 30, true, "00:00:00;00"},   // 24 hours wrap
      {3'600, 60, true, "00:01:00;04"},       // 60 fps skips four numbers
      {100, 24, true, "00:00:04;04"},         // other rates: the flag only changes the separator
      {2'160'000, 25, false, "00:00:00:00"},  // 24 hours at 25 fps
      {5, 0, false, "00:00:05:00"},           // rate 0 counts as 1
      {5, 1, false, "00:00:05:00"},
      {1'800, 30, false, "00:01:00:00"},  // no flag, no skipping
      {17'981, 30, true, "00:09:59;29"},
      {17'983, 30, true, "00:10:00;01"},
      {3'598, 30, true, "00:02:00;02"},
      {3'597, 30, true, "00:01:59;29"},
      {35'964, 60, true, "00:10:00;00"},
      {2'159'999, 25, false, "23:59:59:24"},
      {150, 120, false, "00:00:01:30"},
      {250, 120, false, "00:00:02:10"},
      {4'294'967'294u, 4'294'967'295u, false, "00:00:00:4294967294"},  // a frame number prints all its digits
      {4'294'967'295u, 30, true, "16:01:25;11"},
  };
  for (const auto& c : cases) {
    const Timecode timecode{c.frames, c.fps, c.drop};
    EXPECT_EQ(timecode.to_string(), c.text) << c.frames << " frames at " << c.fps << " fps, drop " << c.drop;
  }
}

// Drop-frame counting skips exactly the first numbers of each minute that is
// not a tenth minute: consecutive frames give consecutive display numbers
// except across those gaps.
TEST(TimecodeText, DropFrameSkipsOnlyTheDroppedNumbers) {
  for (std::uint32_t rate : {30u, 60u}) {
    const long dropped = rate / 15;
    long previous = -1;
    for (std::uint32_t f = 0; f < 3600 * rate; ++f) {
      const std::string text = Timecode{f, rate, true}.to_string();
      const long hh = std::stol(text.substr(0, 2)), mm = std::stol(text.substr(3, 2));
      const long ss = std::stol(text.substr(6, 2)), ff = std::stol(text.substr(9));
      const long number = ((hh * 60 + mm) * 60 + ss) * rate + ff;
      const bool skipped = ss == 0 && ff == dropped && mm % 10 != 0;
      ASSERT_EQ(number - previous, skipped ? dropped + 1 : 1) << text;
      previous = number;
    }
  }
}

}  // namespace
}  // namespace marlet
