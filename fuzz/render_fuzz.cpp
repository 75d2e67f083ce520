// Renders arbitrary samples, sizes, layouts, looks and crops through every
// rendering function: bad shapes must end in an error, never in a crash.
// Input: a 64-byte header, then the samples as little-endian 16-bit values.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "marlet/src/render.hpp"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <typename T>
  T take() {
    T value{};
    if (pos_ + sizeof(T) <= size_) std::memcpy(&value, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Small sizes keep each run quick; sizes past the limit still reach the
// checks that refuse them.
std::uint32_t size_from(std::uint32_t raw) { return raw > marlet::render::kMaxSide ? raw : raw % 300; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 64;
  Reader in(data, size);
  const std::uint32_t width = size_from(in.take<std::uint32_t>());
  const std::uint32_t height = size_from(in.take<std::uint32_t>());
  const std::uint32_t layout = in.take<std::uint8_t>();
  const std::uint32_t cell = in.take<std::uint8_t>() % 17;
  const std::uint32_t out_width = size_from(in.take<std::uint16_t>());
  const std::uint32_t out_height = size_from(in.take<std::uint16_t>());
  marlet::Crop crop;
  crop.x = in.take<float>();
  crop.y = in.take<float>();
  crop.w = in.take<float>();
  crop.h = in.take<float>();
  marlet::RenderLook look;
  look.red_gain = in.take<float>();
  look.blue_gain = in.take<float>();
  look.exposure = in.take<float>();
  look.saturation = in.take<float>();
  look.black = in.take<float>();
  look.white = in.take<float>();
  // The region's rows follow its width, the crop's aspect and the full
  // height. A width of 16..31 (less is clamped to 16) and a full height of 1
  // to 8 times the decoded rows keep renders small; a narrow crop still asks
  // for more rows than kMaxSide, which is refused.
  const std::uint32_t region_width = in.take<std::uint16_t>() % 32;
  const std::uint32_t full_height_factor = 1 + in.take<std::uint16_t>() % 8;

  std::vector<std::uint16_t> samples;
  for (std::size_t i = kHeader; i + 1 < size; i += 2)
    samples.push_back(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));

  auto image = marlet::render::to_linear(samples, width, height, layout, look.black, look.white);
  if (image) {
    const marlet::RenderLook auto_look = marlet::render::look_from(*image, look.black, look.white);
    image->full_height = image->decoded_rows * full_height_factor;
    (void)marlet::render::render_region(*image, auto_look, crop, region_width);
    (void)marlet::render::render_region(*image, look, crop, region_width);
  }
  (void)marlet::render::render_full_rgb48(samples, width, height, layout, look, out_width, out_height);

  std::vector<float> values(samples.begin(), samples.end());
  (void)marlet::render::render_sigma_region(values, width, height, cell, out_width + 1, out_height + 1, crop, out_width,
                                            out_height);
  return 0;
}
