// Synthetic CRM clips for tests, benchmarks, fuzz seeds and the demo.
//
// By default a clip looks like a camera file: `ftyp`, then `moov` with the
// vendor `uuid` (CNCV, CCTP, CTBO, free, CMT1..4, THMB, CNOP) and the tracks
// video (`CRAW` + `CMP1`), audio (mono `twos`, constant-size-1 `stsz`),
// `tmcd` (one 4-byte sample per frame) and `meta` (`CTMD`, constant size),
// two top-level `uuid` boxes, a `free` box that pads the `mdat` payload to a
// 2 MiB boundary, and a 16-byte `mdat` header followed by a few bytes that
// belong to no chunk. Chunks of 10 frames interleave: video, each audio
// track, timecode, metadata. The plain layout drops the vendor boxes, the
// `meta` track, the padding and the lead bytes, and uses an 8-byte `mdat`
// header and a single timecode sample.
//
// Frames are valid CRX frames built by a FrameSource. By default they are
// real coded frames of a synthetic scene with sensor noise and a moving ball
// (scene.hpp), quantized like a camera's; the lossless kind codes the same
// scene with a step of 1 everywhere, and the blank kind has a flat QP table
// and all-zero subbands. The same ClipSpec gives the same bytes; the seed
// changes the picture noise, audio noise, extra and tail bytes and metadata.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/src/box_writer.hpp"
#include "marlet/src/error.hpp"
#include "testkit/src/frame_builder.hpp"
#include "testkit/src/timing.hpp"

namespace testkit {

enum class FrameContent {
  scene,     // the synthetic scene, camera-like quantization
  lossless,  // the same scene with a quantization step of 1 everywhere
  blank,     // flat QP table, all-zero subbands, the same bytes every frame
};

struct ClipSpec {
  std::uint32_t width = 4096;  // display size of the CRAW entry
  std::uint32_t height = 2160;
  std::uint32_t margin = 16;  // CMP1 frame = display + margin on each axis, as cameras write
  std::uint32_t frames = 3;
  std::uint32_t levels = 3;                  // 1..3
  std::uint32_t bits = 12;                   // n_bits, 1..16
  std::optional<std::uint32_t> median_bits;  // absent: same as bits
  std::uint32_t cfa = 0;                     // 0..3
  std::uint32_t crx_version = 0x200;
  bool short_cmp1 = false;                              // 36-byte CMP1 without the extended fields
  FrameRate fps{};                                      // 23.976
  std::optional<std::string> timecode = "01:02:03:04";  // absent: no tmcd track
  bool drop_frame = false;
  std::vector<std::uint32_t> audio = {1, 1};  // channels of each audio track
  std::uint32_t audio_bits = 16;              // 16 or 24, big-endian PCM
  std::uint32_t audio_rate = 48000;
  bool audio_true_sizes = false;  // stsz constant = bytes per PCM frame instead of 1
  bool co64 = true;               // false: 32-bit stco tables
  bool moov_last = false;
  std::uint64_t seed = 1;
  bool partial = true;  // partial flag on planes 0 and 1, as cameras set it
  FrameContent content = FrameContent::scene;
  std::uint32_t extra_bytes = 6;  // tile extra area
  std::uint32_t header_tail = 0;  // extra bytes at the end of each frame's header area
  bool plain_layout = false;
  std::uint32_t chunk_frames = 10;
  std::uint64_t mdat_align = 2 << 20;  // camera layout: mdat payload starts on this boundary; 0 = no padding
  bool mdhd_v1 = false;                // version-1 mdhd boxes (64-bit times)
  bool video_constant_size = false;    // video stsz as one constant size (all frames must match)
};

// Checks every field's range; the builder calls it first.
marlet::Status validate(const ClipSpec& spec);

// The CMP1 fields a ClipSpec gives.
ImageParams image_params(const ClipSpec& spec);

// Makes the bytes of video sample `frame`, called once per frame in file order.
using FrameSource = std::function<marlet::Result<std::vector<std::uint8_t>>(std::uint32_t frame)>;

// Blank frames: blank_frame of the ClipSpec's image with its partial flags
// and seeded extra and tail bytes (the same for every frame).
FrameSource blank_frames(const ClipSpec& spec);

// Coded frames of the scene (lossless or not, by spec.content) with the
// spec's partial flags and seeded extra and tail bytes.
FrameSource scene_frames(const ClipSpec& spec);

// The frames the kit writes for `spec` when no FrameSource is given.
FrameSource kit_frames(const ClipSpec& spec);

struct Span {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Where everything landed, for tests that check or damage a clip.
struct ClipMap {
  std::vector<BoxSpan> boxes;  // every box written, in file order of its start
  std::vector<Span> video_samples;
  std::vector<Span> video_chunks;
  std::vector<std::vector<Span>> audio_chunks;  // per audio track
  std::vector<Span> timecode_chunks;
  std::vector<Span> metadata_chunks;
  std::uint64_t file_size = 0;

  // The box at `path` (see BoxSpan), or nullptr.
  const BoxSpan* box(std::string_view path) const;
};

struct BuiltClip {
  std::vector<std::uint8_t> bytes;
  ClipMap map;
};

marlet::Result<BuiltClip> build_clip(const ClipSpec& spec, FrameSource frames = {});

// Streams the clip to `path` (frames are made one at a time), syncs it and
// renames it over `path`.
marlet::Result<ClipMap> write_clip(const std::string& path, const ClipSpec& spec, FrameSource frames = {});

// Header-fuzz input: 2-byte big-endian CMP1 length, the CMP1 payload, then
// the bytes of frame 0.
marlet::Result<std::vector<std::uint8_t>> header_seed(const ClipSpec& spec, FrameSource frames = {});

// The PCM bytes the kit writes for audio track `track`, PCM frames
// [first, first + count), interleaved channels, big-endian: a quiet tone of
// 440 + 220 × track + 55 × channel Hz plus seeded noise.
std::vector<std::uint8_t> audio_pcm(const ClipSpec& spec, std::size_t track, std::uint64_t first, std::uint64_t count);

// PCM frames of audio that cover video frames [0, frames).
std::uint64_t audio_frames_until(const ClipSpec& spec, std::uint64_t frames);

// Bytes of one metadata (CTMD) sample.
inline constexpr std::uint32_t kMetadataSampleSize = 1616;

inline constexpr std::string_view kCncvText = "CanonCRM0001/02.09.00/00.00.00";

}  // namespace testkit
