#include "quenby/src/export_audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "testkit/src/clip.hpp"
#include "quenby/src/export_testonly.hpp"

namespace quenby::export_ {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ExportAudio, PcmToFloat) {
  struct Case {
    Bytes bytes;
    std::uint16_t bits;
    std::vector<float> values;
  };
  const Case cases[] = {
      {{0x80, 0x00}, 16, {-1.0f}},
      {{0x7F, 0xFF}, 16, {32767.0f / 32768.0f}},
      {{0x00, 0x01, 0xFF, 0xFF, 0x12}, 16, {1.0f / 32768.0f, -1.0f / 32768.0f}},  // odd last byte ignored
      {{0x40, 0x00, 0x00}, 24, {0.5f}},
      {{0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x01}, 24, {-1.0f / 8388608.0f, -1.0f}},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 32, {-1.0f / 2147483648.0f}},
      {{0x7F, 0xFF, 0xFF, 0xFF}, 32, {1.0f}},  // 2147483647 rounds to the float 2^31 first
      {{}, 16, {}},
  };
  for (const Case& c : cases) {
    const auto got = pcm_to_float(c.bytes, c.bits);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.values) << c.bits << " bits, " << c.bytes.size() << " bytes";
  }
  for (const std::uint16_t bits : {8, 0, 12, 20, 64}) {
    const auto got = pcm_to_float(Bytes(8), bits);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("不支援每樣本 {} 位元的音訊", bits));
  }
}

// A sound track of whole PCM frames stored in one chunk per `chunk_frames`,
// laid out back to back from `offset` in `file`.
struct TrackMaker {
  Bytes file = Bytes(16);  // a few bytes that belong to no chunk

  marlet::Track add(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::uint32_t frames,
                    std::uint32_t chunk_frames, bool constant_one, std::uint8_t seed) {
    marlet::Track track;
    track.handler = marlet::fourcc("soun");
    track.format = marlet::fourcc("twos");
    track.audio = marlet::AudioDescription{rate, channels, bits};
    const std::uint32_t frame_bytes = std::max<std::uint32_t>(channels, 1) * (bits / 8);
    track.constant_sample_size = constant_one ? 1 : frame_bytes;
    track.sample_sizes.assign(frames, track.constant_sample_size);
    track.sample_to_chunk = {{1, chunk_frames, 1}};
    for (std::uint32_t done = 0; done < frames; done += chunk_frames) {
      track.chunk_offsets.push_back(file.size());
      const std::uint32_t count = std::min(chunk_frames, frames - done);
      for (std::uint32_t i = 0; i < count * frame_bytes; ++i) file.push_back(static_cast<std::uint8_t>(seed + i));
    }
    return track;
  }

  ReadAt reader() const {
    return [this](std::uint64_t offset, std::size_t length) -> marlet::Result<Bytes> {
      if (offset > file.size() || length > file.size() - offset) return std::unexpected(marlet::Error::io_eof());
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                   file.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
  }
};

std::vector<float> floats(const Bytes& bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t word = 0;
    for (int b = 3; b >= 0; --b) word = word << 8 | bytes[i * 4 + b];
    values[i] = std::bit_cast<float>(word);
  }
  return values;
}

marlet::Result<std::optional<Audio>> gather(const std::vector<marlet::Track>& tracks, const TrackMaker& maker) {
  std::vector<const marlet::Track*> pointers;
  for (const auto& t : tracks) pointers.push_back(&t);
  return interleaved_audio(pointers, maker.reader(), maker.file.size());
}

TEST(ExportAudio, NoTracksGiveNothing) {
  TrackMaker maker;
  const auto audio = gather({}, maker);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->has_value());
}

// A cancel during the gathering stops it at the next chunk.
TEST(ExportAudio, CancelStopsBetweenChunks) {
  TrackMaker maker;
  const std::vector<marlet::Track> tracks{maker.add(48000, 2, 16, 1000, 100, true, 1),
                                          maker.add(48000, 2, 16, 1000, 100, true, 2)};
  std::vector<const marlet::Track*> pointers;
  for (const auto& t : tracks) pointers.push_back(&t);
  std::atomic<bool> cancel{false};
  int reads = 0;
  const ReadAt read = [&](std::uint64_t offset, std::size_t length) {
    if (++reads == 2) cancel = true;
    return maker.reader()(offset, length);
  };
  const auto audio = interleaved_audio(pointers, read, maker.file.size(), &cancel);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "已取消");
  EXPECT_EQ(reads, 2);
}

TEST(ExportAudio, ChannelsSideBySideCutToTheShortest) {
  TrackMaker maker;
  const std::vector<marlet::Track> tracks{maker.add(48000, 2, 16, 1000, 300, true, 1),
                                          maker.add(44100, 2, 16, 998, 7, false, 101)};
  const auto audio = gather(tracks, maker);
  ASSERT_TRUE(audio);
  ASSERT_TRUE(audio->has_value());
  const Audio& a = **audio;
  EXPECT_EQ(a.channels, 4u);
  EXPECT_EQ(a.rate, 48000u);  // the first track's rate, no resampling
  EXPECT_EQ(a.frames(), 998u);
  EXPECT_EQ(a.widest_bits, 16);

  const auto one = *pcm_to_float(Bytes(maker.file.begin() + 16, maker.file.begin() + 16 + 4000), 16);
  const auto two = *pcm_to_float(Bytes(maker.file.begin() + 16 + 4000, maker.file.end()), 16);
  const std::vector<float> got = floats(a.bytes);
  for (std::size_t f : {std::size_t{0}, std::size_t{1}, std::size_t{500}, std::size_t{997}}) {
    EXPECT_EQ(got[f * 4 + 0], one[f * 2 + 0]) << f;
    EXPECT_EQ(got[f * 4 + 1], one[f * 2 + 1]) << f;
    EXPECT_EQ(got[f * 4 + 2], two[f * 2 + 0]) << f;
    EXPECT_EQ(got[f * 4 + 3], two[f * 2 + 1]) << f;
  }
}

TEST(ExportAudio, TrackCases) {
  struct Case {
    const char* name;
    std::function<std::vector<marlet::Track>(TrackMaker&)> tracks;
    std::uint32_t channels;
    std::uint64_t frames;
    std::string error;
  };
  const Case cases[] = {
      {"24-bit, 4 channels", [](TrackMaker& m) { return std::vector{m.add(48000, 4, 24, 50, 16, true, 3)}; }, 4, 50,
       ""},
      {"channel count 0 counts as 1", [](TrackMaker& m) { return std::vector{m.add(48000, 0, 16, 40, 8, false, 3)}; },
       1, 40, ""},
      {"a track without samples",
       [](TrackMaker& m) {
         return std::vector{m.add(48000, 1, 16, 40, 8, true, 3), m.add(48000, 1, 16, 0, 8, true, 3)};
       },
       2, 0, ""},
      {"8-bit",
       [](TrackMaker& m) {
         return std::vector{m.add(48000, 1, 16, 8, 8, true, 3), m.add(48000, 1, 8, 8, 8, false, 3)};
       },
       0, 0, "不支援每樣本 8 位元的音訊"},
      {"stsc starting at chunk 2",
       [](TrackMaker& m) {
         auto t = m.add(48000, 1, 16, 40, 8, true, 3);
         t.sample_to_chunk = {{2, 8, 1}};
         return std::vector{t};
       },
       0, 0, "stsc 沒有涵蓋這個 chunk"},
      {"chunks past the end of the file",
       [](TrackMaker& m) {
         auto t = m.add(48000, 1, 16, 40, 8, true, 3);
         t.chunk_offsets.back() = m.file.size() - 2;
         return std::vector{t};
       },
       0, 0, "讀寫失敗：failed to fill whole buffer"},
      {"chunks claiming more bytes than the file",
       [](TrackMaker& m) {
         auto t = m.add(48000, 1, 16, 40, 8, true, 3);
         t.chunk_offsets.assign(100000, 16);  // every chunk the same bytes
         t.sample_sizes.assign(800000, 1);
         return std::vector{t};
       },
       0, 0, "音訊資料比檔案還大（第 7 個 chunk）"},
  };
  for (const Case& c : cases) {
    TrackMaker maker;
    const std::vector<marlet::Track> tracks = c.tracks(maker);
    const auto audio = gather(tracks, maker);
    if (!c.error.empty()) {
      ASSERT_FALSE(audio) << c.name;
      EXPECT_EQ(audio.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(audio) << c.name << ": " << audio.error().message();
    ASSERT_TRUE(audio->has_value()) << c.name;
    EXPECT_EQ((*audio)->channels, c.channels) << c.name;
    EXPECT_EQ((*audio)->frames(), c.frames) << c.name;
    EXPECT_EQ((*audio)->bytes.size(), c.frames * c.channels * 4) << c.name;
  }
}

// Kit clips store PCM the camera's way (constant size 1, one entry per PCM
// frame) or with true byte sizes; both must give the same whole sound.
TEST(ExportAudio, KitClipsBothWays) {
  export_testonly::TempDir dir;
  for (const std::uint32_t bits : {16u, 24u}) {
    std::vector<Bytes> results;
    for (const bool true_sizes : {false, true}) {
      testkit::ClipSpec spec;
      spec.width = 64;
      spec.height = 32;
      spec.frames = 25;
      spec.audio = {1, 2};
      spec.audio_bits = bits;
      spec.audio_true_sizes = true_sizes;
      spec.mdat_align = 0;
      const std::string path = dir / fmt::format("clip{}{}.CRM", bits, true_sizes);
      ASSERT_TRUE(testkit::write_clip(path, spec));
      const auto clip = marlet::Container::open(path);
      ASSERT_TRUE(clip);
      const auto audio = interleaved_audio(*clip);
      ASSERT_TRUE(audio) << audio.error().message();
      ASSERT_TRUE(audio->has_value());
      const Audio& a = **audio;
      EXPECT_EQ(a.channels, 3u);
      EXPECT_EQ(a.rate, 48000u);

      const std::uint64_t frames = testkit::audio_frames_until(spec, spec.frames);
      EXPECT_EQ(a.frames(), frames);
      const auto mono = *pcm_to_float(testkit::audio_pcm(spec, 0, 0, frames), static_cast<std::uint16_t>(bits));
      const auto stereo = *pcm_to_float(testkit::audio_pcm(spec, 1, 0, frames), static_cast<std::uint16_t>(bits));
      const std::vector<std::vector<float>> expected_tracks{mono, stereo};
      const std::uint32_t channels[] = {1, 2};
      EXPECT_EQ(a.bytes, interleave(expected_tracks, channels)) << bits << " bits, true sizes " << true_sizes;
      results.push_back(a.bytes);
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

}  // namespace
}  // namespace quenby::export_
