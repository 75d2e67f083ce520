/*
 * Turns a validated clip spec into a plan of tracks and chunks. Frames are cut into groups of
 * chunk_frames, and each track gets one chunk per group, except timecode in the plain layout,
 * which gets a single chunk, so mdat can interleave chunk by chunk. Tracks go video, then each
 * audio track, then timecode, then camera metadata. The file also gives seeded filler bytes and
 * the movie duration in frame-rate ticks.
 */
#include "testkit/src/clip_plan.hpp"

#include <algorithm>

#include "marlet/src/container.hpp"
#include "testkit/src/splitmix.hpp"

namespace testkit::detail {

Bytes seeded_bytes(std::uint64_t seed, std::uint64_t stream, std::size_t n) {
  Bytes out(n);
  // Every 8 output bytes come from one mixed word, lowest byte first. Adding stream × 2^32 to the
  // word index keeps streams apart as long as one stream stays under 2^32 words.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(mix(seed ^ mix(stream * 0x100000000ull + i / 8)) >> (8 * (i % 8)));
  return out;
}

std::uint32_t group_frames(const Plan& plan, std::uint32_t g) {
  const std::uint64_t start = std::uint64_t{g} * plan.spec.chunk_frames;
  // Needs g < groups, or the subtraction wraps. For example, 25 frames in chunks of 10 give 10,
  // 10, 5.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.spec.chunk_frames, plan.spec.frames - start));
}

Plan make_plan(const ClipSpec& spec) {
  Plan plan;
  plan.spec = spec;
  plan.image = image_params(spec);
  plan.camera = !spec.plain_layout;
  // Rounds up, so a short last group still gets its own chunk. With 0 frames there are 0 groups.
  plan.groups = (spec.frames + spec.chunk_frames - 1) / spec.chunk_frames;
  if (spec.timecode) plan.timecode_start = *timecode_frames(*spec.timecode, spec.fps.nominal, spec.drop_frame);

  TrackPlan video;
  for (std::uint32_t g = 0; g < plan.groups; ++g) video.chunk_samples.push_back(group_frames(plan, g));
  video.samples = spec.frames;
  plan.tracks.push_back(video);

  for (std::size_t a = 0; a < spec.audio.size(); ++a) {
    TrackPlan audio;
    audio.kind = Kind::audio;
    audio.audio_index = a;
    audio.channels = spec.audio[a];
    std::uint64_t start = 0;
    for (std::uint32_t g = 0; g < plan.groups; ++g) {
      // Counts are differences of cumulative totals at each group's end, so rounding never drifts
      // and the chunks sum to audio_frames_until for all frames.
      const std::uint64_t end = audio_frames_until(spec, std::uint64_t{g} * spec.chunk_frames + group_frames(plan, g));
      audio.chunk_samples.push_back(static_cast<std::uint32_t>(end - start));
      audio.chunk_bytes.push_back((end - start) * marlet::pcm_frame_bytes(audio.channels, spec.audio_bits));
      start = end;
    }
    audio.samples = start;
    plan.tracks.push_back(audio);
  }

  if (spec.timecode) {
    TrackPlan tc;
    tc.kind = Kind::timecode;
    for (std::uint32_t g = 0; g < plan.groups; ++g) {
      // The camera writes one 4-byte sample per frame; the plain layout one
      // sample for the whole clip.
      const std::uint32_t n = plan.camera ? group_frames(plan, g) : (g == 0 ? 1 : 0);
      // Stops at the first empty group, so the plain layout gets one chunk and a clip with no
      // frames gets none.
      if (n == 0) break;
      tc.chunk_samples.push_back(n);
      tc.chunk_bytes.push_back(4ull * n);
      tc.samples += n;
    }
    plan.tracks.push_back(tc);
  }

  if (plan.camera) {
    TrackPlan meta;
    meta.kind = Kind::metadata;
    for (std::uint32_t g = 0; g < plan.groups; ++g) {
      meta.chunk_samples.push_back(group_frames(plan, g));
      meta.chunk_bytes.push_back(std::uint64_t{kMetadataSampleSize} * group_frames(plan, g));
    }
    meta.samples = spec.frames;
    plan.tracks.push_back(meta);
  }
  return plan;
}

std::uint64_t movie_duration(const Plan& plan) { return std::uint64_t{plan.spec.frames} * plan.spec.fps.delta; }

}  // namespace testkit::detail
