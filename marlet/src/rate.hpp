// Rate control: fits one decoded frame to a size target (bits per pixel or a
// percentage of the source frame) or a quality target (σ, the error in units
// of the frame's own noise) with the coarsest requantization that still meets
// it, trying as few candidates as it can.
//
// A candidate is a QP shift plus an eighth-step (some QP-table columns one
// more). The searches only see candidates through a "try this one" function,
// so their order of candidates is tested on synthetic size and σ curves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marlet/src/clip.hpp"
#include "marlet/src/error.hpp"
#include "marlet/src/frame.hpp"

namespace marlet {

// What a frame is fitted to.
struct Target {
  enum class Kind : std::uint8_t { Bpp, Percent, Sigma };

  Kind kind = Kind::Percent;
  double value = 0.0;

  // Byte budget floor(value × f_width × f_height / 8).
  static constexpr Target Bpp(double bits_per_pixel) { return {Kind::Bpp, bits_per_pixel}; }
  // Byte budget floor(value × source frame bytes / 100).
  static constexpr Target Percent(double percent) { return {Kind::Percent, percent}; }
  // Largest allowed RMS block σ.
  static constexpr Target Sigma(double sigma) { return {Kind::Sigma, sigma}; }

  // "light", "medium", "strong" → Percent 75, 55, 35; anything else, "lossless"
  // included, → none.
  static std::optional<Target> preset(std::string_view name);

  bool is_size() const { return kind != Kind::Sigma; }

  // "Bpp(0.8)", "Percent(75.0)", "Sigma(1e-5)".
  std::string debug_text() const;

  friend bool operator==(const Target&, const Target&) = default;
};

// "None", or "Some(" + the target's text + ")". Serve keys its cache by it.
std::string debug_text(const std::optional<Target>& target);

// The shortest decimal that reads back as `value`, always with a fractional
// part ("75.0"), in exponent form ("1e-5", "1.5e16") when |value| ≥ 1e16 or
// 0 < |value| < 1e-4; "NaN", "inf", "-inf".
std::string float_debug_text(double value);

// Extra coarsening of the quantizer multipliers of the three finest wavelet
// levels: multiplier × 2^(w / 6). 0 means none.
struct Weights {
  double coarse = 0.0;
  double mid = 0.0;
  double fine = 0.0;

  friend bool operator==(const Weights&, const Weights&) = default;
};

// The defaults every caller shares (the black level is the clip's, in
// clip.hpp): the margin of the cap above shift + QP median, and the largest
// QP shift a search may use.
inline constexpr std::int32_t kCapMargin = 2;
inline constexpr std::int32_t kMaxShift = 60;

struct RateSettings {
  Target target;
  // Cap level of every candidate = shift + margin + QP median; none: no cap.
  std::optional<std::int32_t> cap_margin = kCapMargin;
  Weights weights;
  double black_level = kBlackLevel;  // for the noise model (σ targets)
  // Border margins in half-resolution plane samples, left out of σ.
  std::uint64_t margin_x = 0;
  std::uint64_t margin_y = 0;
  std::int32_t max_shift = kMaxShift;  // largest QP shift the search may use
};

// The shift and eighth-step of an earlier outcome of the same clip.
struct WarmHint {
  std::int32_t shift = 0;
  std::uint32_t eighth_step = 0;

  friend bool operator==(const WarmHint&, const WarmHint&) = default;
};

struct FrameOutcome {
  std::optional<double> measured_sigma;   // σ targets only
  std::vector<std::uint8_t> frame_bytes;  // re-encoded frame, or a copy of the source
  bool source_kept = false;               // frame_bytes is the source frame as it stood
  std::optional<std::int32_t> cap_level;  // absent without a cap margin or for the source
  std::uint64_t budget = 0;               // byte budget; the source size for σ
  std::int32_t qp_shift = 0;
  std::uint32_t eighth_step = 0;
  std::uint32_t attempts = 0;  // candidates tried; 0 when a size target already held

  // The hint for the next frame of the clip.
  WarmHint hint() const { return {qp_shift, eighth_step}; }
};

namespace rate {

// Fits `frame` (decoded from `source`, the bytes as stored in the clip) to the
// settings' target. Fails with the first error of a candidate, or when a size
// target does not fit at the maximum shift.
Result<FrameOutcome> compress_frame(const DecodedFrame& frame, std::span<const std::uint8_t> source,
                                    const RateSettings& settings, std::optional<WarmHint> hint);

// Lower median of the QP table (the ceil(n / 2)-th smallest value); 0 when
// empty.
std::int32_t qp_median(std::span<const std::int32_t> qp_table);

// Byte budget of a size target (saturating; negative or NaN gives 0). Not
// meaningful for σ.
std::uint64_t budget(const Target& target, std::uint64_t frame_pixels, std::uint64_t source_bytes);

// --- The searches, over a candidate function (exposed for tests). ---

struct Candidate {
  std::int32_t shift = 0;
  std::uint32_t eighth_step = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// What trying one candidate gave.
struct Trial {
  bool fits = false;
  std::uint64_t length = 0;         // encoded bytes (size targets)
  std::optional<double> sigma;      // RMS block σ (σ targets)
  std::vector<std::uint8_t> bytes;  // the frame, kept for fitting candidates
};

using TryCandidate = std::function<Result<Trial>(Candidate)>;

// try_candidate with its outcomes kept: a search may ask for one candidate
// twice (a hinted probe that the bisection reaches again, the σ search's
// second look at shift 0), and a trial depends only on its candidate, so the
// second answer is the first one's without the work. Errors are not kept.
TryCandidate remembered(const TryCandidate& try_candidate);

struct SearchResult {
  Candidate answer;
  bool source = false;              // the source frame stands (σ search ending at shift 0)
  std::optional<double> sigma;      // the answer's σ (σ search)
  std::vector<std::uint8_t> bytes;  // the answer's bytes (empty when source)
  std::uint32_t attempts = 0;
};

// Smallest shift (then eighth-step below it) whose encoded length fits
// `budget`; shift 0 is taken not to fit. Fails with the maximum-shift message.
Result<SearchResult> size_search(const TryCandidate& try_candidate, std::uint64_t budget, std::uint64_t source_bytes,
                                 std::int32_t max_shift, std::optional<WarmHint> hint);

// Largest shift (then eighth-step above it) whose σ stays within `threshold`.
// When nothing fits, the source frame stands.
Result<SearchResult> sigma_search(const TryCandidate& try_candidate, double threshold, std::int32_t max_shift,
                                  std::optional<WarmHint> hint);

}  // namespace rate
}  // namespace marlet
