// Test-only inverse of the Bayer assembly (crx/convert): a Bayer mosaic back
// to the four planes the codec stores.
//
// The colour transform is not onto: red, blue and the green mean are each a
// rounded 1/1024 of a weighted sum of three plane samples, and the lattice of
// values those sums reach has about one point in four of the (red, blue,
// green) triples. The two greens' difference is exact. So a mosaic that came
// out of the assembly comes back to planes that reassemble to the same
// mosaic, while an arbitrary mosaic gets the planes whose assembly is
// nearest (smallest sum of absolute sample errors; red and blue are off by
// at most one). With median_bits 16, green differences and plane values
// beyond the 16-bit range cannot be stored either and are clamped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testkit {

// Plane samples (p0, p1, p2, p3) of one cell whose assembly is closest to
// the cell's samples 0..3 (red, green, green, blue).
std::array<std::int16_t, 4> cell_to_planes(std::array<std::uint16_t, 4> samples, std::uint32_t median_bits);

// A (2 × plane_width) × (2 × plane_height) mosaic in the given CFA layout to
// four plane_width × plane_height planes. median_bits must be 1 to 16.
std::array<std::vector<std::int32_t>, 4> bayer_to_planes(std::span<const std::uint16_t> bayer, std::size_t plane_width,
                                                         std::size_t plane_height, std::uint32_t cfa_layout,
                                                         std::uint32_t median_bits);

}  // namespace testkit
