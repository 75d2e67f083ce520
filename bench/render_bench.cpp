// Rendering speed: the preview path (to_linear, render_region) and the export
// path (render_full_rgb48) on a 4096 × 2160 frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "marlet/src/render.hpp"

namespace {

constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 2160;
constexpr float kBlack = 1024;
constexpr float kWhite = 16383;

// A diagonal ramp from black to past white with sensor-like noise, so every
// part of the tone curve is exercised.
const std::vector<std::uint16_t>& frame() {
  static const std::vector<std::uint16_t> samples = [] {
    std::vector<std::uint16_t> s(std::size_t{kWidth} * kHeight);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 40);
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const float ramp = kBlack + (kWhite - kBlack) * 1.1f * (x + y) / (kWidth + kHeight);
        const float v = std::min(std::max(ramp + noise(rng), 0.0f), kWhite);
        s[std::size_t{y} * kWidth + x] = static_cast<std::uint16_t>(v);
      }
    return s;
  }();
  return samples;
}

const marlet::LinearImage& linear() {
  static const marlet::LinearImage image = *marlet::render::to_linear(frame(), kWidth, kHeight, 0, kBlack, kWhite);
  return image;
}

void BM_ToLinear(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(marlet::render::to_linear(frame(), kWidth, kHeight, 0, kBlack, kWhite));
}
BENCHMARK(BM_ToLinear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LookFrom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(marlet::render::look_from(linear(), kBlack, kWhite));
}
BENCHMARK(BM_LookFrom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderRegion(benchmark::State& state) {
  const marlet::RenderLook look = marlet::render::look_from(linear(), kBlack, kWhite);
  const auto width = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(marlet::render::render_region(linear(), look, {}, width));
}
BENCHMARK(BM_RenderRegion)->Arg(1200)->Arg(480)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderFullRgb48(benchmark::State& state) {
  const marlet::RenderLook look = marlet::render::look_from(linear(), kBlack, kWhite);
  const auto out_width = static_cast<std::uint32_t>(state.range(0));
  const auto out_height = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        marlet::render::render_full_rgb48(frame(), kWidth, kHeight, 0, look, out_width, out_height));
}
BENCHMARK(BM_RenderFullRgb48)
    ->Args({1920, 1080})
    ->Args({kWidth, kHeight})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same into one buffer kept across frames: the render alone, without the
// page faults of a fresh multi-megabyte allocation.
void BM_RenderFullRgb48Reused(benchmark::State& state) {
  const marlet::RenderLook look = marlet::render::look_from(linear(), kBlack, kWhite);
  const auto out_width = static_cast<std::uint32_t>(state.range(0));
  const auto out_height = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint8_t> frame_bytes;
  for (auto _ : state) {
    auto status =
        marlet::render::render_full_rgb48_into(frame(), kWidth, kHeight, 0, look, out_width, out_height, frame_bytes);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(frame_bytes.data());
  }
}
BENCHMARK(BM_RenderFullRgb48Reused)
    ->Args({1920, 1080})
    ->Args({kWidth, kHeight})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
