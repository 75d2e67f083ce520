// CRX frames from untrusted bytes through the whole frame layer: decode,
// rebuild, write back and reduced decode.
// Input: as cmp1_frame_input.hpp describes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/cmp1_frame_input.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/frame.hpp"

using namespace marlet;
using fuzz::check;

namespace {

// Keeps every input cheap: the frame layer itself accepts 16384 × 16384.
constexpr std::uint32_t kMaxSide = 256;
constexpr std::size_t kMaxFrameBytes = 1 << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_cmp1_and_frame(data, size, kMaxFrameBytes);
  if (!input) return 0;
  const auto bytes = input->frame;

  const auto image = ImageHeader::parse(input->cmp1);
  if (!image || !image->check_supported()) return 0;
  if (image->f_width > kMaxSide || image->f_height > kMaxSide) return 0;

  const auto decoded = frame::decode_frame(*image, bytes);
  if (decoded) {
    // A frame that decodes also rebuilds to the full picture...
    const auto samples = frame::reconstruct(*decoded);
    check(samples.has_value() && samples->size() == std::size_t{image->f_width} * image->f_height);
    const std::uint32_t white = (1u << image->median_bits) - 1;
    for (std::uint16_t v : *samples) check(v <= white);
    // ...and writes back to a frame that decodes to the same record, apart
    // from the recomputed sizes and padding counts.
    const auto encoded = frame::encode_frame(*decoded);
    check(encoded.has_value());
    const auto again = frame::decode_frame(*image, *encoded);
    check(again.has_value() && again->coefficients == decoded->coefficients && again->qp_table == decoded->qp_table &&
          again->extra == decoded->extra && again->header_tail == decoded->header_tail);
    check(frame::encode_frame(*again) == encoded);
  }

  // Levels to drop and the row fraction come from the last input byte.
  const std::uint8_t knob = size > 2 ? data[size - 1] : 0;
  const double fractions[4] = {0.0, 0.37, 1.0, -1.0};
  const auto reduced = frame::decode_reduced(*image, bytes, knob & 7, fractions[(knob >> 3) & 3]);
  if (reduced) {
    check(reduced->samples.size() == reduced->width * reduced->decoded_rows);
    check(reduced->decoded_rows <= reduced->height && reduced->decoded_rows > 0);
    check(reduced->scale == 1u << std::min<std::uint32_t>(knob & 7, image->levels));
  }
  // The reduced decode reads a subset of what the full decode reads.
  if (decoded && image->f_height > 0) check(reduced.has_value());
  return 0;
}
