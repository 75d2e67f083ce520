#include "marlet/src/rate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "marlet/src/crx/quant.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/numeric.hpp"
#include "marlet/src/quality.hpp"
#include "marlet/src/requant.hpp"

namespace marlet {

std::optional<Target> Target::preset(std::string_view name) {
  if (name == "light") return Target::Percent(75.0);
  if (name == "medium") return Target::Percent(55.0);
  if (name == "strong") return Target::Percent(35.0);
  return std::nullopt;
}

std::string float_debug_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  std::string out = negative ? "-" : "";
  if (magnitude == 0.0) return out + "0.0";

  // Shortest round-trip digits d1.d2...dn and the decimal exponent.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  if (ec != std::errc()) return out + "NaN";  // cannot happen for a finite double
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(), exponent);

  if (magnitude >= 1e16 || magnitude < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent >= 0) {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
}

std::string Target::debug_text() const {
  const char* name = kind == Kind::Bpp ? "Bpp" : kind == Kind::Percent ? "Percent" : "Sigma";
  return std::string(name) + "(" + float_debug_text(value) + ")";
}

std::string debug_text(const std::optional<Target>& target) {
  return target ? "Some(" + target->debug_text() + ")" : "None";
}

namespace rate {

std::int32_t qp_median(std::span<const std::int32_t> qp_table) {
  if (qp_table.empty()) return 0;
  // The ceil(n / 2)-th smallest value, by selection: a histogram over
  // min..max would be sized by whatever a damaged table holds.
  std::vector<std::int32_t> values(qp_table.begin(), qp_table.end());
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

std::uint64_t budget(const Target& target, std::uint64_t frame_pixels, std::uint64_t source_bytes) {
  switch (target.kind) {
    case Target::Kind::Bpp:
      return saturate_cast<std::uint64_t>(target.value * static_cast<double>(frame_pixels) * 0.125);
    case Target::Kind::Percent:
      return saturate_cast<std::uint64_t>(target.value * static_cast<double>(source_bytes) / 100.0);
    case Target::Kind::Sigma: break;
  }
  return source_bytes;
}

namespace {

// Counts every candidate tried and keeps the search's arithmetic in 64 bits.
class Searcher {
 public:
  explicit Searcher(const TryCandidate& try_candidate) : try_(try_candidate) {}

  Result<Trial> attempt(std::int64_t shift, std::uint32_t eighth_step) {
    ++attempts_;
    return try_(Candidate{static_cast<std::int32_t>(shift), eighth_step});
  }
  std::uint32_t attempts() const { return attempts_; }

 private:
  const TryCandidate& try_;
  std::uint32_t attempts_ = 0;
};

// A miss whose length is more than this many times the budget takes the
// largest step up, whatever its exact length.
constexpr double kFarMiss = 1.5;

// The same for σ: a ratio of a miss's σ to the threshold (or of the
// threshold to a fit's σ) above this takes the largest step. σ trials stop
// measuring a miss once it is past it.
constexpr double kFarSigma = 1.9;

// A hint's eighth-step as a probe inside 1..7.
std::uint32_t probe_step(std::uint32_t hinted) { return std::clamp<std::uint32_t>(hinted, 1, 7); }

SearchResult answer(Candidate candidate, Trial trial, std::uint32_t attempts) {
  return SearchResult{candidate, false, trial.sigma, std::move(trial.bytes), attempts};
}

}  // namespace

Result<SearchResult> size_search(const TryCandidate& try_candidate, std::uint64_t budget, std::uint64_t source_bytes,
                                 std::int32_t max_shift, std::optional<WarmHint> hint) {
  const auto at_limit = [&] {
    return fail("QP 位移到上限 {} 仍放不進預算 {} bytes（原幀 {} bytes）", max_shift, budget, source_bytes);
  };
  // No shift of at least 1 is allowed: nothing coarser than the source may be
  // tried, and the source is over budget.
  if (max_shift < 1) return at_limit();
  const std::int64_t max = max_shift;
  Searcher search(try_candidate);

  // L: the largest shift known not to fit; shift 0 is the source.
  std::int64_t known_miss = 0;
  std::int64_t n = hint ? std::clamp<std::int64_t>(hint->shift, 1, max) : 1;
  Trial best = MARLET_TRY(search.attempt(n, 0));
  while (!best.fits) {
    known_miss = std::max(known_miss, n);
    if (n >= max) return at_limit();
    const double ratio = static_cast<double>(best.length) / static_cast<double>(budget);
    const std::int64_t step = ratio > kFarMiss ? 6 : ratio > 1.15 ? 2 : 1;
    n = std::min(n + step, max);
    best = MARLET_TRY(search.attempt(n, 0));
  }
  // Descend while the shift below is not known to miss.
  while (n - 1 > known_miss) {
    Trial lower = MARLET_TRY(search.attempt(n - 1, 0));
    if (!lower.fits) break;
    best = std::move(lower);
    --n;
  }

  // Eighth-steps on the shift below: the smallest one that fits.
  const std::int64_t below = n - 1;
  Trial top = MARLET_TRY(search.attempt(below, 7));
  if (!top.fits) return answer({static_cast<std::int32_t>(n), 0}, std::move(best), search.attempts());
  best = std::move(top);
  std::uint32_t low = 1;
  std::uint32_t high = 7;
  const auto probe = [&](std::uint32_t e) -> Status {
    Trial trial = MARLET_TRY(search.attempt(below, e));
    if (trial.fits) {
      high = e;
      best = std::move(trial);
    } else {
      low = e + 1;
    }
    return {};
  };
  if (hint && hint->shift == below) MARLET_TRY(probe(probe_step(hint->eighth_step)));
  while (low < high) MARLET_TRY(probe((low + high) / 2));
  return answer({static_cast<std::int32_t>(below), high}, std::move(best), search.attempts());
}

Result<SearchResult> sigma_search(const TryCandidate& try_candidate, double threshold, std::int32_t max_shift,
                                  std::optional<WarmHint> hint) {
  // A negative maximum allows no coarsening beyond shift 0.
  const std::int64_t max = std::max<std::int32_t>(max_shift, 0);
  Searcher search(try_candidate);
  std::optional<std::int64_t> lowest_miss;  // F
  const auto missed = [&](std::int64_t shift) { lowest_miss = lowest_miss ? std::min(*lowest_miss, shift) : shift; };
  const auto source_stands = [&] { return SearchResult{{0, 0}, true, 0.0, {}, search.attempts()}; };

  // Never start above the maximum: a fitting start would be kept.
  std::int64_t shift = hint ? std::clamp<std::int64_t>(hint->shift, 0, max) : std::min<std::int64_t>(6, max);
  Trial best = MARLET_TRY(search.attempt(shift, 0));
  while (!best.fits) {
    missed(shift);
    if (shift == 0) {
      // Shift 0 once more, then the shift-0 end. Without a fitting
      // candidate nothing coarser meets the target: the source stands.
      Trial again = MARLET_TRY(search.attempt(0, 0));
      if (!again.fits || again.sigma == 0.0) return source_stands();
      best = std::move(again);
      break;
    }
    const double ratio = best.sigma ? *best.sigma / threshold : std::numeric_limits<double>::infinity();
    const std::int64_t step = ratio > kFarSigma ? 6 : ratio > 1.3 ? 3 : 1;
    shift = std::max<std::int64_t>(shift - step, 0);
    best = MARLET_TRY(search.attempt(shift, 0));
  }

  // Climb from the fitting shift while the one above may fit. (After the
  // shift-0 retry the miss at 0 keeps this from trying anything.)
  for (;;) {
    if (shift >= max || (lowest_miss && *lowest_miss == shift + 1)) break;
    const double b = best.sigma.value_or(0.0);
    const double ratio = threshold / b;
    const std::int64_t step = (b <= 0.0 || ratio > kFarSigma) ? 6 : ratio > 1.3 ? 3 : 1;
    std::int64_t next = std::min(shift + step, max);
    if (lowest_miss) next = std::min(next, *lowest_miss - 1);
    if (next <= shift) break;
    Trial trial = MARLET_TRY(search.attempt(next, 0));
    if (trial.fits) {
      shift = next;
      best = std::move(trial);
      continue;
    }
    missed(next);
    bool found = false;
    for (std::int64_t s = next - 1; s > shift; --s) {
      Trial lower = MARLET_TRY(search.attempt(s, 0));
      if (lower.fits) {
        shift = s;
        best = std::move(lower);
        found = true;
        break;
      }
    }
    if (!found) break;
  }

  if (shift == 0 && best.sigma == 0.0) return source_stands();
  if (shift >= max) return answer({static_cast<std::int32_t>(shift), 0}, std::move(best), search.attempts());

  // Eighth-steps above the shift: the largest one that fits.
  Trial first = MARLET_TRY(search.attempt(shift, 1));
  if (!first.fits) return answer({static_cast<std::int32_t>(shift), 0}, std::move(best), search.attempts());
  best = std::move(first);
  std::uint32_t low = 1;
  std::uint32_t high = 7;
  const auto probe = [&](std::uint32_t e) -> Status {
    Trial trial = MARLET_TRY(search.attempt(shift, e));
    if (trial.fits) {
      low = e;
      best = std::move(trial);
    } else {
      high = e - 1;
    }
    return {};
  };
  if (hint && hint->shift == shift) MARLET_TRY(probe(probe_step(hint->eighth_step)));
  while (low < high) MARLET_TRY(probe((low + high + 1) / 2));
  return answer({static_cast<std::int32_t>(shift), low}, std::move(best), search.attempts());
}

namespace {

// Multipliers of the three finest levels scaled by 2^(w / 6), never down and
// at most 16 bits; subband 0 and zero multipliers stay.
void apply_weights(Quantization& q, const Weights& weights, std::uint32_t levels) {
  if (!(weights.coarse > 0 || weights.mid > 0 || weights.fine > 0)) return;
  for (auto& plane : q.bands) {
    for (std::size_t k = 1; k < plane.size(); ++k) {
      const auto level = static_cast<std::int64_t>(crx::quant::level_of(k));  // 0 = coarsest
      const std::int64_t from_finest = std::max<std::int64_t>(std::int64_t{levels} - 1 - level, 0);
      const double w = from_finest == 0   ? weights.fine
                       : from_finest == 1 ? weights.mid
                       : from_finest == 2 ? weights.coarse
                                          : 0.0;
      std::uint32_t& m = plane[k].quantizer_multiplier;
      if (!(w > 0) || m == 0) continue;
      const double scaled = std::round(std::exp2(w / 6.0) * m);  // halves away from zero
      const double kept = std::min(std::max(scaled, static_cast<double>(m)), 65535.0);
      m = saturate_cast<std::uint32_t>(kept);
    }
  }
}

Result<std::int32_t> cap_level(std::int32_t shift, std::int32_t margin, std::int32_t median) {
  const std::int64_t cap = std::int64_t{shift} + margin + median;
  if (cap < std::numeric_limits<std::int32_t>::min() || cap > std::numeric_limits<std::int32_t>::max())
    return fail("QP 上限超出 32 位元範圍：位移 {} + 邊距 {} + 中位數 {}", shift, margin, median);
  return static_cast<std::int32_t>(cap);
}

// The largest length that is not a far miss of `budget` in the search's own
// arithmetic: the exact length of a candidate longer than this changes no
// decision, so counting it may stop there.
std::uint64_t far_miss_past(std::uint64_t budget) {
  if (budget == 0) return 0;
  if (budget > (std::uint64_t{1} << 40)) return UINT64_MAX;  // never for real frames; no early stop
  const auto far = [&](std::uint64_t length) {
    return static_cast<double>(length) / static_cast<double>(budget) > kFarMiss;
  };
  std::uint64_t t = static_cast<std::uint64_t>(kFarMiss * static_cast<double>(budget));
  while (t > 0 && far(t)) --t;
  while (!far(t + 1)) ++t;
  return t;
}

// The frame as stored, untouched: what a target that already holds returns.
FrameOutcome source_outcome(std::span<const std::uint8_t> source, std::optional<double> sigma, std::uint64_t budget,
                            std::uint32_t attempts) {
  FrameOutcome outcome;
  outcome.measured_sigma = sigma;
  outcome.frame_bytes.assign(source.begin(), source.end());
  outcome.source_kept = true;
  outcome.budget = budget;
  outcome.attempts = attempts;
  return outcome;
}

Result<std::vector<std::uint8_t>> encode_candidate(const DecodedFrame& frame, const Quantization& q,
                                                   const requant::FrameSteps* own) {
  std::vector<std::uint8_t> bytes = MARLET_TRY(requant::encode(frame, q, own));
  if (bytes.empty()) return fail("重新編碼的幀沒有任何位元組");
  return bytes;
}

}  // namespace

TryCandidate remembered(const TryCandidate& try_candidate) {
  auto seen = std::make_shared<std::vector<std::pair<Candidate, Trial>>>();
  return [try_candidate, seen](Candidate c) -> Result<Trial> {
    for (const auto& [candidate, trial] : *seen)
      if (candidate == c) return trial;
    Trial trial = MARLET_TRY(try_candidate(c));
    seen->emplace_back(c, trial);
    return trial;
  };
}

Result<FrameOutcome> compress_frame(const DecodedFrame& frame, std::span<const std::uint8_t> source,
                                    const RateSettings& settings, std::optional<WarmHint> hint) {
  // A frame of no bytes could only be stored as an empty sample.
  if (source.empty()) return fail("原幀沒有任何位元組");
  const ImageHeader& image = frame.image;
  const Target& target = settings.target;
  const std::uint64_t source_size = source.size();

  std::uint64_t frame_budget = source_size;
  if (target.is_size()) {
    frame_budget = budget(target, std::uint64_t{image.f_width} * image.f_height, source_size);
    if (frame_budget >= source_size) return source_outcome(source, std::nullopt, frame_budget, 0);
  }

  // Only a σ target needs the reference and its noise model.
  std::optional<Planes> reference;
  std::optional<quality::SigmaReference> measure;
  if (!target.is_size()) {
    // Made row by row like every candidate's, without a second copy of the
    // frame's coefficients or a picture beside the planes.
    reference = MARLET_TRY(requant::reconstruct_planes(frame, Quantization::original(frame)));
    const double white = std::ldexp(1.0, static_cast<int>(image.median_bits)) - 1.0;
    const NoiseFit noise = MARLET_TRY(quality::fit_noise(*reference, settings.black_level, white));
    // Every block's predicted variance once for all the candidates.
    measure = MARLET_TRY(
        quality::SigmaReference::make(*reference, noise, settings.margin_x, settings.margin_y, settings.black_level));
  }
  const std::int32_t median = qp_median(frame.qp_table);

  // The quantizer fields are the same for every candidate; shift, eighth-step
  // and cap are set per candidate.
  Quantization weighted = Quantization::original(frame);
  apply_weights(weighted, settings.weights, image.levels);
  const auto quantization = [&](Candidate c) -> Result<Quantization> {
    Quantization q = weighted;
    q.shift = c.shift;
    q.eighth_step = c.eighth_step;
    if (settings.cap_margin) q.cap_level = MARLET_TRY(cap_level(c.shift, *settings.cap_margin, median));
    return q;
  };

  // The frame's own step tables once for all its candidates. When they
  // can't be made, each trial meets (and reports) that as before.
  const Result<requant::FrameSteps> own_steps = requant::FrameSteps::make(frame);
  const requant::FrameSteps* own = own_steps ? &*own_steps : nullptr;

  SearchResult found;
  if (target.is_size()) {
    // A trial only counts the candidate's length, and stops counting once
    // the length is a far miss; only the answer is coded.
    const std::uint64_t stop_past = far_miss_past(frame_budget);
    const TryCandidate try_size = [&](Candidate c) -> Result<Trial> {
      Trial trial;
      trial.length = MARLET_TRY(requant::encoded_length(frame, MARLET_TRY(quantization(c)), stop_past, own));
      if (trial.length == 0) return fail("重新編碼的幀沒有任何位元組");
      trial.fits = trial.length <= frame_budget;
      return trial;
    };
    found = MARLET_TRY(size_search(remembered(try_size), frame_budget, source_size, settings.max_shift, hint));
    found.bytes = MARLET_TRY(requant::encode(frame, MARLET_TRY(quantization(found.answer)), own));
  } else {
    const double threshold = target.value;
    // A trial rebuilds the candidate's picture straight from the frame's own
    // coefficients and measures its rows as they are made, never holding
    // them; only the answer is coded.
    //
    // The search reads a miss's σ only before its first fitting candidate,
    // and then only to tell ratios to the threshold above kFarSigma from the
    // rest; afterwards only whether a candidate fits. So a candidate stops
    // being made once its top rows alone put it past what can still matter:
    // their σ never exceeds the whole picture's, and every decision taken
    // from it is the one the whole σ would give.
    bool fitted = false;
    const auto past = [&](double rms_so_far) {
      return fitted ? !(rms_so_far <= threshold) : rms_so_far / threshold > kFarSigma;
    };
    const TryCandidate try_sigma = [&](Candidate c) -> Result<Trial> {
      const Quantization q = MARLET_TRY(quantization(c));
      requant::SigmaMeasure measured;  // no error at all when nothing changes
      if (!requant::keeps_every_coefficient(frame, q))
        measured = MARLET_TRY(requant::measure_sigma(frame, q, *measure, past, own));
      Trial trial;
      trial.sigma = measured.stats.rms;
      trial.fits = !measured.stopped && measured.stats.rms <= threshold;  // NaN does not fit
      fitted = fitted || trial.fits;
      return trial;
    };
    found = MARLET_TRY(sigma_search(remembered(try_sigma), threshold, settings.max_shift, hint));
    // The reference is not needed to code the answer.
    measure.reset();
    reference.reset();
    if (found.source) return source_outcome(source, 0.0, source_size, found.attempts);
    found.bytes = MARLET_TRY(encode_candidate(frame, MARLET_TRY(quantization(found.answer)), own));
    // A candidate no smaller than the stored frame saves nothing: keep the frame.
    if (found.bytes.size() >= source_size) return source_outcome(source, 0.0, source_size, found.attempts);
  }

  if (found.bytes.empty()) return fail("重新編碼的幀沒有任何位元組");
  FrameOutcome outcome;
  outcome.measured_sigma = target.is_size() ? std::nullopt : found.sigma;
  outcome.frame_bytes = std::move(found.bytes);
  if (settings.cap_margin) outcome.cap_level = MARLET_TRY(cap_level(found.answer.shift, *settings.cap_margin, median));
  outcome.budget = frame_budget;
  outcome.qp_shift = found.answer.shift;
  outcome.eighth_step = found.answer.eighth_step;
  outcome.attempts = found.attempts;
  return outcome;
}

}  // namespace rate
}  // namespace marlet
