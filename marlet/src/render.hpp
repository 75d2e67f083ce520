// Turning decoded 16-bit Bayer samples into pictures: half-resolution linear
// RGB for previews, an automatic look, 8-bit RGBA regions for display,
// full-resolution rgb48le frames for the H.265 export, and σ maps cropped to
// the pixel grid of a rendered region. All functions are pure.
//
// Both renderers share one display transform (look, highlight roll-off, sRGB
// curve), so a preview and an exported frame of the same look agree in tone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "marlet/src/error.hpp"

namespace marlet {

// Half-resolution linear RGB: one pixel per 2×2 Bayer cell, values normalised
// to (sample − black) / (white − black) and not clipped.
struct LinearImage {
  struct Pixel {
    float r = 0, g = 0, b = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
  };

  std::vector<Pixel> pixels;  // width × decoded_rows, row by row from the top
  std::uint32_t width = 0;
  std::uint32_t decoded_rows = 0;
  // Rows the whole image would have; a partly decoded image renders its
  // missing lower part by repeating the last decoded row.
  std::uint32_t full_height = 0;
};

// White balance, exposure and saturation applied by the display transform.
// black and white are the levels of the raw samples, used only by
// render::render_full_rgb48.
struct RenderLook {
  float red_gain = 1;
  float green_gain = 1;
  float blue_gain = 1;
  float exposure = 4;
  float saturation = 1.2f;
  float black = 0;
  float white = 65535;

  friend bool operator==(const RenderLook&, const RenderLook&) = default;
};

// A region of an image as fractions of its width and of its full height,
// origin at the top left.
struct Crop {
  double x = 0, y = 0, w = 1, h = 1;

  friend bool operator==(const Crop&, const Crop&) = default;
};

// An 8-bit RGBA picture, width × height × 4 bytes, alpha always 255.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

namespace render {

// Largest side of anything these functions read or allocate.
inline constexpr std::uint32_t kMaxSide = 16384;
// render_region's output width range.
inline constexpr std::uint32_t kMinRegionWidth = 16;
inline constexpr std::uint32_t kMaxRegionWidth = 8192;
// Smallest crop side, as a fraction.
inline constexpr double kMinCropSide = 1e-4;

// One pixel per 2×2 cell of `samples` (width × rows, row by row), coloured by
// `cfa_layout` (0 RGGB, 1 GRBG, 2 GBRG, 3 and above BGGR). Width or rows
// below 2 give no pixels. Fails when the samples are fewer than width × rows
// or a side exceeds kMaxSide.
Result<LinearImage> to_linear(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t rows,
                              std::uint32_t cfa_layout, float black, float white);

// Grey-world gains and an exposure that puts the mid-tones at 18 % grey,
// saturation 1.2; black and white are stored unchanged.
RenderLook look_from(const LinearImage& image, float black, float white);

// The look used when an image offers too little to measure.
RenderLook default_look(float black, float white);

// Keeps the crop inside the image with sides of at least kMinCropSide. An
// origin closer than that to the far edge is pulled back so the minimal side
// still fits; NaN counts as the lower bound.
Crop clamp_crop(Crop crop);

// The crop of `image` at `width` pixels (clamped to 16..8192), the height
// following the crop's aspect; nearest-neighbour sampling. Fails on an image
// without pixels, a NaN crop or an output taller than kMaxSide.
Result<RgbaImage> render_region(const LinearImage& image, const RenderLook& look, Crop crop, std::uint32_t width);

// Bilinear demosaic of the top-left min(width, out_width) × min(height,
// out_height) pixels, rendered with `look` into rgb48le bytes. Fails on a zero
// or oversized side or too few samples.
Result<std::vector<std::uint8_t>> render_full_rgb48(std::span<const std::uint16_t> samples, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t cfa_layout,
                                                    const RenderLook& look, std::uint32_t out_width,
                                                    std::uint32_t out_height);

// The same into `frame`, resized to fit and reusing its capacity, so that a
// caller rendering frame after frame need not allocate each one afresh. On
// failure `frame` is left unchanged.
Status render_full_rgb48_into(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
                              std::uint32_t cfa_layout, const RenderLook& look, std::uint32_t out_width,
                              std::uint32_t out_height, std::vector<std::uint8_t>& frame);

// Crops and scales a map of one value per cell × cell block of a width ×
// height area (grid_width × grid_height values) to out_width × out_height
// values, on the same pixel grid as render_region of the same crop. Fails on
// cell 0, an empty or short grid, a zero area, a zero or oversized output or a
// NaN crop.
Result<std::vector<float>> render_sigma_region(std::span<const float> values, std::uint32_t grid_width,
                                               std::uint32_t grid_height, std::uint32_t cell, std::uint32_t width,
                                               std::uint32_t height, Crop crop, std::uint32_t out_width,
                                               std::uint32_t out_height);

namespace detail {

// The display transform up to the sRGB curve: the value c3 in [0, 1] of each
// channel of linear pixel `p` under `look`.
struct Tone {
  float r, g, b;
};
Tone tone(LinearImage::Pixel p, const RenderLook& look);

// The sRGB curve and quantisation of c3 to 0..max_code (255 or 65535), as
// the formula reads, through powf.
std::uint32_t encode_reference(float c3, std::uint32_t max_code);
// The same codes through a lookup table.
std::uint32_t encode_8(float c3);
std::uint32_t encode_16(float c3);

}  // namespace detail
}  // namespace render
}  // namespace marlet
