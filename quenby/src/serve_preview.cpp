// Before/after previews of a compression target, and white balance picked
// from a point of a frame.
#include <algorithm>
#include <bit>
#include <cmath>
#include <variant>

#include "marlet/src/numeric.hpp"
#include "common/preview_image_names.hpp"
#include "marlet/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/quality.hpp"
#include "marlet/src/rate.hpp"
#include "quenby/src/serve.hpp"
#include "quenby/src/serve_state.hpp"

namespace serve {

namespace image_names = kestrune::preview_image_names;

namespace {

// Float to integer as the wire numbers need it: truncation, NaN as 0.
std::int64_t truncate(double value) { return marlet::saturate_cast<std::int64_t>(value); }

}  // namespace

// Reads request["target"], which must be a non-empty object with a string "kind". bpp, percent and
// sigma need a numeric "value", and preset needs a name. Lossless, as a kind or as a preset name,
// gives an empty optional, which apply takes as keeping the source's own samples.
Result<std::optional<marlet::Target>> target_from(const Json& request) {
  // A request that is not an object is treated as having no target rather than being searched.
  const auto found = request.is_object() ? request.find("target") : request.end();
  if (found == request.end() || !found->is_object() || found->empty()) return marlet::fail("不明的壓縮量");
  const Json& target = *found;
  const std::optional<std::string> kind = string_key(target, "kind");
  if (!kind) return marlet::fail("不明的壓縮量");
  const std::optional<double> number = number_key(target, "value");
  if (*kind == "bpp") {
    if (!number) return marlet::fail("bpp 需要數值");
    return marlet::Target::Bpp(*number);
  }
  if (*kind == "percent") {
    if (!number) return marlet::fail("percent 需要數值");
    return marlet::Target::Percent(*number);
  }
  if (*kind == "sigma") {
    if (!number) return marlet::fail("sigma 需要數值");
    return marlet::Target::Sigma(*number);
  }
  if (*kind == "preset") {
    const std::optional<std::string> name = string_key(target, "value");
    if (!name) return marlet::fail("preset 需要名稱");
    // Checked before the preset table, so "lossless" needs no entry there.
    if (*name == "lossless") return std::optional<marlet::Target>();
    const std::optional<marlet::Target> preset = marlet::Target::preset(*name);
    if (!preset) return marlet::fail("不明的預設：{}", *name);
    return preset;
  }
  if (*kind == "lossless") return std::optional<marlet::Target>();
  return marlet::fail("不明的壓縮量");
}

namespace {

// Border of the coded frame around the displayed picture, in plane samples.
Result<std::unique_ptr<Server::Source>> load_source(const std::string& path, std::uint64_t frame) {
  // Decodes one frame in full and keeps each stage that later steps read: the raw bytes for
  // recompression, the decoded frame, the reconstructed samples, the linear before image, its
  // look, the Bayer planes and, when the fit succeeds, a noise model.
  const marlet::Container clip = MARLET_TRY(open_clip(path));
  const marlet::VideoHeader video = MARLET_TRY(marlet::video_header(clip));
  const marlet::Track* track = video.track;
  const marlet::ImageHeader& header = video.image;
  // Not empty: video_header refused a clip without frames.
  const std::vector<std::uint64_t> offsets = MARLET_TRY(track->sample_offsets());

  auto source = std::make_unique<Server::Source>();
  source->path = path_key(path);
  source->frame_count = offsets.size();
  // A frame past the end falls back to the last one; preview's reuse test relies on this clamp.
  source->index = std::min<std::uint64_t>(frame, offsets.size() - 1);
  source->header = header;
  source->display_width = track->width;
  source->display_height = track->height;
  source->frame_bytes = MARLET_TRY(clip.read_at(offsets[source->index], track->sample_sizes[source->index]));
  source->decoded = MARLET_TRY(marlet::frame::decode_frame(header, source->frame_bytes));
  source->samples = MARLET_TRY(marlet::frame::reconstruct(source->decoded));

  const auto black = static_cast<float>(kBlack);
  const auto white = static_cast<float>(marlet::white_level(header));
  source->before = MARLET_TRY(
      marlet::render::to_linear(source->samples, header.f_width, header.f_height, header.cfa_layout, black, white));
  // The look is derived from the before image and applied to both previews, so any difference
  // between them comes from the codec.
  source->look = marlet::render::look_from(source->before, black, white);
  // These planes feed the noise fit here, and in apply they are the reference that the σ map
  // compares against.
  source->planes = MARLET_TRY(marlet::Planes::from_bayer(source->samples, header.f_width, header.f_height));
  // A frame too uniform or too clipped for a noise model still previews; it
  // only has no σ map.
  if (Result<marlet::NoiseFit> fit = marlet::quality::fit_noise(source->planes, kBlack, white)) source->noise = *fit;
  return source;
}

Json stats_json(const marlet::SigmaStats& stats) {
  Json out = Json::object();
  out["above_1"] = stats.above_1;
  out["above_2"] = stats.above_2;
  out["blocks"] = stats.blocks;
  out["max"] = stats.max;
  out["p99"] = stats.p99;
  out["rms"] = stats.rms;
  return out;
}

Json noise_json(const marlet::NoiseFit& fit) {
  Json out = Json::object();
  out["bins"] = fit.bins;
  out["blocks"] = fit.blocks;
  // The fit's offset and slope go out as floor and gain.
  out["floor"] = fit.offset;
  out["gain"] = fit.slope;
  out["kind"] = fit.kind == marlet::FitKind::Linear ? "linear" : "constant";
  return out;
}

}  // namespace

// Builds the after image for a target and caches it in output_, keyed by the target's debug text.
// An output made without σ is rebuilt in full, compression included, once σ is asked for.
marlet::Status Server::apply(const std::optional<marlet::Target>& target, bool want_sigma) {
  if (!source_) return marlet::fail("沒有載入的幀");
  std::string key = marlet::debug_text(target);
  // A cached failure of the σ map counts as computed.
  if (output_ && output_->key == key && (!want_sigma || !std::holds_alternative<std::monostate>(output_->sigma)))
    return {};

  const Source& source = *source_;
  const marlet::ImageHeader& header = source.header;
  // The margins between the coded and displayed sizes go both to rate control and to the σ map.
  const std::uint64_t margin_x = marlet::border_margin(header.f_width, source.display_width);
  const std::uint64_t margin_y = marlet::border_margin(header.f_height, source.display_height);

  auto output = std::make_unique<Output>();
  output->key = std::move(key);
  std::vector<std::uint16_t> compressed;  // stays empty for lossless: the source's samples stand
  if (target) {
    // The codec's defaults, as compress without options has them.
    marlet::RateSettings settings;
    settings.target = *target;
    settings.margin_x = margin_x;
    settings.margin_y = margin_y;
    // The compressed frame is decoded and reconstructed again, so the after image comes from the
    // bytes that would be written.
    const marlet::FrameOutcome outcome =
        MARLET_TRY(marlet::rate::compress_frame(source.decoded, source.frame_bytes, settings, std::nullopt));
    const marlet::DecodedFrame decoded = MARLET_TRY(marlet::frame::decode_frame(header, outcome.frame_bytes));
    compressed = MARLET_TRY(marlet::frame::reconstruct(decoded));
    // Sizes are frame byte counts; lossless reports the size of the source frame itself.
    output->size = outcome.frame_bytes.size();
  } else {
    output->size = source.frame_bytes.size();
  }
  const std::vector<std::uint16_t>& samples = target ? compressed : source.samples;

  const auto white = static_cast<float>(marlet::white_level(header));
  output->after = MARLET_TRY(marlet::render::to_linear(samples, header.f_width, header.f_height, header.cfa_layout,
                                                       static_cast<float>(kBlack), white));
  if (want_sigma) {
    if (!source.noise) {
      // Without a noise model, the σ slot holds a message instead of a map, and either one counts
      // as computed for caching.
      output->sigma = std::string("畫面可用的區塊太少，無法估計雜訊");
    } else {
      // The compression itself is done; a σ map that cannot be made is only
      // reported beside the images.
      Result<marlet::SigmaMap> map = [&]() -> Result<marlet::SigmaMap> {
        // The test planes come from the after samples, so the σ map measures what compression
        // changed.
        const marlet::Planes test = MARLET_TRY(marlet::Planes::from_bayer(samples, header.f_width, header.f_height));
        return marlet::quality::sigma_field(source.planes, test, *source.noise, margin_x, margin_y, kBlack);
      }();
      if (map)
        output->sigma = std::move(*map);
      else
        output->sigma = map.error().message();
    }
  }
  // Every failing step above returns before this point, which leaves the previous output_ in
  // place.
  output_ = std::move(output);
  ++counters_.compressions;
  return {};
}

Result<Json> Server::preview(const Json& request) {
  const std::string path = MARLET_TRY(required_string(request, "path"));
  const std::string out_dir = MARLET_TRY(required_string(request, "out_dir"));
  // A missing frame means the first frame; a missing width means 1200, capped to fit 32 bits.
  const std::uint64_t frame = count_key(request, "frame").value_or(0);
  const std::optional<marlet::Target> target = MARLET_TRY(target_from(request));
  const marlet::Crop crop = MARLET_TRY(crop_from(request));
  const auto width =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(count_key(request, "width").value_or(1200), UINT32_MAX));
  const bool want_sigma = flag_key(request, "sigma");

  // The loaded frame serves again for the same path and index. It also serves when the requested
  // frame lies past the end and the last frame, which load_source would clamp to, is already
  // loaded.
  const bool reuse =
      source_ && source_->path == path_key(path) &&
      (source_->index == frame || (frame >= source_->frame_count && source_->index + 1 == source_->frame_count));
  if (!reuse) {
    // source_ is swapped only after a load succeeds, and the old output_ belongs to the old frame,
    // so it is dropped.
    std::unique_ptr<Source> loaded = MARLET_TRY(load_source(path, frame));
    source_ = std::move(loaded);
    output_.reset();
    ++counters_.source_loads;
  }
  MARLET_TRY(apply(target, want_sigma));

  const Source& source = *source_;
  const Output& output = *output_;
  // Both images use the source's look, crop and width; the reply takes its width and height from
  // before.
  const marlet::RgbaImage before = MARLET_TRY(marlet::render::render_region(source.before, source.look, crop, width));
  const marlet::RgbaImage after = MARLET_TRY(marlet::render::render_region(output.after, source.look, crop, width));
  std::string before_path = MARLET_TRY(images_.write(out_dir, image_names::kBefore, before.bytes));
  std::string after_path = MARLET_TRY(images_.write(out_dir, image_names::kAfter, after.bytes));

  Json reply = Json::object();
  reply["after"] = std::move(after_path);
  reply["before"] = std::move(before_path);
  reply["frames"] = source.frame_count;
  reply["height"] = before.height;
  reply["output_frame_bytes"] = output.size;
  reply["source_frame_bytes"] = source.frame_bytes.size();
  reply["width"] = before.width;
  if (!want_sigma) return reply;

  // Once apply has run with σ wanted, this slot holds either a message or a map.
  if (const auto* message = std::get_if<std::string>(&output.sigma)) {
    reply["sigma_error"] = *message;
  } else if (const auto* map = std::get_if<marlet::SigmaMap>(&output.sigma)) {
    const std::vector<float> values = MARLET_TRY(
        marlet::render::render_sigma_region(map->values, map->grid_width, map->grid_height, 8, source.planes.width,
                                            source.planes.height, crop, before.width, before.height));
    // Each σ value is written as its four float bytes, least significant first, whatever the
    // host's byte order.
    std::vector<std::uint8_t> bytes(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(values[i]);
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    reply["sigma"] = MARLET_TRY(images_.write(out_dir, image_names::kSigma, bytes));
    reply["stats"] = stats_json(map->stats);
    // A map is made only when source.noise holds a fit, as checked in apply.
    reply["noise"] = noise_json(*source.noise);
  }
  return reply;
}

Result<WhiteBalance> measure_white_balance(const marlet::LinearImage& image, double x, double y,
                                           const marlet::RenderLook& look) {
  // A square of about 1 % of the width around the point; only the part that
  // lies on decoded pixels counts.
  const std::int64_t width = image.width;
  const std::int64_t rows = image.decoded_rows;
  // Guards the indexing below against a pixel vector shorter than width × decoded rows.
  if (image.pixels.size() < static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(rows))
    return marlet::fail("影像像素數不足：{} × {}，只有 {} 個", width, rows, image.pixels.size());
  // At width 400, r = 2 and the square is 5 × 5; at width 64, 0.32 is raised to r = 1.
  const std::int64_t r = truncate(std::max(static_cast<double>(width) * 0.005, 1.0));
  const std::int64_t cx = truncate(x * static_cast<double>(width));
  // y is a fraction of the full height, so a point below the decoded rows gives an empty range
  // once row1 is cut to rows − 1, and n stays 0.
  const std::int64_t cy = truncate(y * static_cast<double>(image.full_height));
  const std::int64_t col0 = std::max<std::int64_t>(cx - r, 0), col1 = std::min(cx + r, width - 1);
  const std::int64_t row0 = std::max<std::int64_t>(cy - r, 0), row1 = std::min(cy + r, rows - 1);
  double sum_r = 0, sum_g = 0, sum_b = 0;
  std::uint64_t n = 0;
  for (std::int64_t row = row0; row <= row1; ++row) {
    for (std::int64_t col = col0; col <= col1; ++col) {
      const marlet::LinearImage::Pixel& p = image.pixels[static_cast<std::size_t>(row * width + col)];
      sum_r += p.r;
      sum_g += p.g;
      sum_b += p.b;
      ++n;
    }
  }
  if (n == 0) return marlet::fail("點到畫面外");
  const double mean_r = sum_r / static_cast<double>(n);
  const double mean_g = sum_g / static_cast<double>(n);
  const double mean_b = sum_b / static_cast<double>(n);
  // Darkness is judged after exposure and before clipping, so a dark patch with clipped red or
  // blue reports dark; clipping is judged on the raw means against 0.95.
  if (mean_g * look.exposure < 0.02) return marlet::fail("選的區域太暗，量不出白平衡");
  if (mean_r > 0.95 || mean_g > 0.95 || mean_b > 0.95) return marlet::fail("選的區域過曝，量不出白平衡");

  // The inverses of adjusted_look: kelvin moves red and blue apart, tint
  // moves both together.
  const double kr = mean_g / std::max(mean_r, 1e-6) / look.red_gain;
  const double kb = mean_g / std::max(mean_b, 1e-6) / look.blue_gain;
  // + 0.0 turns a rounded -0 into 0.
  const double tint = std::round(std::clamp((std::sqrt(std::max(kr * kb, 1e-6)) - 1) * 400, -100.0, 100.0)) + 0.0;
  // Kelvin undoes the 0.6 power: sqrt(kr / kb) = f gives 5600 × f^(5/3).
  const double kelvin_raw = 5600 * std::pow(std::sqrt(std::max(kr / kb, 1e-6)), 1.6666666666666667);
  // Clamped to 2000..10000 and rounded to a multiple of 50: 3210 → 64.2 → 64 → 3200.
  const double kelvin = std::round(std::clamp(kelvin_raw, 2000.0, 10000.0) / 50) * 50;

  return WhiteBalance{kelvin, tint};
}

Result<Json> Server::white_balance(const Json& request) {
  const std::string path = MARLET_TRY(required_string(request, "path"));
  const std::optional<double> x_given = number_key(request, "x");
  if (!x_given) return marlet::fail("缺少 x");
  const std::optional<double> y_given = number_key(request, "y");
  if (!y_given) return marlet::fail("缺少 y");
  // Points out of range are pulled onto the image edge rather than refused.
  const double x = std::clamp(*x_given, 0.0, 1.0);
  const double y = std::clamp(*y_given, 0.0, 1.0);

  const ClipMeta* meta = MARLET_TRY(clip_meta(path));
  const std::uint64_t index = clamp_frame(*meta, count_key(request, "frame").value_or(0));
  // The smallest image the clip offers, fully decoded.
  const marlet::LinearImage* image = MARLET_TRY(developed_linear(path, index, meta->header.levels, 1.0));
  // Measured against the clip's as-shot look, so the result, fed to adjusted_look over that look,
  // makes the patch neutral whatever adjustments the request carries.
  const WhiteBalance balance = MARLET_TRY(measure_white_balance(*image, x, y, meta->as_shot));

  Json reply = Json::object();
  reply["kelvin"] = balance.kelvin;
  // Both residuals are always sent as 0.
  reply["residual_bg"] = 0.0;
  reply["residual_rg"] = 0.0;
  reply["tint"] = balance.tint;
  return reply;
}

}  // namespace serve
