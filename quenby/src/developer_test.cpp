// Pieces of the developer commands: option forms, difference texts and the
// picture comparisons.
#include "quenby/src/developer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quenby/src/compress_testonly.hpp"

namespace quenby::developer {
namespace {

using namespace quenby::testonly;

TEST(DeveloperPieces, FirstDifference) {
  EXPECT_EQ(first_difference(Bytes{1, 2, 3}, Bytes{1, 2, 0x4f}), "，第一個不同在位元組 2（重編 03，原本 4f）");
  EXPECT_EQ(first_difference(Bytes{0xab}, Bytes{0x0c, 9}), "，第一個不同在位元組 0（重編 ab，原本 0c）");
  EXPECT_EQ(first_difference(Bytes{1, 2}, Bytes{1, 2, 0}), "，共同長度內相同");
  EXPECT_EQ(first_difference(Bytes{1, 2, 3}, Bytes{1, 2}), "，共同長度內相同");
  EXPECT_EQ(first_difference(Bytes{}, Bytes{5}), "，共同長度內相同");
}

TEST(DeveloperPieces, RoundtripRange) {
  struct Case {
    const char* name;
    Args args;
    std::optional<FrameRange> range;
    std::string message;
  };
  const Case cases[] = {
      {"default frame 0", {}, FrameRange{0, 1}, ""},
      {"one frame", {"--frame", "+4"}, FrameRange{4, 5}, ""},
      {"frame equal to the count", {"--frame", "10"}, std::nullopt, "只有 10 幀"},
      {"frame not a number", {"--frame", "-1"}, std::nullopt, "--frame 要是整數"},
      {"open end", {"--frames", "2.."}, FrameRange{2, 10}, ""},
      {"closed", {"--frames", "3..5"}, FrameRange{3, 5}, ""},
      {"end beyond the clip", {"--frames", "8..99"}, FrameRange{8, 10}, ""},
      {"backwards is empty", {"--frames", "7..3"}, FrameRange{7, 7}, ""},
      {"start beyond the clip is empty", {"--frames", "12..20"}, FrameRange{10, 10}, ""},
      {"range wins over frame", {"--frame", "x", "--frames", "1..2"}, FrameRange{1, 2}, ""},
      {"no start", {"--frames", "..5"}, std::nullopt, "--frames 的起點要是整數"},
      {"no dots", {"--frames", "5"}, std::nullopt, "--frames 的格式是 A..B"},
      {"bad end", {"--frames", "1..x"}, std::nullopt, "--frames 的終點要是整數"},
      {"split at the first dots", {"--frames", "1..2..3"}, std::nullopt, "--frames 的終點要是整數"},
      {"range without value falls back to frame", {"--frame", "2", "--frames"}, FrameRange{2, 3}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto range = roundtrip_range(c.args, 10);
    if (c.range) {
      ASSERT_TRUE(range) << range.error().message();
      EXPECT_EQ(*range, *c.range);
    } else {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error().message(), c.message);
    }
  }
}

TEST(DeveloperPieces, PictureDifferenceAndPsnr) {
  const std::vector<std::uint16_t> source = {10, 20, 30, 40, 50};
  const std::vector<std::uint16_t> same = source;
  const PictureDifference none = picture_difference(source, same);
  EXPECT_EQ(none, (PictureDifference{0, 0, 10, 10, 0}));
  EXPECT_TRUE(std::isinf(psnr(none.sum_squares, source.size(), 4095.0)));
  EXPECT_EQ(psnr_text(psnr(0, 5, 4095.0), "∞（完全相同）"), "∞（完全相同）");

  // The first position of the largest |d| wins; a shorter picture is
  // compared over the common length.
  const std::vector<std::uint16_t> rewritten = {13, 20, 27, 41};
  const PictureDifference some = picture_difference(source, rewritten);
  EXPECT_EQ(some, (PictureDifference{3, 0, 10, 13, 19}));
  const double value = psnr(some.sum_squares, source.size(), 4095.0);
  EXPECT_NEAR(value, 10.0 * std::log10(4095.0 * 4095.0 / (19.0 / 5.0)), 1e-9);
  EXPECT_EQ(psnr_text(60.0 + 1.0 / 3.0, "∞"), "60.33 dB");

  const std::vector<std::uint16_t> far = {0, 65535};
  const std::vector<std::uint16_t> near = {65535, 0};
  EXPECT_EQ(picture_difference(far, near), (PictureDifference{65535, 0, 0, 65535, 2ull * 65535 * 65535}));
}

TEST(DeveloperPieces, SameColourDifference) {
  // A 4 × 4 picture whose four colours each have one value per 2 × 2 block
  // of quads; at scale 2 the reduced picture is 2 × 2 and matches exactly.
  const std::vector<std::uint16_t> full = {
      1, 2, 1, 2,  //
      3, 4, 3, 4,  //
      1, 2, 1, 2,  //
      3, 4, 3, 4,
  };
  EXPECT_EQ(same_colour_difference(full, 4, 4, std::vector<std::uint16_t>{1, 2, 3, 4}, 2, 2, 2), 0.0);
  EXPECT_EQ(same_colour_difference(full, 4, 4, std::vector<std::uint16_t>{2, 2, 3, 6}, 2, 2, 2), 0.75);
  // Scale 1 compares sample by sample; rows past the decoded ones are ignored.
  EXPECT_EQ(same_colour_difference(full, 4, 4, std::vector<std::uint16_t>{1, 2, 1, 3, 9, 9, 9, 9}, 4, 1, 1), 0.25);
  // A reduced sample whose block lies wholly outside the picture is not counted.
  EXPECT_EQ(
      same_colour_difference(std::vector<std::uint16_t>{5, 5}, 2, 1, std::vector<std::uint16_t>{7, 7, 0, 0}, 4, 1, 2),
      2.0);
  EXPECT_EQ(same_colour_difference(full, 4, 4, std::vector<std::uint16_t>{}, 0, 0, 1), 0.0);
}

TEST(DeveloperPieces, WritingAReportNeverReplacesTheClip) {
  TempDir dir;
  const std::string clip = dir.path("A001.CRM");
  write_bytes_testonly(clip, {1, 2, 3});
  const auto refused = write_file_beside(clip, Bytes{9}, clip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), clip + " 就是來源檔，不覆寫");
  const std::string link = dir.path("link.pgm");
  fs::create_symlink(clip, link);
  EXPECT_FALSE(write_file_beside(link, Bytes{9}, clip));
  EXPECT_EQ(read_bytes_testonly(clip), (Bytes{1, 2, 3}));

  const std::string out = dir.path("out.pgm");
  write_bytes_testonly(out, Bytes(100, 7));
  ASSERT_TRUE(write_file_beside(out, Bytes{4, 5}, clip));
  EXPECT_EQ(read_bytes_testonly(out), (Bytes{4, 5}));
  // An existing file is written over and cut to the new length, whether the
  // new bytes are fewer or more, in one part or two.
  const Bytes longer(300, 9);
  ASSERT_TRUE(write_file_beside(out, Bytes{1, 2, 3}, longer, clip));
  Bytes both{1, 2, 3};
  both.insert(both.end(), longer.begin(), longer.end());
  EXPECT_EQ(read_bytes_testonly(out), both);
  ASSERT_TRUE(write_file_beside(out, Bytes{6}, Bytes{8, 8}, clip));
  EXPECT_EQ(read_bytes_testonly(out), (Bytes{6, 8, 8}));
  const auto missing = write_file_beside(dir.path("no/such/out.pgm"), Bytes{4}, clip);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "讀寫失敗：No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quenby::developer
