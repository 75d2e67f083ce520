#include "marlet/src/requant_wide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "marlet/src/cpu.hpp"
#include "marlet/src/crx/quant.hpp"

namespace marlet::requant::wide {
namespace {

constexpr std::int32_t kMax = crx::quant::kMaxMultiplier;

// A subband's quantizer fields.
BandHeader fields(std::uint32_t base, std::uint32_t multiplier) {
  BandHeader band;
  band.quantizer_base = base;
  band.quantizer_multiplier = multiplier;
  return band;
}

std::int32_t multiplier(std::uint32_t step, const BandHeader& f) {
  return static_cast<std::int32_t>(f.quantizer_base + ((step * f.quantizer_multiplier) >> 3));
}

// sign(v) × floor((|v| A + floor(B / 2)) / B) in integers.
std::int32_t plain(std::int32_t v, std::int64_t a, std::int64_t b) {
  const std::int64_t magnitude = v < 0 ? -std::int64_t{v} : v;
  const std::int64_t q = (magnitude * a + b / 2) / b;
  return static_cast<std::int32_t>(v < 0 ? -q : q);
}

// Rows of every unit size with random steps up to the largest multiplier,
// coefficients up to the 32-bit extremes, zero stretches and a last unit
// wider or narrower than the others, against the integer formula.
TEST(WideRequantizer, MatchesTheIntegerFormula) {
  if (cpu::best() != cpu::Kernel::wide) GTEST_SKIP() << "no wide kernel here";
  std::mt19937 rng(5);
  const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                                   -1, 1, 0};
  for (int round = 0; round < 400; ++round) {
    const std::size_t run = std::size_t{1} << (rng() % 4);
    const std::size_t units = 1 + rng() % 70;
    // The last unit takes whatever the row has left: up to a few columns
    // more or fewer than a whole unit.
    const std::size_t width = std::max<std::size_t>(1, (units - 1) * run + 1 + rng() % (2 * run + 3));
    const BandHeader old_fields = fields(rng() % 5, 1 + rng() % 40);
    const BandHeader new_fields =
        fields(old_fields.quantizer_base + rng() % 5, old_fields.quantizer_multiplier + rng() % 60);
    std::vector<std::uint32_t> old_steps(units), new_steps(units);
    const bool huge = round % 5 == 0;  // multipliers near and past the clamp
    for (std::size_t u = 0; u < units; ++u) {
      old_steps[u] = huge ? 200000 + rng() % 100000 : rng() % 400;
      new_steps[u] = old_steps[u] + (huge ? rng() % 200000 : rng() % 400);
    }
    std::vector<std::int32_t> in(width), out(width, 12345);
    for (std::size_t x = 0; x < width; ++x) {
      const int kind = rng() % 6;
      in[x] = kind < 2    ? 0
              : kind == 2 ? extremes[rng() % std::size(extremes)]
              : kind == 3 ? static_cast<std::int32_t>(rng())
                          : static_cast<std::int32_t>(rng() % 201) - 100;
    }
    if (round % 7 == 0)
      std::fill(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(width, 40)), 0);
    ASSERT_TRUE(rescale_row(in.data(), out.data(), width, run, units, old_steps.data(), old_fields, new_steps.data(),
                            new_fields))
        << round;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t u = std::min(x / run, units - 1);
      const std::int64_t a = std::clamp(multiplier(old_steps[u], old_fields), 1, kMax);
      const std::int64_t b = std::clamp(multiplier(new_steps[u], new_fields), 1, kMax);
      ASSERT_EQ(out[x], plain(in[x], a, b)) << "round " << round << " column " << x << " value " << in[x];
    }
  }
}

// A finer unit anywhere in the row hands the row back, whatever its
// coefficients: the checked path decides.
TEST(WideRequantizer, AFinerUnitHandsTheRowBack) {
  if (cpu::best() != cpu::Kernel::wide) GTEST_SKIP() << "no wide kernel here";
  const BandHeader band = fields(0, 8);
  for (std::size_t finer_at : {0u, 3u, 4u, 9u}) {
    std::vector<std::uint32_t> old_steps(10, 100), new_steps(10, 150);
    new_steps[finer_at] = 99;
    std::vector<std::int32_t> in(40, 0), out(40);
    EXPECT_FALSE(rescale_row(in.data(), out.data(), 40, 4, 10, old_steps.data(), band, new_steps.data(), band))
        << finer_at;
  }
}

}  // namespace
}  // namespace marlet::requant::wide
