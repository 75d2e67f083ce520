#include "quenby/src/export_develop.hpp"

#include "marlet/src/clip.hpp"
#include "marlet/src/frame.hpp"
#include "quenby/src/serve_look.hpp"

namespace quenby::export_ {

using ::serve::kBlack;

marlet::Result<marlet::RenderLook> clip_look(const marlet::Container& clip, const marlet::ImageHeader& header,
                                             SampleSpan sample, const Json& params) {
  const std::vector<std::uint8_t> bytes = MARLET_TRY(clip.read_at(sample.offset, sample.size));
  // Every wavelet level skipped: the look needs only a small image.
  const marlet::LinearImage image = MARLET_TRY(::serve::decode_linear(header, bytes, header.levels, 1.0, kBlack));
  const auto white = static_cast<float>(marlet::white_level(header));
  return ::serve::adjusted_look(marlet::render::look_from(image, static_cast<float>(kBlack), white), params);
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
