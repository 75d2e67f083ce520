/*
 * Checks Timecode parsing, text output, their round trip over a whole day at each rate, and
 * construction, stepping and hashing, each against tables of inputs and expected values.
 * Drop-frame cases at 30 and 60 frames per second skip 2 or 4 labels each minute except every
 * tenth, so "00:01:00;02" at 29.97 is 1802 labels less 2 skipped, or 1800 real frames.
 */
#include "KestruneCore/clip/Timecode.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Fractional rates round to whole ones before counting: 29.97 gives 30 and 23.976 gives 24. At 30,
// "00:10:00;00" is 18000 labels less 9 minutes of 2 skipped, so 17982. Signs are read per field,
// so "+0:00:01:-05" at 25 is 25 - 5 = 20 frames.
TEST(Timecode, Parses) {
  struct Case {
    const char* text;
    double fps;
    std::optional<Timecode> expected;
  };
  // An infinite rate becomes the largest 64-bit rate. Frame 0 still fits, but two seconds would
  // double that rate past 64 bits, so the parse fails. NaN falls to rate 1.
  const Case cases[] = {
      {"01:00:00:00", 25, Timecode(90000, 25, false)},
      {"00:01:00;02", 29.97, Timecode(1800, 30, true)},
      {"00:10:00;00", 29.97, Timecode(17982, 30, true)},
      {"00:00:10.00", 30, Timecode(300, 30, true)},  // the dot marks drop-frame
      {"00:00:01;00", 24, Timecode(24, 24, true)},   // flag kept, nothing dropped at 24
      {"00:01:00;04", 59.94, Timecode(3600, 60, true)},
      {"01:00:00;00", 59.94, Timecode(215784, 60, true)},
      {"23:59:59;29", 29.97, Timecode(2589407, 30, true)},
      {"00:00:00:05", 23.976, Timecode(5, 24, false)},
      {"  \t00:00:01:00\t ", 25, Timecode(25, 25, false)},
      {"00:00:01:00", 0.4, Timecode(1, 1, false)},  // a rate below 1 becomes 1
      {"00:00:01:00", 0.5, Timecode(1, 1, false)},  // 0.5 rounds away from zero to 1
      {"00:00:01:00", 2.5, Timecode(3, 3, false)},
      {"00:00:01:00", -30, Timecode(1, 1, false)},
      {"00:99:00:00", 25, Timecode(148500, 25, false)},  // ranges are not checked
      {"+0:00:01:-05", 25, Timecode(20, 25, false)},
      {"00:00:00:00:00", 25, std::nullopt},
      {"1:00:00:00", 25, std::nullopt},  // 10 characters
      {"01:00:00", 25, std::nullopt},    // three fields
      {"01:0a:00:00", 25, std::nullopt},
      {"01::0:00:00", 25, std::nullopt},
      {"01:00:00:+", 25, std::nullopt},
      {"01:00:00:0 ", 25, std::nullopt},  // trimmed to 10 characters
      {"01:00:00:00\n", 25, std::nullopt},
      {"", 25, std::nullopt},
      {"999999999999999:00:00:00", 25, std::nullopt},  // the count leaves 64 bits
      {"00:00:00:9223372036854775808", 25, std::nullopt},
      {"00:00:00:00", std::numeric_limits<double>::infinity(),
       Timecode(0, std::numeric_limits<qint64>::max(), false)},
      {"00:00:02:00", std::numeric_limits<double>::infinity(), std::nullopt},
      {"00:00:01:00", std::numeric_limits<double>::quiet_NaN(), Timecode(1, 1, false)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Timecode::parse(QString::fromUtf8(c.text), c.fps), c.expected) << c.text;
  }
}

// A day at 25 is 24 * 3600 * 25 = 2160000 frames, so 2160000 prints as midnight again and -1
// prints as the last frame of the day before. The largest 64-bit count is expected to leave 55807
// frames past whole days, which is 00:37:12:07.
TEST(Timecode, Text) {
  struct Case {
    Timecode timecode;
    const char* text;
  };
  const Case cases[] = {
      {Timecode(90000, 25, false), "01:00:00:00"},
      {Timecode(1800, 30, true), "00:01:00;02"},
      {Timecode(1799, 30, true), "00:00:59;29"},
      {Timecode(17982, 30, true), "00:10:00;00"},
      {Timecode(17981, 30, true), "00:09:59;29"},
      {Timecode(3600, 60, true), "00:01:00;04"},
      {Timecode(2589407, 30, true), "23:59:59;29"},
      {Timecode(2589408, 30, true), "00:00:00;00"},  // 24 hours of drop-frame counting
      {Timecode(24, 24, true), "00:00:01;00"},       // only the separator at 24
      {Timecode(1800, 30, false), "00:01:00:00"},
      {Timecode(2160000, 25, false), "00:00:00:00"},
      {Timecode(2160001, 25, false), "00:00:00:01"},
      {Timecode(-1, 25, false), "23:59:59:24"},  // before midnight wraps to the day before
      {Timecode(59, 1, false), "00:00:59:00"},
      {Timecode(5, std::numeric_limits<qint64>::max(), false), "00:00:00:05"},
      {Timecode(std::numeric_limits<qint64>::max(), 25, false), "00:37:12:07"},
      {Timecode(std::numeric_limits<qint64>::min(), 30, true), "01:37:44;00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.timecode.text(), c.text) << c.timecode.frames;
  }
}

TEST(Timecode, ParseAndTextAgreeOverADay) {
  // Every rate is tried with and without the drop flag, including 24 and 25, where the flag
  // changes only the separator.
  for (qint64 fps : {24, 25, 30, 60}) {
    for (bool drop : {false, true}) {
      // A day of drop-frame counting has fewer real frames than labels.
      const qint64 dropped = drop && (fps == 30 || fps == 60) ? fps / 15 : 0;
      // Each ten minutes holds fps*600 labels less 9 minutes of skips, and a day holds 144 such
      // blocks. At 30 drop-frame, (18000 - 18) * 144 = 2589408, the count the Text cases show
      // wrapping to midnight.
      const qint64 day = (fps * 600 - 9 * dropped) * 144;
      for (qint64 f = 0; f < day; f += 997) {
        const Timecode t(f, fps, drop);
        // The integer rate passes through as an exact double, so the parsed value must equal the
        // original in count, rate and flag.
        EXPECT_EQ(Timecode::parse(t.text(), static_cast<double>(fps)), t) << t.text().toStdString();
      }
    }
  }
}

TEST(Timecode, ConstructionAndStepping) {
  EXPECT_EQ(Timecode(5, 0, false).framesPerSecond, 1);
  EXPECT_EQ(Timecode(5, -7, true).framesPerSecond, 1);
  const Timecode t(5, 25, true);
  EXPECT_EQ(t.advanced(-10), Timecode(0, 25, true));
  EXPECT_EQ(t.advanced(10), Timecode(15, 25, true));
  // Stepping saturates: 5 plus the largest count stays at the largest count instead of
  // overflowing, and -5 plus the smallest count stops at frame 0.
  EXPECT_EQ(t.advanced(std::numeric_limits<qint64>::max()).frames,
            std::numeric_limits<qint64>::max());
  EXPECT_EQ(Timecode(-5, 25, false).advanced(std::numeric_limits<qint64>::min()).frames, 0);
  // The hash includes the drop-frame flag, so these two timecodes, equal in count and rate, hash
  // apart.
  EXPECT_NE(qHash(Timecode(1, 25, false)), qHash(Timecode(1, 25, true)));
}

}  // namespace
}  // namespace kestrune
