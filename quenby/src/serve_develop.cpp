// Thumbnails and develop frames: reduced decodes, the one-frame develop
// cache and the background decode of the next frame.
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include "marlet/src/numeric.hpp"
#include "common/preview_image_names.hpp"
#include "marlet/src/clip.hpp"
#include "marlet/src/frame.hpp"
#include "quenby/src/serve.hpp"
#include "quenby/src/serve_state.hpp"

namespace serve {

namespace image_names = kestrune::preview_image_names;

namespace {

using marlet::LinearImage;

// A value that number_key does not read as a number counts as absent, so tint "warm" gives the
// fallback.
double number_or(const Json& params, const std::string& key, double fallback) {
  return number_key(params, key).value_or(fallback);
}

// NaN counts as 0.
double clamp01(double value) { return value > 0 ? std::min(value, 1.0) : 0.0; }

// The width is capped before narrowing so a huge width cannot wrap: 2^32 + 5 becomes 4294967295,
// not 5.
std::uint32_t render_width(std::uint64_t width) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(width, UINT32_MAX));
}

// Tells whether the decoded rows cover the top `fraction` of the frame. For example, full_height
// 48 and fraction 0.25 need ceil(12) = 12 rows. The min keeps a fraction above 1 from asking for
// more rows than exist.
bool has_rows(const LinearImage& image, double fraction) {
  const double wanted = std::ceil(fraction * image.full_height);
  const std::uint64_t needed = std::min<std::uint64_t>(image.full_height, marlet::saturate_cast<std::uint64_t>(wanted));
  return image.decoded_rows >= needed;
}

Json image_reply(const marlet::RgbaImage& image, std::string path) {
  Json reply = Json::object();
  reply["height"] = image.height;
  reply["image"] = std::move(path);
  reply["width"] = image.width;
  return reply;
}

}  // namespace

// Each parameter is clamped, then applied to the given look. With f = (kelvin/5600)^0.6, red
// scales by f and blue by 1/f, so 3000 K gives f ≈ 0.688. Tint scales both gains by 1 + tint/400,
// which is 1.25 at 100. Exposure is in stops. Saturation ignores the look's own value and becomes
// 1.2 × the parameter.
marlet::RenderLook adjusted_look(const marlet::RenderLook& look, const Json& params) {
  const double kelvin = std::clamp(number_or(params, "kelvin", 5600), 1000.0, 50000.0);
  const double tint = std::clamp(number_or(params, "tint", 0), -100.0, 100.0);
  const double exposure = std::clamp(number_or(params, "exposure", 0), -8.0, 8.0);
  const double saturation = std::clamp(number_or(params, "saturation", 1), 0.0, 4.0);

  const auto f = static_cast<float>(std::pow(kelvin / 5600.0, 0.6));
  const auto m = static_cast<float>(tint / 400.0 + 1.0);
  marlet::RenderLook out = look;
  out.red_gain = f * m * look.red_gain;
  out.blue_gain = m / f * look.blue_gain;
  out.exposure = look.exposure * std::exp2(static_cast<float>(exposure));
  out.saturation = 1.2f * static_cast<float>(saturation);
  return out;
}

// Counts the halvings that still leave at least `wanted` columns across the crop, up to
// header.levels. A crop width below kMinCropSide, or NaN, counts as kMinCropSide. For f_width 160,
// a full crop and wanted 16: base is 80, and 40 and 20 pass but 10 fails, so k = 2 if levels
// allows. Wanted 0 always passes and gives header.levels.
std::uint32_t drop_level(const marlet::ImageHeader& header, double crop_width, std::uint64_t wanted) {
  const double c =
      crop_width >= marlet::render::kMinCropSide ? std::min(crop_width, 1.0) : marlet::render::kMinCropSide;
  const double base = static_cast<double>(header.f_width / 2) * c;
  const double w = static_cast<double>(wanted);
  std::uint32_t k = 0;
  while (k < header.levels && base / std::ldexp(1.0, static_cast<int>(k) + 1) >= w) ++k;
  return k;
}

// Decodes at the given drop level only down to `row_fraction`, then converts the samples with the
// caller's black and the header's white level.
Result<LinearImage> decode_linear(const marlet::ImageHeader& header, std::span<const std::uint8_t> frame,
                                  std::uint32_t drop_level, double row_fraction, double black) {
  const marlet::frame::ReducedImage reduced =
      MARLET_TRY(marlet::frame::decode_reduced(header, frame, drop_level, row_fraction));
  // The frame layer bounds its sides by the header's limits; checked again
  // before narrowing.
  constexpr std::size_t kMax = marlet::render::kMaxSide;
  if (reduced.width > kMax || reduced.decoded_rows > kMax || reduced.height > kMax)
    return marlet::fail("縮小解碼的尺寸 {} × {} 超出上限 {}", reduced.width, reduced.height, kMax);
  const double white = marlet::white_level(header);
  LinearImage image = MARLET_TRY(marlet::render::to_linear(
      reduced.samples, static_cast<std::uint32_t>(reduced.width), static_cast<std::uint32_t>(reduced.decoded_rows),
      header.cfa_layout, static_cast<float>(black), static_cast<float>(white)));
  // Half the reduced height, but never below the rows returned. This keeps decoded_rows at or
  // under full_height, so has_rows measures against the whole frame.
  image.full_height = std::max(image.decoded_rows, static_cast<std::uint32_t>(reduced.height / 2));
  return image;
}

// ---------------------------------------------------------------------------
// Develop cache and prefetch

Result<const LinearImage*> Server::developed_linear(const std::string& path, std::uint64_t index, std::uint32_t level,
                                                    double fraction) {
  // A hit needs the same path key, frame and level, plus enough rows; the look is applied only at
  // render. A hit returns before the prefetch is touched, so a pending prefetch survives it.
  const std::string key = path_key(path);
  if (developed_ && developed_->path == key && developed_->index == index && developed_->level == level &&
      has_rows(developed_->image, fraction))
    return &developed_->image;

  // Only one frame is cached at a time. Storing frees the previous image, so a returned pointer
  // lasts only until the next store.
  auto store = [&](LinearImage image) {
    auto entry = std::make_unique<Developed>();
    entry->path = key;
    entry->image = std::move(image);
    entry->index = index;
    entry->level = level;
    developed_ = std::move(entry);
    return &developed_->image;
  };

  // The prefetch is taken out in every case. A matching prefetch, which must cover at least the
  // rows asked for, is used up, and any other is let go.
  if (std::unique_ptr<Prefetch> pending = std::move(prefetch_)) {
    if (pending->path == key && pending->index == index && pending->level == level && fraction <= pending->fraction) {
      pending->thread.join();
      std::optional<Result<LinearImage>> result = std::move(pending->state->result);
      if (result && *result) {
        ++counters_.prefetch_hits;
        return store(std::move(**result));
      }
      // A failed prefetch is not reported: the fresh decode below says why.
    } else {
      let_go(std::move(pending));
    }
  }

  const ClipMeta* meta = MARLET_TRY(clip_meta(path));
  // An index past the clip's frames is an error here, not clamped.
  if (index >= meta->frames()) return marlet::fail("幀 {} 超出片段的 {} 幀", index, meta->frames());
  const std::vector<std::uint8_t> bytes = MARLET_TRY(read_sample(path, *meta, index));
  LinearImage image = MARLET_TRY(decode_linear(meta->header, bytes, level, fraction, kBlack));
  // Prefetch hits and cache hits do not count as develop decodes.
  ++counters_.develop_decodes;
  return store(std::move(image));
}

void Server::start_prefetch(const std::string& path, const ClipMeta& meta, std::uint64_t index, std::uint32_t level,
                            double fraction) {
  const std::string key = path_key(path);
  // The same frame already on its way: keep it rather than decode it twice.
  if (prefetch_ && prefetch_->path == key && prefetch_->index == index && prefetch_->level == level &&
      fraction <= prefetch_->fraction)
    return;
  if (prefetch_) let_go(std::move(prefetch_));

  auto prefetch = std::make_unique<Prefetch>();
  prefetch->path = key;
  prefetch->index = index;
  prefetch->fraction = fraction;
  prefetch->level = level;
  // The state is shared with the thread so it outlives whichever of the two ends first.
  prefetch->state = std::make_shared<Prefetch::State>();

  // The thread owns copies of everything it needs and its own file handle.
  auto body = [state = prefetch->state, file = path, header = meta.header, offset = meta.sample_offsets[index],
               size = meta.sample_sizes[index], fraction, level] {
    try {
      state->result = [&]() -> Result<LinearImage> {
        const marlet::Container clip = MARLET_TRY(open_clip(file));
        const std::vector<std::uint8_t> bytes = MARLET_TRY(clip.read_at(offset, size));
        // Once let go, the prefetch stops after its read instead of decoding, and it still sets
        // finished below.
        if (state->abandoned.load(std::memory_order_relaxed)) return marlet::fail("預先解碼已放棄");
        return decode_linear(header, bytes, level, fraction, kBlack);
      }();
    } catch (...) {
      // Out of memory or the like: no result, so the frame is decoded afresh.
    }
    // The release store pairs with the acquire in reap_finished, so the result is complete before
    // the prefetch is seen as finished.
    state->finished.store(true, std::memory_order_release);
  };
  try {
    // A thread that cannot start throws std::system_error, and the prefetch is then dropped
    // without being tracked.
    prefetch->thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return;  // no thread: the next develop decodes the frame itself
  }
  prefetch_ = std::move(prefetch);
  ++counters_.prefetch_starts;
}

void Server::let_go(std::unique_ptr<Prefetch> prefetch) {
  prefetch->state->abandoned.store(true, std::memory_order_relaxed);
  // At most one thread runs untracked: an older one is waited for here.
  let_go_ = std::move(prefetch);
}

void Server::reap_finished() {
  // Never blocks: the parked prefetch is dropped only once its thread reports finished.
  if (let_go_ && let_go_->state->finished.load(std::memory_order_acquire)) let_go_.reset();
}

// ---------------------------------------------------------------------------
// Handlers

Result<Json> Server::thumbnail(const Json& request) {
  const std::string path = MARLET_TRY(required_string(request, "path"));
  const std::string out_dir = MARLET_TRY(required_string(request, "out_dir"));
  const std::uint64_t frame = count_key(request, "frame").value_or(0);
  const std::uint64_t width = count_key(request, "width").value_or(480);

  const ClipMeta* meta = MARLET_TRY(clip_meta(path));
  const std::uint64_t index = clamp_frame(*meta, frame);
  // Decodes the whole width and all rows directly, so thumbnails use neither the develop cache nor
  // the prefetch.
  const std::uint32_t level = drop_level(meta->header, 1.0, width);
  const std::vector<std::uint8_t> bytes = MARLET_TRY(read_sample(path, *meta, index));
  const LinearImage image = MARLET_TRY(decode_linear(meta->header, bytes, level, 1.0, kBlack));
  // The thumbnail's own automatic look, not the clip's as-shot look.
  const marlet::RenderLook look =
      marlet::render::look_from(image, static_cast<float>(kBlack), static_cast<float>(meta->white()));
  const marlet::RgbaImage rgba = MARLET_TRY(marlet::render::render_region(image, look, {}, render_width(width)));
  std::string shown = MARLET_TRY(images_.write(out_dir, image_names::kThumbnail, rgba.bytes));
  return image_reply(rgba, std::move(shown));
}

Result<Json> Server::develop(const Json& request) {
  const std::string path = MARLET_TRY(required_string(request, "path"));
  const std::string out_dir = MARLET_TRY(required_string(request, "out_dir"));
  const marlet::Crop crop = MARLET_TRY(crop_from(request));
  const std::uint64_t width = count_key(request, "width").value_or(1200);

  const ClipMeta* meta = MARLET_TRY(clip_meta(path));
  const std::uint64_t index = clamp_frame(*meta, count_key(request, "frame").value_or(0));
  // A narrower crop gives a smaller base in drop_level, so fewer levels are dropped for the same
  // output width.
  const std::uint32_t level = drop_level(meta->header, crop.w, width);
  // Only the rows down to the crop's bottom edge are decoded.
  const double fraction = clamp01(crop.y + crop.h);
  const auto params = request.find("params");
  // Without params a null Json is passed, and every setting takes its default.
  const marlet::RenderLook look = adjusted_look(meta->as_shot, params != request.end() ? *params : Json());

  const LinearImage* image = MARLET_TRY(developed_linear(path, index, level, fraction));
  const marlet::RgbaImage rgba = MARLET_TRY(marlet::render::render_region(*image, look, crop, render_width(width)));
  std::string shown = MARLET_TRY(images_.write(out_dir, image_names::kDeveloped, rgba.bytes));

  // Runs only after a successful write. The prefetch uses this view's level and fraction, so the
  // next develop of that frame with the same view takes it.
  if (const std::optional<std::uint64_t> next = count_key(request, "next_frame");
      next && *next < meta->frames() && *next != index)
    start_prefetch(path, *meta, *next, level, fraction);
  return image_reply(rgba, std::move(shown));
}

}  // namespace serve
