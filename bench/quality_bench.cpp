// Noise model and σ statistics on a 4096 × 2160 frame: the splitting and the
// statistics run once per σ-target candidate of rate control, the fit once
// per frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "marlet/src/quality.hpp"
#include "marlet/src/rate.hpp"

namespace {

using namespace marlet;

constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 2160;

// A frame with smooth content and noise that grows with the level, and a
// second one that differs from it by a few levels, like a requantized frame.
struct Frames {
  std::vector<std::uint16_t> reference, test;
};

const Frames& frames() {
  static const Frames f = [] {
    Frames out;
    out.reference.resize(std::size_t{kWidth} * kHeight);
    out.test.resize(out.reference.size());
    std::uint64_t state = 12345;
    auto noise = [&] {  // roughly unit-variance, cheap: sum of uniforms
      double s = 0;
      for (int i = 0; i < 4; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        s += static_cast<double>(state >> 11) * 0x1.0p-53;
      }
      return (s - 2.0) * 1.732;
    };
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const double signal = 2500.0 * (0.5 + 0.5 * std::sin(x * 0.002) * std::cos(y * 0.003));
        const double v = 1024 + signal + std::sqrt(20 + 0.6 * signal) * noise();
        const std::size_t i = std::size_t{y} * kWidth + x;
        out.reference[i] = static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 4095.0));
        out.test[i] = static_cast<std::uint16_t>(std::clamp(std::round(v + 6 * noise()), 0.0, 4095.0));
      }
    return out;
  }();
  return f;
}

void BM_PlanesFromBayer(benchmark::State& state) {
  const Frames& f = frames();
  for (auto _ : state) {
    Result<Planes> planes = Planes::from_bayer(f.reference, kWidth, kHeight);
    benchmark::DoNotOptimize(planes);
  }
}
BENCHMARK(BM_PlanesFromBayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FitNoise(benchmark::State& state) {
  const Planes planes = Planes::from_bayer(frames().reference, kWidth, kHeight).value();
  for (auto _ : state) {
    Result<NoiseFit> fit = quality::fit_noise(planes, kBlackLevel, 4095.0);
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_FitNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigmaStats(benchmark::State& state) {
  const Planes reference = Planes::from_bayer(frames().reference, kWidth, kHeight).value();
  const Planes test = Planes::from_bayer(frames().test, kWidth, kHeight).value();
  const NoiseFit fit = quality::fit_noise(reference, kBlackLevel, 4095.0).value();
  for (auto _ : state) {
    Result<SigmaStats> stats = quality::sigma_stats(reference, test, fit, 4, 4, 1024.0);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_SigmaStats)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a σ trial measures as its rows are made: the picture rows of the
// test frame against the reference prepared once.
void BM_SigmaTally(benchmark::State& state) {
  const Planes reference = Planes::from_bayer(frames().reference, kWidth, kHeight).value();
  const NoiseFit fit = quality::fit_noise(reference, kBlackLevel, 4095.0).value();
  const auto prepared = quality::SigmaReference::make(reference, fit, 4, 4, 1024.0).value();
  const std::uint16_t* test = frames().test.data();
  for (auto _ : state) {
    quality::SigmaTally tally(prepared);
    for (std::size_t y = 0; y < kHeight / 2; ++y) tally.add_row(y, test + 2 * y * kWidth, test + (2 * y + 1) * kWidth);
    Result<SigmaStats> stats = tally.finish();
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_SigmaTally)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigmaReference(benchmark::State& state) {
  const Planes reference = Planes::from_bayer(frames().reference, kWidth, kHeight).value();
  const NoiseFit fit = quality::fit_noise(reference, kBlackLevel, 4095.0).value();
  for (auto _ : state) {
    auto prepared = quality::SigmaReference::make(reference, fit, 4, 4, 1024.0);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_SigmaReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigmaField(benchmark::State& state) {
  const Planes reference = Planes::from_bayer(frames().reference, kWidth, kHeight).value();
  const Planes test = Planes::from_bayer(frames().test, kWidth, kHeight).value();
  const NoiseFit fit = quality::fit_noise(reference, kBlackLevel, 4095.0).value();
  for (auto _ : state) {
    Result<SigmaMap> map = quality::sigma_field(reference, test, fit, 4, 4, 1024.0);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_SigmaField)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
