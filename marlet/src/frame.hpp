// The frame layer of the CRX codec: one video sample of a clip decoded to its
// quantized wavelet coefficients (keeping every byte needed to write it back),
// rebuilt to 16-bit Bayer samples, written back to bytes, or decoded cheaply
// at reduced resolution for previews and thumbnails.
//
// Layout of a frame: the header area (tile, plane and subband headers, then
// a tail up to the image header's mdat_hdr_size), the coded QP table, the
// tile's extra area, then each plane's subbands in order. Subband work runs
// on the shared pool, one job per (plane, subband); results are collected in
// that order, so the first failing subband in plane-then-subband order is the
// one reported.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "marlet/src/crx/header.hpp"
#include "marlet/src/error.hpp"

namespace marlet {

// A decoded frame, self-contained. The requantizer replaces the
// coefficients, the QP table and its bytes and the quantizer fields of the
// subband headers; encode_frame writes what the record holds.
struct DecodedFrame {
  FrameHeader header;                     // planes with their subband headers, tile fields
  std::vector<std::int32_t> qp_table;     // qp_columns × qp_rows values, as stored (decoded + 4)
  std::vector<std::uint8_t> qp_bytes;     // the coded QP table as it stood in the frame
  std::vector<std::uint8_t> extra;        // the tile's extra area, verbatim
  std::vector<std::uint8_t> header_tail;  // header-area bytes after the last subband header
  // [plane][subband]: width × height quantized coefficients, row by row.
  std::vector<std::vector<std::vector<std::int32_t>>> coefficients;
  ImageHeader image;

  friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

namespace frame {

// A (plane, subband) pair: the unit of parallel work on a frame's subbands.
struct BandPair {
  std::size_t plane = 0;
  std::size_t band = 0;

  friend bool operator==(const BandPair&, const BandPair&) = default;
};

// The pairs of `header`, plane by plane, each plane's first `bands` subbands
// (all of them by default) in order. Jobs are collected in this order, so
// the first failing pair is the one reported.
std::vector<BandPair> band_pairs(const FrameHeader& header, std::size_t bands = SIZE_MAX);

// Per-pair results (one per entry of `pairs`) regrouped per plane, in
// subband order.
template <typename T>
std::vector<std::vector<T>> group_by_plane(std::vector<T>&& results, std::span<const BandPair> pairs,
                                           std::size_t planes) {
  std::vector<std::vector<T>> grouped(planes);
  for (std::size_t i = 0; i < pairs.size(); ++i) grouped[pairs[i].plane].push_back(std::move(results[i]));
  return grouped;
}

// Parses the headers and entropy-decodes every subband.
Result<DecodedFrame> decode_frame(const ImageHeader& image, std::span<const std::uint8_t> bytes);

// f_width × f_height Bayer samples in the clip's CFA layout, row by row.
Result<std::vector<std::uint16_t>> reconstruct(const DecodedFrame& frame);
// The same, using the frame's coefficients up (they are dequantized in place
// and released as the planes are made): no copy of them is needed.
Result<std::vector<std::uint16_t>> reconstruct(DecodedFrame&& frame);
// The same into a caller's buffer of f_width × f_height samples, which need
// not be initialized: every sample is written.
Status reconstruct_into(DecodedFrame&& frame, std::span<std::uint16_t> out);

// decode_frame then reconstruct_into in one pass, with their picture and
// errors: each plane's subband rows are entropy-decoded and dequantized as
// the inverse wavelet asks for them, so the coefficients are never held.
// `out` (f_width × f_height samples) need not be initialized. With
// SampleOrder::BigEndian the samples are stored as big-endian 16-bit values
// (as an image file holds them). With `entropy_time`, the time spent
// entropy-decoding is added to it: the longest of the planes' (they run side
// by side).
enum class SampleOrder { Native, BigEndian };
Status decode_into(const ImageHeader& image, std::span<const std::uint8_t> bytes, std::span<std::uint16_t> out,
                   SampleOrder order = SampleOrder::Native, std::chrono::nanoseconds* entropy_time = nullptr);

// Whether reconstruct_from_rows takes this frame's shape: four planes of
// half the frame's width and height.
bool builds_in_place(const DecodedFrame& frame);

// The picture of a frame whose dequantized subband rows are made on demand:
// rows(plane, subband, y) gives row y (the subband's width values), asked once
// per row and in order for each subband of a plane, and must stay readable
// until the next row of that subband is asked for. `shape` gives the headers
// (its coefficients are not used). No subband is ever held whole.
using DequantizedRows = std::function<Result<const std::int32_t*>(std::size_t plane, std::size_t band, std::size_t y)>;
Result<std::vector<std::uint16_t>> reconstruct_from_rows(const DecodedFrame& shape, const DequantizedRows& rows);

// The same, on the calling thread alone, with the picture handed on two rows
// at a time: picture(y, top, bottom) gets rows 2y and 2y + 1 (f_width samples
// each), in order. Nothing picture-sized is held.
using PictureRows = std::function<void(std::size_t y, const std::uint16_t* top, const std::uint16_t* bottom)>;
Status reconstruct_rows_to(const DecodedFrame& shape, const DequantizedRows& rows, const PictureRows& picture);

// Writes the record back: subbands padded with zero bytes to a multiple of 8,
// every size field recomputed. A frame decoded from zero-padded subbands and
// not changed gives back its own bytes.
Result<std::vector<std::uint8_t>> encode_frame(const DecodedFrame& frame);

// What encode_frame writes, from subbands already coded: one per entry of
// band_pairs(frame.header), in that order. The coefficients are not used.
Result<std::vector<std::uint8_t>> assemble_frame(const DecodedFrame& frame,
                                                 std::span<const std::vector<std::uint8_t>> coded);

// The length assemble_frame gives for subbands of these coded lengths (one
// per entry of band_pairs(frame.header)), with the same checks; nothing is
// written.
Result<std::uint64_t> assembled_length(const DecodedFrame& frame, std::span<const std::uint64_t> coded_lengths);

// A reduced decode: `samples` holds width × decoded_rows Bayer samples;
// `height` is the full height of the reduced image (more than decoded_rows
// when only the top rows were asked for); scale is 2^(levels dropped).
struct ReducedImage {
  std::vector<std::uint16_t> samples;
  std::size_t width = 0;
  std::size_t decoded_rows = 0;
  std::size_t height = 0;
  std::uint32_t scale = 1;

  friend bool operator==(const ReducedImage&, const ReducedImage&) = default;
};

// Drops min(levels_to_drop, levels) wavelet levels and decodes only the rows
// needed for the top ceil(row_fraction × height) rows (row_fraction clamped to
// 0..1, NaN as 0; at least one row) plus a margin of 24, which are returned
// unless the margin reaches the bottom, in which case all rows are.
Result<ReducedImage> decode_reduced(const ImageHeader& image, std::span<const std::uint8_t> bytes,
                                    std::uint32_t levels_to_drop, double row_fraction);

}  // namespace frame
}  // namespace marlet
