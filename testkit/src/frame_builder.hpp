// CRX image header (the CMP1 payload) and frame assembly for synthetic clips.
// A frame is put together from its parts: header-area tail, coded QP table,
// extra area and each subband's coded bytes. Today the kit fills the parts
// with a flat QP table and empty (all-zero) subbands; real coded data plugs
// into the same FrameParts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "marlet/src/error.hpp"

namespace testkit {

// What the CMP1 payload says. The kit always writes four planes, one tile
// of the whole frame and the lossy wavelet mode (encoding type 3).
struct ImageParams {
  std::uint32_t version = 0x200;
  std::uint32_t f_width = 4128;  // frame width in Bayer samples
  std::uint32_t f_height = 2192;
  std::uint32_t n_bits = 12;
  std::uint32_t cfa_layout = 0;
  std::uint32_t levels = 3;  // 1..3
  std::uint32_t median_bits = 12;
  // With the extended fields the payload is 88 bytes and carries median_bits;
  // without them it is the 36-byte short form (median bits = n_bits).
  bool extended = true;
  // Extra bytes at the end of every frame's header area.
  std::uint32_t header_tail = 0;

  std::uint32_t plane_width() const { return f_width / 2; }
  std::uint32_t plane_height() const { return f_height / 2; }
  std::uint32_t bands_per_plane() const { return 1 + 3 * levels; }
  // Tile, plane and subband headers of four planes.
  std::uint32_t standard_header_size() const { return 20 + 4 * (12 + 20 * bands_per_plane()); }
  std::uint32_t mdat_hdr_size() const { return standard_header_size() + header_tail; }
};

std::vector<std::uint8_t> cmp1_payload(const ImageParams& image);

// Quantizer fields of one subband header.
struct BandQuant {
  std::uint16_t multiplier = 0;
  std::int32_t base = 1;  // written as 32-bit two's complement
};

struct FrameParts {
  std::vector<std::uint8_t> header_tail;  // exactly ImageParams::header_tail bytes
  std::vector<std::uint8_t> qp_table;     // coded QP table
  std::vector<std::uint8_t> extra;        // the tile's extra area, at most 65,535 bytes
  // Per plane, per subband (1 + 3 × levels each): the coded bytes without
  // padding. assemble_frame pads each to a multiple of 8 with zero bytes and
  // records the padding count. Empty means an all-zero subband.
  std::array<std::vector<std::vector<std::uint8_t>>, 4> bands;
  std::array<std::vector<BandQuant>, 4> quant;  // same shape as bands
  std::array<bool, 4> partial{};                // plane header partial flags
};

// The coded QP table whose every value is 4: each value codes as a single
// 1 bit, ceil(plane width / 8) × ceil(plane height / 2) of them, zero-padded
// to a byte.
std::vector<std::uint8_t> flat_qp_table(const ImageParams& image);

// Quantizer fields shaped like a camera's: plane 0 has multiplier 0 / base 1
// on the low-pass band and the coarsest level and multipliers 4, 8, 16 with
// base 0 on finer levels; the colour-difference planes have small negative
// bases with multipliers 1 and 2.
std::array<std::vector<BandQuant>, 4> camera_quantizers(std::uint32_t levels);

// A frame with a flat QP table, camera quantizers and all-zero subbands;
// no extra bytes, a zero header-area tail, no partial flags.
FrameParts blank_frame(const ImageParams& image);

// Tile header, plane and subband headers, the tail, the QP table, the extra
// area and the padded subbands, with every size field consistent. Fails when
// the parts do not fit the image (band counts, tail length, field widths).
marlet::Result<std::vector<std::uint8_t>> assemble_frame(const ImageParams& image, const FrameParts& parts);

}  // namespace testkit
