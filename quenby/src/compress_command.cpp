// compress: one clip in, a smaller clip out, every frame fitted to its
// target and every other byte carried over.
#include "quenby/src/compress_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "quenby/src/commands.hpp"
#include "quenby/src/compress_pipeline.hpp"
#include "marlet/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "quenby/src/events.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/parallel.hpp"
#include "marlet/src/rewrite.hpp"

namespace quenby {

namespace compression {

namespace {

using marlet::Result;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The target, or none for --lossless. The presets are the codec's own.
Result<std::optional<marlet::Target>> parse_target(const Args& args) {
  if (flag(args, "--lossless")) return std::nullopt;
  if (const auto preset = option(args, "--preset")) {
    // A lossless preset runs the rate control, which keeps every frame.
    if (*preset == "lossless") return marlet::Target::Percent(100.0);
    if (const auto target = marlet::Target::preset(*preset)) return *target;
    return marlet::fail("--preset 只有 lossless、light、medium、strong");
  }
  struct Numeric {
    const char* name;
    marlet::Target (*target)(double);
  };
  for (const Numeric numeric : {Numeric{"--sigma", marlet::Target::Sigma}, Numeric{"--bpp", marlet::Target::Bpp},
                                Numeric{"--percent", marlet::Target::Percent}}) {
    const auto text = option(args, numeric.name);
    if (!text) continue;
    const auto value = parse_number(*text);
    if (!value) return marlet::fail("{} 要是數字", numeric.name);
    // No size and no share of the source is 0 or less: said here rather
    // than as a rate control that cannot reach it.
    if (numeric.target != marlet::Target::Sigma && *value <= 0.0) return marlet::fail("{} 要大於 0", numeric.name);
    return numeric.target(*value);
  }
  return marlet::fail("要給 --lossless、--preset、--sigma、--bpp 或 --percent");
}

Result<Weights> parse_weights(std::string_view text) {
  std::vector<double> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const auto value = parse_number(piece);
    if (!value) return marlet::fail("--weights 要是三個數字，逗號分隔");
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (values.size() != 3 || std::any_of(values.begin(), values.end(), [](double v) { return v < 0.0; }))
    return marlet::fail("--weights 要是三個 ≥ 0 的數字：粗,中,細");
  return Weights{values[0], values[1], values[2]};
}

}  // namespace

bool operator==(const Options& a, const Options& b) {
  const auto fields = [](const Options& o) {
    return std::tie(o.json, o.quiet, o.output, o.lossless, o.rate.target, o.rate.cap_margin, o.rate.weights,
                    o.rate.black_level, o.rate.margin_x, o.rate.margin_y, o.rate.max_shift, o.jobs);
  };
  return fields(a) == fields(b);
}

std::size_t default_jobs(std::uint64_t cpus) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cpus / 2, 1, 4));
}

std::size_t frames_in_flight(const marlet::Target& target, std::size_t jobs) {
  if (target.is_size() || jobs < 3) return jobs;
  return jobs - 1;
}

Result<Options> parse_options(const std::optional<std::string>& second, const Args& args, std::uint64_t cpus,
                              const std::optional<std::string>& source) {
  Options options;
  options.json = flag(args, "--json");
  options.quiet = flag(args, "--quiet");

  if (const auto output = option(args, "--output"))
    options.output = *output;
  else if (second)
    options.output = *second;
  else
    return marlet::fail("缺輸出路徑");
  MARLET_TRY(marlet::rewrite::refuse_taken_output(options.output, source,
                                                  [] { return CANCELLED.load(std::memory_order_acquire); }));

  const std::optional<marlet::Target> target = MARLET_TRY(parse_target(args));
  options.lossless = !target;
  options.rate.target = target.value_or(marlet::Target::Percent(100.0));

  if (const auto text = option(args, "--black")) {
    const auto black = parse_number(*text);
    if (!black) return marlet::fail("--black 要是數字");
    options.rate.black_level = *black;
  }
  if (const auto text = option(args, "--max-shift")) {
    const auto shift = parse_int32(*text);
    if (!shift) return marlet::fail("--max-shift 要是整數");
    options.rate.max_shift = *shift;
  }
  if (const auto text = option(args, "--cap-margin")) {
    if (*text == "none") {
      options.rate.cap_margin.reset();
    } else {
      const auto margin = parse_int32(*text);
      if (!margin) return marlet::fail("--cap-margin 要是整數或 none");
      options.rate.cap_margin = *margin;
    }
  }
  if (const auto text = option(args, "--weights")) options.rate.weights = MARLET_TRY(parse_weights(*text));

  if (const auto text = option(args, "--jobs")) {
    const auto jobs = parse_unsigned(*text);
    if (!jobs || *jobs == 0) return marlet::fail("--jobs 要是正整數");
    // Each worker holds frames in memory; more than this only costs memory.
    if (*jobs > kMaxJobs) return marlet::fail("--jobs 最多 {}", kMaxJobs);
    options.jobs = static_cast<std::size_t>(*jobs);
  } else {
    options.jobs = default_jobs(cpus);
  }
  return options;
}

}  // namespace compression

namespace {

using compression::Clock;

// The summary's ratios: a share of nothing is shown as 0, never as NaN.
double ratio(double part, double whole) { return whole > 0.0 ? part / whole : 0.0; }

double bits_per_pixel(std::uint64_t bytes, const marlet::ImageHeader& image, std::uint64_t frames) {
  const double pixels = static_cast<double>(image.f_width) * image.f_height * static_cast<double>(frames);
  return ratio(static_cast<double>(bytes) * 8.0, pixels);
}

void report(const std::string& source, const compression::Options& options, const compression::Output& result,
            const marlet::ImageHeader& image, double seconds) {
  const marlet::RewriteStats& stats = result.stats;
  if (options.json) {
    emit(Json{
        {"backend", "CPU"},
        {"event", "done"},
        {"fps", static_cast<double>(stats.frames) / std::max(seconds, 0.000001)},
        {"frames", stats.frames},
        {"input", lossy_utf8(source)},
        {"input_bytes", stats.old_file_size},
        {"output", lossy_utf8(options.output)},
        {"output_bytes", stats.new_file_size},
        {"seconds", seconds},
    });
    return;
  }
  const double old_bytes = static_cast<double>(stats.old_video_bytes);
  const double change = ratio(static_cast<double>(stats.new_video_bytes) - old_bytes, old_bytes) * 100.0;
  std::string line = fmt::format(
      "已寫出 {}：{} 幀，視訊 {} → {} bytes（{:+.1f}%，{:.3f} → {:.3f} bpp），檔案 {} → {} bytes；QP 位移 min {} max "
      "{}，{} 幀原樣保留，平均每幀試 {:.1f} 個候選，{} 幀平行，{:.1f} 秒（{:.2f} fps）\n",
      options.output, stats.frames, stats.old_video_bytes, stats.new_video_bytes, change,
      bits_per_pixel(stats.old_video_bytes, image, stats.frames),
      bits_per_pixel(stats.new_video_bytes, image, stats.frames), stats.old_file_size, stats.new_file_size,
      result.min_shift.value_or(0), result.max_shift.value_or(0), result.untouched,
      static_cast<double>(result.attempts) / static_cast<double>(std::max<std::uint64_t>(stats.frames, 1)),
      options.jobs, seconds, ratio(static_cast<double>(stats.frames), seconds));
  print_line(line);
}

}  // namespace

Status compress(const std::string& source, const std::optional<std::string>& second, const Args& args) {
  const std::uint64_t cpus = usable_cpus();
  const compression::Options options = MARLET_TRY(compression::parse_options(second, args, cpus, source));

  const marlet::VideoClip opened = MARLET_TRY(marlet::open_video_clip(source));
  const marlet::Container& clip = opened.container;
  const marlet::Track& video = *opened.video;
  const marlet::ImageHeader& image = opened.image;
  marlet::RateSettings settings = options.rate;
  settings.margin_x = marlet::border_margin(image.f_width, video.width);
  settings.margin_y = marlet::border_margin(image.f_height, video.height);

  const std::size_t total = video.sample_sizes.size();
  std::size_t frames_to_encode = total;
  if (const auto text = option(args, "--limit")) {
    const auto limit = parse_unsigned(*text);
    if (!limit) return marlet::fail("--limit 要是整數");
    frames_to_encode = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, total));
  }
  if (options.lossless) frames_to_encode = 0;
  std::vector<std::uint64_t> offsets = MARLET_TRY(video.sample_offsets());

  compression::Input input;
  input.container = &clip;
  input.output = options.output;
  input.sample_offsets = std::move(offsets);
  input.frames_to_encode = frames_to_encode;
  input.jobs = options.jobs;
  input.frames_in_flight = compression::frames_in_flight(settings.target, options.jobs);
  input.json = options.json;
  input.quiet = options.quiet;
  input.cancelled = &CANCELLED;
  input.reporter = compression::standard_reporter();
  input.work = [&image, &settings](std::size_t, std::span<const std::uint8_t> source,
                                   std::optional<marlet::WarmHint> hint) -> marlet::Result<marlet::FrameOutcome> {
    const marlet::DecodedFrame frame = MARLET_TRY(marlet::frame::decode_frame(image, source));
    return marlet::rate::compress_frame(frame, source, settings, hint);
  };
  const compression::Output result = MARLET_TRY(compression::run(input));
  const double seconds = std::chrono::duration<double>(Clock::now() - result.start.value_or(Clock::now())).count();
  report(source, options, result, image, seconds);
  return {};
}

}  // namespace quenby
