// Rate control on 4096 × 2160 kit frames of the synthetic scene (real coded
// content with sensor noise): a whole fit per target, cold (no hint) on
// frame 0 and warm on frame 1 with frame 0's answer as the hint, next to
// the decode and encode of one frame that a fit is measured against. The
// "attempts" counter is the number of candidates tried.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "marlet/src/crx/quant.hpp"
#include "marlet/src/frame.hpp"
#include "testkit/src/frame_builder.hpp"
#include "marlet/src/rate.hpp"
#include "marlet/src/requant.hpp"
#include "testkit/src/scene.hpp"

namespace {

using namespace marlet;

struct KitFrame {
  std::vector<std::uint8_t> bytes;
  DecodedFrame decoded;
};

struct Frames {
  ImageHeader image;
  KitFrame frames[2];
};

const Frames& frames() {
  static const Frames f = [] {
    testkit::ImageParams params;
    params.f_width = 4096;
    params.f_height = 2160;
    params.levels = 3;
    Frames out;
    out.image = ImageHeader::parse(testkit::cmp1_payload(params)).value();
    for (std::uint32_t i = 0; i < 2; ++i) {
      testkit::CodedFrame coded = testkit::coded_scene_frame(params, 1, i, {0, 0, 0, 0, 0, 0}).value();
      out.frames[i].bytes = std::move(coded.bytes);
      out.frames[i].decoded = std::move(coded.decoded);
    }
    return out;
  }();
  return f;
}

// CPU time of the whole process (all pool threads), so that a busy machine
// shows the work done rather than the wait, and its minor page faults
// (fresh memory is expensive on virtual machines).
struct Usage {
  double cpu_ms;
  double faults;
};

Usage process_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
}

// Sets "cpu_ms" and "faults" per iteration since `start`.
void report_usage(benchmark::State& state, Usage start) {
  const Usage now = process_usage();
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = (now.cpu_ms - start.cpu_ms) / n;
  state.counters["faults"] = (now.faults - start.faults) / n;
}

void BM_RateBaselineDecode(benchmark::State& state) {
  const Frames& f = frames();
  const Usage start = process_usage();
  for (auto _ : state) benchmark::DoNotOptimize(frame::decode_frame(f.image, f.frames[0].bytes));
  report_usage(state, start);
  state.counters["bpp"] = f.frames[0].bytes.size() * 8.0 / (4096.0 * 2160.0);
}
BENCHMARK(BM_RateBaselineDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RateBaselineEncode(benchmark::State& state) {
  const Frames& f = frames();
  const Usage start = process_usage();
  for (auto _ : state) benchmark::DoNotOptimize(frame::encode_frame(f.frames[0].decoded));
  report_usage(state, start);
}
BENCHMARK(BM_RateBaselineEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// A candidate as the size search makes one: the frame's own fields, a
// shift, an eighth-step and the default cap.
Quantization candidate(const DecodedFrame& frame, std::int64_t shift, std::uint32_t eighth_step) {
  Quantization q = Quantization::original(frame);
  q.shift = static_cast<std::int32_t>(shift);
  q.eighth_step = eighth_step;
  q.cap_level = q.shift + kCapMargin + rate::qp_median(frame.qp_table);
  return q;
}

void BM_RequantApply(benchmark::State& state) {
  const Frames& f = frames();
  const Quantization q = candidate(f.frames[0].decoded, state.range(0), 3);
  const Usage start = process_usage();
  for (auto _ : state) benchmark::DoNotOptimize(requant::apply(f.frames[0].decoded, q));
  report_usage(state, start);
}
BENCHMARK(BM_RequantApply)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The requantizer alone: every row of every subband of a frame rounded to
// a candidate's steps into one row buffer, as a size trial does.
void BM_RequantizeRows(benchmark::State& state) {
  const DecodedFrame& frame = frames().frames[0].decoded;
  const Quantization q = candidate(frame, state.range(0), 4);
  const std::uint32_t levels = frame.image.levels;
  const auto old_steps =
      crx::quant::make_q_steps(levels, frame.qp_table, frame.header.plane_width, frame.header.plane_height).value();
  const auto wq = crx::quant::qp_columns(frame.header.plane_width);
  const auto new_steps = crx::quant::make_q_steps(levels, q.shifted_table(frame.qp_table, wq).value(),
                                                  frame.header.plane_width, frame.header.plane_height)
                             .value();
  std::vector<std::int32_t> row(frame.header.plane_width);
  const Usage start = process_usage();
  for (auto _ : state) {
    for (std::size_t p = 0; p < frame.coefficients.size(); ++p)
      for (std::size_t k = 0; k < frame.coefficients[p].size(); ++k) {
        const std::size_t level = crx::quant::level_of(k);
        const auto& band = frame.header.planes[p].bands[k];
        const auto r = requant::BandRequantizer::make(frame.coefficients[p][k], band, old_steps[level], q.bands[p][k],
                                                      new_steps[level])
                           .value();
        for (std::size_t y = 0; y < band.height; ++y) benchmark::DoNotOptimize(r.row(y, row.data()));
      }
    benchmark::ClobberMemory();
  }
  report_usage(state, start);
}
BENCHMARK(BM_RequantizeRows)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One size trial as compress makes it (the frame's own step tables made
// once beforehand): the length of a candidate counted to the end, at a fine
// shift (most coefficients stay), a middle and a coarse one (most become 0).
void BM_EncodedLength(benchmark::State& state) {
  const DecodedFrame& frame = frames().frames[0].decoded;
  const Quantization q = candidate(frame, state.range(0), 4);
  const auto own = requant::FrameSteps::make(frame).value();
  const Usage start = process_usage();
  for (auto _ : state) benchmark::DoNotOptimize(requant::encoded_length(frame, q, UINT64_MAX, &own));
  report_usage(state, start);
}
BENCHMARK(BM_EncodedLength)->Arg(1)->Arg(5)->Arg(11)->Unit(benchmark::kMillisecond)->UseRealTime();

// The kit's scene codes at about 1.85 bits per pixel, like a camera's
// frames, so Bpp 3.0 already holds (no candidate); Bpp 1.2 makes the size
// search work. Its quantization is close to the noise already: shift 1
// measures σ 0.89, so Sigma 0.8 ends at shift 0 with the source frame, and
// Sigma 1.5 shows a σ fit.
Target target_of(int which) {
  switch (which) {
    case 0: return Target::Percent(55);
    case 1: return Target::Bpp(3.0);
    case 2: return Target::Bpp(1.2);
    case 3: return Target::Sigma(0.8);
    default: return Target::Sigma(1.5);
  }
}

// Arg 0: target (Percent 55, Bpp 3.0, Bpp 1.2, Sigma 0.8, Sigma 1.5); arg 1:
// 0 = frame 0 cold, 1 = frame 1 warm with frame 0's answer.
void BM_CompressFrame(benchmark::State& state) {
  const Frames& f = frames();
  RateSettings settings;
  settings.target = target_of(static_cast<int>(state.range(0)));
  const bool warm = state.range(1) != 0;
  std::optional<WarmHint> hint;
  if (warm) hint = rate::compress_frame(f.frames[0].decoded, f.frames[0].bytes, settings, std::nullopt).value().hint();
  const KitFrame& k = f.frames[warm ? 1 : 0];
  FrameOutcome last;
  const Usage start = process_usage();
  for (auto _ : state) {
    auto outcome = rate::compress_frame(k.decoded, k.bytes, settings, hint);
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      return;
    }
    last = std::move(*outcome);
  }
  report_usage(state, start);
  state.SetLabel(settings.target.debug_text() + (warm ? " warm" : " cold"));
  state.counters["attempts"] = last.attempts;
  state.counters["shift"] = last.qp_shift;
  state.counters["eighth"] = last.eighth_step;
  state.counters["ratio"] = static_cast<double>(last.frame_bytes.size()) / k.bytes.size();
  if (last.measured_sigma) state.counters["sigma"] = *last.measured_sigma;
}
BENCHMARK(BM_CompressFrame)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
