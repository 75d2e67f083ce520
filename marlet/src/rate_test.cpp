/*
 * Checks rate control at three levels: the text, preset, budget and QP-median helpers; the size
 * and σ searches, driven through a Recorder whose try functions fake a frame from synthetic curves
 * and record every candidate asked for, so each case pins the exact sequence, answer, bytes and
 * attempt count; and compress_frame on testkit frames, where every candidate is encoded or
 * measured first and the choice is checked against that scan. The remembered wrapper is checked to
 * cut repeated trials without changing any search result. The scans demand exact answers only at
 * monotone crossings, and require at least three in four targets to be such crossings.
 */
#include "marlet/src/rate.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/src/frame_builder.hpp"
#include "marlet/src/quality.hpp"
#include "marlet/src/requant.hpp"
#include "testkit/src/scene.hpp"

namespace marlet::rate {
namespace {

// NaN and the infinities feed the float text cases, the budget's bad inputs and a σ curve that
// never fits, since no comparison with NaN is true.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// --- Target, its text and presets ---

TEST(TargetText, ShortestRoundTripWithFractionOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // The edges of the exponent rule: 1e-4 and 9999999999999998.0, the largest double below 1e16,
  // stay in plain form while 0.000099 and 1e16 switch; 0.1 + 0.2 shows the text is the shortest
  // that reads back rather than a rounded one, and -0.0 keeps its sign.
  const Case cases[] = {
      {0.8, "0.8"},
      {75.0, "75.0"},
      {8.0, "8.0"},
      {100.0, "100.0"},
      {0.00001, "1e-5"},
      {0.0001, "0.0001"},  // 1e-4 itself is not below 1e-4
      {0.00012, "0.00012"},
      {0.000099, "9.9e-5"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {-0.00001, "-1e-5"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // The expected text doubles as the failure label, which stays readable for NaN and the
  // infinities.
  for (const Case& c : cases) EXPECT_EQ(float_debug_text(c.value), c.text) << c.text;
}

// Integer arguments arrive as doubles, so Bpp(8) prints as 8.0; the optional form wraps the same
// text in Some(...) or gives None.
TEST(TargetText, VariantsAndOptional) {
  EXPECT_EQ(Target::Bpp(0.8).debug_text(), "Bpp(0.8)");
  EXPECT_EQ(Target::Bpp(8).debug_text(), "Bpp(8.0)");
  EXPECT_EQ(Target::Percent(75).debug_text(), "Percent(75.0)");
  EXPECT_EQ(Target::Sigma(0.00001).debug_text(), "Sigma(1e-5)");
  EXPECT_EQ(debug_text(std::optional<Target>{}), "None");
  EXPECT_EQ(debug_text(std::optional<Target>{Target::Bpp(2.5)}), "Some(Bpp(2.5))");
  EXPECT_EQ(debug_text(std::optional<Target>{Target::Percent(75.0)}), "Some(Percent(75.0))");
}

// Lookup is exact: capitals, a trailing space, the empty name and unknown names all give no
// target.
TEST(TargetPreset, TableAndEverythingElse) {
  EXPECT_EQ(Target::preset("light"), Target::Percent(75.0));
  EXPECT_EQ(Target::preset("medium"), Target::Percent(55.0));
  EXPECT_EQ(Target::preset("strong"), Target::Percent(35.0));
  for (const char* name : {"lossless", "Light", "", "strong ", "extreme"})
    EXPECT_EQ(Target::preset(name), std::nullopt) << name;
}

TEST(Budget, SizeTargetsFloorAndSaturate) {
  // 8,847,360 pixels: Bpp(0.8) gives 8,847,360 × 0.8 / 8 = 884,736 bytes and Bpp(3.0) gives
  // 3,317,760.
  constexpr std::uint64_t k4k = 4096ull * 2160;
  EXPECT_EQ(budget(Target::Bpp(0.8), k4k, 0), 884736u);
  EXPECT_EQ(budget(Target::Bpp(3.0), k4k, 0), 3317760u);
  EXPECT_EQ(budget(Target::Bpp(1.0), 9, 0), 1u);  // 1.125 → 1
  // Percent reads only the source size and Bpp only the pixel count, so each call passes 0 for the
  // one it ignores; 33.3% of 10 bytes is 3.33, floored to 3.
  EXPECT_EQ(budget(Target::Percent(55.0), 0, 1000), 550u);
  EXPECT_EQ(budget(Target::Percent(100.0), 0, 2'080'123), 2'080'123u);
  EXPECT_EQ(budget(Target::Percent(33.3), 0, 10), 3u);
  // Zero, negative, NaN and -inf give a budget of 0 for both kinds even with real pixels and
  // source bytes; compress_frame then fails, as SizeTargetErrors checks.
  for (double bad : {0.0, -1.0, kNaN, -kInf}) {
    EXPECT_EQ(budget(Target::Bpp(bad), k4k, 100), 0u) << bad;
    EXPECT_EQ(budget(Target::Percent(bad), k4k, 100), 0u) << bad;
  }
  // Budgets beyond the 64-bit range saturate instead of wrapping.
  EXPECT_EQ(budget(Target::Bpp(kInf), k4k, 100), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(budget(Target::Percent(1e300), k4k, 100), std::numeric_limits<std::uint64_t>::max());
}

TEST(QpMedian, LowerMedian) {
  struct Case {
    std::vector<std::int32_t> table;
    std::int32_t median;
  };
  // The ceil(n / 2)-th smallest: {1, 2, 3, 4} gives the 2nd, 2; {5, 5, 5, 1, 9, 9} sorts to 1, 5,
  // 5, 5, 9, 9 and gives the 3rd, 5; the extreme case sorts to min, 0, max and must give 0.
  const Case cases[] = {
      {{}, 0},
      {{7}, 7},
      {{4, 9}, 4},
      {{9, 4, 6}, 6},
      {{1, 2, 3, 4}, 2},
      {{5, 5, 5, 1, 9, 9}, 5},
      {{-3, -1, -2}, -2},
      // A damaged table spans the whole 32-bit range.
      {{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qp_median(c.table), c.median);
}

// --- The searches over synthetic curves ---

// A fake frame: the candidate's "effective shift" s + e / 8 drives its length
// or σ; every candidate tried is recorded, and fitting candidates carry their
// own identity as bytes so the answer's bytes can be checked.
struct Recorder {
  // Every call in order, repeats included, so a search that asks for a candidate twice shows it
  // twice.
  std::vector<Candidate> tried;
  // Each test sets the curve its try function uses; the other may stay empty.
  std::function<std::uint64_t(Candidate)> length;  // size targets
  std::function<double(Candidate)> sigma;          // σ targets
  // A trial fits when length ≤ budget or σ ≤ threshold; both bounds are inclusive.
  std::uint64_t budget = 0;
  double threshold = 0;
  // Zero-based index of the call that returns an error instead of a trial; that call is recorded
  // first, so tried.size() ends at the index + 1.
  std::optional<std::size_t> fail_at;  // attempt index that errors

  // The lambda captures this, so the Recorder must outlive every search holding the function; size
  // trials carry bytes whether or not they fit.
  TryCandidate size_fn() {
    return [this](Candidate c) -> Result<Trial> {
      tried.push_back(c);
      // tried already holds this call, so its index is size − 1.
      if (fail_at && tried.size() - 1 == *fail_at) return fail("candidate failed");
      Trial trial;
      trial.length = length(c);
      trial.fits = trial.length <= budget;
      trial.bytes = bytes_of(c);
      return trial;
    };
  }
  // σ trials carry bytes only when they fit; a NaN σ never fits because NaN <= threshold is false.
  TryCandidate sigma_fn() {
    return [this](Candidate c) -> Result<Trial> {
      tried.push_back(c);
      if (fail_at && tried.size() - 1 == *fail_at) return fail("candidate failed");
      Trial trial;
      trial.sigma = sigma(c);
      trial.fits = *trial.sigma <= threshold;
      if (trial.fits) trial.bytes = bytes_of(c);
      return trial;
    };
  }
  // Two bytes naming the candidate, so SearchResult.bytes shows which trial supplied them; shifts
  // above 255 wrap, so only tests with small shifts compare bytes.
  static std::vector<std::uint8_t> bytes_of(Candidate c) {
    return {static_cast<std::uint8_t>(c.shift), static_cast<std::uint8_t>(c.eighth_step)};
  }
};

// (3, 4) → 3.5: in these curves an eighth-step moves a candidate an eighth of the way toward the
// next shift.
double effective(Candidate c) { return c.shift + c.eighth_step / 8.0; }

// Length budget × 2^((t − effective) / 2): fits exactly from effective shift t
// on, ratio r = 2^((t − effective) / 2) before that.
std::function<std::uint64_t(Candidate)> size_curve(double t, std::uint64_t budget) {
  // The +1 makes every candidate below t strictly longer than the budget even when the ratio is
  // barely above 1; with t = 1.4 and budget 100,000, (1, 0) has ratio 2^0.2 ≈ 1.1487 and length
  // 114,870 + 1.
  return [=](Candidate c) {
    const double ratio = std::exp2((t - effective(c)) / 2);
    return effective(c) >= t ? budget : static_cast<std::uint64_t>(std::ceil(budget * ratio)) + 1;
  };
}

std::vector<Candidate> seq(std::initializer_list<std::pair<int, unsigned>> items) {
  std::vector<Candidate> out;
  for (auto [s, e] : items) out.push_back({s, e});
  return out;
}

// Failure text for sequences; the remembered test also compares sequences through it.
std::string describe(const std::vector<Candidate>& candidates) {
  std::string out;
  for (Candidate c : candidates) out += "(" + std::to_string(c.shift) + "," + std::to_string(c.eighth_step) + ") ";
  return out;
}

// Without a hint the search starts at (1, 0); when that fits it tries (0, 7) and bisects shift 0's
// eighth-steps. With t = 0.3: (0, 7) = 0.875 fits, (0, 4) = 0.5 fits, (0, 2) = 0.25 misses, (0, 3)
// = 0.375 fits, answer (0, 3).
TEST(SizeSearch, CandidateSequences) {
  constexpr std::uint64_t kBudget = 100'000;
  struct Case {
    const char* name;
    double t;  // first fitting effective shift
    std::int32_t max_shift;
    std::optional<WarmHint> hint;
    std::vector<Candidate> expected;
    Candidate answer;
  };
  // Tracing t = 20: (1, 0) has ratio 2^9.5 ≈ 724, (7, 0) ≈ 90.5 and (13, 0) ≈ 11.3, each a step of
  // 6; (19, 0) has 2^0.5 ≈ 1.41, a step of 2 to 21, which fits; 20 fits too, 19 is the known miss,
  // and (19, 7) at 19.875 misses, leaving (20, 0).
  const Case cases[] = {
      // Shift 1 fits: (0, 7), then bisection 4, 2, 3 down to the smallest
      // fitting eighth-step at shift 0.
      {"shift 1 fits", 0.3, 60, std::nullopt, seq({{1, 0}, {0, 7}, {0, 4}, {0, 2}, {0, 3}}), {0, 3}},
      {"shift 1 fits, (0, 7) misses", 0.9, 60, std::nullopt, seq({{1, 0}, {0, 7}}), {1, 0}},
      {"shift 1 fits, all of shift 0 fits",
       0.05,
       60,
       std::nullopt,
       seq({{1, 0}, {0, 7}, {0, 4}, {0, 2}, {0, 1}}),
       {0, 1}},
      {"shift 1 fits, e = 6", 0.7, 60, std::nullopt, seq({{1, 0}, {0, 7}, {0, 4}, {0, 6}, {0, 5}}), {0, 6}},
      // Ratios above 1.5 step by 6, above 1.15 by 2, else by 1; then the
      // descent down to one above the last miss.
      {"climb 6, 6, 6, 2 and descend",
       20,
       60,
       std::nullopt,
       seq({{1, 0}, {7, 0}, {13, 0}, {19, 0}, {21, 0}, {20, 0}, {19, 7}}),
       {20, 0}},
      {"climb by 1 near the budget",
       1.4,
       60,
       std::nullopt,
       seq({{1, 0}, {2, 0}, {1, 7}, {1, 4}, {1, 2}, {1, 3}}),
       {1, 4}},
      {"climb by 2 and descend", 2.0, 60, std::nullopt, seq({{1, 0}, {3, 0}, {2, 0}, {1, 7}}), {2, 0}},
      // Hint (5, 3) with shift 6 the first fitting shift: (5, 3) is probed
      // right after (5, 7).
      {"hint (5,3), shift 6 first fits",
       5.3,
       60,
       WarmHint{5, 3},
       seq({{5, 0}, {6, 0}, {5, 7}, {5, 3}, {5, 2}}),
       {5, 3}},
      {"hint (5,3) probe misses",
       5.5,
       60,
       WarmHint{5, 3},
       seq({{5, 0}, {7, 0}, {6, 0}, {5, 7}, {5, 3}, {5, 5}, {5, 4}}),
       {5, 4}},
      // A hint above the answer descends one shift at a time.
      {"hint above the answer", 7, 60, WarmHint{10, 0}, seq({{10, 0}, {9, 0}, {8, 0}, {7, 0}, {6, 0}, {6, 7}}), {7, 0}},
      // The hint's eighth-step is read as 1..7.
      {"hint eighth-step 0 probes 1", 3.05, 60, WarmHint{3, 0}, seq({{3, 0}, {4, 0}, {3, 7}, {3, 1}}), {3, 1}},
      {"hint eighth-step 9 probes 7",
       3.8,
       60,
       WarmHint{3, 9},
       seq({{3, 0}, {5, 0}, {4, 0}, {3, 7}, {3, 7}, {3, 4}, {3, 6}}),
       {3, 7}},
      // The hint's shift is clamped to 1..maximum.
      {"hint below 1", 0.3, 60, WarmHint{-4, 0}, seq({{1, 0}, {0, 7}, {0, 4}, {0, 2}, {0, 3}}), {0, 3}},
      {"hint above the maximum",
       3,
       10,
       WarmHint{99, 0},
       seq({{10, 0}, {9, 0}, {8, 0}, {7, 0}, {6, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {2, 7}}),
       {3, 0}},
      // The climb stops at the maximum shift.
      {"fits exactly at the maximum", 10, 10, std::nullopt, seq({{1, 0}, {7, 0}, {10, 0}, {9, 0}, {9, 7}}), {10, 0}},
  };
  // Each case gets a fresh Recorder with the source at five budgets; the answer's bytes must be
  // its own rather than a later trial's, and attempts must equal the calls made.
  for (const Case& c : cases) {
    Recorder r;
    r.budget = kBudget;
    r.length = size_curve(c.t, kBudget);
    // Hint (5, 3) with t = 5.3: (5, 0) misses at ratio 2^0.15 ≈ 1.11 and climbs by 1 to (6, 0),
    // which fits; (5, 7) fits, the probe (5, 3) = 5.375 fits and (5, 2) = 5.25 misses. A hinted
    // eighth-step of 9 clamps to 7 and repeats (3, 7).
    const auto result = size_search(r.size_fn(), kBudget, 5 * kBudget, c.max_shift, c.hint);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(r.tried, c.expected) << c.name << ": tried " << describe(r.tried);
    EXPECT_EQ(result->answer, c.answer) << c.name;
    EXPECT_EQ(result->attempts, r.tried.size()) << c.name;
    EXPECT_FALSE(result->source) << c.name;
    EXPECT_EQ(result->bytes, Recorder::bytes_of(c.answer)) << c.name << ": bytes of another candidate";
  }
}

// Lengths are always 5000, so no shift fits: with budget 1000 the ratio 5 steps by 6 from 1 to 7,
// and 13 is clamped to the maximum 10, the last try; a hint above the maximum starts there and
// fails after one try.
TEST(SizeSearch, FailsAtTheMaximumShift) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::int32_t max_shift;
    std::optional<WarmHint> hint;
    std::vector<Candidate> expected;
  };
  const Case cases[] = {
      {"climb reaches the maximum", 1000, 10, std::nullopt, seq({{1, 0}, {7, 0}, {10, 0}})},
      {"hint at the maximum", 1000, 10, WarmHint{12, 4}, seq({{10, 0}})},
      // Budget 0: the ratio is infinite, every step is 6.
      {"budget 0", 0, 20, std::nullopt, seq({{1, 0}, {7, 0}, {13, 0}, {19, 0}, {20, 0}})},
      // No shift of 1 or more is allowed: nothing to try, with or without a
      // hint (a clamp to 1..0 has no meaning).
      {"maximum 0", 1000, 0, std::nullopt, {}},
      {"maximum 0 with a hint", 1000, 0, WarmHint{3, 2}, {}},
      {"negative maximum with a hint", 1000, -5, WarmHint{-7, 0}, {}},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.budget = c.budget;
    r.length = [](Candidate) { return std::uint64_t{5000}; };  // never fits
    // With a maximum of 0 or below nothing is tried, yet the failure still names that maximum.
    const auto result = size_search(r.size_fn(), c.budget, 9000, c.max_shift, c.hint);
    ASSERT_FALSE(result.has_value()) << c.name;
    // The maximum-shift message is built from the maximum given, the budget and the source size
    // passed in, here 9000.
    EXPECT_EQ(result.error().message(),
              fmt::format("QP 位移到上限 {} 仍放不進預算 {} bytes（原幀 9000 bytes）", c.max_shift, c.budget))
        << c.name;
    EXPECT_EQ(r.tried, c.expected) << c.name << ": tried " << describe(r.tried);
  }
}

// Shifts near INT32_MAX: stepping and the hint must not wrap to negative shifts, and the curve
// fits from INT32_MAX − 1, which must be the answer.
TEST(SizeSearch, HugeMaximumDoesNotOverflow) {
  Recorder r;
  r.budget = 100;
  r.length = size_curve(std::numeric_limits<std::int32_t>::max() - 1.0, 100);
  const auto result = size_search(r.size_fn(), 100, 1000, std::numeric_limits<std::int32_t>::max(),
                                  WarmHint{std::numeric_limits<std::int32_t>::max() - 3, 0});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->answer.shift, std::numeric_limits<std::int32_t>::max() - 1);
  for (Candidate c : r.tried) EXPECT_GE(c.shift, 0);
}

TEST(SizeSearch, CandidateErrorEndsTheSearch) {
  // The undisturbed search for t = 0.3 takes five trials, so failing at each index 0..4 covers
  // every trial, and the search stops right after the failing call.
  for (std::size_t at = 0; at < 5; ++at) {
    Recorder r;
    r.budget = 100;
    r.length = size_curve(0.3, 100);
    r.fail_at = at;
    const auto result = size_search(r.size_fn(), 100, 1000, 60, std::nullopt);
    ASSERT_FALSE(result.has_value()) << at;
    EXPECT_EQ(result.error().message(), "candidate failed");
    EXPECT_EQ(r.tried.size(), at + 1);
  }
}

// σ linear in the effective shift, with an offset at shift 0.
std::function<double(Candidate)> sigma_curve(double per_shift, double at_zero = 0.0) {
  // With (1.0, 0.9), (0, 0) gives 0.9 and (2, 0) gives 2.9; the offset applies to every candidate.
  return [=](Candidate c) { return at_zero + per_shift * effective(c); };
}

// A remembered try function runs each candidate once and hands the same
// outcome back; searches through it keep their sequences and attempt counts.
TEST(RememberedTrials, EachCandidateRunsOnceAndSearchesAreUnchanged) {
  Recorder r;
  r.budget = 100;
  r.length = size_curve(3.3, 100);
  const TryCandidate once = remembered(r.size_fn());
  // Five requests, three distinct candidates: repeats return the stored trial, so only the first
  // of each reaches the Recorder.
  for (Candidate c : seq({{4, 0}, {3, 7}, {4, 0}, {3, 7}, {4, 1}})) {
    const Trial trial = once(c).value();
    EXPECT_EQ(trial.length, r.length(c)) << describe({c});
    EXPECT_EQ(trial.bytes, Recorder::bytes_of(c));
  }
  EXPECT_EQ(describe(r.tried), describe(seq({{4, 0}, {3, 7}, {4, 1}})));

  // A hinted size search probes its hint again; the σ search looks at shift 0
  // twice.
  struct Case {
    bool sigma;
    WarmHint hint;
  };
  // Size with hint (4, 7) and t = 4.4: (4, 0) misses, (5, 0) fits, (4, 7) fits and the hint probe
  // asks for (4, 7) again. σ with hint (0, 0): σ is at least 0.9 against 0.5, so nothing fits and
  // shift 0 is asked twice.
  for (const Case& c : {Case{false, {4, 7}}, Case{true, {0, 0}}}) {
    Recorder plain, kept;
    for (Recorder* x : {&plain, &kept}) {
      x->budget = 100;
      x->length = size_curve(4.4, 100);
      x->threshold = 0.5;
      x->sigma = sigma_curve(1.0, 0.9);
    }
    const auto run = [&](const TryCandidate& fn) {
      return c.sigma ? sigma_search(fn, 0.5, 60, c.hint) : size_search(fn, 100, 1000, 60, c.hint);
    };
    const SearchResult a = run(c.sigma ? plain.sigma_fn() : plain.size_fn()).value();
    const SearchResult b = run(remembered(c.sigma ? kept.sigma_fn() : kept.size_fn())).value();
    // attempts counts requests, so a remembered search reports the same number while the Recorder
    // sees fewer calls.
    EXPECT_EQ(a.attempts, b.attempts) << c.sigma;
    EXPECT_EQ(a.answer, b.answer) << c.sigma;
    EXPECT_EQ(a.source, b.source) << c.sigma;
    EXPECT_LT(kept.tried.size(), plain.tried.size()) << describe(plain.tried);
  }
}

// Without a hint the σ search starts at (6, 0). In these traces σ / threshold of 0.29 climbed 6,
// 0.59, 0.6 and 0.73 climbed 3, 0.88 and 0.9 climbed 1. Once shift F fits and F + 1 misses, (F, 1)
// is tried, then a bisection over the higher eighth-steps.
TEST(SigmaSearch, CandidateSequences) {
  struct Case {
    const char* name;
    std::function<double(Candidate)> sigma;
    double threshold;
    std::int32_t max_shift;
    std::optional<WarmHint> hint;
    std::vector<Candidate> expected;
    Candidate answer;
  };
  // σ of shifts 6..12 for the descent case: 12 misses, 11..8 miss on the way
  // down, 7 fits; the climb then tries 8 again (only the climb's own miss
  // lowers F).
  const auto stairs = [](Candidate c) {
    // Shifts 0..12 read from the table, each eighth-step adding 0.01; any shift above 12 gives
    // 3.0, a miss at threshold 1.0.
    static const double by_shift[] = {0, .1, .2, .3, .4, .5, .5, .9, 1.1, 1.2, 1.3, 1.4, 2.0};
    return c.shift <= 12 ? by_shift[c.shift] + 0.01 * c.eighth_step : 3.0;
  };
  // With threshold 0.34: (6, 0) = 0.6 misses, (3, 0) = 0.3 fits, (4, 0) = 0.4 misses, then (3, 1)
  // = 0.3125, (3, 4) = 0.35, (3, 2) = 0.325 and (3, 3) = 0.3375 leave (3, 3). At 0.16 the same
  // miss steps down 6, to 0.
  const Case cases[] = {
      {"start 6, climb +3, +1, +1",
       sigma_curve(0.1),
       1.0,
       60,
       std::nullopt,
       seq({{6, 0}, {9, 0}, {10, 0}, {11, 0}, {10, 1}}),
       {10, 0}},
      {"step down by 3, refine",
       sigma_curve(0.1),
       0.34,
       60,
       std::nullopt,
       seq({{6, 0}, {3, 0}, {4, 0}, {3, 1}, {3, 4}, {3, 2}, {3, 3}}),
       {3, 3}},
      // From shift 0 the climb walks down from each miss; the second walk
      // tries 3 and 2 again.
      {"step down by 6, climb and walk down",
       sigma_curve(0.1),
       0.16,
       60,
       std::nullopt,
       seq({{6, 0},
            {0, 0},
            {5, 0},
            {4, 0},
            {3, 0},
            {2, 0},
            {1, 0},
            {4, 0},
            {3, 0},
            {2, 0},
            {1, 1},
            {1, 4},
            {1, 6},
            {1, 5}}),
       {1, 4}},
      {"climb +6, +3, +3, +1",
       sigma_curve(0.01),
       0.2049,
       60,
       std::nullopt,
       seq({{6, 0}, {12, 0}, {15, 0}, {18, 0}, {19, 0}, {20, 0}, {21, 0}, {20, 1}, {20, 4}, {20, 2}, {20, 3}}),
       {20, 3}},
      {"descending retry of a known miss",
       stairs,
       1.0,
       60,
       std::nullopt,
       seq({{6, 0}, {12, 0}, {11, 0}, {10, 0}, {9, 0}, {8, 0}, {7, 0}, {8, 0}, {7, 1}, {7, 4}, {7, 6}, {7, 7}}),
       {7, 7}},
      {"hint probes its eighth-step",
       sigma_curve(0.1),
       1.04,
       60,
       WarmHint{10, 2},
       seq({{10, 0}, {11, 0}, {10, 1}, {10, 2}, {10, 5}, {10, 3}, {10, 4}}),
       {10, 3}},
      {"hint probe misses",
       sigma_curve(0.1),
       1.015,
       60,
       WarmHint{10, 6},
       seq({{10, 0}, {11, 0}, {10, 1}, {10, 6}, {10, 3}, {10, 2}}),
       {10, 1}},
      {"hint eighth-step 0 probes 1",
       sigma_curve(0.1),
       1.04,
       60,
       WarmHint{10, 0},
       seq({{10, 0}, {11, 0}, {10, 1}, {10, 1}, {10, 4}, {10, 2}, {10, 3}}),
       {10, 3}},
      {"hint at another shift",
       sigma_curve(0.1),
       1.04,
       60,
       WarmHint{9, 5},
       seq({{9, 0}, {10, 0}, {11, 0}, {10, 1}, {10, 4}, {10, 2}, {10, 3}}),
       {10, 3}},
      {"hint clamped to the maximum", sigma_curve(0.1), 10.0, 20, WarmHint{25, 3}, seq({{20, 0}}), {20, 0}},
      {"negative hint starts at 0",
       sigma_curve(0.1),
       0.14,
       60,
       WarmHint{-3, 0},
       seq({{0, 0},
            {6, 0},
            {5, 0},
            {4, 0},
            {3, 0},
            {2, 0},
            {1, 0},
            {4, 0},
            {3, 0},
            {2, 0},
            {1, 1},
            {1, 4},
            {1, 2},
            {1, 3}}),
       {1, 3}},
      // Up to the maximum: no eighth-steps above it.
      {"climb to the maximum",
       sigma_curve(0.01),
       5.0,
       40,
       std::nullopt,
       seq({{6, 0}, {12, 0}, {18, 0}, {24, 0}, {30, 0}, {36, 0}, {40, 0}}),
       {40, 0}},
      // Never above the maximum, also when it is below the usual start 6.
      {"maximum below 6 without a hint", sigma_curve(0.01), 5.0, 3, std::nullopt, seq({{3, 0}}), {3, 0}},
      {"maximum below 6, start misses",
       sigma_curve(0.1),
       0.14,
       3,
       std::nullopt,
       seq({{3, 0}, {0, 0}, {2, 0}, {1, 0}, {1, 1}, {1, 4}, {1, 2}, {1, 3}}),
       {1, 3}},
  };
  // Besides the sequence, the reported σ must be the curve's value at the answer, and the answer
  // never exceeds the maximum shift.
  for (const Case& c : cases) {
    Recorder r;
    r.sigma = c.sigma;
    r.threshold = c.threshold;
    const auto result = sigma_search(r.sigma_fn(), c.threshold, c.max_shift, c.hint);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(r.tried, c.expected) << c.name << ": tried " << describe(r.tried);
    EXPECT_FALSE(result->source) << c.name;
    EXPECT_EQ(result->answer, c.answer) << c.name;
    EXPECT_LE(result->answer.shift, c.max_shift) << c.name;
    EXPECT_EQ(result->attempts, r.tried.size()) << c.name;
    EXPECT_EQ(result->bytes, Recorder::bytes_of(c.answer)) << c.name << ": bytes of another candidate";
    ASSERT_TRUE(result->sigma.has_value()) << c.name;
    EXPECT_EQ(*result->sigma, c.sigma(c.answer)) << c.name;
  }
}

// Each case ends on the source with answer (0, 0) and σ reported as 0, even where shift 0 itself
// measured 0.5 or NaN.
TEST(SigmaSearch, SourceStandsAtShiftZero) {
  struct Case {
    const char* name;
    std::function<double(Candidate)> sigma;
    double threshold;
    std::int32_t max_shift;
    std::optional<WarmHint> hint;
    std::vector<Candidate> expected;
  };
  // A miss at σ / threshold of 32.5, (6, 0) = 6.5 against 0.2, jumps straight to 0, while a
  // negative threshold or a NaN σ walks down one shift at a time.
  const Case cases[] = {
      // Meets the target at shift 0 (σ exactly 0) but not at 1.
      {"fits at 0 only", sigma_curve(1.0), 0.5, 60, std::nullopt,
       seq({{6, 0}, {0, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}})},
      // A negative threshold: down to 0 one by one, shift 0 tried twice.
      {"negative threshold", sigma_curve(0.1), -1.0, 60, std::nullopt,
       seq({{6, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 0}, {0, 0}})},
      {"negative threshold, hint", sigma_curve(0.1), -1.0, 60, WarmHint{2, 5}, seq({{2, 0}, {1, 0}, {0, 0}, {0, 0}})},
      // Even shift 0 misses and is not exactly 0 (positive weights): nothing
      // meets the target, so the source frame stands.
      {"nothing fits", sigma_curve(1.0, 0.5), 0.2, 60, std::nullopt, seq({{6, 0}, {0, 0}, {0, 0}})},
      {"nothing fits, NaN σ", [](Candidate) { return kNaN; }, 1.0, 60, std::nullopt,
       seq({{6, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 0}, {0, 0}})},
      // A negative maximum allows shift 0 only.
      {"negative maximum", sigma_curve(0.1), 1.0, -4, WarmHint{3, 1}, seq({{0, 0}})},
      {"maximum 0", sigma_curve(0.1), 1.0, 0, std::nullopt, seq({{0, 0}})},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.sigma = c.sigma;
    r.threshold = c.threshold;
    const auto result = sigma_search(r.sigma_fn(), c.threshold, c.max_shift, c.hint);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(r.tried, c.expected) << c.name << ": tried " << describe(r.tried);
    EXPECT_TRUE(result->source) << c.name;
    EXPECT_EQ(result->answer, (Candidate{0, 0})) << c.name;
    EXPECT_EQ(result->sigma, 0.0) << c.name;
    EXPECT_EQ(result->attempts, r.tried.size()) << c.name;
  }
}

TEST(SigmaSearch, ShiftZeroWithNonZeroSigmaRefines) {
  // Fits at shift 0 with σ above 0 (weights): not the source, refine above 0.
  Recorder r;
  r.sigma = sigma_curve(0.1, 0.04);
  r.threshold = 0.1;
  const auto result = sigma_search(r.sigma_fn(), 0.1, 60, std::nullopt);
  ASSERT_TRUE(result.has_value());
  // (0, 0) measures 0.04, so unlike σ exactly 0 it is refined: 5 down to 1 all miss ((1, 0) =
  // 0.14), then (0, 1) = 0.0525 and (0, 4) = 0.09 fit while (0, 6) = 0.115 and (0, 5) = 0.1025
  // miss.
  EXPECT_EQ(r.tried, seq({{6, 0}, {0, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 1}, {0, 4}, {0, 6}, {0, 5}}))
      << describe(r.tried);
  EXPECT_FALSE(result->source);
  EXPECT_EQ(result->answer, (Candidate{0, 4}));
}

TEST(SigmaSearch, CandidateErrorEndsTheSearch) {
  // Undisturbed, this search tries (6, 0), (9, 0), (10, 0), (11, 0), (10, 1), so indices 0..4
  // cover every trial.
  for (std::size_t at = 0; at < 5; ++at) {
    Recorder r;
    r.sigma = sigma_curve(0.1);
    r.threshold = 1.0;
    r.fail_at = at;
    const auto result = sigma_search(r.sigma_fn(), 1.0, 60, std::nullopt);
    ASSERT_FALSE(result.has_value()) << at;
    EXPECT_EQ(result.error().message(), "candidate failed");
    EXPECT_EQ(r.tried.size(), at + 1);
  }
}

// --- compress_frame on real coded frames ---

using KitFrame = testkit::CodedFrame;

// Keeps both the decoded frame and its bytes as stored, which compress_frame takes as the source;
// value() requires the build to succeed.
KitFrame kit_frame(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t frame_number = 0) {
  testkit::ImageParams params;
  params.f_width = width;
  params.f_height = height;
  params.levels = levels;
  return testkit::coded_scene_frame(params, 11, frame_number).value();
}

// Every other setting keeps its default: cap margin kCapMargin (2), no weights, zero margins.
RateSettings settings_for(Target target, std::int32_t max_shift = 60) {
  RateSettings settings;
  settings.target = target;
  settings.max_shift = max_shift;
  return settings;
}

// The candidate as rate control builds it without weights.
DecodedFrame candidate_frame(const KitFrame& kit, const RateSettings& settings, Candidate c) {
  // Starts from the frame's own quantization and changes only shift, eighth-step and cap; with
  // shift 3, margin 2 and a QP median of 10 the cap would be 15.
  Quantization q = Quantization::original(kit.decoded);
  q.shift = c.shift;
  q.eighth_step = c.eighth_step;
  if (settings.cap_margin) q.cap_level = c.shift + *settings.cap_margin + qp_median(kit.decoded.qp_table);
  return requant::apply(kit.decoded, q).value();
}

// Every candidate from (0, 0) to (max, 0), finest first: eighth-steps above
// the maximum shift go beyond it.
std::vector<Candidate> all_candidates(std::int32_t max_shift) {
  // Index s × 8 + e, the layout the scans rely on: a maximum of 40 gives 321 candidates, (40, 0)
  // last.
  std::vector<Candidate> out;
  for (std::int32_t s = 0; s <= max_shift; ++s)
    for (std::uint32_t e = 0; e < (s < max_shift ? 8u : 1u); ++e) out.push_back({s, e});
  return out;
}

Planes planes_of(const DecodedFrame& frame) {
  // Rebuilds samples from the frame and splits them into planes with Planes::from_bayer, the form
  // σ is measured on.
  const auto samples = frame::reconstruct(frame).value();
  return Planes::from_bayer(samples, frame.image.f_width, frame.image.f_height).value();
}

// The searches assume that coarser candidates never get longer (or, for σ,
// never closer). Real frames follow that only roughly, so the scan checks:
// the chosen candidate meets the target and the next one in the search's
// direction does not; and where every candidate on one side of the target
// lies on that side (a monotone crossing), the choice is exactly the
// crossing. Most targets must be of that kind.
TEST(CompressFrame, SizeTargetPicksTheFinestFittingCandidate) {
  // Encodes every candidate once per frame, then checks each target against that table of lengths.
  constexpr std::int32_t kMaxShift = 40;
  const std::vector<Candidate> candidates = all_candidates(kMaxShift);
  int exact = 0;
  int checked = 0;
  for (std::uint32_t levels : {1u, 2u, 3u}) {
    for (std::uint32_t frame_number : {0u, 1u}) {
      const KitFrame kit = kit_frame(64, 32, levels, frame_number);
      const RateSettings base = settings_for(Target::Percent(50), kMaxShift);
      std::vector<std::uint64_t> lengths;
      for (Candidate c : candidates)
        lengths.push_back(frame::encode_frame(candidate_frame(kit, base, c)).value().size());
      ASSERT_EQ(lengths[0], kit.bytes.size()) << "(0, 0) is the source";

      for (const Target target : {Target::Percent(95), Target::Percent(90), Target::Percent(80), Target::Percent(70),
                                  Target::Percent(65), Target::Bpp(7.0), Target::Bpp(5.0), Target::Percent(1)}) {
        const RateSettings settings = settings_for(target, kMaxShift);
        const std::uint64_t limit = budget(target, 64 * 32, kit.bytes.size());
        std::optional<std::size_t> first_fit;
        std::size_t last_miss = 0;
        // The scan starts at 1 because the size search never answers (0, 0); first_fit is the
        // finest fitting candidate, last_miss the coarsest missing one, and last_miss + 1 ==
        // first_fit marks a monotone crossing.
        for (std::size_t i = 1; i < lengths.size(); ++i) {
          if (lengths[i] <= limit && !first_fit) first_fit = i;
          if (lengths[i] > limit) last_miss = i;
        }
        const std::string where = fmt::format("{} levels, frame {}, {}", levels, frame_number, target.debug_text());
        const auto outcome = compress_frame(kit.decoded, kit.bytes, settings, std::nullopt);
        // No candidate up to (40, 0) fits, so compress_frame must fail with the maximum-shift
        // message for this budget.
        if (!first_fit) {
          ASSERT_FALSE(outcome.has_value()) << where;
          EXPECT_EQ(outcome.error().message(), fmt::format("QP 位移到上限 {} 仍放不進預算 {} bytes（原幀 {} bytes）",
                                                           kMaxShift, limit, kit.bytes.size()));
          continue;
        }
        ASSERT_TRUE(outcome.has_value()) << where << ": " << outcome.error().message();
        ++checked;
        const Candidate chosen{outcome->qp_shift, outcome->eighth_step};
        // Index into the length table; at − 1 is the next finer candidate, which must miss.
        const std::size_t at = static_cast<std::size_t>(chosen.shift) * 8 + chosen.eighth_step;
        EXPECT_LE(lengths[at], limit) << where;
        EXPECT_GT(lengths[at - 1], limit) << where << ": a finer neighbour fits";
        if (last_miss + 1 == *first_fit) {
          EXPECT_EQ(at, *first_fit) << where;
          ++exact;
        }
        EXPECT_EQ(outcome->budget, limit) << where;
        EXPECT_FALSE(outcome->measured_sigma.has_value());
        // 2 is the default cap margin, so the cap follows the chosen shift.
        EXPECT_EQ(outcome->cap_level, outcome->qp_shift + 2 + qp_median(kit.decoded.qp_table));
        EXPECT_GT(outcome->attempts, 0u);
        // The stored frame is that candidate, and it decodes.
        const DecodedFrame expected = candidate_frame(kit, settings, chosen);
        EXPECT_EQ(outcome->frame_bytes, frame::encode_frame(expected).value()) << where;
        const auto back = frame::decode_frame(kit.image, outcome->frame_bytes);
        ASSERT_TRUE(back.has_value()) << where << ": " << back.error().message();
        EXPECT_EQ(back->coefficients, expected.coefficients);

        // With its own answer as a hint a search ends at the same candidate.
        const auto warm = compress_frame(kit.decoded, kit.bytes, settings, outcome->hint());
        ASSERT_TRUE(warm.has_value()) << where;
        EXPECT_EQ(warm->hint(), outcome->hint()) << where;
        EXPECT_EQ(warm->frame_bytes, outcome->frame_bytes) << where;
      }
    }
  }
  // At least three in four checked targets must be monotone crossings, for example 18 of 24.
  EXPECT_GE(exact * 4, checked * 3) << exact << " of " << checked << " targets had a monotone crossing";
}

TEST(CompressFrame, SizeTargetAlreadyMetReturnsTheSource) {
  const KitFrame kit = kit_frame(64, 32, 2);
  // A budget at or above the source size, 100% included since its budget equals the source bytes,
  // keeps the source: no trials, the hint ignored, no cap level, yet the budget still reported.
  for (const Target target : {Target::Percent(100), Target::Percent(250), Target::Bpp(1e9)}) {
    const auto outcome = compress_frame(kit.decoded, kit.bytes, settings_for(target), WarmHint{5, 3});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->frame_bytes, kit.bytes);
    EXPECT_EQ(outcome->attempts, 0u);
    EXPECT_EQ(outcome->qp_shift, 0);
    EXPECT_EQ(outcome->eighth_step, 0u);
    EXPECT_FALSE(outcome->cap_level.has_value());
    EXPECT_FALSE(outcome->measured_sigma.has_value());
    EXPECT_EQ(outcome->budget, budget(target, 64 * 32, kit.bytes.size()));
  }
}

TEST(CompressFrame, SizeTargetErrors) {
  const KitFrame kit = kit_frame(64, 32, 2);
  const std::string size = std::to_string(kit.bytes.size());
  struct Case {
    const char* name;
    RateSettings settings;
    std::optional<WarmHint> hint;
    std::string message;
  };
  // A cap margin of INT32_MAX makes shift + margin + median overflow 32 bits at the first
  // candidate, and that error is returned instead of a trial; its message carries 1, the margin
  // and the median.
  RateSettings huge_margin = settings_for(Target::Percent(50));
  huge_margin.cap_margin = std::numeric_limits<std::int32_t>::max();
  // Budgets of 0 fail with the maximum-shift message even with a hint; a maximum of 0 fails
  // without a trial, its budget 50% of the source, floored.
  const Case cases[] = {
      {"zero", settings_for(Target::Bpp(0)), std::nullopt,
       "QP 位移到上限 60 仍放不進預算 0 bytes（原幀 " + size + " bytes）"},
      {"negative", settings_for(Target::Percent(-5)), std::nullopt,
       "QP 位移到上限 60 仍放不進預算 0 bytes（原幀 " + size + " bytes）"},
      {"NaN", settings_for(Target::Bpp(kNaN)), WarmHint{3, 3},
       "QP 位移到上限 60 仍放不進預算 0 bytes（原幀 " + size + " bytes）"},
      {"maximum 0 with a hint", settings_for(Target::Percent(50), 0), WarmHint{4, 1},
       fmt::format("QP 位移到上限 0 仍放不進預算 {} bytes（原幀 {} bytes）", kit.bytes.size() / 2, size)},
      {"cap level overflows", huge_margin, std::nullopt,
       fmt::format("QP 上限超出 32 位元範圍：位移 1 + 邊距 2147483647 + 中位數 {}", qp_median(kit.decoded.qp_table))},
  };
  for (const Case& c : cases) {
    const auto outcome = compress_frame(kit.decoded, kit.bytes, c.settings, c.hint);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().message(), c.message) << c.name;
  }
  // An empty source fails with its own message before any search.
  EXPECT_EQ(compress_frame(kit.decoded, {}, settings_for(Target::Percent(50)), std::nullopt).error().message(),
            "原幀沒有任何位元組");
}

// Without a cap margin no cap level is set or reported.
TEST(CompressFrame, WithoutCapAndWithWeights) {
  const KitFrame kit = kit_frame(64, 32, 3);
  RateSettings settings = settings_for(Target::Percent(75));
  settings.cap_margin.reset();
  const auto plain = compress_frame(kit.decoded, kit.bytes, settings, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_FALSE(plain->cap_level.has_value());

  // Weight 6 on the finest level doubles its multipliers (at most 65535);
  // 0 elsewhere leaves the rest.
  settings.weights = {0.0, 0.0, 6.0};
  // Reading the multipliers back from the stored bytes shows the weights reached the frame: bands
  // 7..9 of each of the four planes double, capped at 65535.
  const auto weighted = compress_frame(kit.decoded, kit.bytes, settings, std::nullopt);
  ASSERT_TRUE(weighted.has_value()) << weighted.error().message();
  const DecodedFrame back = frame::decode_frame(kit.image, weighted->frame_bytes).value();
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t k = 0; k < 10; ++k) {
      const std::uint32_t m = kit.decoded.header.planes[p].bands[k].quantizer_multiplier;
      EXPECT_EQ(back.header.planes[p].bands[k].quantizer_multiplier, k >= 7 ? std::min<std::uint32_t>(2 * m, 65535) : m)
          << p << " " << k;
    }
  // Weights change the candidates but not the budget, which the weighted frame still meets.
  EXPECT_LE(weighted->frame_bytes.size(), weighted->budget);
}

// Measures every candidate's σ against the frame's own reconstruction with one noise fit, then
// checks each threshold with and without a hint; (0, 0) reproduces the reference, so its σ is
// exactly 0.
TEST(CompressFrame, SigmaTargetPicksTheCoarsestCandidateWithinIt) {
  constexpr std::int32_t kMaxShift = 30;
  const std::vector<Candidate> candidates = all_candidates(kMaxShift);
  int exact = 0;
  int checked = 0;
  for (std::uint32_t levels : {1u, 3u}) {
    const KitFrame kit = kit_frame(128, 64, levels);
    const RateSettings base = settings_for(Target::Sigma(1.0), kMaxShift);
    const Planes reference = planes_of(kit.decoded);
    const NoiseFit fit = quality::fit_noise(reference, 1024.0, 4095.0).value();
    const auto sigma_of = [&](const DecodedFrame& f) {
      return quality::sigma_stats(reference, planes_of(f), fit, 0, 0, 1024.0).value().rms;
    };
    std::vector<double> sigmas;
    for (Candidate c : candidates) sigmas.push_back(sigma_of(candidate_frame(kit, base, c)));
    ASSERT_EQ(sigmas[0], 0.0);

    for (double threshold : {0.1, 0.2, 0.35, 0.5, 0.8, 1.0, 1.5, 2.0, 4.0, 1e9}) {
      const Target target = Target::Sigma(threshold);
      std::size_t last_fit = 0;
      std::optional<std::size_t> first_miss;
      // last_fit is the coarsest fitting candidate and first_miss the finest missing one; at a
      // monotone crossing they are adjacent, or nothing misses and last_fit is (30, 0).
      for (std::size_t i = 0; i < sigmas.size(); ++i) {
        if (sigmas[i] <= threshold) last_fit = i;
        if (sigmas[i] > threshold && !first_miss) first_miss = i;
      }
      const std::string where = fmt::format("{} levels, {}", levels, target.debug_text());

      for (const std::optional<WarmHint> hint : {std::optional<WarmHint>{}, std::optional<WarmHint>{WarmHint{4, 2}}}) {
        const auto outcome = compress_frame(kit.decoded, kit.bytes, settings_for(target, kMaxShift), hint);
        ASSERT_TRUE(outcome.has_value()) << where << ": " << outcome.error().message();
        ++checked;
        const Candidate chosen{outcome->qp_shift, outcome->eighth_step};
        const std::size_t at = static_cast<std::size_t>(chosen.shift) * 8 + chosen.eighth_step;
        ASSERT_TRUE(outcome->measured_sigma.has_value());
        EXPECT_EQ(*outcome->measured_sigma, sigmas[at]) << where;
        EXPECT_LE(sigmas[at], threshold) << where;
        if (at == 0) {
          // Ending at shift 0 keeps the source, whatever eighth-steps of
          // shift 0 would meet.
          EXPECT_EQ(outcome->frame_bytes, kit.bytes) << where;
          // Index 8 is (1, 0); ending at shift 0 requires that it misses.
          EXPECT_GT(sigmas[8], threshold) << where;
          continue;
        }
        if (at + 1 < sigmas.size()) {
          EXPECT_GT(sigmas[at + 1], threshold) << where << ": a coarser neighbour fits";
        }
        if (!first_miss || *first_miss == last_fit + 1) {
          EXPECT_EQ(at, last_fit) << where;
          ++exact;
        }
        EXPECT_EQ(outcome->budget, kit.bytes.size());
        EXPECT_LE(outcome->qp_shift, kMaxShift);
        // The stored frame decodes to exactly the σ measured in the search.
        const auto back = frame::decode_frame(kit.image, outcome->frame_bytes);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        // Decoding the stored bytes and measuring again must give the σ the search reported, bit
        // for bit.
        EXPECT_EQ(sigma_of(*back), *outcome->measured_sigma) << where;
      }
    }
  }
  EXPECT_GE(exact * 4, checked * 3) << exact << " of " << checked << " targets had a monotone crossing";
}

TEST(CompressFrame, SigmaTargetOnTheSourceAndAtTheLimits) {
  const KitFrame kit = kit_frame(128, 64, 2);
  // A negative threshold: shift 0 is tried twice, and the source stands with σ 0.
  const auto negative = compress_frame(kit.decoded, kit.bytes, settings_for(Target::Sigma(-1)), std::nullopt);
  ASSERT_TRUE(negative.has_value()) << negative.error().message();
  EXPECT_EQ(negative->frame_bytes, kit.bytes);
  EXPECT_EQ(negative->measured_sigma, 0.0);
  EXPECT_EQ(negative->attempts, 8u);  // 6, 5, 4, 3, 2, 1, 0, 0
  EXPECT_EQ(negative->budget, kit.bytes.size());
  EXPECT_FALSE(negative->cap_level.has_value());

  // Weights change the quantization even at shift 0: a target that not even
  // shift 0 meets keeps the source.
  RateSettings weighted = settings_for(Target::Sigma(1e-9));
  // Weight 12 multiplies each weighted multiplier by 2^(12/6) = 4, so even shift 0 measures above
  // 1e-9; the source stands after (6, 0) and two looks at (0, 0), σ still reported as 0.
  weighted.weights = {12.0, 12.0, 12.0};
  const auto strict = compress_frame(kit.decoded, kit.bytes, weighted, std::nullopt);
  ASSERT_TRUE(strict.has_value()) << strict.error().message();
  EXPECT_EQ(strict->frame_bytes, kit.bytes);
  EXPECT_EQ(strict->measured_sigma, 0.0);
  EXPECT_EQ(strict->qp_shift, 0);
  EXPECT_EQ(strict->attempts, 3u);  // 6, 0, 0

  // Never above the maximum shift, even below the usual start of 6.
  for (std::int32_t max_shift : {3, 0, -2}) {
    // Threshold 1e9 lets the coarsest allowed shift fit; with hint (9, 9) or none the answer is
    // the maximum, or 0 when the maximum is negative.
    const auto capped =
        compress_frame(kit.decoded, kit.bytes, settings_for(Target::Sigma(1e9), max_shift), WarmHint{9, 9});
    ASSERT_TRUE(capped.has_value()) << capped.error().message();
    EXPECT_EQ(capped->qp_shift, std::max(max_shift, 0));
    const auto cold = compress_frame(kit.decoded, kit.bytes, settings_for(Target::Sigma(1e9), max_shift), std::nullopt);
    ASSERT_TRUE(cold.has_value());
    EXPECT_EQ(cold->qp_shift, std::max(max_shift, 0));
  }

  // Too small for a noise model.
  const KitFrame tiny = kit_frame(64, 32, 1);
  // The noise model fails on this frame, and compress_frame returns that error rather than the
  // source.
  EXPECT_EQ(compress_frame(tiny.decoded, tiny.bytes, settings_for(Target::Sigma(1)), std::nullopt).error().message(),
            "畫面可用的區塊太少，無法估計雜訊");
}

}  // namespace
}  // namespace marlet::rate
