// The clip's PCM audio as one interleaved stream of little-endian 32-bit
// floats: every audio track, channels side by side, cut to the shortest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "marlet/src/container.hpp"
#include "marlet/src/error.hpp"

namespace quenby::export_ {

struct Audio {
  std::vector<std::uint8_t> bytes;  // frames × channels floats, f32le
  std::uint32_t channels = 0;       // sum of max(channels, 1) over the tracks
  std::uint32_t rate = 0;           // the first track's sample rate
  std::uint16_t widest_bits = 0;    // largest bits per sample of the tracks

  std::uint64_t frames() const { return channels == 0 ? 0 : bytes.size() / 4 / channels; }
};

// Nothing when the clip has no audio track. Hours of audio take seconds:
// `cancel`, once set, stops it between chunks with "已取消".
marlet::Result<std::optional<Audio>> interleaved_audio(const marlet::Container& clip,
                                                       const std::atomic<bool>* cancel = nullptr);

// Reads `length` bytes at `offset` of the clip.
using ReadAt = std::function<marlet::Result<std::vector<std::uint8_t>>(std::uint64_t offset, std::size_t length)>;

// The same over explicit tracks (each with an audio description) and a
// reader. `limit` bounds the raw bytes of all tracks together: audio never
// holds more bytes than the file.
marlet::Result<std::optional<Audio>> interleaved_audio(std::span<const marlet::Track* const> tracks, const ReadAt& read,
                                                       std::uint64_t limit, const std::atomic<bool>* cancel = nullptr);

// Big-endian signed PCM of 16, 24 or 32 bits to value / 2^(bits − 1); bytes
// that make no whole sample at the end are ignored.
marlet::Result<std::vector<float>> pcm_to_float(std::span<const std::uint8_t> bytes, std::uint16_t bits);

// Frame by frame, each track's channels in order; every track is cut to the
// shortest. `channels[t]` is at least 1.
std::vector<std::uint8_t> interleave(std::span<const std::vector<float>> tracks,
                                     std::span<const std::uint32_t> channels);

}  // namespace quenby::export_
