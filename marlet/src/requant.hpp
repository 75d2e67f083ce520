// Requantizer: moves a decoded frame's coefficients to a coarser quantization
// without going back to pixels. The new quantization is a set of per-subband
// quantizer fields plus a rule that derives the new QP table from the frame's
// own (a shift, an eighth-step, an optional cap). Steps only ever get
// coarser; a finer step is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "marlet/src/crx/header.hpp"
#include "marlet/src/crx/quant.hpp"
#include "marlet/src/error.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/quality.hpp"

namespace marlet {

struct Quantization {
  // Per plane, per subband: the quantizer fields the new frame gets, with each
  // subband's width, height and level shift.
  std::vector<std::vector<BandHeader>> bands;
  // QP values below it rise by the shift but not past it; values at or above
  // it keep their value.
  std::optional<std::int32_t> cap_level;
  std::int32_t shift = 0;
  // How many eighths of the QP-table columns get one more (0..7).
  std::uint32_t eighth_step = 0;

  // The frame's own quantizer fields, no cap, shift 0, eighth-step 0:
  // applying it changes nothing.
  static Quantization original(const DecodedFrame& frame);

  // The new QP table from `qp_table` of `columns` values per row. Fails when a
  // value leaves the 32-bit range or `columns` is 0 for a non-empty table.
  Result<std::vector<std::int32_t>> shifted_table(std::span<const std::int32_t> qp_table, std::size_t columns) const;

  friend bool operator==(const Quantization&, const Quantization&) = default;
};

namespace requant {

// Rounds one subband's coefficients from the old steps to the new ones:
// sign(v) × round(|v| × A / B), halves upward, with A the old and B the new
// step of the coefficient. Zero stays zero without a step computed.
Result<std::vector<std::int32_t>> requantize(std::span<const std::int32_t> coefficients, const BandHeader& old_band,
                                             const crx::quant::QStep& old_steps, const BandHeader& new_band,
                                             const crx::quant::QStep& new_steps);

// One subband's requantization made row by row, as requantize does it. The
// coefficients, bands and step tables must outlive it.
class BandRequantizer {
 public:
  // Checks what requantize checks, with the same messages.
  static Result<BandRequantizer> make(std::span<const std::int32_t> coefficients, const BandHeader& old_band,
                                      const crx::quant::QStep& old_steps, const BandHeader& new_band,
                                      const crx::quant::QStep& new_steps);

  // Writes the width requantized values of row y; fails past the last row.
  Status row(std::size_t y, std::int32_t* out) const;

 private:
  BandRequantizer() = default;
  const std::int32_t* coefficients_ = nullptr;
  const BandHeader* old_band_ = nullptr;
  const BandHeader* new_band_ = nullptr;
  const crx::quant::QStep* old_steps_ = nullptr;
  const crx::quant::QStep* new_steps_ = nullptr;
};

// A frame's own step tables, which every candidate of the frame starts
// from: made once for a frame's trials rather than once per candidate.
class FrameSteps {
 public:
  static Result<FrameSteps> make(const DecodedFrame& frame);
  // True when these are `frame`'s tables.
  bool of(const DecodedFrame& frame) const { return &frame == frame_; }

  std::vector<crx::quant::QStep> tables;

 private:
  const DecodedFrame* frame_ = nullptr;
};

// A new frame with q's quantizer fields, the derived QP table (re-encoded only
// when it changed) and the requantized coefficients; everything else copied.
Result<DecodedFrame> apply(const DecodedFrame& frame, const Quantization& q);

// The bytes of frame::encode_frame(apply(frame, q)), made subband by
// subband without holding the requantized frame.
// `own`, when given, is FrameSteps::make(frame) (used only if it is).
Result<std::vector<std::uint8_t>> encode(const DecodedFrame& frame, const Quantization& q,
                                         const FrameSteps* own = nullptr);

// The picture of apply(frame, q) (what frame::reconstruct gives for it), made
// row by row from the frame's own coefficients without holding the
// requantized frame or any subband of it.
Result<std::vector<std::uint16_t>> reconstruct(const DecodedFrame& frame, const Quantization& q);

// That picture split into its positional planes, as Planes::from_bayer
// gives them, with nothing picture-sized held but the planes.
Result<Planes> reconstruct_planes(const DecodedFrame& frame, const Quantization& q);

// The same picture handed on two rows at a time as
// frame::reconstruct_rows_to does (picture(y, top, bottom) for plane row y),
// with the four planes synthesized side by side on the pool a band of rows at
// a time. Plane rows fall into groups of `group` rows counted from
// `group_start` (rows before it form one more group): the rows of a group are
// handed on in order and one at a time, different groups at once. `enough`,
// when given, is asked on the calling thread after each band; true ends the
// picture there. `own` is as for encode.
Status reconstruct_rows(const DecodedFrame& frame, const Quantization& q, std::size_t group, std::size_t group_start,
                        const marlet::frame::PictureRows& picture, const std::function<bool()>& enough = {},
                        const FrameSteps* own = nullptr);

// What measure_sigma learnt of a picture.
struct SigmaMeasure {
  // The statistics; when stopped, only rms is set, and it is the rms of the
  // rows measured so far: the whole picture's is at least that.
  SigmaStats stats;
  bool stopped = false;
};

// The σ statistics of that picture against the reference, gathered while its
// rows are made: nothing picture-sized is held. Once `past` holds for the
// rms of the rows measured so far, the rest is not made. `own` is as for
// encode.
Result<SigmaMeasure> measure_sigma(const DecodedFrame& frame, const Quantization& q,
                                   const quality::SigmaReference& reference,
                                   const std::function<bool(double rms_so_far)>& past = {},
                                   const FrameSteps* own = nullptr);

// Whether apply(frame, q) keeps every coefficient of the frame: q has the
// frame's quantizer fields and its QP table comes out as the frame's own. Its
// picture is then the frame's own. False too when the table cannot be made.
bool keeps_every_coefficient(const DecodedFrame& frame, const Quantization& q);

// The length of encode(frame, q), counted without writing it. Counting may
// end once the length is known to exceed `stop_past`; the count then returned
// lies above stop_past but below the full length.
Result<std::uint64_t> encoded_length(const DecodedFrame& frame, const Quantization& q,
                                     std::uint64_t stop_past = UINT64_MAX, const FrameSteps* own = nullptr);

// Multiplies the quantizer base and multiplier of the listed subbands of every
// plane by `factor` (read as signed 32-bit; nothing changes unless it is above
// 1 as unsigned), requantizes, and counts the coefficients that changed.
Result<std::pair<DecodedFrame, std::uint64_t>> coarsen(const DecodedFrame& frame, std::span<const std::uint32_t> bands,
                                                       std::int32_t factor);

}  // namespace requant
}  // namespace marlet
