// The clip spec's checks, the frame and audio sources. The plan is in
// clip_plan.cpp, the boxes in clip_vendor_boxes.cpp and clip_moov_boxes.cpp,
// and writing the file in clip_emit.cpp.
#include "testkit/src/clip.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <numbers>

#include "marlet/src/container.hpp"
#include "testkit/src/clip_plan.hpp"
#include "testkit/src/scene.hpp"
#include "testkit/src/splitmix.hpp"

namespace testkit {

using detail::Bytes;
using detail::kU32Max;
using detail::seeded_bytes;

// Linear search that returns the first span whose full path matches exactly.
const BoxSpan* ClipMap::box(std::string_view path) const {
  for (const auto& b : boxes)
    if (b.path == path) return &b;
  return nullptr;
}

marlet::Status validate(const ClipSpec& s) {
  auto in = [](std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; };
  if (!in(s.width, 1, 65535) || !in(s.height, 1, 65535)) return marlet::fail("width and height must be 1..65535");
  if (s.margin > 4096) return marlet::fail("margin must be 0..4096");
  // The frame is the display size plus the margin (see image_params), so the sum must also stay
  // within 65535. It is widened to 64 bits so that it cannot wrap.
  if (std::uint64_t{s.width} + s.margin > 65535 || std::uint64_t{s.height} + s.margin > 65535)
    return marlet::fail("the frame (display size plus the margin) must stay within 65535");
  if (s.frames > 1'000'000) return marlet::fail("frames must be 0..1000000");
  if (!in(s.levels, 1, 3)) return marlet::fail("levels must be 1..3");
  if (!in(s.bits, 1, 16)) return marlet::fail("bits must be 1..16");
  if (s.median_bits && !in(*s.median_bits, 1, 16)) return marlet::fail("median bits must be 1..16");
  if (s.cfa > 3) return marlet::fail("cfa must be 0..3");
  if (s.crx_version > 0xFFFF) return marlet::fail("the CRX version is a 16-bit field");
  if (!in(s.fps.timescale, 1, 1'000'000) || !in(s.fps.delta, 1, 1'000'000) || !in(s.fps.nominal, 1, 255))
    return marlet::fail("bad frame rate {}/{} (nominal {})", s.fps.timescale, s.fps.delta, s.fps.nominal);
  // The total duration in timescale units, frames × delta, must fit 32 bits. For example,
  // 1,000,000 frames × 1001 = 1,001,000,000 fits.
  if (std::uint64_t{s.frames} * s.fps.delta > kU32Max) return marlet::fail("clip too long for 32-bit durations");
  // Fails if the timecode string does not parse for the nominal rate and drop-frame mode.
  if (s.timecode) MARLET_TRY(timecode_frames(*s.timecode, s.fps.nominal, s.drop_frame));
  if (s.audio.size() > 16) return marlet::fail("at most 16 audio tracks");
  for (auto ch : s.audio)
    if (!in(ch, 1, 64)) return marlet::fail("an audio track has 1..64 channels");
  if (s.audio_bits != 16 && s.audio_bits != 24) return marlet::fail("audio bits must be 16 or 24");
  if (!in(s.audio_rate, 8000, 65535)) return marlet::fail("audio rate must be 8000..65535");
  if (s.extra_bytes > 65535) return marlet::fail("extra bytes must be 0..65535");
  if (s.header_tail > 65535) return marlet::fail("header tail must be 0..65535");
  if (!in(s.chunk_frames, 1, 1000)) return marlet::fail("chunk frames must be 1..1000");
  if (s.mdat_align > (1ull << 30)) return marlet::fail("mdat alignment must be at most 1 GiB");
  // Sample counts of the audio tables are 32-bit.
  if (!s.audio.empty() && audio_frames_until(s, s.frames) > kU32Max)
    return marlet::fail("audio too long for its tables");
  return {};
}

ImageParams image_params(const ClipSpec& s) {
  ImageParams image;
  image.version = s.crx_version;
  image.f_width = s.width + s.margin;
  image.f_height = s.height + s.margin;
  image.n_bits = s.bits;
  image.cfa_layout = s.cfa;
  image.levels = s.levels;
  // The median bits default to the sample bits when they are absent.
  image.median_bits = s.median_bits.value_or(s.bits);
  image.extended = !s.short_cmp1;
  image.header_tail = s.header_tail;
  return image;
}

FrameSource blank_frames(const ClipSpec& spec) {
  const ImageParams image = image_params(spec);
  FrameParts parts = blank_frame(image);
  // Different salts keep the extra bytes and the tail bytes apart under the same seed.
  parts.extra = seeded_bytes(spec.seed, 0x4558545241, spec.extra_bytes);
  parts.header_tail = seeded_bytes(spec.seed, 0x5441494C, spec.header_tail);
  parts.partial = {spec.partial, spec.partial, false, false};
  // The frame is assembled once and shared through a shared_ptr, so copies of the FrameSource
  // share one frame. Every call returns a copy of the same bytes, or the same error.
  auto frame = std::make_shared<marlet::Result<Bytes>>(assemble_frame(image, parts));
  return [frame](std::uint32_t) { return *frame; };
}

FrameSource scene_frames(const ClipSpec& spec) {
  const ImageParams image = image_params(spec);
  const bool lossless = spec.content == FrameContent::lossless;
  const auto quant = lossless ? unit_quantizers(image.levels) : camera_quantizers(image.levels);
  const Bytes extra = seeded_bytes(spec.seed, 0x4558545241, spec.extra_bytes);
  const Bytes tail = seeded_bytes(spec.seed, 0x5441494C, spec.header_tail);
  const std::array<bool, 4> partial = {spec.partial, spec.partial, false, false};
  const std::uint64_t seed = spec.seed;
  // Captures by value, so the source outlives `spec`. Frame i depends only on the seed and i, so
  // frames can be made in any order and repeat identically.
  return [=](std::uint32_t i) -> marlet::Result<Bytes> {
    FrameParts parts = MARLET_TRY(scene_frame(image, seed, i, quant, partial));
    parts.extra = extra;
    parts.header_tail = tail;
    return assemble_frame(image, parts);
  };
}

FrameSource kit_frames(const ClipSpec& spec) {
  return spec.content == FrameContent::blank ? blank_frames(spec) : scene_frames(spec);
}

std::uint64_t audio_frames_until(const ClipSpec& spec, std::uint64_t frames) {
  // Integer arithmetic truncates toward zero. Within validate's ranges the product stays below
  // 2^64: 10^6 × 65535 × 10^6 is about 6.6 × 10^16.
  return frames * spec.audio_rate * spec.fps.delta / spec.fps.timescale;
}

std::vector<std::uint8_t> audio_pcm(const ClipSpec& spec, std::size_t track, std::uint64_t first, std::uint64_t count) {
  // A track index past the spec's list falls back to one channel.
  const std::uint32_t channels = track < spec.audio.size() ? spec.audio[track] : 1;
  const bool wide = spec.audio_bits == 24;
  const double full = wide ? 8388607.0 : 32767.0;
  const double amplitude = 0.03 * full;  // about -30 dBFS
  // The jitter is ±16 LSB at 16 bits. At 24 bits it is scaled by 256 so the noise keeps the same
  // level relative to full scale.
  const std::int64_t noise = wide ? 16 * 256 : 16;
  Bytes out;
  out.reserve(count * marlet::pcm_frame_bytes(channels, spec.audio_bits));
  for (std::uint64_t n = first; n < first + count; ++n) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::uint64_t freq = 440 + 220 * track + 55 * c;
      // Reduce the phase in integers so long clips keep a clean tone.
      const double phase = 2.0 * std::numbers::pi * static_cast<double>((n * freq) % spec.audio_rate) / spec.audio_rate;
      // The noise is keyed on track, channel and absolute PCM index, so any range [first, first +
      // count) yields the same bytes as that slice of one long call.
      const std::uint64_t r = mix(spec.seed ^ mix((std::uint64_t{track} << 48) ^ (std::uint64_t{c} << 40) ^ n));
      const auto jitter = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(2 * noise + 1)) - noise;
      const auto v = static_cast<std::int32_t>(std::lround(amplitude * std::sin(phase)) + jitter);
      // Two's complement. 24-bit output takes the low three bytes and 16-bit output the low two,
      // high byte first.
      const auto u = static_cast<std::uint32_t>(v);
      if (wide) out.push_back(static_cast<std::uint8_t>(u >> 16));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
      out.push_back(static_cast<std::uint8_t>(u));
    }
  }
  return out;
}

}  // namespace testkit
