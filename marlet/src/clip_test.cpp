// Opening a clip for the commands, and the numbers they all derive the same way.
#include "marlet/src/clip.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "testkit/src/clip.hpp"
#include "testkit/src/program_testonly.hpp"

namespace marlet {
namespace {

TEST(Clip, FramesPerSecond) {
  struct Case {
    std::uint32_t timescale;
    std::vector<TimeToSample> table;
    double fps;
  };
  // Exact equality holds because each expected value is the same timescale/delta division. A zero
  // timescale, an empty table or a zero first delta each give 0.0. The last case is 1/100000 =
  // 1e-5.
  const Case cases[] = {
      {24000, {{48, 1001}}, 24000.0 / 1001.0},
      {25, {{10, 1}, {1, 2}}, 25.0},  // the first entry decides
      {0, {{10, 1}}, 0.0},
      {25, {}, 0.0},
      {25, {{10, 0}}, 0.0},
      {1, {{2, 100000}}, 1e-5},
  };
  for (const Case& c : cases) {
    Track track;
    track.timescale = c.timescale;
    track.time_to_sample = c.table;
    EXPECT_EQ(frames_per_second(track), c.fps) << c.timescale;
  }
}

TEST(Clip, WhiteLevelAndBorderMargin) {
  ImageHeader image;
  // White is 2^bits − 1; for example, 12 bits gives 4096 − 1 = 4095.
  for (const auto& [bits, white] : {std::pair{12u, 4095.0}, {14u, 16383.0}, {16u, 65535.0}, {1u, 1.0}}) {
    image.median_bits = bits;
    EXPECT_EQ(white_level(image), white) << bits;
  }
  // (4128 − 4096) / 4 = 8. The next case gives 2 / 4, which integer division truncates to 0.
  EXPECT_EQ(border_margin(4128, 4096), 8u);
  EXPECT_EQ(border_margin(4098, 4096), 0u);  // under one plane sample
  EXPECT_EQ(border_margin(4096, 4096), 0u);
  // A coded size below the shown size returns 0 instead of wrapping the unsigned subtraction.
  EXPECT_EQ(border_margin(100, 4096), 0u);
}

testkit::ClipSpec tiny(std::uint32_t bits) {
  testkit::ClipSpec spec;
  // This builds a 64×32 clip of two frames with no mdat alignment, at the given bit depth.
  std::tie(spec.width, spec.height, spec.frames, spec.mdat_align, spec.bits) = std::tuple(64u, 32u, 2u, 0u, bits);
  return spec;
}

TEST(Clip, OpensTheVideoTrackWithItsHeader) {
  testkit::TempDir_testonly dir;
  const testkit::ClipSpec spec = tiny(12);
  const std::string path = dir / "A001.CRM";
  ASSERT_TRUE(testkit::write_clip(path, spec));
  Result<VideoClip> opened = open_video_clip(path);
  ASSERT_TRUE(opened) << opened.error().message();
  // The track still points into the container after the clip was moved.
  const VideoClip moved = std::move(*opened);
  EXPECT_EQ(moved.video, *moved.container.video_track());
  EXPECT_EQ(moved.video->width, 64u);
  // The header's frame width is the coded width, so it includes the kit's margin beyond the 64
  // shown samples.
  EXPECT_EQ(moved.image.f_width, 64u + spec.margin);
  EXPECT_EQ(moved.video->sample_sizes.size(), 2u);

  // A missing file fails in Container::open, whose error message starts with its could-not-open
  // prefix.
  const Result<VideoClip> missing = open_video_clip(dir / "missing.CRM");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("打不開 ")) << missing.error().message();
}

TEST(Clip, UnsupportedHeadersAreRefusedUnlessOnlyParsed) {
  // 15 bits: a header the codec reads but does not decode.
  testkit::TempDir_testonly dir;
  const std::string path = dir / "deep.CRM";
  // If the kit cannot write a 15-bit clip, the test is skipped rather than failed.
  if (!testkit::write_clip(path, tiny(15))) GTEST_SKIP() << "the kit does not write 15-bit clips";
  // The default Supported check refuses this header. ParsedOnly checks only the size fields.
  EXPECT_FALSE(open_video_clip(path));
  const Result<VideoClip> parsed = open_video_clip(path, HeaderCheck::ParsedOnly);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->image.n_bits, 15u);
}

}  // namespace
}  // namespace marlet
