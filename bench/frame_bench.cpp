// The frame layer on the kit's 4K frame, on the shared pool with all cores:
// decode, rebuild, both together (the export and preview path), both in one
// pass (the decode command), encode (the
// compress path) and the reduced decodes of thumbnails and develop frames.
// Frames per second are the items per second.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "marlet/src/frame.hpp"
#include "bench/kit_frame.hpp"

namespace {

using bench::kit_frame;

// Processor time of the whole process (every pool thread, user and system):
// on a shared machine the wall time depends on the neighbours, this does not.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return 1e3 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_usec);
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct CpuClock {
  double start = process_cpu_ms();
};

void frames(benchmark::State& state, const CpuClock& clock) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["MB/frame"] = static_cast<double>(kit_frame().bytes.size()) / 1e6;
  state.counters["cpu_ms/frame"] = (process_cpu_ms() - clock.start) / static_cast<double>(state.iterations());
}

void BM_FrameDecode(benchmark::State& state) {
  const auto& f = kit_frame();
  const CpuClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(marlet::frame::decode_frame(f.image, f.bytes));
  frames(state, clock);
}
BENCHMARK(BM_FrameDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameReconstruct(benchmark::State& state) {
  const auto& f = kit_frame();
  const CpuClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(marlet::frame::reconstruct(f.decoded));
  frames(state, clock);
}
BENCHMARK(BM_FrameReconstruct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameDecodeAndReconstruct(benchmark::State& state) {
  const auto& f = kit_frame();
  const CpuClock clock;
  for (auto _ : state) {
    auto decoded = marlet::frame::decode_frame(f.image, f.bytes);
    benchmark::DoNotOptimize(marlet::frame::reconstruct(*decoded));
  }
  frames(state, clock);
}
BENCHMARK(BM_FrameDecodeAndReconstruct)->Unit(benchmark::kMillisecond)->UseRealTime();

// The one pass of the decode command: rows decoded as the wavelet asks,
// into a picture buffer made once.
void BM_FrameDecodeInto(benchmark::State& state) {
  const auto& f = kit_frame();
  std::vector<std::uint16_t> picture(std::size_t{f.image.f_width} * f.image.f_height);
  const CpuClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(marlet::frame::decode_into(f.image, f.bytes, picture));
  frames(state, clock);
}
BENCHMARK(BM_FrameDecodeInto)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameEncode(benchmark::State& state) {
  const auto& f = kit_frame();
  const auto check = marlet::frame::encode_frame(f.decoded);
  if (!check || *check != f.bytes) {
    state.SkipWithError("re-encoded frame differs");
    return;
  }
  const CpuClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(marlet::frame::encode_frame(f.decoded));
  frames(state, clock);
}
BENCHMARK(BM_FrameEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: wavelet levels dropped (scale 2, 4, 8).
void BM_FrameDecodeReduced(benchmark::State& state) {
  const auto& f = kit_frame();
  const auto drop = static_cast<std::uint32_t>(state.range(0));
  const CpuClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(marlet::frame::decode_reduced(f.image, f.bytes, drop, 1.0));
  frames(state, clock);
}
BENCHMARK(BM_FrameDecodeReduced)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A develop frame's crop reaching a third of the way down, one level dropped.
void BM_FrameDecodeReducedTopThird(benchmark::State& state) {
  const auto& f = kit_frame();
  const CpuClock clock;
  for (auto _ : state) benchmark::DoNotOptimize(marlet::frame::decode_reduced(f.image, f.bytes, 1, 1.0 / 3));
  frames(state, clock);
}
BENCHMARK(BM_FrameDecodeReducedTopThird)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
