// The two header layers of a CRX clip: the image header (once per clip, from
// the CMP1 box) and the frame header (tile, plane and subband headers at the
// start of every video sample). Both are big-endian and parsed with every
// read bounds-checked; a damaged header is an Error, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "marlet/src/error.hpp"

namespace marlet::crx::header {

// Largest frame the engine accepts on either axis; keeps every buffer sized
// from the header bounded.
inline constexpr std::uint32_t kMaxFrameSide = 16384;

// Fixed sizes of the frame header pieces.
inline constexpr std::size_t kTileHeaderBytes = 20;
inline constexpr std::size_t kPlaneHeaderBytes = 12;
inline constexpr std::size_t kBandHeaderBytes = 20;

struct ImageHeader {
  std::uint32_t version = 0;
  std::uint32_t f_width = 0;
  std::uint32_t f_height = 0;
  std::uint32_t tile_width = 0;
  std::uint32_t tile_height = 0;
  std::uint32_t n_bits = 0;
  std::uint32_t n_planes = 0;
  std::uint32_t cfa_layout = 0;
  std::uint32_t enc_type = 0;
  std::uint32_t levels = 0;
  std::uint32_t mdat_hdr_size = 0;
  std::uint32_t median_bits = 0;

  // Reads the CMP1 payload.
  static Result<ImageHeader> parse(std::span<const std::uint8_t> payload);

  // Accepts only what the codec handles: version 0x200, four planes of an
  // even-sized Bayer frame, one tile, lossy wavelet with 1 to 3 levels, at
  // most 14 bits, CFA layout 0..3, median_bits 1..16, at most 16384 × 16384.
  Status check_supported() const;

  // Frame and tile sizes every command can work with: neither side 0 (a
  // damaged header, whose planes would have no rows or no columns), none
  // above kMaxFrameSide (buffers are sized from them).
  Status check_size() const;

  // "ImageHeader { version: 512, f_width: 4096, ..., median_bits: 12 }"
  std::string debug_text() const;

  friend bool operator==(const ImageHeader&, const ImageHeader&) = default;
};

struct BandHeader {
  std::size_t width = 0;                   // coefficients per row (from set_band_geometry)
  std::size_t height = 0;                  // rows
  std::uint32_t data_size = 0;             // bytes of the subband, padding included
  std::uint32_t padding = 0;               // trailing padding bytes inside data_size
  std::uint32_t quantizer_base = 0;        // read as signed in the step arithmetic
  std::uint32_t quantizer_multiplier = 0;  // 16 bits in the file
  std::uint32_t data_offset = 0;           // sum of the data sizes of earlier subbands of the plane
  std::uint32_t level_shift = 0;           // column shift into the QP step table

  friend bool operator==(const BandHeader&, const BandHeader&) = default;
};

struct PlaneHeader {
  std::vector<BandHeader> bands;   // 1 + 3 × levels, low-pass first, coarsest level first
  std::uint32_t size = 0;          // bytes of this plane's subband data
  std::uint32_t data_offset = 0;   // sum of the sizes of earlier planes
  std::uint32_t rounded_bits = 0;  // always 0: other values are rejected
  bool partial = false;

  friend bool operator==(const PlaneHeader&, const PlaneHeader&) = default;
};

struct FrameHeader {
  std::vector<PlaneHeader> planes;
  std::size_t plane_width = 0;   // f_width / 2
  std::size_t plane_height = 0;  // f_height / 2
  std::uint32_t tile_size = 0;
  std::uint32_t qp_table_size = 0;
  std::uint32_t extra_size = 0;  // 16 bits in the file

  // Runs image.check_supported() first, then reads the headers at the start
  // of `frame`; bytes after the last subband header are not looked at.
  static Result<FrameHeader> parse(const ImageHeader& image, std::span<const std::uint8_t> frame);

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Bytes taken by the tile, plane and subband headers of a frame.
constexpr std::size_t header_bytes(std::size_t n_planes, std::size_t levels) {
  return kTileHeaderBytes + n_planes * (kPlaneHeaderBytes + kBandHeaderBytes * (1 + 3 * levels));
}

// Fills width, height and level shift of every subband of a plane of
// plane_width × plane_height with `levels` wavelet levels. Fails when the
// list does not hold 1 + 3 × levels subbands or levels is above 3.
Status set_band_geometry(std::span<BandHeader> bands, std::uint32_t levels, std::size_t plane_width,
                         std::size_t plane_height);

// Bounds-checked big-endian reads at byte `pos`.
Result<std::uint32_t> be32(std::span<const std::uint8_t> bytes, std::size_t pos);
Result<std::uint16_t> be16(std::span<const std::uint8_t> bytes, std::size_t pos);
Result<std::uint8_t> u8(std::span<const std::uint8_t> bytes, std::size_t pos);

}  // namespace marlet::crx::header

namespace marlet {
// The header types are used all over the codec and the engine.
using crx::header::BandHeader;
using crx::header::FrameHeader;
using crx::header::ImageHeader;
using crx::header::PlaneHeader;
}  // namespace marlet
