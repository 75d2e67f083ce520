// The plan of a kit clip: its tracks, how their chunks interleave, and what
// the second serialisation of moov learns while the file is written. Shared
// by the writers of the boxes and the emitter of the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "marlet/src/numeric.hpp"
#include "testkit/src/clip.hpp"

namespace testkit::detail {

using Bytes = std::vector<std::uint8_t>;

using marlet::kU32Max;
// 2024-01-01 00:00:00 in seconds since 1904: fixed so builds are repeatable.
inline constexpr std::uint32_t kCreationTime = 3786912000u;

// Seeded filler bytes; `stream` keeps unrelated uses apart.
Bytes seeded_bytes(std::uint64_t seed, std::uint64_t stream, std::size_t n);

enum class Kind { video, audio, timecode, metadata };

struct TrackPlan {
  Kind kind = Kind::video;
  std::size_t audio_index = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint32_t> chunk_samples;  // per chunk
  std::vector<std::uint64_t> chunk_bytes;    // per chunk (not for video)
  std::uint64_t samples = 0;
};

struct Plan {
  ClipSpec spec;
  ImageParams image;
  bool camera = true;
  std::uint32_t groups = 0;
  std::uint32_t timecode_start = 0;
  std::vector<TrackPlan> tracks;  // video, audio..., timecode, metadata
};

// What the second serialisation of moov knows that the first does not.
struct Finals {
  std::vector<std::uint32_t> video_sizes;
  std::vector<std::vector<std::uint64_t>> chunk_offsets;  // per track
  std::array<Span, 3> ctbo{};                             // uuid, uuid[1], mdat
};

// Frames in chunk group `g` (the last group may be short).
std::uint32_t group_frames(const Plan& plan, std::uint32_t g);
// The plan of a valid spec (validate() first).
Plan make_plan(const ClipSpec& spec);
std::uint64_t movie_duration(const Plan& plan);

}  // namespace testkit::detail
