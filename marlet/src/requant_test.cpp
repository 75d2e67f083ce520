#include "requant.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace marlet::requant {
namespace {

using crx::quant::QStep;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// --- The shifted QP table ---

Quantization rule(std::int32_t shift, std::uint32_t eighth_step, std::optional<std::int32_t> cap = std::nullopt) {
  Quantization q;
  q.shift = shift;
  q.eighth_step = eighth_step;
  q.cap_level = cap;
  return q;
}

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
    const auto out = rule(3, c.eighth_step).shifted_table(table, 16);
    ASSERT_TRUE(out.has_value());
    for (std::size_t i = 0; i < out->size(); ++i) {
      const int column = static_cast<int>(i % 16);
      const bool raised = std::find(c.raised.begin(), c.raised.end(), column % 8) != c.raised.end();
      EXPECT_EQ((*out)[i], raised ? 14 : 13) << "e " << c.eighth_step << " column " << column;
    }
  }
}

TEST(ShiftedTable, ColumnsRestartEveryRow) {
  // 5 columns per row: the second row's column 0 is index 5.
  const std::vector<std::int32_t> table(10, 0);
  const auto out = rule(0, 1).shifted_table(table, 5);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::int32_t>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(ShiftedTable, CapKeepsHighValuesAndStopsRisingOnes) {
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
  const std::vector<std::int32_t> high = {kMax - 2, 0};
  EXPECT_TRUE(rule(2, 0).shifted_table(high, 2).has_value());
  const auto over = rule(2, 1).shifted_table(high, 2);  // kMax - 2 + 2 + 1
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), fmt::format("QP 位移後超出 32 位元範圍：{} 加位移 2", kMax - 2));
  const std::vector<std::int32_t> low = {kMin, 0};
  EXPECT_FALSE(rule(-1, 0).shifted_table(low, 2).has_value());
  // A cap above every value with the largest shift: min(v + s, C) stays in range.
  EXPECT_TRUE(rule(kMax, 0, kMax).shifted_table(low, 2).has_value());
  const std::vector<std::int32_t> some(4, 1);
  ASSERT_FALSE(rule(1, 0).shifted_table(some, 0).has_value());
  EXPECT_EQ(rule(1, 0).shifted_table(some, 0).error().message(), "QP 表的欄數是 0");
  EXPECT_TRUE(rule(1, 0).shifted_table({}, 0)->empty());
}

// --- requantize ---

BandHeader band(std::size_t width, std::size_t height, std::int32_t base, std::uint32_t multiplier,
                std::uint32_t level_shift = 0) {
  BandHeader b;
  b.width = width;
  b.height = height;
  b.quantizer_base = static_cast<std::uint32_t>(base);
  b.quantizer_multiplier = multiplier;
  b.level_shift = level_shift;
  return b;
}

QStep table(std::size_t width, std::size_t height, std::vector<std::uint32_t> values) {
  return QStep{std::move(values), width, height};
}

// Plain form: one coefficient at a time, straight from the rule.
Result<std::vector<std::int32_t>> reference(std::span<const std::int32_t> coefficients, const BandHeader& old_band,
                                            const QStep& old_steps, const BandHeader& new_band,
                                            const QStep& new_steps) {
  std::vector<std::int32_t> out(coefficients.size());
  for (std::size_t j = 0; j < old_band.height; ++j) {
    for (std::size_t k = 0; k < old_band.width; ++k) {
      const std::int32_t v = coefficients[j * old_band.width + k];
      if (v == 0) continue;
      const auto at = [&](const QStep& t, const BandHeader& b) {
        return t.values[std::min(j, t.height - 1) * t.width + std::min(k >> b.level_shift, t.width - 1)];
      };
      const std::int64_t a = crx::quant::multiplier(at(old_steps, old_band), old_band);
      const std::uint32_t raw =
          new_band.quantizer_base + ((at(new_steps, new_band) * new_band.quantizer_multiplier) >> 3);
      std::int64_t b = std::max<std::int64_t>(static_cast<std::int32_t>(raw), 1);
      if (b < a) return fail("新的量化值比原本細，重新量化只能變粗");
      b = std::min<std::int64_t>(b, 0x168000);
      if (b == a) {
        out[j * old_band.width + k] = v;
        continue;
      }
      const std::int64_t mag = std::llabs(v);
      const std::int64_t q = (a * mag + b / 2) / b;
      out[j * old_band.width + k] = static_cast<std::int32_t>(v < 0 ? -q : q);
    }
  }
  return out;
}

TEST(Requantize, RoundsHalvesUpwardKeepingTheSign) {
  // Multiplier 0: the step is the base alone.
  const QStep any = table(1, 1, {40});
  struct Case {
    std::int32_t v;
    std::int32_t old_step;
    std::int32_t new_step;
    std::int32_t expected;
  };
  const Case cases[] = {
      {3, 10, 20, 2},     // 1.5 rounds up
      {-3, 10, 20, -2},   // the sign is kept, the magnitude rounds up
      {1, 10, 30, 0},     // 0.33
      {5, 10, 10, 5},     // equal steps keep the value
      {7, 3, 7, 3},       // exactly 3
      {kMin, 1, 2, -(1 << 30)},
      {kMax, 1, 2, 1 << 30},
      {kMin, 0x168000, 0x168000, kMin},
      {1000, 1, 0x168000, 0},
  };
  for (const Case& c : cases) {
    const auto out = requantize(std::vector<std::int32_t>{c.v}, band(1, 1, c.old_step, 0), any,
                                band(1, 1, c.new_step, 0), any);
    ASSERT_TRUE(out.has_value()) << c.v;
    EXPECT_EQ(out->at(0), c.expected) << c.v << " " << c.old_step << "→" << c.new_step;
  }
}

TEST(Requantize, StepsFromTablesAndClamps) {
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
    EXPECT_EQ(reference(in, c.old_band, old_steps, c.new_band, new_steps).value(), *out) << c.name;
  }
}

TEST(Requantize, FinerStepIsAnErrorOnlyWhereACoefficientIsNotZero) {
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
}

TEST(Requantize, ShapeErrors) {
  const QStep t = table(1, 1, {40});
  const std::vector<std::int32_t> four(4, 1);
  EXPECT_EQ(requantize(four, band(2, 2, 1, 0), t, band(2, 1, 1, 0), t).error().message(), "新舊子頻帶尺寸不同");
  EXPECT_EQ(requantize(four, band(2, 2, 1, 0), t, band(4, 2, 1, 0), t).error().message(), "新舊子頻帶尺寸不同");
  EXPECT_EQ(requantize(four, band(3, 2, 1, 0), t, band(3, 2, 1, 0), t).error().message(),
            "係數個數與子頻帶尺寸不符");
  const std::size_t huge = std::size_t{1} << 40;
  EXPECT_EQ(requantize(four, band(huge, huge, 1, 0), t, band(huge, huge, 1, 0), t).error().message(),
            "係數個數與子頻帶尺寸不符");
  EXPECT_EQ(requantize(four, band(2, 2, 1, 0), QStep{}, band(2, 2, 1, 0), t).error().message(),
            "量化步階表大小不符");
  EXPECT_TRUE(requantize({}, band(0, 5, 1, 0), QStep{}, band(0, 5, 1, 0), QStep{})->empty());
}

TEST(Requantize, MatchesThePlainFormOnRandomBands) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const std::size_t width = 1 + rng() % 70;
    const std::size_t height = 1 + rng() % 20;
    const std::uint32_t level_shift = rng() % 4;
    const std::size_t tw = 1 + rng() % 6;
    const std::size_t th = 1 + rng() % 8;
    QStep old_steps = table(tw, th, std::vector<std::uint32_t>(tw * th));
    QStep new_steps = old_steps;
    for (std::size_t i = 0; i < tw * th; ++i) {
      old_steps.values[i] = rng() % 200;
      new_steps.values[i] = old_steps.values[i] + rng() % 300;
    }
    const std::uint32_t mult = rng() % 40;
    const BandHeader old_band = band(width, height, static_cast<std::int32_t>(rng() % 7) - 3, mult, level_shift);
    BandHeader new_band = old_band;
    new_band.quantizer_base += rng() % 5;
    new_band.quantizer_multiplier += rng() % 20;
    std::vector<std::int32_t> coefficients(width * height);
    for (auto& v : coefficients) {
      const int kind = rng() % 4;
      v = kind == 0 ? 0 : kind == 1 ? static_cast<std::int32_t>(rng() % 21) - 10 : static_cast<std::int32_t>(rng());
    }
    const auto fast = requantize(coefficients, old_band, old_steps, new_band, new_steps);
    const auto plain = reference(coefficients, old_band, old_steps, new_band, new_steps);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << round;
    if (fast) {
      EXPECT_EQ(*fast, *plain) << round;
    }
  }
}

}  // namespace
}  // namespace marlet::requant
