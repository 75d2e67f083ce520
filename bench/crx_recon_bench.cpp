// Reconstruction kernels on a 4096 × 2160 frame (planes 2048 × 1080, three
// levels): dequantization, inverse wavelet and Bayer assembly.
#include <benchmark/benchmark.h>

#include <random>

#include "marlet/src/crx/convert.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/crx/idwt.hpp"
#include "marlet/src/crx/quant.hpp"
#include "marlet/src/parallel.hpp"

namespace {

using namespace marlet::crx;

// Each plane has a quarter of a 4096 × 2160 frame's pixels, and SetItemsProcessed counts in these
// pixels, so one plane counts 2048 × 1080 = 2,211,840 items per iteration.
constexpr std::size_t kPlaneW = 2048, kPlaneH = 1080;
constexpr std::uint32_t kLevels = 3;

// One synthetic plane: the subband geometry, the quantized values of each subband at the same
// index as its header, and the step tables that table_of picks from.
struct Frame {
  std::vector<header::BandHeader> bands;
  std::vector<std::vector<std::int32_t>> coefficients;  // one plane's subbands
  std::vector<quant::QStep> steps;
};

const Frame& frame() {
  // Built once on first use, so every benchmark and all four parallel tasks read the same frame;
  // it has 1 + 3 × 3 = 10 subbands.
  static const Frame f = [] {
    Frame f;
    f.bands.resize(1 + 3 * kLevels);
    (void)header::set_band_geometry(f.bands, kLevels, kPlaneW, kPlaneH);
    std::mt19937 rng(1);
    std::geometric_distribution<int> magnitude(0.6);
    for (std::size_t s = 0; s < f.bands.size(); ++s) {
      auto& b = f.bands[s];
      // Subband 0 gets multiplier 0, and the others double every three indices: s = 1–2 give 4, s
      // = 3–5 give 8, s = 6–8 give 16 and s = 9 gives 32.
      b.quantizer_multiplier = s == 0 ? 0 : 4u << (s / 3);
      b.quantizer_base = s < 4 ? 1 : 0;
      std::vector<std::int32_t> c(b.width * b.height);
      // Subband 0 holds values 2000–2063. The others get a random sign times a geometric magnitude
      // with p = 0.6, so about 60% of them are zero.
      for (auto& v : c) v = s == 0 ? 2000 + static_cast<int>(rng() % 64) : (rng() % 2 ? 1 : -1) * magnitude(rng);
      f.coefficients.push_back(std::move(c));
    }
    // One QP for each cell of the grid sized by qp_columns and qp_rows, each one from 30 to 41.
    std::vector<std::int32_t> qp(quant::qp_columns(kPlaneW) * quant::qp_rows(kPlaneH));
    for (auto& q : qp) q = 30 + static_cast<int>(rng() % 12);
    f.steps = *quant::make_q_steps(kLevels, qp, kPlaneW, kPlaneH);
    return f;
  }();
  return f;
}

// Maps a subband to its level's table: s = 0 and s = 1–3 use table 0, s = 4–6 use table 1 and s =
// 7–9 use table 2.
const quant::QStep& table_of(std::size_t s) { return frame().steps[s == 0 ? 0 : (s - 1) / 3]; }

// Dequantizes all ten subbands again on each call and returns fresh vectors, so each timed
// iteration that calls it does the full work.
std::vector<std::vector<std::int32_t>> dequantized_plane() {
  std::vector<std::vector<std::int32_t>> out;
  for (std::size_t s = 0; s < frame().bands.size(); ++s)
    out.push_back(quant::dequantize(frame().coefficients[s], frame().bands[s], table_of(s)));
  return out;
}

// Width and height of each subband in header order, which is the order idwt::inverse takes them
// in.
std::vector<idwt::Size> sizes() {
  std::vector<idwt::Size> out;
  for (const auto& b : frame().bands) out.push_back({b.width, b.height});
  return out;
}

void BM_DequantizePlane(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dequantized_plane());
  state.SetItemsProcessed(state.iterations() * kPlaneW * kPlaneH);
}
BENCHMARK(BM_DequantizePlane)->Unit(benchmark::kMillisecond);

void BM_InversePlane(benchmark::State& state) {
  const auto bands = dequantized_plane();
  const auto s = sizes();
  // The input is dequantized once before the loop, so only the inverse wavelet is timed.
  for (auto _ : state) benchmark::DoNotOptimize(idwt::inverse(bands, s, kPlaneW, kPlaneH));
  state.SetItemsProcessed(state.iterations() * kPlaneW * kPlaneH);
}
BENCHMARK(BM_InversePlane)->Unit(benchmark::kMillisecond);

void BM_BayerAssembly(benchmark::State& state) {
  const auto plane = *idwt::inverse(dequantized_plane(), sizes(), kPlaneW, kPlaneH);
  // The same rebuilt plane is passed as all four planes, and items count all of them: 4 × 2048 ×
  // 1080.
  const std::vector<std::vector<std::int32_t>> planes(4, plane);
  header::ImageHeader image;
  image.median_bits = 12;
  for (auto _ : state) benchmark::DoNotOptimize(convert::planes_to_bayer_sized(image, planes, kPlaneW, kPlaneH));
  state.SetItemsProcessed(state.iterations() * 4 * kPlaneW * kPlaneH);
}
// The reported time is wall-clock time, not the CPU time of this thread.
BENCHMARK(BM_BayerAssembly)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the frame layer does after entropy decoding: four planes in parallel
// (dequantize every subband, inverse wavelet), then the assembly.
void BM_ReconstructFrame(benchmark::State& state) {
  header::ImageHeader image;
  image.median_bits = 12;
  const auto s = sizes();
  for (auto _ : state) {
    // Four tasks each dequantize and invert a plane from the shared frame. Wall time is reported
    // because this work runs off the benchmark thread.
    auto planes =
        marlet::parallel_map(4, [&](std::size_t) { return idwt::inverse(dequantized_plane(), s, kPlaneW, kPlaneH); });
    benchmark::DoNotOptimize(convert::planes_to_bayer_sized(image, *planes, kPlaneW, kPlaneH));
  }
  state.SetItemsProcessed(state.iterations() * 4 * kPlaneW * kPlaneH);
}
BENCHMARK(BM_ReconstructFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
