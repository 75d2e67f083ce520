#include "marlet/src/quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marlet/src/parallel.hpp"

namespace marlet {
namespace {

constexpr double kBlack = 1024.0;
constexpr double kWhite = 4095.0;
constexpr double kLowDecile = 0.7796012957963052;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Small deterministic generator (splitmix64) with Gaussian draws, so the
// synthetic frames are the same on every machine and library version.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double gaussian() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u = 1.0 - uniform();  // (0, 1]
    const double v = uniform();
    const double r = std::sqrt(-2.0 * std::log(u));
    spare_ = r * std::sin(2 * std::numbers::pi * v);
    has_spare_ = true;
    return r * std::cos(2 * std::numbers::pi * v);
  }

 private:
  std::uint64_t state_;
  double spare_ = 0;
  bool has_spare_ = false;
};

using SampleFn = std::function<std::uint16_t(int plane, std::uint32_t x, std::uint32_t y)>;

Planes make_planes(std::uint32_t width, std::uint32_t height, const SampleFn& sample) {
  Planes planes;
  planes.width = width;
  planes.height = height;
  for (int p = 0; p < 4; ++p) {
    planes.samples[p].resize(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) planes.samples[p][std::size_t{y} * width + x] = sample(p, x, y);
  }
  return planes;
}

Planes uniform_planes(std::uint32_t width, std::uint32_t height, std::uint16_t value) {
  return make_planes(width, height, [=](int, std::uint32_t, std::uint32_t) { return value; });
}

// Blocks whose samples alternate level ± d in a checkerboard: mean `level`
// and sample variance exactly 64 d² / 63.
struct BlockSpec {
  std::uint16_t level;
  std::uint16_t d;
};

Planes checker_blocks(std::uint32_t blocks_across, std::uint32_t blocks_down,
                      const std::function<BlockSpec(int, std::uint32_t, std::uint32_t)>& spec) {
  return make_planes(blocks_across * 8, blocks_down * 8, [&](int p, std::uint32_t x, std::uint32_t y) {
    const BlockSpec b = spec(p, x / 8, y / 8);
    return static_cast<std::uint16_t>((x + y) % 2 == 0 ? b.level + b.d : b.level - b.d);
  });
}

double checker_variance(double d) { return 64.0 * d * d / 63.0; }

NoiseFit constant_fit(double offset) { return NoiseFit{0.0, offset, 1, 64, FitKind::Constant}; }

// ---------------------------------------------------------------- from_bayer

TEST(FromBayer, SplitsEachQuadPositionIntoItsPlane) {
  // 4 × 4 frame, sample value = 10 × row + column.
  std::vector<std::uint16_t> bayer;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) bayer.push_back(static_cast<std::uint16_t>(10 * r + c));
  const Planes planes = Planes::from_bayer(bayer, 4, 4).value();
  EXPECT_EQ(planes.width, 2u);
  EXPECT_EQ(planes.height, 2u);
  EXPECT_EQ(planes.samples[0], (std::vector<std::uint16_t>{0, 2, 20, 22}));
  EXPECT_EQ(planes.samples[1], (std::vector<std::uint16_t>{1, 3, 21, 23}));
  EXPECT_EQ(planes.samples[2], (std::vector<std::uint16_t>{10, 12, 30, 32}));
  EXPECT_EQ(planes.samples[3], (std::vector<std::uint16_t>{11, 13, 31, 33}));
}

TEST(FromBayer, OddSizesDropTheLastColumnAndRowButKeepTheFrameStride) {
  // 5 × 3 frame: one plane row of two quads; column 4 and row 2 have no quad.
  std::vector<std::uint16_t> bayer;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) bayer.push_back(static_cast<std::uint16_t>(10 * r + c));
  const Planes planes = Planes::from_bayer(bayer, 5, 3).value();
  EXPECT_EQ(planes.width, 2u);
  EXPECT_EQ(planes.height, 1u);
  EXPECT_EQ(planes.samples[0], (std::vector<std::uint16_t>{0, 2}));
  EXPECT_EQ(planes.samples[1], (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(planes.samples[2], (std::vector<std::uint16_t>{10, 12}));
  EXPECT_EQ(planes.samples[3], (std::vector<std::uint16_t>{11, 13}));
}

TEST(FromBayer, SizesWithoutAWholeQuadGiveEmptyPlanes) {
  struct Case {
    std::uint32_t width, height;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{1, 8}, Case{8, 1}, Case{0, 100}}) {
    std::vector<std::uint16_t> bayer(std::size_t{c.width} * c.height, 7);
    const Result<Planes> planes = Planes::from_bayer(bayer, c.width, c.height);
    ASSERT_TRUE(planes) << c.width << "×" << c.height;
    EXPECT_EQ(std::uint64_t{planes->width} * planes->height, 0u);
    for (const auto& plane : planes->samples) EXPECT_TRUE(plane.empty());
  }
}

TEST(FromBayer, RefusesTooFewSamples) {
  std::vector<std::uint16_t> bayer(15, 0);
  const Result<Planes> planes = Planes::from_bayer(bayer, 4, 4);
  ASSERT_FALSE(planes);
  EXPECT_EQ(planes.error().message(), "Bayer 樣本只有 15 個，4 × 4 的畫面需要 16 個");
  // The product is formed in 64 bits: 2^32 − 1 squared does not wrap to a
  // small number that an empty list would satisfy.
  EXPECT_FALSE(Planes::from_bayer({}, 0xFFFFFFFFu, 0xFFFFFFFFu));
  // Extra samples beyond the frame are ignored.
  EXPECT_TRUE(Planes::from_bayer(std::vector<std::uint16_t>(20, 0), 4, 4));
}

// -------------------------------------------------------------------- median

TEST(Median, TakesTheElementAtHalfTheCountInAscendingOrder) {
  struct Case {
    std::vector<double> values;
    double expected;
  };
  const Case cases[] = {
      {{5.0}, 5.0},
      {{3.0, 1.0, 2.0}, 2.0},
      {{4.0, 1.0, 3.0, 2.0}, 3.0},  // even count: the upper median
      {{-1.0, -1.0, 7.0, -3.0}, -1.0},
      {{kNaN, 2.0, 1.0}, 2.0},  // NaN orders last
      {{kInf, -kInf, 0.0}, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(quality::median(c.values).value(), c.expected);
}

TEST(Median, RefusesAnEmptyList) {
  const Result<double> m = quality::median({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "沒有數值可取中位數");
}

// ---------------------------------------------------------------- fit_noise

TEST(FitNoise, DebugTextOfTheKinds) {
  EXPECT_EQ(debug_text(FitKind::Linear), "Linear");
  EXPECT_EQ(debug_text(FitKind::Constant), "Constant");
  EXPECT_EQ(fmt::format("{}", FitKind::Linear), "Linear");
}

TEST(FitNoise, NoiseGrowingLinearlyWithLevelGivesThatLine) {
  // 512 blocks at eight levels s_j = 40 j² above black, 64 blocks each, with
  // d_j = j, so every block variance is exactly 64 s / (40 × 63): a line
  // through zero. Every bin holds one level, so each bin's noise is its
  // variance / 0.7796… and the fitted slope is 64 / (2520 × 0.7796…).
  // Bins spoilt by texture (three times the spread) lie far above the line;
  // they are dropped by the residual cut and must not pull the slope.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> spoilt;
  };
  const Case cases[] = {{"clean", {}}, {"two textured bins", {3, 6}}, {"one textured bin", {8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Planes planes = checker_blocks(8, 16, [&](int p, std::uint32_t bx, std::uint32_t by) {
      const std::uint32_t i = static_cast<std::uint32_t>(p) * 128 + by * 8 + bx;
      const std::uint32_t j = (i * 37) % 512 / 64 + 1;  // levels scattered over the planes
      const bool spoilt = std::find(c.spoilt.begin(), c.spoilt.end(), j) != c.spoilt.end();
      return BlockSpec{static_cast<std::uint16_t>(kBlack + 40 * j * j), static_cast<std::uint16_t>(spoilt ? 3 * j : j)};
    });
    const NoiseFit fit = quality::fit_noise(planes, kBlack, kWhite).value();
    EXPECT_EQ(fit.kind, FitKind::Linear);
    EXPECT_EQ(fit.bins, 8u);
    EXPECT_EQ(fit.blocks, 512u);
    EXPECT_NEAR(fit.slope, 64.0 / (2520.0 * kLowDecile), 1e-12);
    EXPECT_EQ(fit.offset, 1.0 / 12);  // the line's intercept 0 is raised to the floor
  }
}

TEST(FitNoise, FallsBackToAConstant) {
  struct Case {
    const char* name;
    Planes planes;
    double offset;
  };
  const Case cases[] = {
      // Noise falling with level: the line's slope is negative, so the
      // model is the upper median of the eight bins' noise (d = 5).
      {"negative slope",
       checker_blocks(
           8, 16,
           [](int p, std::uint32_t bx, std::uint32_t by) {
             const std::uint32_t j = (static_cast<std::uint32_t>(p) * 128 + by * 8 + bx) / 64 + 1;
             return BlockSpec{static_cast<std::uint16_t>(kBlack + 40 * j * j), static_cast<std::uint16_t>(9 - j)};
           }),
       checker_variance(5) / kLowDecile},
      // 100 blocks: one bin, always constant. Its noise is the 11th smallest
      // variance (k = floor(0.1 × 100) = 10) over 0.7796…
      {"one bin",
       checker_blocks(
           5, 5,
           [](int p, std::uint32_t bx, std::uint32_t by) {
             const std::uint32_t i = static_cast<std::uint32_t>(p) * 25 + by * 5 + bx;
             const std::uint32_t d = (i * 7) % 100 + 1;  // 1 .. 100, shuffled
             return BlockSpec{static_cast<std::uint16_t>(1500 + 9 * (i % 50)), static_cast<std::uint16_t>(d)};
           }),
       checker_variance(11) / kLowDecile},
      // Every block at one level: the line is degenerate whatever the noise.
      // Blocks of equal level keep their order, so bins 0-3 hold planes 0
      // and 1 (d = 3) and bins 4-7 planes 2 and 3 (d = 6); the upper median
      // of the eight bins is a d = 6 bin.
      {"one level",
       checker_blocks(8, 16,
                      [](int p, std::uint32_t, std::uint32_t) {
                        return BlockSpec{2000, static_cast<std::uint16_t>(p < 2 ? 3 : 6)};
                      }),
       checker_variance(6) / kLowDecile},
      // No noise at all: the floor of 1/12, never 0.
      {"flat frame", uniform_planes(64, 64, 2000), 1.0 / 12},
      {"black frame", uniform_planes(64, 64, 1024), 1.0 / 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NoiseFit fit = quality::fit_noise(c.planes, kBlack, kWhite).value();
    EXPECT_EQ(fit.kind, FitKind::Constant);
    EXPECT_EQ(fit.slope, 0.0);
    EXPECT_NEAR(fit.offset, c.offset, 1e-9 * c.offset);
  }
}

TEST(FitNoise, UsesOnlyWholeBlocksBelowTheClipLimit) {
  // The limit is 1024 + 3071 × 0.95 = 3941.45: a block of mean 3941 is used,
  // one of 3942 is not. 16 × 16 blocks in all.
  struct Case {
    std::uint16_t high_level;
    std::uint32_t expected_blocks;
  };
  for (Case c : {Case{3941, 256}, Case{3942, 128}, Case{4095, 128}}) {
    const Planes planes = checker_blocks(8, 8, [&](int p, std::uint32_t, std::uint32_t) {
      return p < 2 ? BlockSpec{2000, 4} : BlockSpec{c.high_level, 0};
    });
    const NoiseFit fit = quality::fit_noise(planes, kBlack, kWhite).value();
    EXPECT_EQ(fit.blocks, c.expected_blocks) << c.high_level;
    EXPECT_EQ(fit.bins, c.expected_blocks / 64) << c.high_level;
  }
  // A partial block at the right or bottom edge is not used: 71 × 71 planes
  // hold 8 × 8 whole blocks each.
  const NoiseFit fit = quality::fit_noise(uniform_planes(71, 71, 1500), kBlack, kWhite).value();
  EXPECT_EQ(fit.blocks, 256u);
}

// Planes whose first plane holds `usable` blocks at a mid level, the rest
// clipped.
Planes usable_blocks_only(std::uint32_t usable) {
  return make_planes(8 * usable, 8, [](int p, std::uint32_t, std::uint32_t) {
    return static_cast<std::uint16_t>(p == 0 ? 1500 : 4095);
  });
}

TEST(FitNoise, TooFewUsableBlocksIsAnError) {
  struct Case {
    const char* name;
    Planes planes;
  };
  const Case cases[] = {
      {"empty planes", Planes{}},
      {"narrower than a block", uniform_planes(7, 4096, 1500)},
      {"shorter than a block", uniform_planes(4096, 7, 1500)},
      {"63 blocks", usable_blocks_only(63)},
      {"all clipped", uniform_planes(256, 256, 4095)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<NoiseFit> fit = quality::fit_noise(c.planes, kBlack, kWhite);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error().message(), "畫面可用的區塊太少，無法估計雜訊");
  }
  // 64 usable blocks are enough: one bin, constant.
  const NoiseFit fit = quality::fit_noise(usable_blocks_only(64), kBlack, kWhite).value();
  EXPECT_EQ(fit.blocks, 64u);
  EXPECT_EQ(fit.bins, 1u);
  EXPECT_EQ(fit.kind, FitKind::Constant);
}

// A synthetic camera frame: black 1024, white 4095, a scene of flat patches
// (mostly dark, as real frames are, their edges cutting through about a fifth
// of the blocks), a smooth sky-like gradient, a finely textured strip and a
// clipped highlight; shot noise and read noise with
// variance = read + gain × signal, then rounded to whole samples and clipped.
std::vector<std::uint16_t> synthetic_frame(std::uint32_t width, std::uint32_t height, double gain, double read,
                                           std::uint64_t seed) {
  Rng rng(seed);
  const double channel[4] = {0.55, 1.0, 1.0, 0.7};  // R G G B
  const std::uint32_t pw = width / 2, ph = height / 2;
  std::vector<double> patch(64 * 64);
  for (double& level : patch) {
    const double u = rng.uniform();
    level = 2500.0 * u * u;
  }
  std::vector<std::uint16_t> bayer(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double px = x / 2, py = y / 2;
      const double fx = px / pw, fy = py / ph;
      double scene;
      if (fx < 0.6) {
        scene = patch[(static_cast<std::size_t>(py / 71) % 64) * 64 + static_cast<std::size_t>(px / 97) % 64];
      } else if (fx < 0.9) {
        scene = 80 + 700 * (0.3 * (fx - 0.6) / 0.3 + 0.7 * fy);
      } else {
        scene = 300 + 2000 * fy +
                120 * std::sin(2 * std::numbers::pi * px / 4.7) * std::sin(2 * std::numbers::pi * py / 6.3);
      }
      const double dx = fx - 0.3, dy = fy - 0.5;
      if (dx * dx + dy * dy < 0.004) scene = 4000;  // clipped highlight
      const double signal = channel[(y % 2) * 2 + x % 2] * scene;
      const double value = kBlack + signal + std::sqrt(read + gain * signal) * rng.gaussian();
      bayer[std::size_t{y} * width + x] = static_cast<std::uint16_t>(std::clamp(std::round(value), 0.0, kWhite));
    }
  }
  return bayer;
}

TEST(FitNoise, RecoversTheNoiseOfSyntheticFrames) {
  // Rounding to whole samples adds 1/12 to every variance. Tolerance 10 %
  // on the gain and on the floor: on blocks of pure noise the fit lands
  // within about 1 % (32 bins of ~1000 blocks; the 10th percentile of each
  // bin scatters by about 1 %), and edges, gradients and texture that share a
  // bin with flat blocks raise the gain by 3 to 6 % on this scene, most at the
  // lowest gain, where structure weighs most against the noise. 10 % is
  // clear of that, yet catches a wrong percentile, a wrong constant, wrong
  // weights or a lost intercept. The floor is judged where it matters, at
  // the darkest bins: 10 % of it, or 2 % of the variance at a level of 100
  // when shot noise dominates there.
  struct Case {
    double gain, read;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {0.5, 16, 1}, {1.5, 30, 2}, {4.0, 80, 3}, {0.15, 6, 4}, {0.8, 200, 5}, {0.5, 16, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("gain {} read {} seed {}", c.gain, c.read, c.seed));
    const std::uint32_t width = 2048, height = 1024;
    const auto bayer = synthetic_frame(width, height, c.gain, c.read, c.seed);
    const Planes planes = Planes::from_bayer(bayer, width, height).value();
    const NoiseFit fit = quality::fit_noise(planes, kBlack, kWhite).value();
    const double floor = c.read + 1.0 / 12;
    EXPECT_EQ(fit.kind, FitKind::Linear);
    EXPECT_EQ(fit.bins, 32u);
    EXPECT_NEAR(fit.slope, c.gain, 0.10 * c.gain);
    EXPECT_NEAR(fit.offset, floor, std::max(0.10 * floor, 0.02 * (floor + 100 * c.gain)));
  }
}

TEST(FitNoise, ConstantNoiseGivesAFlatModel) {
  // Pure read noise: whatever kind comes out, the predicted variance must
  // stay within 10 % of the truth over the whole range.
  const std::uint32_t width = 2048, height = 1024;
  const auto bayer = synthetic_frame(width, height, 0.0, 50, 7);
  const Planes planes = Planes::from_bayer(bayer, width, height).value();
  const NoiseFit fit = quality::fit_noise(planes, kBlack, kWhite).value();
  for (double s : {0.0, 1000.0, 2500.0}) EXPECT_NEAR(fit.offset + fit.slope * s, 50.0833, 5.0) << s;
}

TEST(FitNoise, RefusesLevelsThatAreNotFinite) {
  const Planes planes = uniform_planes(64, 64, 1500);
  struct Case {
    double black, white;
    const char* message;
  };
  const Case cases[] = {
      {kNaN, kWhite, "黑位 nan 不是有限的數值"},
      {kInf, kWhite, "黑位 inf 不是有限的數值"},
      {kBlack, kNaN, "白位 nan 不是有限的數值"},
      {kBlack, -kInf, "白位 -inf 不是有限的數值"},
  };
  for (const Case& c : cases) {
    const Result<NoiseFit> fit = quality::fit_noise(planes, c.black, c.white);
    ASSERT_FALSE(fit);
    EXPECT_EQ(fit.error().message(), c.message);
  }
  // Levels whose squares overflow end in an error, never in a NaN model.
  const Planes noisy = checker_blocks(8, 16, [](int p, std::uint32_t bx, std::uint32_t) {
    return BlockSpec{static_cast<std::uint16_t>(1100 + 300 * bx), static_cast<std::uint16_t>(p + bx + 1)};
  });
  const Result<NoiseFit> fit = quality::fit_noise(noisy, -1e200, 1e200);
  ASSERT_FALSE(fit);
  EXPECT_EQ(fit.error().message(), "雜訊模型算不出有限的數值（黑位 -1e+200、白位 1e+200）");
}

// ------------------------------------------------------ block_sigma_squared

TEST(BlockSigmaSquared, DividesEachPlanesErrorByThePredictedVarianceAtItsLevel) {
  // Plane p: reference level 1024 + 400 p, test = reference + (p + 1).
  // V = 4 + 0.5 × max(m − 1024, 0) = 4, 204, 404, 604.
  const Planes ref = make_planes(
      16, 16, [](int p, std::uint32_t, std::uint32_t) { return static_cast<std::uint16_t>(1024 + 400 * p); });
  const Planes test = make_planes(
      16, 16, [](int p, std::uint32_t, std::uint32_t) { return static_cast<std::uint16_t>(1024 + 400 * p + p + 1); });
  const double per_sample = 1.0 / 4 + 4.0 / 204 + 9.0 / 404 + 16.0 / 604;
  struct Case {
    std::uint32_t x0, x1, y0, y1;
    double expected;
  };
  const Case cases[] = {
      {0, 8, 0, 8, 64 * per_sample},
      {3, 7, 10, 16, 24 * per_sample},
      {5, 5, 0, 16, 0.0},  // empty
      {0, 16, 0, 16, 256 * per_sample},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(quality::block_sigma_squared(ref, test, c.x0, c.x1, c.y0, c.y1, 0.5, 4.0, kBlack).value(), c.expected,
                1e-12 * (1 + c.expected));
}

TEST(BlockSigmaSquared, LevelsBelowBlackUseTheFloor) {
  const Planes ref = uniform_planes(8, 8, 900);
  const Planes test = uniform_planes(8, 8, 903);
  EXPECT_DOUBLE_EQ(quality::block_sigma_squared(ref, test, 0, 8, 0, 8, 3.0, 9.0, kBlack).value(), 4 * 64 * 9.0 / 9.0);
  // The mean decides, not each sample: half at 1024 − 100, half at
  // 1024 + 300 gives m = 1124 and V = 1 + 1 × 100.
  const Planes mixed = make_planes(
      8, 8, [](int, std::uint32_t x, std::uint32_t) { return static_cast<std::uint16_t>(x < 4 ? 924 : 1324); });
  const Planes off_by_one = make_planes(
      8, 8, [](int, std::uint32_t x, std::uint32_t) { return static_cast<std::uint16_t>(x < 4 ? 925 : 1325); });
  EXPECT_DOUBLE_EQ(quality::block_sigma_squared(mixed, off_by_one, 0, 8, 0, 8, 1.0, 1.0, kBlack).value(),
                   4 * 64 / 101.0);
}

TEST(BlockSigmaSquared, LargestPossibleErrorsDoNotOverflow) {
  const Planes zero = uniform_planes(8, 8, 0);
  const Planes full = uniform_planes(8, 8, 65535);
  EXPECT_DOUBLE_EQ(quality::block_sigma_squared(zero, full, 0, 8, 0, 8, 0.0, 1.0 / 12, 0.0).value(),
                   4 * 64 * 65535.0 * 65535.0 * 12);
}

// --------------------------------------------------------------- sigma_stats

TEST(SigmaStats, BlockCountsFollowTheMarginsAndTheRegion) {
  struct Case {
    std::uint32_t width, height;
    std::uint64_t mx, my;
    std::uint32_t blocks;
  };
  const Case cases[] = {
      {100, 60, 0, 0, 13 * 8},       // right column 4 wide, bottom row 4 high
      {100, 60, 1000, 1000, 7 * 4},  // margins cut to 25 and 15: a 50 × 30 region
      {100, 60, 3, 2, 12 * 7},       // 94 × 56
      {100, 60, 25, 15, 7 * 4},
      {100, 60, ~0ull, 0, 7 * 8},
      {8, 8, 5, 5, 1},  // margins cut to 2: 4 × 4
      {3, 1, 9, 9, 1},  // margins cut to 0
  };
  for (const Case& c : cases) {
    const Planes ref = uniform_planes(c.width, c.height, 2000);
    const SigmaStats stats = quality::sigma_stats(ref, ref, constant_fit(4), c.mx, c.my, kBlack).value();
    EXPECT_EQ(stats.blocks, c.blocks) << c.width << "×" << c.height << " margins " << c.mx << ", " << c.my;
    EXPECT_EQ(stats, (SigmaStats{0, 0, 0, 0, 0, c.blocks}));  // equal frames measure 0
  }
}

TEST(SigmaStats, UniformErrorsInUnitsOfTheNoise) {
  // Constant model of variance 4: an error of d everywhere is σ = d / 2.
  struct Case {
    std::uint16_t d;
    double sigma, above_1, above_2;
  };
  const Case cases[] = {
      {1, 0.5, 0, 0},
      {2, 1.0, 1, 0},  // σ = 1 exactly counts as at least 1
      {4, 2.0, 1, 1},
      {6, 3.0, 1, 1},
  };
  const Planes ref = uniform_planes(100, 60, 1500);
  for (const Case& c : cases) {
    const Planes test = uniform_planes(100, 60, static_cast<std::uint16_t>(1500 - c.d));
    const SigmaStats stats = quality::sigma_stats(ref, test, constant_fit(4), 0, 0, kBlack).value();
    EXPECT_EQ(stats, (SigmaStats{c.sigma, c.sigma, c.sigma, c.above_1, c.above_2, 104})) << c.d;
  }
}

TEST(SigmaStats, RmsWeighsBlocksByTheirArea) {
  // 12 × 8 planes: a full block with error 3 and a 4-wide block with error 6,
  // variance 1. RMS² = (64 × 9 + 32 × 36) / 96 = 18, not (9 + 36) / 2.
  const Planes ref = uniform_planes(12, 8, 1000);
  const Planes test = make_planes(
      12, 8, [](int, std::uint32_t x, std::uint32_t) { return static_cast<std::uint16_t>(x < 8 ? 1003 : 1006); });
  const SigmaStats stats = quality::sigma_stats(ref, test, constant_fit(1), 0, 0, kBlack).value();
  EXPECT_DOUBLE_EQ(stats.rms, std::sqrt(18.0));
  EXPECT_EQ(stats.max, 6.0);
  EXPECT_EQ(stats.p99, 6.0);  // n = 2: index min(1, floor(1.98)) = 1
  EXPECT_EQ(stats.above_1, 1.0);
  EXPECT_EQ(stats.above_2, 1.0);
  EXPECT_EQ(stats.blocks, 2u);
}

TEST(SigmaStats, Percentile99IsTheBlockAtIndexFloorOf099N) {
  // Error of block i grows with i in a shuffled layout, so only a correct
  // order statistic finds it. 100 × 60: n = 104, index floor(102.96) = 102.
  // 40 × 40: n = 25, index floor(24.75) = 24, the largest.
  struct Case {
    std::uint32_t width, height;
    std::size_t index;
  };
  for (Case c : {Case{100, 60, 102}, Case{40, 40, 24}, Case{800, 8, 99}}) {
    const std::uint32_t across = (c.width + 7) / 8;
    const std::uint32_t n = across * ((c.height + 7) / 8);
    auto error_of = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint32_t i = (y / 8) * across + x / 8;
      return static_cast<std::uint16_t>((i * 31) % n);
    };
    const Planes ref = uniform_planes(c.width, c.height, 1200);
    const Planes test = make_planes(c.width, c.height, [&](int, std::uint32_t x, std::uint32_t y) {
      return static_cast<std::uint16_t>(1200 + error_of(x, y));
    });
    const SigmaStats stats = quality::sigma_stats(ref, test, constant_fit(1), 0, 0, kBlack).value();
    // Block errors are a permutation of 0 .. n − 1, so σ at sorted index k is k.
    EXPECT_EQ(stats.p99, static_cast<double>(c.index)) << c.width << "×" << c.height;
    EXPECT_EQ(stats.max, n - 1.0);
    EXPECT_EQ(stats.above_1, (n - 1.0) / n);
    EXPECT_EQ(stats.above_2, (n - 2.0) / n);
  }
}

// The plain form: divide every squared difference by its variance, block by
// block, and add the blocks in reading order. The fast kernel must agree.
SigmaStats reference_stats(const Planes& ref, const Planes& test, const NoiseFit& fit, std::uint32_t mx,
                           std::uint32_t my, double black, std::vector<double>* sigmas_out = nullptr) {
  const std::uint32_t w = ref.width, h = ref.height;
  mx = std::min(mx, w / 4);
  my = std::min(my, h / 4);
  std::vector<double> sigmas;
  double total = 0;
  for (std::uint32_t y0 = my; y0 < h - my; y0 += 8) {
    for (std::uint32_t x0 = mx; x0 < w - mx; x0 += 8) {
      const std::uint32_t x1 = std::min(x0 + 8, w - mx), y1 = std::min(y0 + 8, h - my);
      double sum = 0;
      for (int p = 0; p < 4; ++p) {
        double mean = 0;
        for (std::uint32_t y = y0; y < y1; ++y)
          for (std::uint32_t x = x0; x < x1; ++x) mean += ref.samples[p][y * w + x];
        mean /= (x1 - x0) * (y1 - y0);
        const double v = fit.offset + fit.slope * std::max(mean - black, 0.0);
        for (std::uint32_t y = y0; y < y1; ++y)
          for (std::uint32_t x = x0; x < x1; ++x) {
            const double d = double(test.samples[p][y * w + x]) - ref.samples[p][y * w + x];
            sum += d * d / v;
          }
      }
      total += sum;
      sigmas.push_back(std::sqrt(sum / (4.0 * (x1 - x0) * (y1 - y0))));
    }
  }
  SigmaStats stats;
  const double n = sigmas.size();
  stats.rms = std::sqrt(total / 4 / (double(w - 2 * mx) * (h - 2 * my)));
  for (double s : sigmas) {
    stats.max = std::max(stats.max, s);
    stats.above_1 += (s >= 1) / n;
    stats.above_2 += (s >= 2) / n;
  }
  if (sigmas_out) *sigmas_out = sigmas;
  std::sort(sigmas.begin(), sigmas.end());
  stats.p99 = sigmas[std::min<std::size_t>(sigmas.size() - 1, static_cast<std::size_t>(0.99 * n))];
  stats.blocks = static_cast<std::uint32_t>(n);
  return stats;
}

// A frame with content and noise, and a "compressed" version of it whose
// error varies from block to block.
struct FramePair {
  Planes reference, test;
};

FramePair random_pair(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  Rng rng(seed);
  FramePair pair;
  pair.reference = make_planes(width, height, [&](int, std::uint32_t x, std::uint32_t y) {
    const double v = 1024 + 1500 * (x + 2.0 * y) / (width + 2.0 * height) + 20 * rng.gaussian();
    return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 4095.0));
  });
  pair.test = pair.reference;
  for (auto& plane : pair.test.samples)
    for (std::size_t i = 0; i < plane.size(); ++i) {
      const double scale = 1 + 8 * ((i / 8) % 5) / 4.0;
      plane[i] = static_cast<std::uint16_t>(std::clamp(std::round(plane[i] + scale * rng.gaussian()), 0.0, 4095.0));
    }
  return pair;
}

TEST(SigmaStats, AgreesWithThePlainPerSampleForm) {
  struct Case {
    std::uint32_t width, height, mx, my;
    NoiseFit fit;
  };
  const Case cases[] = {
      {203, 117, 0, 0, NoiseFit{0.4, 12, 32, 1000, FitKind::Linear}},
      {203, 117, 5, 3, NoiseFit{0.4, 12, 32, 1000, FitKind::Linear}},
      {64, 64, 16, 16, constant_fit(30)},
      {9, 250, 1, 40, NoiseFit{2.0, 1.0 / 12, 32, 1000, FitKind::Linear}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}×{} margins {}, {}", c.width, c.height, c.mx, c.my));
    const FramePair pair = random_pair(c.width, c.height, c.width * 7 + c.mx);
    const SigmaStats fast = quality::sigma_stats(pair.reference, pair.test, c.fit, c.mx, c.my, kBlack).value();
    const SigmaStats plain = reference_stats(pair.reference, pair.test, c.fit, c.mx, c.my, kBlack);
    EXPECT_NEAR(fast.rms, plain.rms, 1e-12 * plain.rms);
    EXPECT_NEAR(fast.max, plain.max, 1e-12 * plain.max);
    EXPECT_NEAR(fast.p99, plain.p99, 1e-12 * plain.p99);
    EXPECT_NEAR(fast.above_1, plain.above_1, 1e-9);
    EXPECT_NEAR(fast.above_2, plain.above_2, 1e-9);
    EXPECT_EQ(fast.blocks, plain.blocks);
    EXPECT_GT(fast.rms, 0.1);  // the fixture really has errors
  }
}

TEST(SigmaStats, EachBlockIsBlockSigmaSquaredOverFourTimesItsArea) {
  const FramePair pair = random_pair(37, 21, 11);
  const NoiseFit fit{0.7, 5, 32, 1000, FitKind::Linear};
  const SigmaMap map = quality::sigma_field(pair.reference, pair.test, fit, 0, 0, kBlack).value();
  ASSERT_EQ(map.grid_width, 5u);
  ASSERT_EQ(map.grid_height, 3u);
  for (std::uint32_t gy = 0; gy < 3; ++gy)
    for (std::uint32_t gx = 0; gx < 5; ++gx) {
      const std::uint32_t x1 = std::min(8 * gx + 8, 37u), y1 = std::min(8 * gy + 8, 21u);
      const double sum =
          quality::block_sigma_squared(pair.reference, pair.test, 8 * gx, x1, 8 * gy, y1, fit.slope, fit.offset, kBlack)
              .value();
      EXPECT_EQ(map.values[gy * 5 + gx], static_cast<float>(std::sqrt(sum / (4.0 * (x1 - 8 * gx) * (y1 - 8 * gy)))));
    }
}

// --------------------------------------------------------------- sigma_field

TEST(SigmaField, CoversTheWholePlaneWhateverTheMargins) {
  const FramePair pair = random_pair(100, 60, 3);
  const NoiseFit fit{0.3, 8, 32, 1000, FitKind::Linear};
  std::vector<double> plain_cells;
  reference_stats(pair.reference, pair.test, fit, 0, 0, kBlack, &plain_cells);
  for (std::uint64_t margin : {0ull, 7ull, 1000ull}) {
    const SigmaMap map = quality::sigma_field(pair.reference, pair.test, fit, margin, margin, kBlack).value();
    EXPECT_EQ(map.grid_width, 13u);
    EXPECT_EQ(map.grid_height, 8u);
    ASSERT_EQ(map.values.size(), 104u);
    for (std::size_t i = 0; i < 104; ++i) EXPECT_NEAR(map.values[i], plain_cells[i], 1e-6 * plain_cells[i]);
    // The statistics are those of sigma_stats with the margins.
    EXPECT_EQ(map.stats, quality::sigma_stats(pair.reference, pair.test, fit, margin, margin, kBlack).value());
  }
}

TEST(SigmaField, EqualFramesGiveAZeroMap) {
  const Planes ref = uniform_planes(17, 9, 3000);
  const SigmaMap map = quality::sigma_field(ref, ref, constant_fit(2), 0, 0, kBlack).value();
  EXPECT_EQ(map.values, std::vector<float>(3 * 2, 0.0f));
  EXPECT_EQ(map.stats, (SigmaStats{0, 0, 0, 0, 0, 6}));
}

// ------------------------------------------------------ streamed σ statistics

// Picture rows 2y and 2y + 1 of a test frame given as planes.
struct RowPair {
  std::vector<std::uint16_t> top, bottom;
};

RowPair row_pair(const Planes& planes, std::uint32_t y) {
  RowPair pair{std::vector<std::uint16_t>(2 * planes.width), std::vector<std::uint16_t>(2 * planes.width)};
  for (std::uint32_t x = 0; x < planes.width; ++x) {
    const std::size_t i = std::size_t{y} * planes.width + x;
    pair.top[2 * x] = planes.samples[0][i];
    pair.top[2 * x + 1] = planes.samples[1][i];
    pair.bottom[2 * x] = planes.samples[2][i];
    pair.bottom[2 * x + 1] = planes.samples[3][i];
  }
  return pair;
}

TEST(SigmaTally, GivesExactlyWhatSigmaStatsGives) {
  struct Case {
    std::uint32_t width, height;
    std::uint64_t mx, my;
    NoiseFit fit;
  };
  const Case cases[] = {
      {64, 64, 0, 0, constant_fit(30)},
      {203, 117, 0, 0, NoiseFit{0.4, 12, 32, 1000, FitKind::Linear}},
      {203, 117, 5, 3, NoiseFit{0.4, 12, 32, 1000, FitKind::Linear}},
      {9, 250, 1, 40, NoiseFit{2.0, 1.0 / 12, 32, 1000, FitKind::Linear}},
      {37, 21, 1000, 1000, NoiseFit{0.7, 5, 32, 1000, FitKind::Linear}},  // margins cut to a quarter
      {1, 1, 0, 0, constant_fit(1)},
      {16, 8, 4, 2, constant_fit(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}×{} margins {}, {}", c.width, c.height, c.mx, c.my));
    const FramePair pair = random_pair(c.width, c.height, c.width * 13 + c.my);
    const SigmaStats expected = quality::sigma_stats(pair.reference, pair.test, c.fit, c.mx, c.my, kBlack).value();
    const auto reference = quality::SigmaReference::make(pair.reference, c.fit, c.mx, c.my, kBlack);
    ASSERT_TRUE(reference) << reference.error().message();
    // In reading order, and from the bottom up with the pool adding rows of
    // different blocks at once: the doubles must not depend on either.
    quality::SigmaTally in_order(*reference);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      const RowPair rows = row_pair(pair.test, y);
      in_order.add_row(y, rows.top.data(), rows.bottom.data());
    }
    EXPECT_EQ(in_order.finish().value(), expected);
    quality::SigmaTally pooled(*reference);
    const std::uint32_t first = reference->first_row();
    const std::size_t groups = (c.height - first + 7) / 8;
    parallel_rows(groups + 1, [&](std::size_t g) {
      // Group 0 holds the rows above the region, which add nothing.
      const std::uint32_t begin = g == 0 ? 0 : first + 8 * static_cast<std::uint32_t>(g - 1);
      const std::uint32_t end = g == 0 ? first : std::min(begin + 8, c.height);
      for (std::uint32_t y = end; y-- > begin;) {
        const RowPair rows = row_pair(pair.test, y);
        pooled.add_row(y, rows.top.data(), rows.bottom.data());
      }
    });
    EXPECT_EQ(pooled.finish().value(), expected);
  }
}

TEST(SigmaTally, LargestPossibleErrorsDoNotOverflow) {
  // Every sample 0 against 65535 and back, in whole and partial blocks.
  const Planes zero = uniform_planes(21, 19, 0);
  const Planes full = uniform_planes(21, 19, 65535);
  for (const auto& [reference, test] : {std::pair{&zero, &full}, std::pair{&full, &zero}}) {
    const NoiseFit fit = constant_fit(1.0 / 12);
    const auto prepared = quality::SigmaReference::make(*reference, fit, 0, 0, 0).value();
    quality::SigmaTally tally(prepared);
    for (std::uint32_t y = 0; y < 19; ++y) {
      const RowPair rows = row_pair(*test, y);
      tally.add_row(y, rows.top.data(), rows.bottom.data());
    }
    const SigmaStats stats = tally.finish().value();
    EXPECT_EQ(stats, quality::sigma_stats(*reference, *test, fit, 0, 0, 0).value());
    EXPECT_DOUBLE_EQ(stats.rms, 65535 * std::sqrt(12.0));
  }
}

TEST(SigmaTally, RefusesToFinishWithRowsMissingAndFailsAsSigmaStats) {
  const FramePair pair = random_pair(40, 30, 5);
  const NoiseFit fit = constant_fit(4);
  const auto reference = quality::SigmaReference::make(pair.reference, fit, 2, 3, kBlack).value();
  EXPECT_EQ(reference.first_row(), 3u);
  EXPECT_EQ(reference.rows(), 24u);
  quality::SigmaTally tally(reference);
  for (std::uint32_t y = 0; y < 30; ++y) {
    if (y == 17) continue;
    const RowPair rows = row_pair(pair.test, y);
    tally.add_row(y, rows.top.data(), rows.bottom.data());
  }
  const Result<SigmaStats> missing = tally.finish();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "σ 統計缺少第 1 列區塊的畫面列");

  // The reference fails where sigma_stats fails.
  Planes torn = pair.reference;
  torn.samples[1].pop_back();
  const Planes empty = Planes::from_bayer({}, 0, 0).value();
  struct Case {
    const Planes* planes;
    NoiseFit fit;
    double black;
  };
  for (const Case& c :
       {Case{&torn, fit, kBlack}, Case{&empty, fit, kBlack},
        Case{&pair.reference, NoiseFit{-1, 4, 1, 64, FitKind::Linear}, kBlack}, Case{&pair.reference, fit, kNaN}}) {
    const auto made = quality::SigmaReference::make(*c.planes, c.fit, 0, 0, c.black);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              quality::sigma_stats(*c.planes, *c.planes, c.fit, 0, 0, c.black).error().message());
  }
}

// --------------------------------------------------------- bad input at the edge

TEST(Validation, MismatchedOrIncompletePlanesAreRefused) {
  const Planes ref = uniform_planes(100, 60, 1500);
  Planes torn = ref;
  torn.samples[2].pop_back();
  Planes empty;

  struct Case {
    const char* name;
    Planes test;
    std::string message;
  };
  const Case cases[] = {
      {"wider", uniform_planes(101, 60, 1500), "兩幀尺寸不同"},
      {"shorter", uniform_planes(100, 59, 1500), "兩幀尺寸不同"},
      {"empty", empty, "兩幀尺寸不同"},
      {"torn plane", torn, "平面資料不完整：第 3 個平面有 5999 個樣本，100 × 60 需要 6000 個"},
  };
  const NoiseFit fit = constant_fit(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<SigmaStats> stats = quality::sigma_stats(ref, c.test, fit, 0, 0, kBlack);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message(), c.message);
    const Result<SigmaMap> map = quality::sigma_field(ref, c.test, fit, 0, 0, kBlack);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message(), c.message);
    const Result<double> block = quality::block_sigma_squared(ref, c.test, 0, 8, 0, 8, 0, 4, kBlack);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().message(), c.message);
    // Swapped roles fail the same way.
    EXPECT_FALSE(quality::sigma_stats(c.test, ref, fit, 0, 0, kBlack));
  }
  const Result<NoiseFit> fit_torn = quality::fit_noise(torn, kBlack, kWhite);
  ASSERT_FALSE(fit_torn);
  EXPECT_EQ(fit_torn.error().message(), "平面資料不完整：第 3 個平面有 5999 個樣本，100 × 60 需要 6000 個");
}

TEST(Validation, EmptyRegionsHaveNoBlocks) {
  const Planes empty = Planes::from_bayer({}, 0, 0).value();
  const Result<SigmaStats> stats = quality::sigma_stats(empty, empty, constant_fit(1), 0, 0, kBlack);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "沒有可統計的區塊");
  const Result<SigmaMap> map = quality::sigma_field(empty, empty, constant_fit(1), 0, 0, kBlack);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message(), "沒有可統計的區塊");
}

TEST(Validation, NoiseModelsThatWouldGiveInfOrNanAreRefused) {
  // A predicted variance of 0, below 0 or NaN would turn errors into inf or
  // NaN statistics; every model from fit_noise has slope ≥ 0 and floor ≥ 1/12.
  const Planes ref = uniform_planes(16, 16, 1500);
  const Planes test = uniform_planes(16, 16, 1501);
  struct Case {
    double slope, offset, black;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, kBlack, "雜訊模型無效：gain 0、floor 0（gain 須為不小於 0 的有限數，floor 至少 1/12）"},
      {0, 0.08, kBlack, "雜訊模型無效：gain 0、floor 0.08（gain 須為不小於 0 的有限數，floor 至少 1/12）"},
      {-0.5, 10, kBlack, "雜訊模型無效：gain -0.5、floor 10（gain 須為不小於 0 的有限數，floor 至少 1/12）"},
      {kNaN, 10, kBlack, "雜訊模型無效：gain nan、floor 10（gain 須為不小於 0 的有限數，floor 至少 1/12）"},
      {0.5, kNaN, kBlack, "雜訊模型無效：gain 0.5、floor nan（gain 須為不小於 0 的有限數，floor 至少 1/12）"},
      {kInf, 10, kBlack, "雜訊模型無效：gain inf、floor 10（gain 須為不小於 0 的有限數，floor 至少 1/12）"},
      {0.5, kInf, kBlack, "雜訊模型無效：gain 0.5、floor inf（gain 須為不小於 0 的有限數，floor 至少 1/12）"},
      {0.5, 10, kNaN, "黑位 nan 不是有限的數值"},
      {0.5, 10, -kInf, "黑位 -inf 不是有限的數值"},
  };
  for (const Case& c : cases) {
    const NoiseFit fit{c.slope, c.offset, 1, 64, FitKind::Linear};
    for (const Error& error : {quality::sigma_stats(ref, test, fit, 0, 0, c.black).error(),
                               quality::sigma_field(ref, test, fit, 0, 0, c.black).error(),
                               quality::block_sigma_squared(ref, test, 0, 8, 0, 8, c.slope, c.offset, c.black).error()})
      EXPECT_EQ(error.message(), c.message);
  }
  // The smallest valid floor with the largest possible error stays finite.
  const Planes zero = uniform_planes(16, 16, 0);
  const Planes full = uniform_planes(16, 16, 65535);
  const SigmaStats stats = quality::sigma_stats(zero, full, constant_fit(1.0 / 12), 0, 0, 0).value();
  EXPECT_TRUE(std::isfinite(stats.rms));
  EXPECT_DOUBLE_EQ(stats.rms, 65535 * std::sqrt(12.0));
  // A huge but finite slope makes V infinite: the error reads as 0, not NaN.
  const SigmaStats flat = quality::sigma_stats(full, zero, NoiseFit{1e308, 1, 1, 64, FitKind::Linear}, 0, 0, 0).value();
  EXPECT_EQ(flat.rms, 0.0);
}

TEST(Validation, BlockRangesMustLieInsideThePlanes) {
  const Planes ref = uniform_planes(16, 12, 1500);
  struct Case {
    std::uint32_t x0, x1, y0, y1;
  };
  for (Case c : {Case{0, 17, 0, 8}, Case{0, 8, 0, 13}, Case{9, 8, 0, 8}, Case{0, 8, 5, 4},
                 Case{0xFFFFFFF0u, 0xFFFFFFFFu, 0, 1}}) {
    const Result<double> sum = quality::block_sigma_squared(ref, ref, c.x0, c.x1, c.y0, c.y1, 0, 1, kBlack);
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().message(),
              fmt::format("區塊範圍 x {}..{}、y {}..{} 超出 16 × 12 的平面", c.x0, c.x1, c.y0, c.y1));
  }
  EXPECT_EQ(quality::block_sigma_squared(ref, ref, 16, 16, 12, 12, 0, 1, kBlack).value(), 0.0);
}

// ------------------------------------------------------------- determinism

TEST(Determinism, OneThreadAndAllThreadsGiveBitIdenticalResults) {
  const std::uint32_t width = 2048, height = 1080;
  const auto bayer = synthetic_frame(width, height, 0.9, 25, 21);
  Rng rng(99);
  std::vector<std::uint16_t> damaged = bayer;
  for (std::size_t i = 0; i < damaged.size(); ++i)
    damaged[i] = static_cast<std::uint16_t>(
        std::clamp(damaged[i] + std::round((1 + (i / 4096) % 7) * rng.gaussian()), 0.0, 4095.0));

  struct Run {
    Planes ref, test;
    NoiseFit fit;
    SigmaStats stats;
    SigmaMap map;
  };
  auto run = [&](std::size_t threads) {
    set_pool_threads(threads);
    Run r;
    r.ref = Planes::from_bayer(bayer, width, height).value();
    r.test = Planes::from_bayer(damaged, width, height).value();
    r.fit = quality::fit_noise(r.ref, kBlack, kWhite).value();
    r.stats = quality::sigma_stats(r.ref, r.test, r.fit, 4, 4, kBlack).value();
    r.map = quality::sigma_field(r.ref, r.test, r.fit, 4, 4, kBlack).value();
    set_pool_threads(0);
    return r;
  };
  const Run one = run(1);
  const Run all = run(0);
  EXPECT_EQ(one.ref.samples, all.ref.samples);
  EXPECT_EQ(one.fit, all.fit);
  EXPECT_EQ(one.stats, all.stats);  // compared bit for bit
  EXPECT_EQ(one.map.values, all.map.values);
  EXPECT_EQ(one.map.stats, all.map.stats);
  EXPECT_GT(one.stats.rms, 0.0);
}

}  // namespace
}  // namespace marlet
