// CRX image and frame headers from untrusted bytes, and the reconstruction
// kernels on the geometries they describe.
// Input: as cmp1_frame_input.hpp describes (the frame bytes are the header
// area and beyond).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/cmp1_frame_input.hpp"
#include "marlet/src/crx/convert.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/crx/idwt.hpp"
#include "marlet/src/crx/quant.hpp"

using namespace marlet::crx;
using fuzz::check;

namespace {

// split_cmp1_and_frame cuts the frame bytes to this many, which bounds the parsers' work on each
// input.
constexpr std::size_t kMaxFrameBytes = 1 << 16;
// Reconstruction allocates and inverse-transforms every plane, so it runs only when a plane holds
// at most 4096 values.
constexpr std::size_t kMaxReconstructArea = 64 * 64;

// Coefficients and QP values drawn from the fuzz bytes, cycling.
struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  // Packs the next four bytes most significant first, wrapping around the span. For example, bytes
  // {1, 2} give 0x01020102. An empty span yields 0 every time, so reconstruction still runs, on
  // zeros.
  std::int32_t next() {
    if (bytes.empty()) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | bytes[pos++ % bytes.size()];
    return static_cast<std::int32_t>(v);
  }
};

void check_frame_header(const header::ImageHeader& image, const header::FrameHeader& fh) {
  check(fh.planes.size() == 4);
  check(fh.plane_width == image.f_width / 2 && fh.plane_height == image.f_height / 2);
  std::uint64_t plane_offset = 0;
  for (const auto& plane : fh.planes) {
    // One low band plus three per level, so 3 levels give 10 bands.
    check(plane.bands.size() == 1 + 3 * std::size_t{image.levels});
    // Each offset is the running sum of the sizes before it, so planes and bands lie back to back
    // from 0 with no gap.
    check(plane.data_offset == plane_offset);
    check(plane.rounded_bits == 0);
    std::uint64_t band_offset = 0;
    for (const auto& band : plane.bands) {
      check(band.data_offset == band_offset);
      check(band.padding <= band.data_size);
      check(band.level_shift <= 2);
      band_offset += band.data_size;
    }
    plane_offset += plane.size;
  }
  // The planes' total must fit in 32 bits.
  check(plane_offset <= 0xFFFFFFFFu);
}

void reconstruct(const header::ImageHeader& image, const header::FrameHeader& fh, Source& source) {
  const std::size_t w = fh.plane_width, h = fh.plane_height;
  if (w * h > kMaxReconstructArea) return;
  std::vector<std::int32_t> qp(quant::qp_columns(w) * quant::qp_rows(h));
  // The source is signed, so each QP lies in -63..63; make_q_steps must accept any such table.
  for (auto& q : qp) q = source.next() % 64;
  const auto steps = quant::make_q_steps(image.levels, qp, w, h);
  check(steps.has_value() && steps->size() == image.levels);

  std::vector<std::vector<std::int32_t>> planes;
  for (const auto& plane : fh.planes) {
    std::vector<std::vector<std::int32_t>> bands;
    std::vector<idwt::Size> sizes;
    for (std::size_t s = 0; s < plane.bands.size(); ++s) {
      const auto& band = plane.bands[s];
      std::vector<std::int32_t> coefficients(band.width * band.height);
      // A shift of 0..31 spreads magnitudes from full 32-bit values down to small ones, and the
      // arithmetic shift keeps the sign.
      for (auto& c : coefficients) c = source.next() >> (source.next() & 31);
      // Band 0 and bands 1-3 use the first table, bands 4-6 the second, and so on: s = 5 gives (5
      // - 1) / 3 = 1.
      const auto& table = (*steps)[s == 0 ? 0 : (s - 1) / 3];
      auto values = quant::dequantize(coefficients, band, table);
      check(values.size() == coefficients.size());
      bands.push_back(std::move(values));
      sizes.push_back({band.width, band.height});
    }
    auto rebuilt = idwt::inverse(bands, sizes, w, h);
    check(rebuilt.has_value() && rebuilt->size() == w * h);
    planes.push_back(std::move(*rebuilt));
  }
  // The four planes merge into one mosaic of 4·w·h samples, each within median_bits.
  const auto bayer = convert::planes_to_bayer_sized(image, planes, w, h);
  check(bayer.has_value() && bayer->size() == 4 * w * h);
  const std::uint32_t max = (1u << image.median_bits) - 1;
  for (std::uint16_t v : *bayer) check(v <= max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_cmp1_and_frame(data, size, kMaxFrameBytes);
  if (!input) return 0;
  const auto frame = input->frame;

  const auto image = header::ImageHeader::parse(input->cmp1);
  if (!image) return 0;
  check(!image->debug_text().empty());
  const auto supported = image->check_supported();
  if (!supported) {
    // The frame parser reports the same refusal, whatever the bytes.
    const auto fh = header::FrameHeader::parse(*image, frame);
    // For an unsupported image, the frame parse must fail with exactly check_supported's error.
    check(!fh && fh.error() == supported.error());
    return 0;
  }

  // The frame layer hands over exactly the header area; the probe hands
  // over the whole sample. More bytes never change a successful parse.
  const auto area = frame.first(std::min<std::size_t>(frame.size(), image->mdat_hdr_size));
  const auto fh = header::FrameHeader::parse(*image, area);
  const auto whole = header::FrameHeader::parse(*image, frame);
  // The check runs one way only: the whole sample may parse where the cut area does not.
  if (fh) check(whole.has_value() && *whole == *fh);
  if (!whole) return 0;
  check_frame_header(*image, *whole);
  // The std::min keeps subspan in range. A frame no longer than the headers leaves an empty
  // source.
  Source source{frame.subspan(std::min(frame.size(), header::header_bytes(4, image->levels)))};
  reconstruct(*image, *whole, source);
  return 0;
}
