// Bayer assembly: the four rebuilt planes of a CRX frame become its 16-bit
// colour-filter-array mosaic through a fixed integer colour transform. Each
// plane sample (y, x) yields the 2 × 2 cell at rows 2y, 2y + 1 and columns
// 2x, 2x + 1; cfa_layout says where the cell's red, two greens and blue go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "marlet/src/crx/header.hpp"
#include "marlet/src/error.hpp"

namespace marlet::crx::convert {

// The four samples of one cell, before clamping: red, green, green, blue.
// p0..p3 are the plane samples' low 16 bits read as signed numbers, and
// median = 2^(median_bits + 9).
std::array<std::int32_t, 4> cell_samples(std::int32_t median, std::int16_t p0, std::int16_t p1, std::int16_t p2,
                                         std::int16_t p3);

// (row, column) within the cell of samples 0..3 for a CFA layout; layouts
// above 3 behave as 3.
struct CellPosition {
  std::uint8_t row;
  std::uint8_t column;
};
std::array<CellPosition, 4> cell_layout(std::uint32_t cfa_layout);

// (2 × plane_width) × (2 × plane_height) samples, row by row, each clamped to
// 0 .. 2^median_bits − 1. Fails unless there are four planes of
// plane_width × plane_height samples and median_bits is 1 to 16.
Result<std::vector<std::uint16_t>> planes_to_bayer_sized(const header::ImageHeader& image,
                                                         std::span<const std::vector<std::int32_t>> planes,
                                                         std::size_t plane_width, std::size_t plane_height);

// The same from planes kept as their low 16 bits, which is all the transform
// reads of a plane sample.
Result<std::vector<std::uint16_t>> planes_to_bayer_sized(const header::ImageHeader& image,
                                                         std::span<const std::vector<std::int16_t>> planes,
                                                         std::size_t plane_width, std::size_t plane_height);

// The same with the four planes' low 16 bits interleaved by row in the
// output itself (plane row y of planes 0..3 one after another where output
// rows 2y and 2y + 1 go), so no second picture-sized buffer is needed.
// `samples` holds 4 × plane_width × plane_height values. With `big_endian`
// the samples are stored byte-swapped on a little-endian machine (as a file
// of big-endian values wants them), at no extra pass.
Status planes_to_bayer_in_place(const header::ImageHeader& image, std::span<std::uint16_t> samples,
                                std::size_t plane_width, std::size_t plane_height, bool big_endian = false);

// The low 16 bits of n plane samples, which is all the transform reads of
// them (kept here, where the row loops are built to vectorize).
void low_bits(const std::int32_t* from, std::uint16_t* to, std::size_t n);

// What the transform needs of the image header (median_bits 1 to 16), with
// the message the functions above give.
Status check_cells(const header::ImageHeader& image);

// One row of cells: plane rows r0..r3 (width values, low 16 bits) to output
// rows `top` and `bottom` (2 × width samples each), big-endian when asked.
// check_cells must hold.
void cells_to_rows(const header::ImageHeader& image, const std::int16_t* r0, const std::int16_t* r1,
                   const std::int16_t* r2, const std::int16_t* r3, std::uint16_t* top, std::uint16_t* bottom,
                   std::size_t width, bool big_endian = false);

}  // namespace marlet::crx::convert
