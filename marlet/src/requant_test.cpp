/*
 * Tests for the requantizer, checked against plain rules and against the whole-frame paths. A
 * plain reference form and hand-worked cases check requantize, BandRequantizer and
 * Quantization::shifted_table one coefficient or one QP value at a time. Frames built by the test
 * kit then check that encode, encoded_length, reconstruct, reconstruct_planes, reconstruct_rows
 * and measure_sigma agree with apply followed by frame::encode_frame or frame::reconstruct,
 * including their error messages. Each parameterized suite first selects a row kernel through
 * OnEachKernel, because the kernel choice is process-wide and the two kernels must give identical
 * results.
 */
#include "marlet/src/requant.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marlet/src/cpu.hpp"
#include "marlet/src/crx/qp_table.hpp"
#include "testkit/src/frame_builder.hpp"
#include "testkit/src/scene.hpp"

namespace marlet::cpu {
// Test names and messages say which kernel ran.
void PrintTo(Kernel kernel, std::ostream* os) { *os << (kernel == Kernel::wide ? "wide" : "portable"); }
}  // namespace marlet::cpu

namespace marlet::requant {
namespace {

using crx::quant::QStep;

// Extremes of the coefficient and QP ranges, used to push the 64-bit intermediate products and the
// 32-bit QP results to their limits.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// The requantizer's tests run once with each row kernel: the wide one is
// otherwise always taken where the processor has it, and the portable one
// then sees only the rows handed back.
class OnEachKernel : public ::testing::TestWithParam<cpu::Kernel> {
 protected:
  // choose_requantizer returns false when the processor lacks the requested kernel, so the wide
  // run is skipped rather than silently testing the portable kernel twice.
  void SetUp() override {
    if (!cpu::choose_requantizer(GetParam())) GTEST_SKIP() << "no wide kernel here";
  }
  // The selection is global state, so it is reset to the best kernel after each test; without this
  // a later test, including the unparameterized ShiftedTable ones, would inherit whichever kernel
  // ran last.
  void TearDown() override { cpu::choose_requantizer(cpu::best()); }
};

// Gives the suffix of each instantiated test name, matching the PrintTo text above.
std::string kernel_name(const ::testing::TestParamInfo<cpu::Kernel>& info) {
  return info.param == cpu::Kernel::wide ? "wide" : "portable";
}

// The fixtures add nothing to OnEachKernel; they exist so each suite has its own name and its own
// instantiation at the end of the file.
class Requantize : public OnEachKernel {};
class BandRequantizerRows : public OnEachKernel {};
class Apply : public OnEachKernel {};
class Encode : public OnEachKernel {};
class EncodedLength : public OnEachKernel {};
class ReconstructRows : public OnEachKernel {};
class KeepsEveryCoefficient : public OnEachKernel {};
class Coarsen : public OnEachKernel {};

// --- The shifted QP table ---

Quantization rule(std::int32_t shift, std::uint32_t eighth_step, std::optional<std::int32_t> cap = std::nullopt) {
  // Leaves bands empty, which is enough for shifted_table because it reads only shift, eighth_step
  // and cap_level.
  Quantization q;
  q.shift = shift;
  q.eighth_step = eighth_step;
  q.cap_level = cap;
  return q;
}

// With shift 3 every value becomes 13, and a raised column becomes 14. The raised sets grow in the
// order 0, 4, 2, 6, 1, 5, 3: a column mod 8 is raised exactly when its three bits reversed form a
// number below eighth_step. For example, with eighth-step 3, column 6 reverses to 3 and so is not
// raised.
TEST(ShiftedTable, EighthStepRaisesColumnsByRank) {
  // 16 columns of 10, two rows: the raised columns repeat every 8.
  const std::vector<std::int32_t> table(32, 10);
  struct Case {
    std::uint32_t eighth_step;
    std::vector<int> raised;  // columns mod 8 that get one more
  };
  const Case cases[] = {
      {0, {}},
      {1, {0}},
      {2, {0, 4}},
      {3, {0, 4, 2}},
      {4, {0, 2, 4, 6}},
      {5, {0, 2, 4, 6, 1}},
      {7, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    // The table has 16 columns, so each of the two rows holds two runs of eight, and both runs
    // must show the same raised set.
    const auto out = rule(3, c.eighth_step).shifted_table(table, 16);
    ASSERT_TRUE(out.has_value());
    for (std::size_t i = 0; i < out->size(); ++i) {
      const int column = static_cast<int>(i % 16);
      const bool raised = std::find(c.raised.begin(), c.raised.end(), column % 8) != c.raised.end();
      EXPECT_EQ((*out)[i], raised ? 14 : 13) << "e " << c.eighth_step << " column " << column;
    }
  }
}

// The rank is taken from the index within the row, not from the running index. Eighth-step 1
// therefore raises index 5 again, because it is column 0 of row 1.
TEST(ShiftedTable, ColumnsRestartEveryRow) {
  // 5 columns per row: the second row's column 0 is index 5.
  const std::vector<std::int32_t> table(10, 0);
  const auto out = rule(0, 1).shifted_table(table, 5);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::int32_t>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(ShiftedTable, CapKeepsHighValuesAndStopsRisingOnes) {
  // Worked through with shift 4 and cap 10: 12 and 100 are at or above the cap and keep their
  // value. 8 would become 12 and 9 would become 13, so both stop at 10. 3 becomes 7, -5 becomes
  // -1, 6 reaches exactly 10, and 10 itself is at the cap and stays.
  const std::vector<std::int32_t> table = {12, 8, 3, 10, 9, 100, -5, 6};
  const auto out = rule(4, 0, 10).shifted_table(table, 8);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::int32_t>{12, 10, 7, 10, 10, 100, -1, 10}));
  // The dither comes on top of the cap: column 0 is raised by eighth-step 1.
  const auto dithered = rule(4, 1, 10).shifted_table(table, 8);
  ASSERT_TRUE(dithered.has_value());
  EXPECT_EQ((*dithered)[0], 13);
  EXPECT_EQ((*dithered)[1], 10);
}

TEST(ShiftedTable, RangeAndShapeErrors) {
  // kMax - 2 plus shift 2 lands exactly on kMax and succeeds. Adding the eighth-step's one on
  // column 0 needs kMax + 1, which fails, and the message names the original value and the shift.
  const std::vector<std::int32_t> high = {kMax - 2, 0};
  EXPECT_TRUE(rule(2, 0).shifted_table(high, 2).has_value());
  const auto over = rule(2, 1).shifted_table(high, 2);  // kMax - 2 + 2 + 1
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), fmt::format("QP 位移後超出 32 位元範圍：{} 加位移 2", kMax - 2));
  const std::vector<std::int32_t> low = {kMin, 0};
  // kMin shifted by -1 falls below the 32-bit range in the downward direction.
  EXPECT_FALSE(rule(-1, 0).shifted_table(low, 2).has_value());
  // A cap above every value with the largest shift: min(v + s, C) stays in range.
  EXPECT_TRUE(rule(kMax, 0, kMax).shifted_table(low, 2).has_value());
  const std::vector<std::int32_t> some(4, 1);
  // A non-empty table with zero columns is refused, but an empty table with zero columns is
  // accepted and gives an empty table.
  ASSERT_FALSE(rule(1, 0).shifted_table(some, 0).has_value());
  EXPECT_EQ(rule(1, 0).shifted_table(some, 0).error().message(), "QP 表的欄數是 0");
  EXPECT_TRUE(rule(1, 0).shifted_table({}, 0)->empty());
}

// --- requantize ---

BandHeader band(std::size_t width, std::size_t height, std::int32_t base, std::uint32_t multiplier,
                std::uint32_t level_shift = 0) {
  // The base is taken as signed and stored as its unsigned bit pattern, the way the header field
  // holds it, so negative bases can be tested.
  BandHeader b;
  b.width = width;
  b.height = height;
  b.quantizer_base = static_cast<std::uint32_t>(base);
  b.quantizer_multiplier = multiplier;
  b.level_shift = level_shift;
  return b;
}

// A step table is its values row by row followed by its width and height.
QStep table(std::size_t width, std::size_t height, std::vector<std::uint32_t> values) {
  return QStep{std::move(values), width, height};
}

// Plain form: one coefficient at a time, straight from the rule.
Result<std::vector<std::int32_t>> reference(std::span<const std::int32_t> coefficients, const BandHeader& old_band,
                                            const QStep& old_steps, const BandHeader& new_band,
                                            const QStep& new_steps) {
  // The output starts all zero, so coefficients skipped below as zero stay zero.
  std::vector<std::int32_t> out(coefficients.size());
  for (std::size_t j = 0; j < old_band.height; ++j) {
    for (std::size_t k = 0; k < old_band.width; ++k) {
      const std::int32_t v = coefficients[j * old_band.width + k];
      // Zero is skipped before any step is looked up. A finer step at a zero coefficient is
      // therefore never an error, which FinerStepIsAnErrorOnlyWhereACoefficientIsNotZero relies
      // on.
      if (v == 0) continue;
      // Rows past the table reuse its last row. The column is the subband column shifted down by
      // that band's own level shift, so old and new can use different geometries, and columns past
      // the table reuse its last column.
      const auto at = [&](const QStep& t, const BandHeader& b) {
        return t.values[std::min(j, t.height - 1) * t.width + std::min(k >> b.level_shift, t.width - 1)];
      };
      // The old step comes from crx::quant::multiplier, while the new step is worked out by hand
      // below so it can be compared before its upper clamp.
      const std::int64_t a = crx::quant::multiplier(at(old_steps, old_band), old_band);
      // The sum is computed in unsigned 32 bits and may wrap. In the "product wraps" case, 0x20000
      // × 0x10000 is 2^33, which wraps to 0, so with base 0 the raw step is 0.
      const std::uint32_t raw =
          new_band.quantizer_base + ((at(new_steps, new_band) * new_band.quantizer_multiplier) >> 3);
      // The raw value is read as signed, so a raw step at or above 2^31, or a negative base,
      // counts as a step of 1.
      std::int64_t b = std::max<std::int64_t>(static_cast<std::int32_t>(raw), 1);
      // The finer check comes before the clamp. With an old step of 0x168000 and a new raw step of
      // 0x300000, the check passes and then the clamp makes both steps equal.
      if (b < a) return fail("新的量化值比原本細，重新量化只能變粗");
      b = std::min<std::int64_t>(b, 0x168000);
      // Equal steps copy the value without dividing.
      if (b == a) {
        out[j * old_band.width + k] = v;
        continue;
      }
      // Taking the magnitude in 64 bits lets kMin's magnitude of 2^31 fit.
      const std::int64_t mag = std::llabs(v);
      // Adding half of b rounds halves upward: for 3 with steps 10 and 20, (30 + 10) / 20 = 2.
      const std::int64_t q = (a * mag + b / 2) / b;
      // Equal steps never reach this line, and b is at most 0x168000, so the numerator stays below
      // b × 2^31 and q stays below 2^31. The restored sign therefore always fits in 32 bits.
      out[j * old_band.width + k] = static_cast<std::int32_t>(v < 0 ? -q : q);
    }
  }
  return out;
}

TEST_P(Requantize, RoundsHalvesUpwardKeepingTheSign) {
  // Multiplier 0: the step is the base alone.
  const QStep any = table(1, 1, {40});
  struct Case {
    std::int32_t v;
    std::int32_t old_step;
    std::int32_t new_step;
    std::int32_t expected;
  };
  // The extreme cases: (2^31 + 1) / 2 truncates to 2^30, and (2^31 - 1 + 1) / 2 is also 2^30. 1000
  // × 1 plus half of 0x168000, divided by 0x168000, gives 0.
  const Case cases[] = {
      {3, 10, 20, 2},    // 1.5 rounds up
      {-3, 10, 20, -2},  // the sign is kept, the magnitude rounds up
      {1, 10, 30, 0},    // 0.33
      {5, 10, 10, 5},    // equal steps keep the value
      {7, 3, 7, 3},      // exactly 3
      {kMin, 1, 2, -(1 << 30)},
      {kMax, 1, 2, 1 << 30},
      {kMin, 0x168000, 0x168000, kMin},
      {1000, 1, 0x168000, 0},
  };
  for (const Case& c : cases) {
    const auto out =
        requantize(std::vector<std::int32_t>{c.v}, band(1, 1, c.old_step, 0), any, band(1, 1, c.new_step, 0), any);
    ASSERT_TRUE(out.has_value()) << c.v;
    EXPECT_EQ(out->at(0), c.expected) << c.v << " " << c.old_step << "→" << c.new_step;
  }
}

TEST_P(Requantize, StepsFromTablesAndClamps) {
  // Step = base + (table × multiplier) >> 3, clamped 1..0x168000 for the old
  // one; the new one is checked against the old before its upper clamp.
  struct Case {
    const char* name;
    BandHeader old_band;
    BandHeader new_band;
    std::uint32_t old_value;
    std::uint32_t new_value;
    std::int32_t v;
    std::int32_t expected;
  };
  // Each case worked: 10 × 8 >> 3 is 10 and 20 × 8 >> 3 is 20, so 3 becomes 2. 5 + 5 against 15 +
  // 5 gives the same 10 to 20. Negative raw steps and a step of -3 all count as 1, so the value is
  // kept. 0xB4000 is half the clamp, so 9 × 0.5 rounds to 5.
  const Case cases[] = {
      {"table × multiplier >> 3", band(1, 1, 0, 8), band(1, 1, 0, 8), 10, 20, 3, 2},
      {"base adds", band(1, 1, 5, 8), band(1, 1, 15, 8), 5, 5, 3, 2},
      {"negative new raw step counts as 1", band(1, 1, -100, 0), band(1, 1, -7, 0), 0, 0, 9, 9},
      {"old clamps to 1", band(1, 1, -4, 8), band(1, 1, 0, 0), 1, 0, 9, 9},
      {"both above the clamp", band(1, 1, 0x200000, 0), band(1, 1, 0x300000, 0), 0, 0, 9, 9},
      {"new clamps to the maximum", band(1, 1, 0xB4000, 0), band(1, 1, 0x300000, 0), 0, 0, 9, 5},  // 4.5 ↑
      {"product wraps", band(1, 1, 1, 0), band(1, 1, 0, 0x10000), 0, 0x20000, 4, 4},
  };
  for (const Case& c : cases) {
    const QStep old_steps = table(1, 1, {c.old_value});
    const QStep new_steps = table(1, 1, {c.new_value});
    const std::vector<std::int32_t> in = {c.v};
    const auto out = requantize(in, c.old_band, old_steps, c.new_band, new_steps);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->at(0), c.expected) << c.name;
    // Each case is also checked against the plain form, so that form stays tied to the hand-worked
    // numbers.
    EXPECT_EQ(reference(in, c.old_band, old_steps, c.new_band, new_steps).value(), *out) << c.name;
  }
}

TEST_P(Requantize, FinerStepIsAnErrorOnlyWhereACoefficientIsNotZero) {
  // Column 1 of the new table is finer than the old one.
  const QStep old_steps = table(2, 1, {20, 20});
  const QStep new_steps = table(2, 1, {40, 10});
  const BandHeader b = band(2, 1, 0, 8);
  const auto zero_there = requantize(std::vector<std::int32_t>{5, 0}, b, old_steps, b, new_steps);
  ASSERT_TRUE(zero_there.has_value());
  EXPECT_EQ(*zero_there, (std::vector<std::int32_t>{3, 0}));
  const auto finer = requantize(std::vector<std::int32_t>{5, -1}, b, old_steps, b, new_steps);
  ASSERT_FALSE(finer.has_value());
  EXPECT_EQ(finer.error().message(), "新的量化值比原本細，重新量化只能變粗");

  // Four subband columns per table column (level shift 2); the last table
  // column also takes the columns past the table.
  const BandHeader shifted = band(10, 1, 0, 8, 2);
  EXPECT_TRUE(
      requantize(std::vector<std::int32_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}, shifted, old_steps, shifted, new_steps)
          .has_value());
  // Columns 4 to 7 use table column 1. Column 9 lies past the table's reach of 8 columns and also
  // clamps to column 1, so a non-zero value at any of these is finer and fails.
  for (std::size_t at : {4u, 7u, 9u}) {
    std::vector<std::int32_t> row(10, 0);
    row[at] = -3;
    EXPECT_FALSE(requantize(row, shifted, old_steps, shifted, new_steps).has_value()) << at;
  }
}

TEST_P(Requantize, FinerStepOnTheLargestCoefficientsIsRefused) {
  // Old step at the clamp, new step 1: |v| × A / B would be far outside 32
  // bits, and the answer is the error, not a wrapped or saturated value.
  const QStep any = table(1, 1, {40});
  // The small values 2 and -1 fail as well, so the refusal depends on the steps and not on the
  // size of the coefficient.
  for (const std::int32_t v : {kMax, kMin, 2, -1}) {
    const auto out = requantize(std::vector<std::int32_t>{v}, band(1, 1, 0x168000, 0), any, band(1, 1, 1, 0), any);
    ASSERT_FALSE(out.has_value()) << v;
    EXPECT_EQ(out.error().message(), "新的量化值比原本細，重新量化只能變粗") << v;
  }
  // Four subband columns per table column: the whole unit is finer.
  const BandHeader shifted = band(8, 1, 0, 8, 2);
  // Only row position 2 is non-zero. It falls under table column 0, whose step drops from 0x100000
  // to 8.
  const QStep old_steps = table(2, 1, {0x100000, 8});
  const QStep new_steps = table(2, 1, {8, 8});
  std::vector<std::int32_t> row(8, 0);
  row[2] = kMax;
  EXPECT_FALSE(requantize(row, shifted, old_steps, shifted, new_steps).has_value());
}

TEST_P(Requantize, ShapeErrors) {
  const QStep t = table(1, 1, {40});
  const std::vector<std::int32_t> four(4, 1);
  // A change in height or in width gives the same size message. A band whose width × height
  // differs from the number of coefficients gives the count message.
  EXPECT_EQ(requantize(four, band(2, 2, 1, 0), t, band(2, 1, 1, 0), t).error().message(), "新舊子頻帶尺寸不同");
  EXPECT_EQ(requantize(four, band(2, 2, 1, 0), t, band(4, 2, 1, 0), t).error().message(), "新舊子頻帶尺寸不同");
  EXPECT_EQ(requantize(four, band(3, 2, 1, 0), t, band(3, 2, 1, 0), t).error().message(), "係數個數與子頻帶尺寸不符");
  const std::size_t huge = std::size_t{1} << 40;
  // 2^40 × 2^40 does not fit in size_t, and the answer is still the count message rather than a
  // different error.
  EXPECT_EQ(requantize(four, band(huge, huge, 1, 0), t, band(huge, huge, 1, 0), t).error().message(),
            "係數個數與子頻帶尺寸不符");
  // An empty step table gives the step-table size message. A zero-width band with no coefficients
  // is accepted even with empty tables, and gives an empty result.
  EXPECT_EQ(requantize(four, band(2, 2, 1, 0), QStep{}, band(2, 2, 1, 0), t).error().message(), "量化步階表大小不符");
  EXPECT_TRUE(requantize({}, band(0, 5, 1, 0), QStep{}, band(0, 5, 1, 0), QStep{})->empty());
}

TEST_P(Requantize, MatchesThePlainFormOnRandomBands) {
  // A fixed seed keeps the 90 random bands the same on every run and for both kernels.
  std::mt19937 rng(7);
  for (int round = 0; round < 90; ++round) {
    const std::size_t width = 1 + rng() % 70;
    const std::size_t height = 1 + rng() % 20;
    const std::uint32_t level_shift = rng() % 4;
    const std::size_t tw = 1 + rng() % 6;
    const std::size_t th = 1 + rng() % 8;
    // Every third round the new table has its own geometry (the steps are
    // then looked up column by column).
    const bool own_geometry = round % 3 == 2;
    const std::size_t ntw = own_geometry ? 1 + rng() % 6 : tw;
    const std::size_t nth = own_geometry ? 1 + rng() % 8 : th;
    QStep old_steps = table(tw, th, std::vector<std::uint32_t>(tw * th));
    QStep new_steps = table(ntw, nth, std::vector<std::uint32_t>(ntw * nth));
    for (std::size_t i = 0; i < tw * th; ++i) old_steps.values[i] = rng() % 200;
    for (std::size_t i = 0; i < ntw * nth; ++i)
      new_steps.values[i] = (own_geometry ? 200 : old_steps.values[i]) + rng() % 300;
    const std::uint32_t mult = rng() % 40;
    const BandHeader old_band = band(width, height, static_cast<std::int32_t>(rng() % 7) - 3, mult, level_shift);
    BandHeader new_band = old_band;
    if (own_geometry) new_band.level_shift = rng() % 5;
    // Base and multiplier only grow, so the header part of the step can only get coarser.
    new_band.quantizer_base += rng() % 5;
    new_band.quantizer_multiplier += rng() % 20;
    std::vector<std::int32_t> coefficients(width * height);
    for (auto& v : coefficients) {
      // About a quarter of the values are zero, a quarter are small, and half span the full 32-bit
      // range, which exercises both the zero skipping and 64-bit rounding.
      const int kind = rng() % 4;
      v = kind == 0 ? 0 : kind == 1 ? static_cast<std::int32_t>(rng() % 21) - 10 : static_cast<std::int32_t>(rng());
    }
    const auto fast = requantize(coefficients, old_band, old_steps, new_band, new_steps);
    const auto plain = reference(coefficients, old_band, old_steps, new_band, new_steps);
    // The two forms must agree on whether an error occurs, not only on the values.
    ASSERT_EQ(fast.has_value(), plain.has_value()) << round;
    if (fast) {
      EXPECT_EQ(*fast, *plain) << round;
    }
  }
}

// Zero blocks are skipped without dividing: rows with long zero stretches,
// lone coefficients at block and unit edges, and the extreme values, on
// narrow and odd widths and every unit size.
TEST_P(Requantize, MatchesThePlainFormOnSparseBands) {
  struct Shape {
    std::size_t width, height;
    std::uint32_t level_shift;
    std::size_t table_width;
  };
  // Widths on both sides of 16, 32, 64 and 128, with table widths that are or are not a power of
  // two, put lone values at the start, the middle and the end of the blocks.
  const Shape shapes[] = {{1, 3, 0, 1},   {2, 2, 1, 1},  {3, 4, 2, 1},    {17, 3, 0, 17}, {33, 5, 1, 17},
                          {65, 2, 2, 17}, {67, 3, 3, 9}, {128, 2, 2, 32}, {131, 4, 1, 40}};
  const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::min() + 1, -1, 1};
  std::mt19937 rng(11);
  for (const Shape& s : shapes) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      const std::size_t th = 1 + rng() % 4;
      QStep old_steps = table(s.table_width, th, std::vector<std::uint32_t>(s.table_width * th));
      QStep new_steps = old_steps;
      for (std::size_t i = 0; i < old_steps.values.size(); ++i) {
        old_steps.values[i] = rng() % 200;
        new_steps.values[i] = old_steps.values[i] + rng() % 300;
      }
      // The multiplier only grows while the table values only grow, so every band here coarsens
      // and both forms must succeed.
      const BandHeader old_band = band(s.width, s.height, 1, 8, s.level_shift);
      BandHeader new_band = old_band;
      new_band.quantizer_multiplier += 1 + rng() % 20;
      // 0: all zero; 1: one coefficient per row at a random column; 2: the
      // extremes at block edges; 3: a short non-zero stretch per row.
      std::vector<std::int32_t> coefficients(s.width * s.height, 0);
      for (std::size_t y = 0; y < s.height; ++y) {
        std::int32_t* row = coefficients.data() + y * s.width;
        if (pattern == 1) row[rng() % s.width] = static_cast<std::int32_t>(rng() % 41) - 20;
        if (pattern == 2)
          for (std::size_t x : {std::size_t{0}, std::size_t{15}, std::size_t{16}, s.width - 1})
            if (x < s.width) row[x] = extremes[rng() % std::size(extremes)];
        if (pattern == 3)
          for (std::size_t x = rng() % s.width, n = 0; x < s.width && n < 5; ++x, ++n)
            row[x] = static_cast<std::int32_t>(rng());
      }
      const auto fast = requantize(coefficients, old_band, old_steps, new_band, new_steps);
      const auto plain = reference(coefficients, old_band, old_steps, new_band, new_steps);
      ASSERT_TRUE(fast.has_value()) << s.width << " pattern " << pattern;
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(*fast, *plain) << s.width << " pattern " << pattern;
    }
  }
}

TEST_P(BandRequantizerRows, RowsMatchTheWholeSubbandAndStopAtItsEnd) {
  // With the multiplier raised from 8 to 20 on the same table, the steps go from 40 and 90 to 100
  // and 225. Level shift 2 sends columns 0 to 3 to table column 0 and column 4 to table column 1.
  const QStep t = table(2, 1, {40, 90});
  const BandHeader old_band = band(5, 3, 0, 8, 2);
  BandHeader new_band = old_band;
  new_band.quantizer_multiplier = 20;
  const std::vector<std::int32_t> in = {0, 5, -7, 1000, 3, 0, 0, 0, 0, 0, -1, 2, 99999, -99999, 4};
  const auto whole = requantize(in, old_band, t, new_band, t).value();
  const auto r = BandRequantizer::make(in, old_band, t, new_band, t).value();
  std::vector<std::int32_t> row(5);
  for (std::size_t y = 0; y < 3; ++y) {
    ASSERT_TRUE(r.row(y, row.data()).has_value());
    EXPECT_EQ(row, std::vector<std::int32_t>(whole.begin() + 5 * y, whole.begin() + 5 * y + 5)) << y;
  }
  // The band has rows 0 to 2, so row 3 is refused.
  EXPECT_FALSE(r.row(3, row.data()).has_value());
  // make refuses a height mismatch with the same message requantize gives.
  EXPECT_EQ(BandRequantizer::make(in, old_band, t, band(5, 4, 0, 8, 2), t).error().message(), "新舊子頻帶尺寸不同");
}

// Quotients on and next to an integer, for steps from the smallest to the
// clamp: the rounding is exact wherever N / B lands, up to |v| = 2^31.
TEST_P(Requantize, ExactAtQuotientsNextToAnInteger) {
  struct Steps {
    std::int32_t a, b;
  };
  const Steps steps[] = {{1, 1},
                         {1, 2},
                         {1, 3},
                         {7, 8},
                         {1000, 1001},
                         {999, 65536},
                         {1, 0x168000},
                         {3, 0x168000},
                         {0x167FFF, 0x168000},
                         {0x100000, 0x168000},
                         {0x168000, 0x168000}};
  std::mt19937_64 rng(5);
  for (const Steps& s : steps) {
    std::vector<std::int32_t> values = {0,
                                        1,
                                        -1,
                                        2,
                                        -2,
                                        std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::min() + 1};
    // v with |v| × A + floor(B / 2) at m × B + {-1, 0, 1}: the quotient on or
    // next to the integer m.
    for (int i = 0; i < 60; ++i) {
      // m is at most floor(2^31 × A / B), so |v| ≈ m × B / A stays within about 2^31, and never
      // drops below 1 for tiny ratios.
      const auto max_m = static_cast<std::uint64_t>(std::max<std::int64_t>(((std::int64_t{1} << 31) * s.a) / s.b, 1));
      const std::int64_t m = 1 + static_cast<std::int64_t>(rng() % max_m);
      for (std::int64_t off : {-1, 0, 1}) {
        // The target is m × B + off - floor(B / 2), so |v| × A + floor(B / 2) lands on m × B +
        // off. For example, with A 7, B 8 and m 5, the target is 36, and v is 5 or 6, which round
        // to 4 and 5.
        const std::int64_t target = m * s.b + off - s.b / 2;
        // A need not divide the target, so both neighbouring integers are tried to land just below
        // and just above the boundary.
        for (std::int64_t v : {target / s.a, target / s.a + 1}) {
          // Values that are zero, negative, or beyond kMax are dropped, and each kept magnitude is
          // tested with both signs.
          if (v <= 0 || v > std::numeric_limits<std::int32_t>::max()) continue;
          values.push_back(static_cast<std::int32_t>(v));
          values.push_back(static_cast<std::int32_t>(-v));
        }
      }
    }
    // Multiplier 0: the step is the base alone.
    const BandHeader old_band = band(values.size(), 1, s.a, 0);
    const BandHeader new_band = band(values.size(), 1, s.b, 0);
    // The table holds 0, so with multiplier 0 the steps are the bases A and B alone.
    const QStep t = table(1, 1, {0});
    const auto fast = requantize(values, old_band, t, new_band, t);
    ASSERT_TRUE(fast.has_value()) << fast.error().message();
    EXPECT_EQ(*fast, reference(values, old_band, t, new_band, t).value()) << s.a << " / " << s.b;
  }
}

// --- Whole frames ---

// A real coded frame of the kit's scene: camera quantizers, a QP table that
// follows the brightness, zero-padded subbands.
using KitFrame = testkit::CodedFrame;

// A coded scene frame of the given plane size and wavelet levels. The other arguments to
// coded_scene_frame are fixed, so the same seed always gives the same frame.
KitFrame kit_frame(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint64_t seed = 3) {
  testkit::ImageParams params;
  params.f_width = width;
  params.f_height = height;
  params.levels = levels;
  return testkit::coded_scene_frame(params, seed, 0, {1, 2, 3, 4, 5, 6}).value();
}

// Counts non-zero coefficients over every plane and subband, used to check that a scene has
// content and that coarsening never adds any.
std::size_t nonzero(const DecodedFrame& frame) {
  std::size_t n = 0;
  for (const auto& plane : frame.coefficients)
    for (const auto& band : plane)
      for (std::int32_t v : band) n += v != 0;
  return n;
}

TEST_P(Apply, OriginalChangesNothing) {
  for (std::uint32_t levels : {1u, 2u, 3u}) {
    const KitFrame kit = kit_frame(64, 32, levels);
    // A near-empty frame would pass the test trivially, so real content is required first.
    ASSERT_GT(nonzero(kit.decoded), 100u) << "the scene must give real content";
    const auto out = apply(kit.decoded, Quantization::original(kit.decoded));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, kit.decoded) << levels;
    // The coded bytes must match the kit's own, so original() reproduces the frame down to its
    // encoding, not just its decoded fields.
    EXPECT_EQ(frame::encode_frame(*out).value(), kit.bytes) << levels;
  }
}

TEST_P(Apply, ShiftedFrameDecodesToWhatApplyMade) {
  const KitFrame kit = kit_frame(64, 32, 3);
  // The QP table's columns and rows come from the plane size. The table is checked against
  // shifted_table and decoded from qp_bytes with exactly these dimensions.
  const std::size_t wq = crx::quant::qp_columns(kit.decoded.header.plane_width);
  const std::size_t hq = crx::quant::qp_rows(kit.decoded.header.plane_height);
  struct Case {
    std::int32_t shift;
    std::uint32_t eighth_step;
    std::optional<std::int32_t> cap;
  };
  for (const Case c :
       {Case{0, 1, {}}, Case{3, 0, {}}, Case{2, 5, {}}, Case{6, 3, 20}, Case{4, 0, 10}, Case{0, 0, 10}}) {
    Quantization q = Quantization::original(kit.decoded);
    q.shift = c.shift;
    q.eighth_step = c.eighth_step;
    q.cap_level = c.cap;
    const auto out = apply(kit.decoded, q);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->qp_table, q.shifted_table(kit.decoded.qp_table, wq).value());
    // qp_bytes must be re-encoded whenever the table changes. When it does not change, only the
    // decode below checks the bytes.
    if (out->qp_table != kit.decoded.qp_table) {
      EXPECT_NE(out->qp_bytes, kit.decoded.qp_bytes);
    }
    EXPECT_EQ(crx::quant::decode_qp_table(out->qp_bytes, wq, hq).value(), out->qp_table);
    // A coarser step can round values to zero but never makes a zero non-zero.
    EXPECT_LE(nonzero(*out), nonzero(kit.decoded));

    const auto bytes = frame::encode_frame(*out);
    ASSERT_TRUE(bytes.has_value());
    // A full round trip: the frame apply made is coded, then decoded with the kit's image
    // parameters, and both the coefficients and the table must survive.
    const auto back = frame::decode_frame(kit.image, *bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->coefficients, out->coefficients);
    EXPECT_EQ(back->qp_table, out->qp_table);
    // Nothing but the QP table and the coefficients changed.
    EXPECT_EQ(out->extra, kit.decoded.extra);
    EXPECT_EQ(out->header_tail, kit.decoded.header_tail);
    EXPECT_EQ(out->image, kit.decoded.image);
  }
}

// The size search codes candidates without the requantized frame; its
// bytes must be those of coding apply's frame, errors included.
TEST_P(Encode, SameBytesAsCodingTheAppliedFrame) {
  struct Case {
    std::uint32_t width, height, levels;
    std::int32_t shift;
    std::uint32_t eighth_step;
    std::optional<std::int32_t> cap;
    std::uint32_t extra_multiplier;  // added to every subband's multiplier but 0
  };
  const Case cases[] = {
      {64, 32, 1, 0, 0, {}, 0},  {64, 32, 2, 2, 5, {}, 0}, {64, 32, 3, 6, 3, 20, 0},  {128, 64, 3, 1, 7, 8, 3},
      {256, 32, 2, 4, 0, 10, 0}, {96, 48, 3, 0, 1, {}, 7}, {64, 32, 3, 40, 0, {}, 0},
  };
  for (const Case& c : cases) {
    const KitFrame kit = kit_frame(c.width, c.height, c.levels);
    Quantization q = Quantization::original(kit.decoded);
    q.shift = c.shift;
    q.eighth_step = c.eighth_step;
    q.cap_level = c.cap;
    // Subband 0 is left alone. Raising every other subband's multiplier makes those subbands
    // coarser on top of the table changes.
    for (auto& plane : q.bands)
      for (std::size_t k = 1; k < plane.size(); ++k) plane[k].quantizer_multiplier += c.extra_multiplier;
    const auto applied = apply(kit.decoded, q);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    const auto coded = encode(kit.decoded, q);
    ASSERT_TRUE(coded.has_value()) << coded.error().message();
    EXPECT_EQ(*coded, frame::encode_frame(*applied).value()) << c.width << "x" << c.height << " shift " << c.shift;
  }

  const KitFrame kit = kit_frame(64, 32, 2);
  const std::int32_t lowest = *std::min_element(kit.decoded.qp_table.begin(), kit.decoded.qp_table.end());
  std::vector<Quantization> bad(5, Quantization::original(kit.decoded));
  // With the lowest QP, shift -lowest - 1 gives a value of -1, shift -lowest gives 0, and halving
  // a multiplier makes one subband finer. The remaining cases change a subband's shape or remove
  // one.
  bad[0].shift = -lowest - 1;                    // negative QP
  bad[1].shift = -lowest;                        // finer steps
  bad[2].bands[0][4].quantizer_multiplier /= 2;  // finer on one subband
  bad[3].bands[2][3].width += 1;                 // resized subband
  bad[4].bands[1].pop_back();                    // missing subband
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const auto applied = apply(kit.decoded, bad[i]);
    ASSERT_FALSE(applied.has_value()) << i;
    const auto coded = encode(kit.decoded, bad[i]);
    ASSERT_FALSE(coded.has_value()) << i;
    // Errors must match apply's word for word, so a caller can switch between the two paths
    // without its messages changing.
    EXPECT_EQ(coded.error().message(), applied.error().message()) << i;
  }
}

// A size trial counts instead of coding: the same length as encode's bytes,
// and a count stopped past a limit lies above it and below the length.
TEST_P(EncodedLength, SameAsTheCodedFrameAndStopsPastALimit) {
  struct Case {
    std::uint32_t width, height, levels;
    std::int32_t shift;
    std::uint32_t eighth_step;
    std::optional<std::int32_t> cap;
  };
  const Case cases[] = {
      {64, 32, 1, 0, 0, {}}, {64, 32, 2, 2, 5, {}},  {64, 32, 3, 6, 3, 20},
      {128, 64, 3, 1, 7, 8}, {256, 32, 2, 4, 0, 10},
  };
  for (const Case& c : cases) {
    const KitFrame kit = kit_frame(c.width, c.height, c.levels);
    Quantization q = Quantization::original(kit.decoded);
    q.shift = c.shift;
    q.eighth_step = c.eighth_step;
    q.cap_level = c.cap;
    const std::uint64_t coded = encode(kit.decoded, q).value().size();
    // reconstruct is compared against the full path of making the applied frame and reconstructing
    // it.
    EXPECT_EQ(reconstruct(kit.decoded, q).value(), frame::reconstruct(apply(kit.decoded, q).value()).value())
        << "the picture made row by row";
    const auto picture = frame::reconstruct(apply(kit.decoded, q).value()).value();
    const auto planes = reconstruct_planes(kit.decoded, q);
    ASSERT_TRUE(planes.has_value()) << planes.error().message();
    const Planes expected = Planes::from_bayer(picture, kit.image.f_width, kit.image.f_height).value();
    EXPECT_EQ(planes->samples, expected.samples);
    EXPECT_EQ(planes->width, expected.width);
    EXPECT_EQ(planes->height, expected.height);
    EXPECT_EQ(encoded_length(kit.decoded, q).value(), coded) << c.width << "x" << c.height << " shift " << c.shift;
    // A limit equal to the full length is not exceeded, so the full count comes back.
    EXPECT_EQ(encoded_length(kit.decoded, q, coded).value(), coded) << "a limit it meets changes nothing";
    // The frame's own tables made once give the same, and another frame's
    // tables are not taken for them.
    const FrameSteps own = FrameSteps::make(kit.decoded).value();
    // The other frame uses a different number of levels, so its tables differ. FrameSteps::of
    // compares addresses, so those tables must be ignored and give the same bytes as passing no
    // tables.
    const KitFrame other = kit_frame(c.width, c.height, c.levels == 3 ? 2 : 3);
    const FrameSteps foreign = FrameSteps::make(other.decoded).value();
    for (const FrameSteps* steps : {&own, &foreign}) {
      EXPECT_EQ(encoded_length(kit.decoded, q, UINT64_MAX, steps).value(), coded) << (steps == &own);
      EXPECT_EQ(encode(kit.decoded, q, steps).value(), encode(kit.decoded, q).value()) << (steps == &own);
    }
    // Each limit is below the full length, so counting may stop anywhere above the limit, up to
    // and including the full length.
    for (const std::uint64_t limit : {std::uint64_t{0}, coded / 2, coded - 1}) {
      const std::uint64_t stopped = encoded_length(kit.decoded, q, limit).value();
      EXPECT_GT(stopped, limit) << limit;
      EXPECT_LE(stopped, coded) << limit;
    }
  }
  // Errors are encode's.
  const KitFrame kit = kit_frame(64, 32, 2);
  Quantization missing = Quantization::original(kit.decoded);
  missing.bands[1].pop_back();
  const auto failed = encoded_length(kit.decoded, missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), encode(kit.decoded, missing).error().message());
  const auto no_picture = reconstruct(kit.decoded, missing);
  ASSERT_FALSE(no_picture.has_value());
  EXPECT_EQ(no_picture.error().message(), apply(kit.decoded, missing).error().message());
  // A finer step fails as apply does.
  const std::int32_t lowest = *std::min_element(kit.decoded.qp_table.begin(), kit.decoded.qp_table.end());
  Quantization finer = Quantization::original(kit.decoded);
  // This brings the lowest QP to 0, the same case apply.Errors reports as finer.
  finer.shift = -lowest;
  const auto refused = reconstruct(kit.decoded, finer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), apply(kit.decoded, finer).error().message());
  EXPECT_EQ(reconstruct_planes(kit.decoded, finer).error().message(), apply(kit.decoded, finer).error().message());
}

// Rows made with the planes side by side on the pool: every row once, as the
// picture has it, the rows of one group in order; and σ measured from them is
// exactly sigma_stats on the candidate's planes.
TEST_P(ReconstructRows, EveryRowOnceInGroupOrderAndTheSigmaOfThePlanes) {
  struct Case {
    std::uint32_t width, height, levels;
    std::int32_t shift;
    std::uint32_t eighth_step;
    std::size_t group, group_start;
    std::uint64_t mx, my;
  };
  const Case cases[] = {
      {64, 32, 1, 1, 0, 8, 0, 0, 0},  {128, 100, 3, 2, 5, 8, 3, 3, 3},  {256, 270, 3, 4, 0, 8, 5, 5, 5},
      {96, 146, 2, 0, 3, 1, 0, 2, 1}, {64, 530, 1, 6, 7, 8, 40, 0, 40}, {80, 66, 1, 3, 0, 3, 2, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}×{} levels {} shift {}+{}/8 groups of {} from {}", c.width, c.height, c.levels, c.shift,
                             c.eighth_step, c.group, c.group_start));
    const KitFrame kit = kit_frame(c.width, c.height, c.levels);
    Quantization q = Quantization::original(kit.decoded);
    q.shift = c.shift;
    q.eighth_step = c.eighth_step;
    const auto applied = apply(kit.decoded, q);
    ASSERT_TRUE(applied) << applied.error().message();
    const auto picture = frame::reconstruct(*applied).value();
    // Each call to the row callback covers two picture rows, so a picture of height h has h / 2
    // plane rows.
    const std::size_t width = c.width, pairs = c.height / 2;
    std::mutex mutex;
    std::vector<std::vector<std::size_t>> seen;  // per group, in the order handed on
    std::vector<int> matches(pairs, 0);
    // The callback may run on pool threads. Comparisons happen outside the lock, and the shared
    // bookkeeping happens under it.
    const auto rows = [&](std::size_t y, const std::uint16_t* top, const std::uint16_t* bottom) {
      const bool same = std::equal(top, top + width, picture.begin() + 2 * y * width) &&
                        std::equal(bottom, bottom + width, picture.begin() + (2 * y + 1) * width);
      // This mirrors the grouping rule. With group 8 starting at 3, rows 0 to 2 form group 0, rows
      // 3 to 10 form group 1, and row 11 starts group 2.
      const std::size_t g = y < c.group_start ? 0 : 1 + (y - c.group_start) / c.group;
      std::lock_guard lock(mutex);
      if (seen.size() <= g) seen.resize(g + 1);
      seen[g].push_back(y);
      // A correct row adds 1 and a wrong row adds 100. A row delivered twice or wrongly shows up
      // as something other than exactly 1, and a missing row as 0.
      if (y < pairs) matches[y] += same ? 1 : 100;
    };
    ASSERT_TRUE(reconstruct_rows(kit.decoded, q, c.group, c.group_start, rows));
    EXPECT_EQ(matches, std::vector<int>(pairs, 1)) << "each row once, as the picture has it";
    for (const auto& group : seen) EXPECT_TRUE(std::is_sorted(group.begin(), group.end()));

    // The reference is the frame's own picture, so the σ measured is that of the candidate against
    // the original.
    const Planes reference = reconstruct_planes(kit.decoded, Quantization::original(kit.decoded)).value();
    const NoiseFit fit{0.3, 6, 32, 1000, FitKind::Linear};
    const auto measured = quality::SigmaReference::make(reference, fit, c.mx, c.my, 256.0).value();
    const SigmaStats expected =
        quality::sigma_stats(reference, reconstruct_planes(kit.decoded, q).value(), fit, c.mx, c.my, 256.0).value();
    const SigmaMeasure whole = measure_sigma(kit.decoded, q, measured).value();
    EXPECT_FALSE(whole.stopped);
    EXPECT_EQ(whole.stats, expected);
    // Stopped as soon as any error shows: the rms so far, never above the
    // whole picture's; a rule that never holds changes nothing.
    std::vector<double> asked;
    // The rule holds at the first positive rms, so the values asked are zeros followed by at most
    // one positive value. That is also why asked must be sorted.
    const auto stopped = measure_sigma(kit.decoded, q, measured, [&](double rms) {
                           asked.push_back(rms);
                           return rms > 0;
                         }).value();
    ASSERT_GT(expected.rms, 0.0);
    // Asked after every band but the last.
    EXPECT_EQ(stopped.stopped, !asked.empty() && asked.back() > 0);
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    if (stopped.stopped) {
      EXPECT_EQ(stopped.stats.rms, asked.back());
      EXPECT_LE(stopped.stats.rms, expected.rms);
    }
    // A rule that never holds must give the full statistics, identical to measuring with no rule.
    EXPECT_EQ(measure_sigma(kit.decoded, q, measured, [](double) { return false; }).value().stats, expected);
    // The frame's own step tables made once give the same.
    const FrameSteps own = FrameSteps::make(kit.decoded).value();
    EXPECT_EQ(measure_sigma(kit.decoded, q, measured, {}, &own).value().stats, expected);
  }
  // A frame whose planes do not make its picture in place fails as the
  // whole-frame path does.
  {
    KitFrame odd = kit_frame(64, 32, 2);
    // Widening the image by 4 makes the planes no longer fit the picture. reconstruct_rows must
    // fail with the message frame::reconstruct gives, before handing on any row.
    odd.decoded.image.f_width += 4;
    const Quantization q = Quantization::original(odd.decoded);
    const auto whole = frame::reconstruct(apply(odd.decoded, q).value());
    std::size_t handed = 0;
    const Status rows = reconstruct_rows(odd.decoded, q, 8, 0, [&](std::size_t, auto, auto) { ++handed; });
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), whole.error().message());
    EXPECT_EQ(handed, 0u);
  }
  // A reference of another size is refused, as sigma_stats refuses it.
  const KitFrame kit = kit_frame(64, 32, 2);
  const KitFrame taller = kit_frame(64, 48, 2);
  const Planes other = reconstruct_planes(taller.decoded, Quantization::original(taller.decoded)).value();
  // The reference comes from a 64×48 frame and the candidate is 64×32. The fit and other arguments
  // do not matter, because the size is refused first.
  const auto measured = quality::SigmaReference::make(other, NoiseFit{}, 0, 0, 0).value();
  const auto refused = measure_sigma(kit.decoded, Quantization::original(kit.decoded), measured);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "兩幀尺寸不同");
}

// A quantization that keeps every coefficient is known without making the
// frame: it must agree with apply.
TEST_P(KeepsEveryCoefficient, OnlyWhenApplyChangesNothing) {
  const KitFrame kit = kit_frame(128, 64, 3);
  // Using the table's extreme values lets the cap be placed below or above every QP.
  const std::int32_t highest = *std::max_element(kit.decoded.qp_table.begin(), kit.decoded.qp_table.end());
  const std::int32_t lowest = *std::min_element(kit.decoded.qp_table.begin(), kit.decoded.qp_table.end());
  ASSERT_LT(lowest, highest);
  struct Case {
    const char* name;
    std::int32_t shift;
    std::uint32_t eighth_step;
    std::optional<std::int32_t> cap;
    bool coarser_band;  // one subband's multiplier raised
    bool keeps;
  };
  // Shift 0 changes nothing under any cap. A cap at the lowest value holds every QP at its own
  // value. A cap at the highest value lets every lower QP rise.
  const Case cases[] = {
      {"the frame's own", 0, 0, std::nullopt, false, true},
      {"shift 0 under a cap", 0, 0, 40, false, true},
      {"a shift the cap holds back everywhere", 3, 0, lowest, false, true},
      {"a shift", 1, 0, std::nullopt, false, false},
      {"an eighth-step", 0, 1, std::nullopt, false, false},
      {"a shift the cap lets through below it", 2, 0, highest, false, false},
      {"a coarser subband", 0, 0, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quantization q = Quantization::original(kit.decoded);
    q.shift = c.shift;
    q.eighth_step = c.eighth_step;
    q.cap_level = c.cap;
    if (c.coarser_band) q.bands[1][3].quantizer_multiplier += 1;
    EXPECT_EQ(keeps_every_coefficient(kit.decoded, q), c.keeps);
    const auto applied = apply(kit.decoded, q);
    ASSERT_TRUE(applied) << applied.error().message();
    // When keeps is true, apply must leave the coefficients unchanged. For the other cases nothing
    // is asserted about the coefficients here.
    if (c.keeps) {
      EXPECT_EQ(applied->coefficients, kit.decoded.coefficients);
    }
  }
  // A table that cannot be made is not kept: the real trial reports it.
  Quantization broken = Quantization::original(kit.decoded);
  // Shift kMax pushes the table out of the 32-bit range, so the table cannot be made and the
  // answer is false rather than an error.
  broken.shift = std::numeric_limits<std::int32_t>::max();
  EXPECT_FALSE(keeps_every_coefficient(kit.decoded, broken));
}

TEST_P(Apply, EighthStepOneRaisesOnlyEveryEighthColumn) {
  const KitFrame kit = kit_frame(256, 32, 2);
  const std::size_t wq = crx::quant::qp_columns(kit.decoded.header.plane_width);
  // A width of 256 gives 16 QP columns, so columns 0 and 8 of each row are the ones raised.
  ASSERT_EQ(wq, 16u);
  Quantization q = Quantization::original(kit.decoded);
  q.eighth_step = 1;
  const auto out = apply(kit.decoded, q);
  ASSERT_TRUE(out.has_value());
  for (std::size_t i = 0; i < out->qp_table.size(); ++i)
    EXPECT_EQ(out->qp_table[i], kit.decoded.qp_table[i] + (i % wq % 8 == 0 ? 1 : 0)) << i;
}

TEST_P(Apply, Errors) {
  const KitFrame kit = kit_frame(64, 32, 2);
  const std::int32_t lowest = *std::min_element(kit.decoded.qp_table.begin(), kit.decoded.qp_table.end());
  Quantization below = Quantization::original(kit.decoded);
  below.shift = -lowest - 1;
  // Shift -lowest - 1 brings the lowest QP to -1 and is refused with the negative-QP message.
  EXPECT_EQ(apply(kit.decoded, below).error().message(), "QP 位移後出現負值");
  Quantization at_zero = below;
  at_zero.shift = -lowest;
  // Shift -lowest leaves every QP non-negative but lowers the steps, so the finer-step message
  // comes back instead.
  EXPECT_EQ(apply(kit.decoded, at_zero).error().message(), "新的量化值比原本細，重新量化只能變粗");

  // A smaller multiplier on a subband with content is finer.
  Quantization finer = Quantization::original(kit.decoded);
  // The subband must hold a non-zero coefficient, because a finer step over zeros alone is
  // accepted.
  ASSERT_FALSE(std::all_of(kit.decoded.coefficients[0][4].begin(), kit.decoded.coefficients[0][4].end(),
                           [](std::int32_t v) { return v == 0; }));
  ASSERT_GT(finer.bands[0][4].quantizer_multiplier, 1u);
  finer.bands[0][4].quantizer_multiplier /= 2;
  EXPECT_EQ(apply(kit.decoded, finer).error().message(), "新的量化值比原本細，重新量化只能變粗");

  Quantization resized = Quantization::original(kit.decoded);
  resized.bands[2][3].width += 1;
  EXPECT_EQ(apply(kit.decoded, resized).error().message(), "新舊子頻帶尺寸不同");

  Quantization short_planes = Quantization::original(kit.decoded);
  short_planes.bands.pop_back();
  // Removing a plane or a subband fails. Only the failure is checked here, not its message.
  EXPECT_FALSE(apply(kit.decoded, short_planes).has_value());
  Quantization short_bands = Quantization::original(kit.decoded);
  short_bands.bands[1].pop_back();
  EXPECT_FALSE(apply(kit.decoded, short_bands).has_value());

  DecodedFrame damaged = kit.decoded;
  damaged.qp_table.pop_back();
  // A QP table one value short, or a subband one coefficient short, is caught on the frame itself
  // even with its own quantization.
  EXPECT_EQ(apply(damaged, Quantization::original(damaged)).error().message(), "QP 表大小不符");
  damaged = kit.decoded;
  damaged.coefficients[3][2].pop_back();
  EXPECT_EQ(apply(damaged, Quantization::original(damaged)).error().message(), "係數個數與子頻帶尺寸不符");
}

TEST_P(Coarsen, FactorsAndCounts) {
  const KitFrame kit = kit_frame(64, 32, 3);
  // Factors 0 and 1 leave the frame equal to the original and count no changes.
  for (std::int32_t factor : {0, 1}) {
    const auto same = coarsen(kit.decoded, std::vector<std::uint32_t>{1, 2, 3}, factor);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->first, kit.decoded);
    EXPECT_EQ(same->second, 0u);
  }

  const std::vector<std::uint32_t> fine = {7, 8, 9};
  const auto doubled = coarsen(kit.decoded, fine, 2);
  ASSERT_TRUE(doubled.has_value()) << doubled.error().message();
  std::uint64_t changed = 0;
  for (std::size_t p = 0; p < 4; ++p) {
    for (std::size_t k = 0; k < 10; ++k) {
      const BandHeader& before = kit.decoded.header.planes[p].bands[k];
      const BandHeader& after = doubled->first.header.planes[p].bands[k];
      // With three levels each plane has 10 subbands, and only 7 to 9 are listed. Their multiplier
      // and signed base must double, and every other subband must stay as it was.
      const bool listed = k >= 7;
      EXPECT_EQ(after.quantizer_multiplier, before.quantizer_multiplier * (listed ? 2 : 1)) << p << " " << k;
      EXPECT_EQ(static_cast<std::int32_t>(after.quantizer_base),
                static_cast<std::int32_t>(before.quantizer_base) * (listed ? 2 : 1));
      const auto& a = kit.decoded.coefficients[p][k];
      const auto& b = doubled->first.coefficients[p][k];
      for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i];
      if (!listed) {
        EXPECT_EQ(a, b);
      }
    }
  }
  // The count returned is the number of coefficient positions that differ across all planes and
  // subbands.
  EXPECT_EQ(doubled->second, changed);
  EXPECT_GT(changed, 0u);

  // Listed twice, applied twice.
  const auto quadrupled = coarsen(kit.decoded, std::vector<std::uint32_t>{9, 9}, 2);
  ASSERT_TRUE(quadrupled.has_value());
  EXPECT_EQ(quadrupled->first.header.planes[0].bands[9].quantizer_multiplier,
            kit.decoded.header.planes[0].bands[9].quantizer_multiplier * 4);

  // Factors of 2^31 and above act as negative ones. A multiplier of 1 times
  // 0xFFFFFFFE no longer fits 16 bits; with multipliers of 0, plane 0's base
  // 1 becomes -2 (a step that counts as 1, as before) and the other planes'
  // base -2 becomes 4.
  EXPECT_EQ(coarsen(kit.decoded, std::vector<std::uint32_t>{0}, -2).error().message(), "量化乘數超過 16 位元");
  DecodedFrame flat = kit.decoded;
  // With the multipliers zeroed, only the base changes on subband 0, so the sign flip of a
  // negative factor can be seen in the bases.
  for (auto& plane : flat.header.planes) plane.bands[0].quantizer_multiplier = 0;
  const auto negative = coarsen(flat, std::vector<std::uint32_t>{0}, -2);
  ASSERT_TRUE(negative.has_value()) << negative.error().message();
  EXPECT_EQ(static_cast<std::int32_t>(negative->first.header.planes[0].bands[0].quantizer_base), -2);
  EXPECT_EQ(static_cast<std::int32_t>(negative->first.header.planes[1].bands[0].quantizer_base), 4);
}

TEST_P(Coarsen, Errors) {
  KitFrame kit = kit_frame(64, 32, 3);
  DecodedFrame wide = kit.decoded;
  wide.header.planes[2].bands[5].quantizer_multiplier = 40000;
  // 40000 × 2 is 80000, which is above 65535, so the multiplier message is given.
  EXPECT_EQ(coarsen(wide, std::vector<std::uint32_t>{5}, 2).error().message(), "量化乘數超過 16 位元");
  DecodedFrame based = kit.decoded;
  based.header.planes[1].bands[2].quantizer_base = 0x40000000;
  // 0x40000000 × 2 is 2^31, one past the signed 32-bit range. -0x40000000 × 2 is exactly -2^31 and
  // still fits.
  EXPECT_EQ(coarsen(based, std::vector<std::uint32_t>{2}, 2).error().message(), "量化基值溢位");
  based.header.planes[1].bands[2].quantizer_base = static_cast<std::uint32_t>(-0x40000000);
  EXPECT_TRUE(coarsen(based, std::vector<std::uint32_t>{2}, 2).has_value()) << "-2^31 still fits";

  // Subbands 7 to 9 of a clip with one wavelet level (4 subbands) do not
  // exist, whatever the factor.
  const KitFrame one = kit_frame(64, 32, 1);
  for (std::int32_t factor : {2, 1}) {
    // The error is reported even for factor 1, so a missing subband is caught before the factor is
    // looked at. The message names the first missing subband and the count of subbands plane 0
    // has.
    const auto missing = coarsen(one.decoded, std::vector<std::uint32_t>{1, 7, 8, 9}, factor);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "子頻帶 7 不存在：plane 0 只有 4 個子頻帶");
  }
  // A subband index of 0xFFFFFFFF is refused as well.
  EXPECT_FALSE(coarsen(one.decoded, std::vector<std::uint32_t>{0xFFFFFFFF}, 3).has_value());
}

// Each suite runs once with the portable kernel and once with the wide one. The wide run is
// skipped in SetUp where the processor lacks it.
INSTANTIATE_TEST_SUITE_P(Kernels, Requantize, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide), kernel_name);
INSTANTIATE_TEST_SUITE_P(Kernels, BandRequantizerRows, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide),
                         kernel_name);
INSTANTIATE_TEST_SUITE_P(Kernels, Apply, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide), kernel_name);
INSTANTIATE_TEST_SUITE_P(Kernels, Encode, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide), kernel_name);
INSTANTIATE_TEST_SUITE_P(Kernels, EncodedLength, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide),
                         kernel_name);
INSTANTIATE_TEST_SUITE_P(Kernels, ReconstructRows, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide),
                         kernel_name);
INSTANTIATE_TEST_SUITE_P(Kernels, KeepsEveryCoefficient, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide),
                         kernel_name);
INSTANTIATE_TEST_SUITE_P(Kernels, Coarsen, ::testing::Values(cpu::Kernel::portable, cpu::Kernel::wide), kernel_name);

}  // namespace
}  // namespace marlet::requant
