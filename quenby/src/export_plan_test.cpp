/*
 * Table-driven checks of the export plan functions, each case tracing one rounding, fallback or
 * clamp.
 */
#include "quenby/src/export_plan.hpp"

#include <gtest/gtest.h>

namespace quenby::export_ {
namespace {

// Builds a track with only the time scale, time-to-sample entries and display size set; every
// other field is left as a default-constructed Track has it.
marlet::Track video_track(std::uint32_t timescale, std::vector<marlet::TimeToSample> tts, std::uint16_t width = 0,
                          std::uint16_t height = 0) {
  marlet::Track track;
  track.timescale = timescale;
  track.time_to_sample = std::move(tts);
  track.width = width;
  track.height = height;
  return track;
}

TEST(ExportPlan, FrameRate) {
  struct Case {
    marlet::Track track;
    double fps;
    std::string text;
  };
  // The last three cases each reach the fallback to 25: no timescale, no time-to-sample entry, a
  // zero delta; the second case's later entry is ignored, since only the first delta counts.
  const Case cases[] = {
      {video_track(24000, {{100, 1001}}), 24000.0 / 1001.0, "24000/1001"},
      {video_track(60000, {{270, 1001}, {1, 2002}}), 60000.0 / 1001.0, "60000/1001"},
      {video_track(50000, {{10, 2000}}), 25.0, "25"},
      {video_track(600, {{10, 24}}), 25.0, "25"},
      {video_track(90000, {{10, 3750}}), 24.0, "24"},
      {video_track(0, {{10, 1001}}), 25.0, "25"},
      {video_track(24000, {}), 25.0, "25"},
      {video_track(24000, {{10, 0}}), 25.0, "25"},
  };
  for (const Case& c : cases) {
    // The expected text is streamed as the failure message, naming the case.
    EXPECT_DOUBLE_EQ(frame_rate(c.track), c.fps) << c.text;
    EXPECT_EQ(frame_rate_text(c.track), c.text);
  }
}

TEST(ExportPlan, SourceSizeIsTheSmallerEvenSize) {
  marlet::ImageHeader header;
  header.f_width = 4112;
  header.f_height = 2176;
  EXPECT_EQ(source_size(header, video_track(1, {}, 4096, 2160)), (Size{4096, 2160}));
  header.f_width = 4095;
  EXPECT_EQ(source_size(header, video_track(1, {}, 4096, 2161)), (Size{4094, 2160}));
  // A 1×1 track makes both minimums 1, and clearing the low bit leaves 0×0.
  EXPECT_EQ(source_size(header, video_track(1, {}, 1, 1)), (Size{0, 0}));
}

TEST(ExportPlan, OutputSize) {
  struct Case {
    Size source;
    std::uint64_t width;
    Size expected;
  };
  // In the last case the height 2·2/16384 rounds to 0 and is raised to 2.
  const Case cases[] = {
      {{4096, 2160}, 0, {4096, 2160}},     // 0: the source width
      {{4096, 2160}, 8192, {4096, 2160}},  // never wider than the source
      {{4096, 2160}, 1001, {1000, 526}},   // 527.3 → 527, then even
      {{4096, 2160}, 3840, {3840, 2024}},  // 2025 made even
      {{5952, 3140}, 3840, {3840, 2026}},  // 2025.8 → 2026
      {{4096, 2160}, 1920, {1920, 1012}},  // 1012.5 rounds away from zero to 1013, then even
      {{128, 64}, 64, {64, 32}},
      {{4096, 2160}, 1, {2, 2}},  // the smallest size ffmpeg can take
      {{16384, 2}, 2, {2, 2}},
  };
  for (const Case& c : cases) {
    const Size got = output_size(c.source, c.width);
    // Failures print the source size and width, since the table has no names.
    EXPECT_EQ(got, c.expected) << c.source.width << "x" << c.source.height << " at " << c.width;
  }
}

TEST(ExportPlan, AutomaticBitRate) {
  struct Case {
    Size size;
    double fps;
    std::uint64_t kbps;
  };
  // 1920×1080 is a quarter of 3840×2160, so 25000 at 25 fps; at 10 fps the rate factor 0.4 is
  // raised to 0.5, giving 12500.
  const Case cases[] = {
      {{3840, 2160}, 25, 100000}, {{3840, 2160}, 50, 200000},
      {{1920, 1080}, 10, 12500},  // the frame-rate factor is held at 0.5
      {{1920, 1080}, 25, 25000},  {{128, 64}, 25, 8000},
      {{8192, 8192}, 60, 400000}, {{3840, 2160}, 24000.0 / 1001.0, 95904},
  };
  for (const Case& c : cases) EXPECT_EQ(automatic_kbps(c.size, c.fps), c.kbps) << c.size.width << " " << c.fps;
}

}  // namespace
}  // namespace quenby::export_
