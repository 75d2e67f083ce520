// Before/after previews of a compression target, and white balance picked
// from a point of a frame.
#include <algorithm>
#include <cmath>

#include "serve.hpp"
#include "serve_state.hpp"

namespace serve {

namespace {

// Float to integer as the wire numbers need it: truncation, NaN as 0.
std::int64_t truncate(double value) { return marlet::render::detail::saturate_cast<std::int64_t>(value); }

}  // namespace

Result<Json> Server::preview(const Json& request) {
  const std::optional<std::string> path = string_key(request, "path");
  if (!path) return marlet::fail("缺少 path");
  const std::optional<std::string> out_dir = string_key(request, "out_dir");
  if (!out_dir) return marlet::fail("缺少 out_dir");
  return marlet::fail("preview 尚未完成");
}

Result<WhiteBalance> measure_white_balance(const marlet::LinearImage& image, double x, double y,
                                           const marlet::RenderLook& look) {
  // A square of about 1 % of the width around the point; only the part that
  // lies on decoded pixels counts.
  const std::int64_t width = image.width;
  const std::int64_t rows = image.decoded_rows;
  if (image.pixels.size() < static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(rows))
    return marlet::fail("影像像素數不足：{} × {}，只有 {} 個", width, rows, image.pixels.size());
  const std::int64_t r = truncate(std::max(static_cast<double>(width) * 0.005, 1.0));
  const std::int64_t cx = truncate(x * static_cast<double>(width));
  const std::int64_t cy = truncate(y * static_cast<double>(image.full_height));
  const std::int64_t col0 = std::max<std::int64_t>(cx - r, 0), col1 = std::min(cx + r, width - 1);
  const std::int64_t row0 = std::max<std::int64_t>(cy - r, 0), row1 = std::min(cy + r, rows - 1);
  double sum_r = 0, sum_g = 0, sum_b = 0;
  std::uint64_t n = 0;
  for (std::int64_t row = row0; row <= row1; ++row) {
    for (std::int64_t col = col0; col <= col1; ++col) {
      const marlet::LinearImage::Pixel& p = image.pixels[static_cast<std::size_t>(row * width + col)];
      sum_r += p.r;
      sum_g += p.g;
      sum_b += p.b;
      ++n;
    }
  }
  if (n == 0) return marlet::fail("點到畫面外");
  const double mean_r = sum_r / static_cast<double>(n);
  const double mean_g = sum_g / static_cast<double>(n);
  const double mean_b = sum_b / static_cast<double>(n);
  if (mean_g * look.exposure < 0.02) return marlet::fail("選的區域太暗，量不出白平衡");
  if (mean_r > 0.95 || mean_g > 0.95 || mean_b > 0.95) return marlet::fail("選的區域過曝，量不出白平衡");

  // The inverses of adjusted_look: kelvin moves red and blue apart, tint
  // moves both together.
  const double kr = mean_g / std::max(mean_r, 1e-6) / look.red_gain;
  const double kb = mean_g / std::max(mean_b, 1e-6) / look.blue_gain;
  // + 0.0 turns a rounded -0 into 0.
  const double tint = std::round(std::clamp((std::sqrt(std::max(kr * kb, 1e-6)) - 1) * 400, -100.0, 100.0)) + 0.0;
  const double kelvin_raw = 5600 * std::pow(std::sqrt(std::max(kr / kb, 1e-6)), 1.6666666666666667);
  const double kelvin = std::round(std::clamp(kelvin_raw, 2000.0, 10000.0) / 50) * 50;

  return WhiteBalance{kelvin, tint};
}

Result<Json> Server::white_balance(const Json& request) {
  const std::optional<std::string> path = string_key(request, "path");
  if (!path) return marlet::fail("缺少 path");
  const std::optional<double> x_given = number_key(request, "x");
  if (!x_given) return marlet::fail("缺少 x");
  const std::optional<double> y_given = number_key(request, "y");
  if (!y_given) return marlet::fail("缺少 y");
  const double x = std::clamp(*x_given, 0.0, 1.0);
  const double y = std::clamp(*y_given, 0.0, 1.0);

  const ClipMeta* meta = MARLET_TRY(clip_meta(*path));
  const std::uint64_t index = clamp_frame(*meta, count_key(request, "frame").value_or(0));
  // The smallest image the clip offers, fully decoded.
  const marlet::LinearImage* image = MARLET_TRY(developed_linear(*path, index, meta->header.levels, 1.0));
  const WhiteBalance balance = MARLET_TRY(measure_white_balance(*image, x, y, meta->as_shot));

  Json reply = Json::object();
  reply["kelvin"] = balance.kelvin;
  reply["residual_bg"] = 0.0;
  reply["residual_rg"] = 0.0;
  reply["tint"] = balance.tint;
  return reply;
}

}  // namespace serve
