#include "marlet/src/crx/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <tbb/enumerable_thread_specific.h>

#include "marlet/src/parallel.hpp"

namespace marlet::crx::convert {

namespace {

constexpr std::array<std::array<CellPosition, 4>, 4> kLayouts = {{
    {{{0, 0}, {0, 1}, {1, 0}, {1, 1}}},  // RGGB
    {{{0, 1}, {0, 0}, {1, 1}, {1, 0}}},  // GRBG
    {{{1, 0}, {1, 1}, {0, 0}, {0, 1}}},  // GBRG
    {{{1, 1}, {1, 0}, {0, 1}, {0, 0}}},  // BGGR
}};

// One plane row into its two output rows. The layout is a template argument
// so that every store lands at a constant offset and the loop has no
// branches but the clamps. No sum can overflow: with median_bits ≤ 16 every
// term stays below 2^27.
template <std::uint32_t Layout, typename T, bool Swap = false>
void assemble_row(const T* r0, const T* r1, const T* r2, const T* r3, std::uint16_t* top, std::uint16_t* bottom,
                  std::size_t width, std::int32_t median, std::int32_t max) {
  constexpr auto pos = kLayouts[Layout];
  std::uint16_t* const rows[2] = {top, bottom};
  std::uint16_t* const dst0 = rows[pos[0].row] + pos[0].column;
  std::uint16_t* const dst1 = rows[pos[1].row] + pos[1].column;
  std::uint16_t* const dst2 = rows[pos[2].row] + pos[2].column;
  std::uint16_t* const dst3 = rows[pos[3].row] + pos[3].column;
  const auto sample = [](std::int32_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    return Swap ? static_cast<std::uint16_t>(u << 8 | u >> 8) : u;
  };
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t p0 = static_cast<std::int16_t>(r0[x]);
    const std::int32_t p1 = static_cast<std::int16_t>(r1[x]);
    const std::int32_t p2 = static_cast<std::int16_t>(r2[x]);
    const std::int32_t p3 = static_cast<std::int16_t>(r3[x]);
    const std::int32_t m = median + 1024 * p0;
    const std::int32_t g = m - 168 * p1 - 585 * p3;
    // G rounds g / 1024 half away from zero and doubles it; the two branches
    // of the definition are the same expression on |g| with g's sign.
    const std::int32_t half = (std::abs(g) + 512) >> 10;
    const std::int32_t big_g = g < 0 ? -2 * half : 2 * half;
    dst0[2 * x] = sample(std::clamp((m + 1510 * p3 + 512) >> 10, 0, max));
    dst1[2 * x] = sample(std::clamp((p2 + big_g + 1) >> 1, 0, max));
    dst2[2 * x] = sample(std::clamp((big_g - p2 + 1) >> 1, 0, max));
    dst3[2 * x] = sample(std::clamp((m + 1927 * p1 + 512) >> 10, 0, max));
  }
}

template <typename T>
using RowKernel = void (*)(const T*, const T*, const T*, const T*, std::uint16_t*, std::uint16_t*, std::size_t,
                           std::int32_t, std::int32_t);

template <typename T, bool Swap = false>
constexpr RowKernel<T> kKernels[4] = {assemble_row<0, T, Swap>, assemble_row<1, T, Swap>, assemble_row<2, T, Swap>,
                                      assemble_row<3, T, Swap>};

template <typename T>
Result<std::vector<std::uint16_t>> assemble(const header::ImageHeader& image, std::span<const std::vector<T>> planes,
                                            std::size_t plane_width, std::size_t plane_height) {
  if (planes.size() != 4) return fail("不是 4 個 plane");
  if (plane_width != 0 && plane_height > planes[0].size() / plane_width)
    return fail("plane 0 有 {} 個樣本，不是 {} × {}", planes[0].size(), plane_width, plane_height);
  const std::size_t count = plane_width * plane_height;
  for (std::size_t p = 0; p < 4; ++p)
    if (planes[p].size() != count)
      return fail("plane {} 有 {} 個樣本，不是 {} × {}", p, planes[p].size(), plane_width, plane_height);
  // The white level 2^median_bits − 1 must fit a 16-bit sample.
  if (image.median_bits < 1 || image.median_bits > 16)
    return fail("median_bits 不在支援範圍（1 到 16），這個檔是 {}", image.median_bits);

  const std::int32_t median = std::int32_t{1} << (image.median_bits + 9);
  const std::int32_t max = (std::int32_t{1} << image.median_bits) - 1;
  const std::size_t out_width = 2 * plane_width;
  std::vector<std::uint16_t> out(4 * count);
  const RowKernel<T> kernel = kKernels<T>[std::min(image.cfa_layout, 3u)];
  auto assemble_plane_row = [&](std::size_t y) {
    const std::size_t at = y * plane_width;
    std::uint16_t* top = out.data() + 2 * y * out_width;
    kernel(planes[0].data() + at, planes[1].data() + at, planes[2].data() + at, planes[3].data() + at, top,
           top + out_width, plane_width, median, max);
  };
  parallel_rows(plane_height, assemble_plane_row);
  return out;
}

}  // namespace

std::array<std::int32_t, 4> cell_samples(std::int32_t median, std::int16_t p0, std::int16_t p1, std::int16_t p2,
                                         std::int16_t p3) {
  const std::int32_t m = median + 1024 * p0;
  const std::int32_t g = m - 168 * p1 - 585 * p3;
  const std::int32_t big_g = g < 0 ? -2 * ((512 - g) >> 10) : ((g + 512) >> 9) & ~1;
  return {(m + 1510 * p3 + 512) >> 10, (p2 + big_g + 1) >> 1, (big_g - p2 + 1) >> 1, (m + 1927 * p1 + 512) >> 10};
}

std::array<CellPosition, 4> cell_layout(std::uint32_t cfa_layout) { return kLayouts[std::min(cfa_layout, 3u)]; }

Result<std::vector<std::uint16_t>> planes_to_bayer_sized(const header::ImageHeader& image,
                                                         std::span<const std::vector<std::int32_t>> planes,
                                                         std::size_t plane_width, std::size_t plane_height) {
  return assemble(image, planes, plane_width, plane_height);
}

Result<std::vector<std::uint16_t>> planes_to_bayer_sized(const header::ImageHeader& image,
                                                         std::span<const std::vector<std::int16_t>> planes,
                                                         std::size_t plane_width, std::size_t plane_height) {
  return assemble(image, planes, plane_width, plane_height);
}

Status planes_to_bayer_in_place(const header::ImageHeader& image, std::span<std::uint16_t> samples,
                                std::size_t plane_width, std::size_t plane_height, bool big_endian) {
  if (plane_width != 0 && samples.size() / 4 / plane_width < plane_height)
    return fail("plane 0 有 {} 個樣本，不是 {} × {}", samples.size() / 4, plane_width, plane_height);
  if (samples.size() != 4 * plane_width * plane_height)
    return fail("plane 0 有 {} 個樣本，不是 {} × {}", samples.size() / 4, plane_width, plane_height);
  if (image.median_bits < 1 || image.median_bits > 16)
    return fail("median_bits 不在支援範圍（1 到 16），這個檔是 {}", image.median_bits);

  const std::int32_t median = std::int32_t{1} << (image.median_bits + 9);
  const std::int32_t max = (std::int32_t{1} << image.median_bits) - 1;
  const std::size_t out_width = 2 * plane_width;
  const bool swap = big_endian && std::endian::native == std::endian::little;
  const std::size_t layout = std::min(image.cfa_layout, 3u);
  RowKernel<std::int16_t> kernel = kKernels<std::int16_t>[layout];
  if (swap) kernel = kKernels<std::int16_t, true>[layout];
  // Plane row y of all four planes lies where output rows 2y and 2y + 1 go:
  // each is copied aside before its place is written.
  tbb::enumerable_thread_specific<std::vector<std::int16_t>> scratch;
  parallel_rows(plane_height, [&](std::size_t y) {
    std::vector<std::int16_t>& rows = scratch.local();
    rows.resize(4 * plane_width);
    std::uint16_t* top = samples.data() + 2 * y * out_width;
    std::memcpy(rows.data(), top, 4 * plane_width * sizeof(std::int16_t));
    const std::int16_t* r = rows.data();
    kernel(r, r + plane_width, r + 2 * plane_width, r + 3 * plane_width, top, top + out_width, plane_width, median,
           max);
  });
  return {};
}

void low_bits(const std::int32_t* from, std::uint16_t* to, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) to[x] = static_cast<std::uint16_t>(from[x]);
}

Status check_cells(const header::ImageHeader& image) {
  if (image.median_bits < 1 || image.median_bits > 16)
    return fail("median_bits 不在支援範圍（1 到 16），這個檔是 {}", image.median_bits);
  return {};
}

void cells_to_rows(const header::ImageHeader& image, const std::int16_t* r0, const std::int16_t* r1,
                   const std::int16_t* r2, const std::int16_t* r3, std::uint16_t* top, std::uint16_t* bottom,
                   std::size_t width, bool big_endian) {
  const std::int32_t median = std::int32_t{1} << (image.median_bits + 9);
  const std::int32_t max = (std::int32_t{1} << image.median_bits) - 1;
  const std::size_t layout = std::min(image.cfa_layout, 3u);
  RowKernel<std::int16_t> kernel = kKernels<std::int16_t>[layout];
  if (big_endian && std::endian::native == std::endian::little) kernel = kKernels<std::int16_t, true>[layout];
  kernel(r0, r1, r2, r3, top, bottom, width, median, max);
}

}  // namespace marlet::crx::convert
