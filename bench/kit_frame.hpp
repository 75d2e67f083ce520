// The benchmarks' frame: frame 0 of the kit's default clip, a 4096 × 2160
// picture with the 16-pixel margin (4128 × 2192 coded), three wavelet levels,
// camera-like quantization at about 1.9 bits per pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "testkit/src/clip.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/frame.hpp"

namespace bench {

struct KitFrame {
  marlet::ImageHeader image;
  std::vector<std::uint8_t> bytes;
  marlet::DecodedFrame decoded;
};

inline const KitFrame& kit_frame() {
  static const KitFrame frame = [] {
    const testkit::ClipSpec spec;
    KitFrame f;
    f.image = marlet::ImageHeader::parse(testkit::cmp1_payload(testkit::image_params(spec))).value();
    f.bytes = testkit::kit_frames(spec)(0).value();
    f.decoded = marlet::frame::decode_frame(f.image, f.bytes).value();
    return f;
  }();
  return frame;
}

}  // namespace bench
