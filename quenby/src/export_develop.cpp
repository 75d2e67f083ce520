#include "export_develop.hpp"

#include <algorithm>
#include <cmath>

#include "frame.hpp"

namespace quenby::export_ {

namespace {

constexpr float kBlack = 1024.0f;

double number_or(const Json& params, const char* key, double fallback) {
  if (!params.is_object()) return fallback;
  const auto found = params.find(key);
  return found != params.end() && found->is_number() ? found->get<double>() : fallback;
}

// The develop adjustments of --params on top of the automatic look.
marlet::RenderLook adjusted_look(const marlet::RenderLook& look, const Json& params) {
  const double kelvin = std::clamp(number_or(params, "kelvin", 5600), 1000.0, 50000.0);
  const double tint = std::clamp(number_or(params, "tint", 0), -100.0, 100.0);
  const double exposure = std::clamp(number_or(params, "exposure", 0), -8.0, 8.0);
  const double saturation = std::clamp(number_or(params, "saturation", 1), 0.0, 4.0);
  const auto f = static_cast<float>(std::pow(kelvin / 5600.0, 0.6));
  const auto m = static_cast<float>(tint / 400.0 + 1.0);
  marlet::RenderLook out = look;
  out.red_gain = f * m * look.red_gain;
  out.blue_gain = m / f * look.blue_gain;
  out.exposure = look.exposure * std::exp2(static_cast<float>(exposure));
  out.saturation = 1.2f * static_cast<float>(saturation);
  return out;
}

}  // namespace

marlet::Result<marlet::RenderLook> clip_look(const marlet::Container& clip, const marlet::ImageHeader& header,
                                             SampleSpan sample, const Json& params) {
  const std::vector<std::uint8_t> bytes = MARLET_TRY(clip.read_at(sample.offset, sample.size));
  // Every wavelet level skipped: the look needs only a small image.
  const auto reduced = MARLET_TRY(marlet::frame::decode_reduced(header, bytes, header.levels, 1.0));
  const auto white = static_cast<float>((1u << header.median_bits) - 1);
  const marlet::LinearImage image = MARLET_TRY(
      marlet::render::to_linear(reduced.samples, static_cast<std::uint32_t>(reduced.width),
                                static_cast<std::uint32_t>(reduced.decoded_rows), header.cfa_layout, kBlack, white));
  return adjusted_look(marlet::render::look_from(image, kBlack, white), params);
}

marlet::Status develop_sample(const marlet::Container& clip, const marlet::ImageHeader& header, SampleSpan sample,
                              const marlet::RenderLook& look, Size size, std::vector<std::uint8_t>& frame) {
  const std::vector<std::uint8_t> bytes = MARLET_TRY(clip.read_at(sample.offset, sample.size));
  const marlet::DecodedFrame decoded = MARLET_TRY(marlet::frame::decode_frame(header, bytes));
  const std::vector<std::uint16_t> bayer = MARLET_TRY(marlet::frame::reconstruct(decoded));
  return marlet::render::render_full_rgb48_into(bayer, header.f_width, header.f_height, header.cfa_layout, look,
                                                static_cast<std::uint32_t>(size.width),
                                                static_cast<std::uint32_t>(size.height), frame);
}

}  // namespace quenby::export_
