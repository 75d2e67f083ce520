#include "quenby/src/export_audio.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quenby/src/cli.hpp"

namespace quenby::export_ {

namespace {

using marlet::fail;
using marlet::Result;

marlet::Status stop_if_audio_cancelled(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return fail(kCancelledText);
  return {};
}

// The raw PCM bytes of one track, chunk by chunk in chunk-offset order.
Result<std::vector<std::uint8_t>> track_bytes(const marlet::Track& track, const ReadAt& read, std::uint64_t& budget,
                                              const std::atomic<bool>* cancel) {
  const std::vector<std::uint64_t> sizes = MARLET_TRY(track.chunk_byte_sizes());
  std::vector<std::uint8_t> bytes;
  for (std::size_t chunk = 0; chunk < sizes.size(); ++chunk) {
    MARLET_TRY(stop_if_audio_cancelled(cancel));
    if (sizes[chunk] == 0) continue;
    if (sizes[chunk] > budget) return fail("音訊資料比檔案還大（第 {} 個 chunk）", chunk + 1);
    budget -= sizes[chunk];
    const std::vector<std::uint8_t> part =
        MARLET_TRY(read(track.chunk_offsets[chunk], static_cast<std::size_t>(sizes[chunk])));
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

}  // namespace

Result<std::vector<float>> pcm_to_float(std::span<const std::uint8_t> bytes, std::uint16_t bits) {
  if (bits != 16 && bits != 24 && bits != 32) return fail("不支援每樣本 {} 位元的音訊", bits);
  const std::size_t width = bits / 8;
  const std::size_t count = bytes.size() / width;
  std::vector<float> samples(count);
  const std::uint8_t* p = bytes.data();
  // Each sample goes to the top of a 32-bit word, so one arithmetic view
  // serves all widths: value / 2^(bits − 1) = word / 2^31.
  for (std::size_t i = 0; i < count; ++i, p += width) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < width; ++b) word |= std::uint32_t{p[b]} << (24 - 8 * b);
    const auto value = static_cast<std::int32_t>(word) >> (32 - bits);
    samples[i] = static_cast<float>(value) / static_cast<float>(1u << (bits - 1));
  }
  return samples;
}

std::vector<std::uint8_t> interleave(std::span<const std::vector<float>> tracks,
                                     std::span<const std::uint32_t> channels) {
  std::uint64_t frames = UINT64_MAX;
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    frames = std::min<std::uint64_t>(frames, tracks[t].size() / channels[t]);
    total += channels[t];
  }
  if (tracks.empty()) frames = 0;
  std::vector<std::uint8_t> bytes(frames * total * 4);
  std::uint8_t* out = bytes.data();
  for (std::uint64_t f = 0; f < frames; ++f)
    for (std::size_t t = 0; t < tracks.size(); ++t)
      for (std::uint32_t c = 0; c < channels[t]; ++c) {
        std::uint32_t word = std::bit_cast<std::uint32_t>(tracks[t][f * channels[t] + c]);
        for (int b = 0; b < 4; ++b, word >>= 8) *out++ = static_cast<std::uint8_t>(word);
      }
  return bytes;
}

Result<std::optional<Audio>> interleaved_audio(std::span<const marlet::Track* const> tracks, const ReadAt& read,
                                               std::uint64_t limit, const std::atomic<bool>* cancel) {
  if (tracks.empty()) return std::nullopt;
  Audio audio;
  audio.rate = tracks.front()->audio->sample_rate;
  std::vector<std::vector<float>> samples;
  std::vector<std::uint32_t> channels;
  std::uint64_t budget = limit;
  for (const marlet::Track* track : tracks) {
    const std::vector<std::uint8_t> raw = MARLET_TRY(track_bytes(*track, read, budget, cancel));
    MARLET_TRY(stop_if_audio_cancelled(cancel));
    samples.push_back(MARLET_TRY(pcm_to_float(raw, track->audio->bits_per_sample)));
    channels.push_back(std::max<std::uint32_t>(track->audio->channels, 1));
    audio.channels += channels.back();
    audio.widest_bits = std::max(audio.widest_bits, track->audio->bits_per_sample);
  }
  MARLET_TRY(stop_if_audio_cancelled(cancel));
  audio.bytes = interleave(samples, channels);
  return audio;
}

Result<std::optional<Audio>> interleaved_audio(const marlet::Container& clip, const std::atomic<bool>* cancel) {
  const std::vector<const marlet::Track*> tracks = clip.audio_tracks();
  const ReadAt read = [&clip](std::uint64_t offset, std::size_t length) { return clip.read_at(offset, length); };
  return interleaved_audio(tracks, read, clip.file_size(), cancel);
}

}  // namespace quenby::export_
