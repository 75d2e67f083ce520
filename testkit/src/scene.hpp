// Real coded CRX frames for synthetic clips: a synthetic scene (sky and
// ground gradients, buildings with hard edges and windows, brick and glass
// textures, a zone plate, colour patches, a deep shadow, a clipped sun and a
// ball that moves from frame to frame) with sensor noise that grows with the
// signal (shot noise plus read noise above the black level), made directly
// as the four planes the codec stores. The planes go through the forward
// 5/3 transform, are quantized with a QP table that follows the local
// brightness and camera-like quantizer fields, and are entropy-coded with the
// codec's own encoder, so that the frames decode like a camera's.
//
// Everything is deterministic: the same image, seed and frame number give
// the same planes and the same bytes, whatever the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "marlet/src/error.hpp"
#include "marlet/src/frame.hpp"
#include "testkit/src/frame_builder.hpp"

namespace testkit {

using Planes = std::array<std::vector<std::int32_t>, 4>;

// Sensor levels of a scene: the black level is 1024 (a quarter of the white
// level for depths below 12 bits, where 1024 would not fit), white is
// 2^median_bits − 1.
struct SceneLevels {
  double black = 1024;
  double white = 4095;
};
SceneLevels scene_levels(std::uint32_t median_bits);

// The planes (each plane_width × plane_height, row by row) of frame `frame`
// of the scene, noise seeded by `seed` and the frame number. Rows are made in
// parallel on the shared pool.
Planes scene_planes(const ImageParams& image, std::uint64_t seed, std::uint32_t frame);

// A QP table (qp_columns × qp_rows values) for a scene's planes: finer where
// the picture is dark, coarser where shot noise is larger, as a camera's
// noise-adaptive quantizer does. `offset` moves every value.
std::vector<std::int32_t> scene_qp_table(const ImageParams& image, const Planes& planes, std::int32_t offset = 0);

// Multiplier 0 and base 1 on every subband: a step of 1 everywhere, so the
// coded frame holds the planes exactly.
std::array<std::vector<BandQuant>, 4> unit_quantizers(std::uint32_t levels);

// Forward transform of each plane, quantization of every coefficient by the
// step the decoder multiplies it with (rounded to nearest, halves away from
// zero), and entropy coding of the subbands and the QP table. The header
// tail and extra area are left empty. Fails when a plane has the wrong size,
// the QP table does not fit the plane or a symbol cannot be coded.
marlet::Result<FrameParts> code_planes(const ImageParams& image, const Planes& planes,
                                       std::span<const std::int32_t> qp_table,
                                       const std::array<std::vector<BandQuant>, 4>& quant, std::array<bool, 4> partial);

// Frame `frame` of the scene, coded: scene_planes, scene_qp_table, then
// code_planes with the given quantizer fields and partial flags.
marlet::Result<FrameParts> scene_frame(const ImageParams& image, std::uint64_t seed, std::uint32_t frame,
                                       const std::array<std::vector<BandQuant>, 4>& quant, std::array<bool, 4> partial);

// A coded scene frame as a camera writes it (camera quantizers, the partial
// flag on planes 0 and 1, `extra` as the tile's extra area, zero-padded
// subbands), with the image header it decodes under and its decoded record:
// a starting point for codec tests and benchmarks that need no clip.
struct CodedFrame {
  marlet::ImageHeader image;
  std::vector<std::uint8_t> bytes;
  marlet::DecodedFrame decoded;
};
marlet::Result<CodedFrame> coded_scene_frame(const ImageParams& image, std::uint64_t seed, std::uint32_t frame,
                                             std::vector<std::uint8_t> extra = {});

// Quantized value of coefficient c for step m (m >= 1): c / m rounded to
// nearest, halves away from zero.
std::int32_t quantize(std::int32_t c, std::int32_t m);

}  // namespace testkit
