// Clip information: built once per path and kept for the life of the server.
#include <algorithm>

#include "marlet/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "quenby/src/events.hpp"
#include "quenby/src/serve.hpp"
#include "quenby/src/serve_state.hpp"

namespace serve {

namespace {

using marlet::fourcc;

// Opens the clip, reads its video header and sample table, then decodes the middle frame to find
// the as-shot look; any failing step returns its failure at once.
Result<ClipMeta> load_clip_meta(const std::string& path) {
  const marlet::Container clip = MARLET_TRY(open_clip(path));
  const marlet::VideoHeader video = MARLET_TRY(marlet::video_header(clip));
  const marlet::Track* track = video.track;

  ClipMeta meta;
  meta.header = video.image;
  meta.sample_offsets = MARLET_TRY(track->sample_offsets());
  meta.sample_sizes = track->sample_sizes;

  meta.fps = marlet::frames_per_second(*track);
  // Audio counts as present when any track's handler is "soun".
  meta.has_audio = std::any_of(clip.tracks().begin(), clip.tracks().end(),
                               [](const marlet::Track& t) { return t.handler == fourcc("soun"); });
  // A clip without a start timecode leaves `timecode` empty.
  if (const auto timecode = MARLET_TRY(clip.start_timecode())) meta.timecode = timecode->to_string();
  meta.display_width = track->width;
  meta.display_height = track->height;

  // The as-shot look: the automatic look of the middle frame at the smallest
  // size the clip offers.
  const std::uint64_t middle = meta.frames() / 2;
  const std::vector<std::uint8_t> bytes =
      MARLET_TRY(clip.read_at(meta.sample_offsets[middle], meta.sample_sizes[middle]));
  // Decoding at `meta.header.levels` skips every wavelet level the header offers, giving the
  // smallest image. For 9 frames the middle is index 4; for 10 frames it is index 5.
  const marlet::LinearImage image = MARLET_TRY(decode_linear(meta.header, bytes, meta.header.levels, 1.0, kBlack));
  meta.as_shot = marlet::render::look_from(image, static_cast<float>(kBlack), static_cast<float>(meta.white()));
  return meta;
}

}  // namespace

Result<marlet::Container> open_clip(const std::string& path) {
  // A path holding a NUL is refused before any open is tried.
  if (path.find('\0') != std::string::npos)
    return marlet::fail("打不開 {}：路徑含有 NUL 字元", quenby::lossy_utf8(path));
  return marlet::Container::open(path);
}

// Opens the clip anew for each sample. The index is not checked here, so callers keep it below
// `meta.frames()`.
Result<std::vector<std::uint8_t>> read_sample(const std::string& path, const ClipMeta& meta, std::uint64_t index) {
  const marlet::Container clip = MARLET_TRY(open_clip(path));
  return clip.read_at(meta.sample_offsets[index], meta.sample_sizes[index]);
}

Result<const ClipMeta*> Server::clip_meta(const std::string& path) {
  // Keying by `path_key` makes "a//b/./c" and "a/b/c" share one entry. A failed load stores
  // nothing, so a later request tries again.
  std::string key = path_key(path);
  if (const auto found = clips_.find(key); found != clips_.end()) return &found->second;
  ClipMeta meta = MARLET_TRY(load_clip_meta(path));
  ++counters_.clip_loads;
  // The pointer stays valid while entries are added, since `unordered_map` does not move its
  // elements on rehash.
  return &clips_.emplace(std::move(key), std::move(meta)).first->second;
}

Result<Json> Server::develop_info(const Json& request) {
  const std::string path = MARLET_TRY(required_string(request, "path"));
  const ClipMeta* meta = MARLET_TRY(clip_meta(path));

  // These as-shot values are fixed and are not taken from `meta->as_shot`.
  Json as_shot = Json::object();
  as_shot["exposure"] = 0.0;
  as_shot["iso"] = 0;
  as_shot["kelvin"] = 5600.0;
  as_shot["output"] = "rec709";
  as_shot["tint"] = 0.0;

  Json reply = Json::object();
  reply["as_shot"] = std::move(as_shot);
  reply["camera"] = "Canon Cinema RAW Light";
  reply["fps"] = meta->fps;
  reply["frames"] = meta->frames();
  reply["has_audio"] = meta->has_audio;
  reply["height"] = meta->display_height;
  reply["lens_correction"] = 0;
  reply["r3d"] = false;
  // This is JSON null when the clip has no timecode.
  reply["timecode"] = meta->timecode ? Json(*meta->timecode) : Json(nullptr);
  reply["width"] = meta->display_width;
  return reply;
}

}  // namespace serve
