/*
 * Derives an export's numbers from a clip's video track and header: the frame rate as a number and
 * as exact text, the even source size, the encoded size for a requested width and an automatic bit
 * rate, each a pure function of its arguments.
 */
#include "quenby/src/export_plan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "marlet/src/clip.hpp"

namespace quenby::export_ {

double frame_rate(const marlet::Track& video) {
  const double fps = marlet::frames_per_second(video);
  return fps == 0.0 ? 25.0 : fps;
}

std::string frame_rate_text(const marlet::Track& video) {
  if (video.timescale == 0 || video.time_to_sample.empty() || video.time_to_sample.front().sample_delta == 0)
    return "25";
  const std::uint32_t scale = video.timescale;
  const std::uint32_t delta = video.time_to_sample.front().sample_delta;
  // Reducing by the gcd keeps the rate exact: 90000/3750 becomes "24", while 24000/1001 stays a
  // fraction.
  const std::uint32_t common = std::gcd(scale, delta);
  if (delta / common == 1) return fmt::format("{}", scale / common);
  return fmt::format("{}/{}", scale / common, delta / common);
}

Size source_size(const marlet::ImageHeader& header, const marlet::Track& video) {
  const std::uint64_t width = std::min<std::uint64_t>(header.f_width, video.width);
  const std::uint64_t height = std::min<std::uint64_t>(header.f_height, video.height);
  // Clearing the low bit makes each side even: 4095 becomes 4094, and 1 becomes 0.
  return {width & ~std::uint64_t{1}, height & ~std::uint64_t{1}};
}

Size output_size(Size source, std::uint64_t width) {
  if (source.width == 0 || source.height == 0) return {};
  std::uint64_t w = width == 0 ? source.width : std::min(width, source.width) & ~std::uint64_t{1};
  // A width below 2 would make ffmpeg's scale filter keep the source size.
  w = std::max<std::uint64_t>(w, 2);
  // Both sides are at most 2^32, so the product is exact in 64 bits.
  const double exact = static_cast<double>(w * source.height) / static_cast<double>(source.width);
  // For 4096×2160 at width 1920: 1920·2160/4096 = 1012.5, rounded to 1013, then made even to 1012.
  const auto rounded = static_cast<std::uint64_t>(std::round(exact));
  return {w, std::max<std::uint64_t>(rounded & ~std::uint64_t{1}, 2)};
}

std::uint64_t automatic_kbps(Size output, double fps) {
  const double area = static_cast<double>(output.width) * static_cast<double>(output.height) / 8294400.0 * 100000.0;
  const double rate = std::max(fps / 25.0, 0.5);
  double kbps = rate * area;
  if (!(kbps >= 8000.0)) kbps = 8000.0;  // NaN too
  if (kbps > 400000.0) kbps = 400000.0;
  // The cast truncates: 3840×2160 at 24000/1001 fps gives 95904.09, so 95904.
  return static_cast<std::uint64_t>(kbps);
}

}  // namespace quenby::export_
