#include "KestruneApp/text/Format.h"

#include <limits>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(Format, ByteCountInFileStyle) {
  testing::useLanguage(AppLanguage::Choice::english);
  const struct {
    quint64 bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},  // 1000 KB would be the wrong unit
      {2'300'000, "2.3 MB"},
      {2'340'000, "2.3 MB"},
      {75'000'000, "75 MB"},
      {999'960'000, "1 GB"},
      {1'234'567'890, "1.23 GB"},
      {2'500'000'000, "2.5 GB"},
      {7'500'000'000, "7.5 GB"},
      {10'000'000'000, "10 GB"},
      {1'500'000'000'000, "1.5 TB"},
      // Capped at the largest signed 64-bit value.
      {std::numeric_limits<quint64>::max(), "9.22 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format::byteCount(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
  }
}

TEST(Format, DurationRoundsAndDropsSeconds) {
  testing::useLanguage(AppLanguage::Choice::english);
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0 s"},
      {0.4, "0 s"},
      {42.4, "42 s"},
      {59.4, "59 s"},
      {59.5, "1 min 0 s"},
      {252, "4 min 12 s"},
      {3599.4, "59 min 59 s"},
      {3599.5, "1 h 0 min"},
      {3725, "1 h 2 min"},
      {90000, "25 h 0 min"},
      {-5, "0 s"},
      {std::numeric_limits<double>::quiet_NaN(), "0 s"},
      {std::numeric_limits<double>::infinity(), "0 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format::duration(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
  }
}

TEST(Format, WordsFollowTheLanguage) {
  testing::useLanguage(AppLanguage::Choice::chinese);
  EXPECT_EQ(Format::byteCount(0), QStringLiteral("零 KB"));
  EXPECT_EQ(Format::byteCount(999), QStringLiteral("999 位元組"));
  EXPECT_EQ(Format::byteCount(2'300'000), QStringLiteral("2.3 MB"));
  EXPECT_EQ(Format::duration(252), QStringLiteral("4 分 12 秒"));
  EXPECT_EQ(Format::duration(3725), QStringLiteral("1 小時 2 分"));
  testing::useLanguage(AppLanguage::Choice::english);
}

}  // namespace
}  // namespace kestrune
