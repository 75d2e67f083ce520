#include "marlet/src/rewrite.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/leftover_files.hpp"
#include "testkit/src/clip.hpp"
#include "testkit/src/open_watch_testonly.hpp"
#include "testkit/src/program_testonly.hpp"

namespace marlet::rewrite {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// ---- fixtures --------------------------------------------------------------

using testkit::TempDir_testonly;

std::uint64_t be(const Bytes& b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | b.at(at + i);
  return v;
}

void put_be(Bytes& b, std::uint64_t at, int width, std::uint64_t v) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) b.at(at + i) = static_cast<std::uint8_t>(v);
}

// A small clip; the rewriter never parses frames, so tests give any bytes.
testkit::ClipSpec small_spec_testonly() {
  testkit::ClipSpec spec;
  spec.width = 64;
  spec.height = 32;
  spec.frames = 7;
  spec.chunk_frames = 3;
  spec.mdat_align = 4096;
  return spec;
}

// Frame i of "generation" g: `length(i)` bytes that differ between generations.
Bytes frame_bytes_testonly(std::uint32_t i, std::uint32_t generation, std::size_t length) {
  Bytes out(length);
  for (std::size_t k = 0; k < length; ++k) out[k] = static_cast<std::uint8_t>(i * 31 + generation * 101 + k * 7);
  return out;
}

using Lengths = std::function<std::size_t(std::uint32_t)>;

std::size_t source_length(std::uint32_t i) { return 500 + 37 * i; }

testkit::FrameSource frames_testonly(std::uint32_t generation, Lengths length) {
  return
      [generation, length](std::uint32_t i) -> Result<Bytes> { return frame_bytes_testonly(i, generation, length(i)); };
}

struct Source_testonly {
  std::string path;
  testkit::ClipMap map;
  Bytes bytes;
};

Source_testonly write_source_testonly(const TempDir_testonly& dir, const testkit::ClipSpec& spec,
                                      const std::string& name = "A001.CRM") {
  Source_testonly source;
  source.path = dir.path(name);
  auto map = testkit::write_clip(source.path, spec, frames_testonly(0, source_length));
  EXPECT_TRUE(map) << map.error().message();
  if (map) source.map = *map;
  source.bytes = testkit::read_bytes_testonly(source.path);
  return source;
}

Container open_testonly(const std::string& path) {
  auto opened = Container::open(path);
  EXPECT_TRUE(opened) << opened.error().message();
  return std::move(*opened);
}

FrameFunction identity_testonly() {
  return [](std::size_t, std::span<const std::uint8_t>) -> Result<NewSample> { return unchanged; };
}

// Replaces frame i by generation 1 with the given lengths, checking that the
// source bytes it is handed are the ones the kit wrote.
FrameFunction replace_testonly(Lengths length, std::vector<std::size_t>* calls = nullptr) {
  return [length, calls](std::size_t i, std::span<const std::uint8_t> source) -> Result<NewSample> {
    if (calls) calls->push_back(i);
    const auto index = static_cast<std::uint32_t>(i);
    if (!std::ranges::equal(source, frame_bytes_testonly(index, 0, source_length(index))))
      return fail("frame {} came in wrong", i);
    return frame_bytes_testonly(index, 1, length(index));
  };
}

std::string error_of(const Result<RewriteStats>& result) {
  return result ? std::string("(succeeded)") : result.error().message();
}

// Byte position of entry `k` of a track's chunk-offset table in the kit's clip.
std::uint64_t chunk_entry_testonly(const testkit::ClipMap& map, const std::string& trak, std::size_t k, int* width) {
  const std::string stbl = "moov/" + trak + "/mdia/minf/stbl/";
  const testkit::BoxSpan* co64 = map.box(stbl + "co64");
  *width = co64 ? 8 : 4;
  const testkit::BoxSpan* table = co64 ? co64 : map.box(stbl + "stco");
  EXPECT_NE(table, nullptr) << trak;
  return table->payload() + 8 + *width * k;
}

void set_chunk_offset_testonly(Bytes& b, const testkit::ClipMap& map, const std::string& trak, std::size_t k,
                               std::uint64_t offset) {
  int width = 0;
  const std::uint64_t at = chunk_entry_testonly(map, trak, k, &width);
  put_be(b, at, width, offset);
}

// Drops the samples of the video's last chunk from stsz and stts, so that
// chunk promises samples no table lists, and puts it at `offset`.
void empty_last_video_chunk_testonly(Bytes& b, const testkit::ClipMap& map, std::uint64_t offset) {
  const testkit::Span last = map.video_chunks.back();
  const auto dropped = std::ranges::count_if(map.video_samples, [&](const testkit::Span& sample) {
    return sample.offset >= last.offset && sample.offset < last.offset + last.size;
  });
  // Both counts sit 8 bytes into their box.
  for (const std::string table : {"stsz", "stts"}) {
    const std::uint64_t count = map.box("moov/trak/mdia/minf/stbl/" + table)->payload() + 8;
    put_be(b, count, 4, be(b, count, 4) - static_cast<std::uint64_t>(dropped));
  }
  set_chunk_offset_testonly(b, map, "trak", map.video_chunks.size() - 1, offset);
}

// A chunk as the layout check names it.
std::string chunk_text_testonly(std::size_t track, std::size_t number, std::uint64_t offset, std::uint64_t size) {
  return fmt::format("第 {} 軌 co64 的第 {} 個 chunk（位移 {}，{} bytes）", track, number, offset, size);
}

// ---- whole clips -------------------------------------------------------------

// Rewriting the kit's clip of frames A with a function A -> B must give, byte
// for byte, the kit's clip of frames B: every table, CTBO entry, mdat size
// and chunk offset of every track agrees with an independent writer.
TEST(Rewrite, MatchesTheKitsClipOfTheNewFrames) {
  struct Layout {
    const char* name;
    std::function<void(testkit::ClipSpec&)> set;
  };
  const Layout layouts[] = {
      {"camera, moov first", [](testkit::ClipSpec&) {}},
      {"camera, moov last", [](testkit::ClipSpec& s) { s.moov_last = true; }},
      {"camera, 2 MiB aligned", [](testkit::ClipSpec& s) { s.mdat_align = 2 << 20; }},
      {"plain, moov first", [](testkit::ClipSpec& s) { s.plain_layout = true; }},
      {"plain, moov last, stco",
       [](testkit::ClipSpec& s) {
         s.plain_layout = true;
         s.moov_last = true;
         s.co64 = false;
       }},
      {"camera, stco, true audio sizes",
       [](testkit::ClipSpec& s) {
         s.co64 = false;
         s.audio_true_sizes = true;
       }},
      {"stereo 24-bit audio, one frame per chunk",
       [](testkit::ClipSpec& s) {
         s.audio = {2, 1, 2};
         s.audio_bits = 24;
         s.chunk_frames = 1;
       }},
      {"no audio, no timecode",
       [](testkit::ClipSpec& s) {
         s.audio.clear();
         s.timecode.reset();
       }},
  };
  const struct {
    const char* name;
    Lengths length;
  } changes[] = {
      {"same lengths", source_length},
      {"shrinking", [](std::uint32_t i) -> std::size_t { return 300 + 5 * i; }},
      {"growing", [](std::uint32_t i) -> std::size_t { return 900 + 101 * i; }},
      {"mixed, one empty", [](std::uint32_t i) -> std::size_t { return i == 2 ? 0 : (i % 2 ? 200 : 1200); }},
  };
  for (const auto& layout : layouts) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(layout.name) + ", " + change.name);
      TempDir_testonly dir;
      testkit::ClipSpec spec = small_spec_testonly();
      layout.set(spec);
      const Source_testonly source = write_source_testonly(dir, spec);
      const auto expected = testkit::build_clip(spec, frames_testonly(1, change.length));
      ASSERT_TRUE(expected) << expected.error().message();

      const Container clip = open_testonly(source.path);
      std::vector<std::size_t> calls;
      const std::string output = dir.path("B001.CRM");
      const auto stats = rewrite(clip, output, replace_testonly(change.length, &calls));
      ASSERT_TRUE(stats) << stats.error().message();

      EXPECT_EQ(testkit::read_bytes_testonly(output), expected->bytes);
      EXPECT_EQ(testkit::read_bytes_testonly(source.path), source.bytes) << "the source changed";
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM"}));
      std::vector<std::size_t> in_order(spec.frames);
      std::iota(in_order.begin(), in_order.end(), 0);
      EXPECT_EQ(calls, in_order);

      RewriteStats want;
      want.frames = spec.frames;
      for (std::uint32_t i = 0; i < spec.frames; ++i) {
        want.old_video_bytes += source_length(i);
        want.new_video_bytes += change.length(i);
      }
      want.old_file_size = source.bytes.size();
      want.new_file_size = expected->bytes.size();
      EXPECT_EQ(*stats, want);
    }
  }
}

// Identity reproduces the source except values that are always written: an
// mdat size of 0 becomes the real size, the CTBO entry of the mdat gets the
// real size, and the empty chunks after a track's last sample, wherever they
// pointed, go where its samples end (or to the mdat payload's start).
TEST(Rewrite, IdentityRewritesOnlyTheMdatSizeItsCtboEntryAndEmptyChunks) {
  using Change = std::function<void(Bytes&, const testkit::ClipMap&)>;
  struct Case {
    const char* name;
    bool plain;
    Change damage;
    Change written = {};  // the output is the kit's clip with this change; none: the kit's clip
  };
  const auto emptied_at = [](std::function<std::uint64_t(const Bytes&, const testkit::ClipMap&)> offset) {
    return [offset](Bytes& b, const testkit::ClipMap& map) { empty_last_video_chunk_testonly(b, map, offset(b, map)); };
  };
  // Where the video's samples end: the end of its last chunk but one.
  const Change emptied_after_its_samples = emptied_at([](const Bytes&, const testkit::ClipMap& map) {
    const testkit::Span held = map.video_chunks.rbegin()[1];
    return held.offset + held.size;
  });
  constexpr const char* kTimecodeStsz = "moov/trak[3]/mdia/minf/stbl/stsz";
  const Case cases[] = {
      {"untouched camera clip", false, [](Bytes&, const testkit::ClipMap&) {}},
      {"untouched plain clip", true, [](Bytes&, const testkit::ClipMap&) {}},
      {"mdat size field 0", true,
       [](Bytes& b, const testkit::ClipMap& map) { put_be(b, map.box("mdat")->offset, 4, 0); }},
      {"CTBO size of the mdat entry wrong", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         // Entry 3 (k = 2) points at the mdat; its size sits 16 bytes in.
         put_be(b, map.box("moov/uuid/CTBO")->payload() + 4 + 20 * 2 + 12, 8, 12345);
       }},
      {"the video's last chunk emptied, at 0", false,
       emptied_at([](const Bytes&, const testkit::ClipMap&) { return std::uint64_t{0}; }), emptied_after_its_samples},
      {"the video's last chunk emptied, at the last full chunk's offset", false,
       emptied_at([](const Bytes&, const testkit::ClipMap& map) { return map.video_chunks.rbegin()[1].offset; }),
       emptied_after_its_samples},
      {"the video's last chunk emptied, past the end of the file", true,
       emptied_at([](const Bytes& b, const testkit::ClipMap&) { return std::uint64_t{b.size() + 4096}; }),
       emptied_after_its_samples},
      {"the video's last chunk emptied, right after its samples", true, emptied_after_its_samples,
       emptied_after_its_samples},
      {"a timecode track without samples, its chunk at 0", true,
       [](Bytes& b, const testkit::ClipMap& map) {
         put_be(b, map.box(kTimecodeStsz)->payload() + 8, 4, 0);
         set_chunk_offset_testonly(b, map, "trak[3]", 0, 0);
       },
       [](Bytes& b, const testkit::ClipMap& map) {
         put_be(b, map.box(kTimecodeStsz)->payload() + 8, 4, 0);
         set_chunk_offset_testonly(b, map, "trak[3]", 0, map.box("mdat")->payload());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    testkit::ClipSpec spec = small_spec_testonly();
    spec.plain_layout = c.plain;
    const Source_testonly written = write_source_testonly(dir, spec);
    Bytes damaged = written.bytes;
    c.damage(damaged, written.map);
    const std::string path = dir.path("damaged.CRM");
    testkit::write_bytes_testonly(path, damaged);
    Bytes expected = written.bytes;
    if (c.written) c.written(expected, written.map);

    const auto stats = rewrite(open_testonly(path), dir.path("out.CRM"), identity_testonly());
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(testkit::read_bytes_testonly(dir.path("out.CRM")), expected);
    EXPECT_EQ(testkit::read_bytes_testonly(path), damaged);
    // What it wrote reads as a clip: every track's samples have their place.
    const Container out = open_testonly(dir.path("out.CRM"));
    EXPECT_TRUE(out.video_track()) << out.video_track().error().message();
    for (const Track& track : out.tracks()) EXPECT_TRUE(track.sample_offsets());
    EXPECT_EQ(stats->old_video_bytes, stats->new_video_bytes);
    EXPECT_EQ(stats->old_file_size, stats->new_file_size);
  }
}

// The values a reader of the new clip sees, checked with the reader itself.
TEST(Rewrite, TablesAndCtboFollowTheNewLayout) {
  for (const bool moov_last : {false, true}) {
    SCOPED_TRACE(moov_last ? "moov last" : "moov first");
    TempDir_testonly dir;
    testkit::ClipSpec spec = small_spec_testonly();
    spec.moov_last = moov_last;
    const Source_testonly source = write_source_testonly(dir, spec);
    const Container before = open_testonly(source.path);
    const auto shrink = [](std::uint32_t i) -> std::size_t { return source_length(i) - 100; };
    ASSERT_TRUE(rewrite(before, dir.path("out.CRM"), replace_testonly(shrink)));
    const Container after = open_testonly(dir.path("out.CRM"));
    const std::uint64_t shrunk = 100 * spec.frames;

    // Each chunk of every track moves by the change of the video bytes before it.
    ASSERT_EQ(after.tracks().size(), before.tracks().size());
    for (std::size_t t = 0; t < before.tracks().size(); ++t) {
      const Track& old_track = before.tracks()[t];
      const Track& new_track = after.tracks()[t];
      ASSERT_EQ(new_track.chunk_offsets.size(), old_track.chunk_offsets.size());
      for (std::size_t c = 0; c < old_track.chunk_offsets.size(); ++c) {
        std::uint64_t earlier = 0;
        for (std::size_t i = 0; i < spec.frames; ++i)
          if (source.map.video_samples[i].offset < old_track.chunk_offsets[c]) earlier += 100;
        EXPECT_EQ(new_track.chunk_offsets[c], old_track.chunk_offsets[c] - earlier) << "track " << t << " chunk " << c;
        if (t == 0) continue;
        const std::uint64_t size = old_track.chunk_byte_sizes().value()[c];
        EXPECT_EQ(after.read_at(new_track.chunk_offsets[c], size), before.read_at(old_track.chunk_offsets[c], size));
      }
    }
    // The video samples are the new ones.
    const Track& video = *after.video_track().value();
    const auto offsets = video.sample_offsets().value();
    for (std::uint32_t i = 0; i < spec.frames; ++i)
      EXPECT_EQ(after.read_at(offsets[i], video.sample_sizes[i]).value(), frame_bytes_testonly(i, 1, shrink(i)));

    // CTBO: the uuid entries keep their place when they lie before the mdat
    // and move with the tables when they follow it; the mdat entry has the new size.
    const Box* mdat = nullptr;
    for (const auto& box : after.boxes())
      if (box.type == fourcc("mdat")) mdat = &box;
    ASSERT_NE(mdat, nullptr);
    const Bytes ctbo = after.read_at(after.ctbo()->offset, after.ctbo()->length).value();
    const std::uint64_t uuid_shift = moov_last ? shrunk : 0;
    EXPECT_EQ(be(ctbo, 4 + 4, 8), source.map.box("uuid")->offset - uuid_shift);
    EXPECT_EQ(be(ctbo, 24 + 4, 8), source.map.box("uuid[1]")->offset - uuid_shift);
    EXPECT_EQ(be(ctbo, 44 + 4, 8), mdat->offset);
    EXPECT_EQ(be(ctbo, 44 + 12, 8), mdat->size);
    EXPECT_EQ(mdat->size, source.map.box("mdat")->size - shrunk);
    EXPECT_EQ(after.ctbo()->offset, before.ctbo()->offset - (moov_last ? shrunk : 0));
  }
}

// The frame function sees samples in the order they lie in the file.
TEST(Rewrite, VideoChunksOutOfTableOrderAreVisitedInFileOrder) {
  TempDir_testonly dir;
  testkit::ClipSpec spec = small_spec_testonly();
  const std::string path = dir.path("A001.CRM");
  const auto map =
      testkit::write_clip(path, spec, frames_testonly(0, [](std::uint32_t) -> std::size_t { return 600; }));
  ASSERT_TRUE(map);
  Bytes swapped = testkit::read_bytes_testonly(path);
  set_chunk_offset_testonly(swapped, *map, "trak", 0, map->video_chunks[1].offset);
  set_chunk_offset_testonly(swapped, *map, "trak", 1, map->video_chunks[0].offset);
  testkit::write_bytes_testonly(path, swapped);

  std::vector<std::size_t> calls;
  const auto tagged = [&](std::size_t i, std::span<const std::uint8_t>) -> Result<NewSample> {
    calls.push_back(i);
    return Bytes(10 + i, static_cast<std::uint8_t>(i));
  };
  ASSERT_TRUE(rewrite(open_testonly(path), dir.path("B001.CRM"), tagged));
  EXPECT_EQ(calls, (std::vector<std::size_t>{3, 4, 5, 0, 1, 2, 6}));
  const Container out = open_testonly(dir.path("B001.CRM"));
  const Track& video = *out.video_track().value();
  const auto offsets = video.sample_offsets().value();
  for (std::size_t i = 0; i < spec.frames; ++i)
    EXPECT_EQ(out.read_at(offsets[i], video.sample_sizes[i]).value(), Bytes(10 + i, static_cast<std::uint8_t>(i)));
}

// ---- refusals before anything is written ----------------------------------------

TEST(Rewrite, UnfitLayoutsFailBeforeAnyFileIsCreated) {
  struct Case {
    const char* name;
    bool plain;
    std::function<void(Bytes&, const testkit::ClipMap&)> damage;
    std::function<std::string(const Bytes&, const testkit::ClipMap&)> message;
  };
  auto fixed = [](std::string text) { return [text](const Bytes&, const testkit::ClipMap&) { return text; }; };
  const Case cases[] = {
      {"two mdat boxes", true,
       [](Bytes& b, const testkit::ClipMap&) {
         const Bytes empty_mdat = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
         b.insert(b.end(), empty_mdat.begin(), empty_mdat.end());
       },
       fixed("預期一個 mdat，這個檔有 2 個")},
      {"no mdat", true,
       [](Bytes& b, const testkit::ClipMap& map) { std::copy_n("free", 4, b.begin() + map.box("mdat")->offset + 4); },
       fixed("預期一個 mdat，這個檔有 0 個")},
      {"no CRAW track", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         std::copy_n("CRAX", 4, b.begin() + map.box("moov/trak/mdia/minf/stbl/stsd/CRAW")->offset + 4);
       },
       fixed("找不到 CRAW 視訊軌")},
      {"an audio chunk without a sample-to-chunk entry", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         put_be(b, map.box("moov/trak[1]/mdia/minf/stbl/stsc")->payload() + 8, 4, 2);
       },
       fixed("stsc 沒有涵蓋這個 chunk")},
      {"timecode samples beyond its chunks", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         const std::uint64_t count = map.box("moov/trak[3]/mdia/minf/stbl/stsz")->payload() + 8;
         put_be(b, count, 4, be(b, count, 4) + 1);
       },
       fixed("第 3 軌的 chunk 排不完全部樣本")},
      {"an audio chunk inside a video chunk", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         set_chunk_offset_testonly(b, map, "trak[1]", 0, map.video_chunks[0].offset + 1);
       },
       [](const Bytes&, const testkit::ClipMap& map) {
         const testkit::Span video = map.video_chunks[0];
         return "chunk 互相重疊或超出 mdat：" +
                chunk_text_testonly(1, 1, video.offset + 1, map.audio_chunks[0][0].size) + "與" +
                chunk_text_testonly(0, 1, video.offset, video.size) + "重疊";
       }},
      {"a chunk running past the mdat", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         set_chunk_offset_testonly(b, map, "trak[4]", map.metadata_chunks.size() - 1, map.box("mdat")->end() - 1);
       },
       [](const Bytes&, const testkit::ClipMap& map) {
         const testkit::BoxSpan& mdat = *map.box("mdat");
         return "chunk 互相重疊或超出 mdat：" +
                chunk_text_testonly(4, map.metadata_chunks.size(), mdat.end() - 1, map.metadata_chunks.back().size) +
                fmt::format("超出 mdat 的資料範圍（位移 {} 到 {}）", mdat.payload(), mdat.end());
       }},
      {"a chunk before the mdat payload", true,
       [](Bytes& b, const testkit::ClipMap& map) {
         set_chunk_offset_testonly(b, map, "trak", 0, map.box("mdat")->offset);
       },
       [](const Bytes&, const testkit::ClipMap& map) {
         const testkit::BoxSpan& mdat = *map.box("mdat");
         return "chunk 互相重疊或超出 mdat：" + chunk_text_testonly(0, 1, mdat.offset, map.video_chunks[0].size) +
                fmt::format("超出 mdat 的資料範圍（位移 {} 到 {}）", mdat.payload(), mdat.end());
       }},
      {"a sample claiming 4 GB in a small file", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         put_be(b, map.box("moov/trak/mdia/minf/stbl/stsz")->payload() + 12, 4, 0xFFFFFFF0u);
       },
       // Refused with the video track, before the layout is looked at.
       [](const Bytes& b, const testkit::ClipMap& map) {
         return fmt::format("視訊軌的樣本表損壞：第 0 幀（stsz 記 4294967280 bytes，位移 {}）超出檔案的 {} bytes",
                            map.video_chunks[0].offset, b.size());
       }},
      // Counted as one byte per PCM frame the chunk would end right where the
      // next one starts; its real bytes (2 per frame) overlap it.
      {"PCM chunk overlapping by its real bytes", false,
       [](Bytes& b, const testkit::ClipMap& map) {
         const testkit::Span next = map.audio_chunks[1][0];
         const std::uint64_t frames = map.audio_chunks[0][0].size / 2;
         set_chunk_offset_testonly(b, map, "trak[1]", 0, next.offset - frames);
       },
       [](const Bytes&, const testkit::ClipMap& map) {
         const testkit::Span next = map.audio_chunks[1][0], moved = map.audio_chunks[0][0];
         return "chunk 互相重疊或超出 mdat：" + chunk_text_testonly(2, 1, next.offset, next.size) + "與" +
                chunk_text_testonly(1, 1, next.offset - moved.size / 2, moved.size) + "重疊";
       }},
      {"mdat cut short by the end of the file", true,
       [](Bytes& b, const testkit::ClipMap&) { b.erase(b.end() - 10, b.end()); },
       [](const Bytes& b, const testkit::ClipMap& map) {
         return fmt::format("mdat 超出檔案結尾：結束於位移 {}，檔案只有 {} bytes", map.box("mdat")->end(), b.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    testkit::ClipSpec spec = small_spec_testonly();
    spec.plain_layout = c.plain;
    const Source_testonly written = write_source_testonly(dir, spec);
    Bytes damaged = written.bytes;
    c.damage(damaged, written.map);
    testkit::write_bytes_testonly(written.path, damaged);

    const Container clip = open_testonly(written.path);
    bool called = false;
    const auto result =
        rewrite(clip, dir.path("out.CRM"), [&](std::size_t, std::span<const std::uint8_t>) -> Result<NewSample> {
          called = true;
          return unchanged;
        });
    EXPECT_EQ(error_of(result), c.message(damaged, written.map));
    EXPECT_FALSE(called);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM"}));
    EXPECT_EQ(testkit::read_bytes_testonly(written.path), damaged);
  }
}

TEST(Rewrite, AnExistingOutputIsNeverReplaced) {
  TempDir_testonly dir;
  const Source_testonly source = write_source_testonly(dir, small_spec_testonly());
  const Container clip = open_testonly(source.path);
  const std::string output = dir.path("B001.CRM");

  // Present from the start: refused before the temporary file exists.
  testkit::write_bytes_testonly(output, Bytes{1, 2, 3});
  bool called = false;
  EXPECT_EQ(error_of(rewrite(clip, output,
                             [&](std::size_t, std::span<const std::uint8_t>) -> Result<NewSample> {
                               called = true;
                               return unchanged;
                             })),
            output + " 已經存在，不覆寫");
  EXPECT_FALSE(called);
  EXPECT_EQ(testkit::read_bytes_testonly(output), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM"}));

  // A dangling link counts as something there.
  fs::remove(output);
  fs::create_symlink(dir.path("nowhere"), output);
  EXPECT_EQ(error_of(rewrite(clip, output, identity_testonly())), output + " 已經存在，不覆寫");
  fs::remove(output);

  // Appearing while the clip is written: the final move refuses it, the
  // file that appeared stays as it is and the temporary file is removed.
  const auto appears = [&](std::size_t i, std::span<const std::uint8_t>) -> Result<NewSample> {
    if (i + 1 == small_spec_testonly().frames) testkit::write_bytes_testonly(output, Bytes{4, 5, 6});
    return unchanged;
  };
  EXPECT_EQ(error_of(rewrite(clip, output, appears)), output + " 已經存在，不覆寫");
  EXPECT_EQ(testkit::read_bytes_testonly(output), (Bytes{4, 5, 6}));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM"}));
  EXPECT_EQ(testkit::read_bytes_testonly(source.path), source.bytes);
}

TEST(Rewrite, FailuresWhileWritingRemoveTheTemporaryFile) {
  struct Case {
    const char* name;
    bool constant_video_size;
    FrameFunction frame;
    std::string message;  // empty: succeeds
  };
  const auto length = [](std::uint32_t) -> std::size_t { return 600; };
  const Case cases[] = {
      {"frame function fails on the third frame", false,
       [](std::size_t i, std::span<const std::uint8_t>) -> Result<NewSample> {
         if (i == 2) return fail("第 2 幀解不開");
         return unchanged;
       },
       "第 2 幀解不開"},
      {"constant stsz, lengths kept, bytes changed", true,
       [](std::size_t i, std::span<const std::uint8_t> source) -> Result<NewSample> {
         Bytes b(source.begin(), source.end());
         for (auto& v : b) v ^= 0x5A;
         return b;
       },
       ""},
      {"constant stsz, one length changed", true,
       [](std::size_t i, std::span<const std::uint8_t> source) -> Result<NewSample> {
         Bytes b(source.begin(), source.end());
         if (i == 4) b.pop_back();
         return b;
       },
       "視訊軌的 stsz 是固定大小，無法寫入不同的樣本大小"},
      {"constant stsz, every length changed alike", true,
       [](std::size_t, std::span<const std::uint8_t> source) -> Result<NewSample> {
         Bytes b(source.begin(), source.end());
         b.push_back(0);
         return b;
       },
       "視訊軌的 stsz 是固定大小，無法寫入不同的樣本大小"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    testkit::ClipSpec spec = small_spec_testonly();
    spec.video_constant_size = c.constant_video_size;
    const std::string path = dir.path("A001.CRM");
    ASSERT_TRUE(
        testkit::write_clip(path, spec, c.constant_video_size ? frames_testonly(0, length) : testkit::FrameSource{}));
    const Bytes before = testkit::read_bytes_testonly(path);

    const auto result = rewrite(open_testonly(path), dir.path("B001.CRM"), c.frame);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << error_of(result);
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM"}));
    } else {
      EXPECT_EQ(error_of(result), c.message);
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM"}));
    }
    EXPECT_EQ(testkit::read_bytes_testonly(path), before);
  }
}

// ---- the temporary file ------------------------------------------------------------

TEST(Rewrite, ALockedTemporaryFileIsLeftToItsWriter) {
  TempDir_testonly dir;
  const Source_testonly source = write_source_testonly(dir, small_spec_testonly());
  const Container clip = open_testonly(source.path);
  const std::string output = dir.path("B001.CRM");
  const std::string temp = dir.path("B001.CRM.partial");
  const std::string busy = temp + " 正由另一個程序寫入中，不能共用";

  // Another writer holds it: nothing is truncated, removed or written.
  testkit::write_bytes_testonly(temp, Bytes{9, 9, 9});
  {
    const int fd = ::open(temp.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(error_of(rewrite(clip, output, identity_testonly())), busy);
    EXPECT_EQ(testkit::read_bytes_testonly(temp), (Bytes{9, 9, 9}));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM.partial"}));
    ::close(fd);
  }

  // Unlocked and long untouched, it is the left-over of a crash: its name
  // goes, and what it holds is never written over (it may be a second name of
  // an output on a file system that shows one link for each name).
  testkit::age_testonly(temp);
  {
    const int held = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(rewrite(clip, output, identity_testonly()));
    EXPECT_EQ(testkit::read_bytes_testonly(output), source.bytes);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM"}));
    std::uint8_t kept[8] = {};
    EXPECT_EQ(::pread(held, kept, sizeof kept, 0), 3);
    EXPECT_EQ(Bytes(kept, kept + 3), (Bytes{9, 9, 9}));
    ::close(held);
  }
  fs::remove(output);

  // A second rewrite to the same output while the first is writing; the
  // output without extension shares the temporary name too.
  std::vector<std::string> inner_errors;
  const auto nested = [&](std::size_t i, std::span<const std::uint8_t>) -> Result<NewSample> {
    if (i == 1) {
      for (const std::string& other : {output, dir.path("B001")})
        inner_errors.push_back(error_of(rewrite(clip, other, identity_testonly())));
    }
    return unchanged;
  };
  ASSERT_TRUE(rewrite(clip, output, nested));
  EXPECT_EQ(inner_errors, (std::vector<std::string>{busy, busy}));
  EXPECT_EQ(testkit::read_bytes_testonly(output), source.bytes);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM"}));
}

// The file finished, its temporary's name holds another file (a user moved
// a file or made a folder there meanwhile): nothing is published, and what
// is there stays as it is.
TEST(Rewrite, AnotherFileUnderTheTemporarysNameIsNeverPublished) {
  enum class Intruder { folder, moved_file, copied_into, byte_changed };
  const struct {
    const char* name;
    Intruder intruder;
  } cases[] = {{"a folder", Intruder::folder},
               {"a file moved there", Intruder::moved_file},
               // Same file, new bytes: a copy onto the name writes into it.
               {"a file copied into it", Intruder::copied_into},
               {"one byte changed in place", Intruder::byte_changed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    const Source_testonly source = write_source_testonly(dir, small_spec_testonly());
    const std::string output = dir.path("B001.CRM"), temp = dir.path("B001.CRM.partial");
    const auto intrude = [&](std::size_t i, std::span<const std::uint8_t>) -> Result<NewSample> {
      if (i + 1 < small_spec_testonly().frames) return unchanged;
      if (c.intruder == Intruder::folder) {
        fs::remove(temp);
        fs::create_directory(temp);
      } else if (c.intruder == Intruder::moved_file) {
        testkit::write_bytes_testonly(dir.path("user"), Bytes{7, 7});
        fs::rename(dir.path("user"), temp);
      } else {
        const kestrune::Descriptor file(
            ::open(temp.c_str(), O_WRONLY | O_CLOEXEC | (c.intruder == Intruder::copied_into ? O_TRUNC : 0)));
        EXPECT_TRUE(file);
        EXPECT_EQ(::pwrite(file.get(), "\x07\x07", 2, 2), 2);
      }
      return unchanged;
    };
    const std::string failed = error_of(rewrite(open_testonly(source.path), output, intrude));
    if (c.intruder == Intruder::folder || c.intruder == Intruder::moved_file) {
      EXPECT_EQ(failed, "暫存檔被換掉了");
    } else {
      EXPECT_EQ(failed, "暫存檔 " + temp + " 在寫入時被別的程式改動過：不發佈，那個檔案留在原處");
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A001.CRM", "B001.CRM.partial"}));
    if (c.intruder == Intruder::folder) {
      EXPECT_TRUE(fs::is_directory(temp));
    } else if (c.intruder == Intruder::moved_file) {
      EXPECT_EQ(testkit::read_bytes_testonly(temp), (Bytes{7, 7}));
    }
  }
}

// While the clip is written its temporary is touched every second, so that
// a sweep that cannot see its lock (another view of the folder) sees it live.
TEST(Rewrite, TheTemporaryIsTouchedWhileItIsWritten) {
  TempDir_testonly dir;
  const Source_testonly source = write_source_testonly(dir, small_spec_testonly());
  const std::string temp = dir.path("B001.CRM.partial");
  bool seen_live = false;
  const auto look = [&](std::size_t i, std::span<const std::uint8_t>) -> Result<NewSample> {
    if (i != 1) return unchanged;
    testkit::age_testonly(temp);
    const kestrune::Descriptor file(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    kestrune::Watched watched[] = {{file.get()}};
    // Ended by the next touch: the window is a safety net.
    kestrune::watch_quiet(watched, {.untouched = std::chrono::hours(1), .window = testkit::kWaitLimit_testonly});
    seen_live = file && !watched[0].quiet && watched[0].error == 0;
    return unchanged;
  };
  ASSERT_TRUE(rewrite(open_testonly(source.path), dir.path("B001.CRM"), look));
  EXPECT_TRUE(seen_live);
}

// The same lock held by another process.
TEST(Rewrite, ATemporaryFileLockedByAnotherProcessIsRefused) {
  TempDir_testonly dir;
  const Source_testonly source = write_source_testonly(dir, small_spec_testonly());
  const std::string temp = dir.path("B001.CRM.partial");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(temp.c_str(), O_CREAT | O_RDWR, 0644);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    const char state = locked ? 'L' : 'x';
    (void)!::write(ready[1], &state, 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');
  EXPECT_EQ(error_of(rewrite(open_testonly(source.path), dir.path("B001.CRM"), identity_testonly())),
            temp + " 正由另一個程序寫入中，不能共用");
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(dir.path("B001.CRM")));
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Whatever a writer that is gone left under the temporary's name loses that
// name, and only the name: the data behind a second name or a link is never
// opened for writing nor written. A folder, and the source, stay and refuse
// the run; so does the output, after the sweep (a run killed between
// publishing by a link and removing the old name leaves a second name of it).
TEST(Rewrite, LeftoversUnderTheTemporaryNameLoseOnlyTheirName) {
  const std::string partial = "B001.CRM.partial";
  struct Case {
    const char* name;
    std::function<void(const TempDir_testonly&)> place;  // puts something at B001.CRM.partial
    std::string refusal;                                 // empty: the clip is written
    std::vector<std::string> names;                      // the folder afterwards
  };
  const auto hard_link = [partial](const char* to) {
    return [partial, to](const TempDir_testonly& d) { fs::create_hard_link(d.path(to), d.path(partial)); };
  };
  const std::vector<std::string> written{"A001.CRM", "B001.CRM", "victim"};
  const Case cases[] = {
      {"a second name of another file", hard_link("victim"), "", written},
      {"a link to a file", [&](const TempDir_testonly& d) { fs::create_symlink(d.path("victim"), d.path(partial)); },
       "", written},
      {"a dangling link", [&](const TempDir_testonly& d) { fs::create_symlink(d.path("nowhere"), d.path(partial)); },
       "", written},
      {"a FIFO", [&](const TempDir_testonly& d) { ASSERT_EQ(::mkfifo(d.path(partial).c_str(), 0600), 0); }, "",
       written},
      {"a folder",
       [&](const TempDir_testonly& d) { fs::create_directory(d.path(partial)); },
       "建不了 {temp}：那裡是一個資料夾，不移除",
       {"A001.CRM", partial, "victim"}},
      {"a second name of the output, which is there", hard_link("B001.CRM"), "{output} 已經存在，不覆寫", written},
      {"a second name of the source",
       hard_link("A001.CRM"),
       "建不了 {temp}：就是來源檔，不覆寫",
       {"A001.CRM", partial, "victim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    const Source_testonly source = write_source_testonly(dir, small_spec_testonly());
    const std::string output = dir.path("B001.CRM"), temp = dir.path(partial);
    const Bytes victim{7, 7}, earlier{5, 5};
    testkit::write_bytes_testonly(dir.path("victim"), victim);
    if (c.refusal.starts_with("{output}")) testkit::write_bytes_testonly(output, earlier);
    c.place(dir);
    std::error_code error;
    const fs::file_type placed = fs::symlink_status(temp, error).type();
    testkit::age_testonly(temp);
    struct stat victim_before {};
    ASSERT_EQ(::stat(dir.path("victim").c_str(), &victim_before), 0);
    testkit::OpenWatch_testonly victim_watch(dir.path("victim")), fifo_watch(temp);

    const auto result = rewrite(open_testonly(source.path), output, identity_testonly());
    // Looked at first: the checks below read the files.
    const bool second_name = placed == fs::file_type::regular;
    EXPECT_EQ(victim_watch.seen() & (second_name ? IN_MODIFY : IN_OPEN | IN_MODIFY), 0u);
    if (placed == fs::file_type::fifo) {
      EXPECT_EQ(fifo_watch.seen(), 0u) << "a FIFO is never opened";
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << error_of(result);
      EXPECT_EQ(testkit::read_bytes_testonly(output), source.bytes);
    } else {
      std::string refusal = c.refusal;
      for (const auto& [key, value] : {std::pair{"{temp}", temp}, std::pair{"{output}", output}})
        if (const auto at = refusal.find(key); at != std::string::npos) refusal.replace(at, std::strlen(key), value);
      EXPECT_EQ(error_of(result), refusal);
    }
    EXPECT_EQ(dir.names(), c.names);
    if (fs::exists(temp)) {
      EXPECT_EQ(fs::symlink_status(temp, error).type(), placed);
    }
    struct stat victim_after {};
    ASSERT_EQ(::stat(dir.path("victim").c_str(), &victim_after), 0);
    EXPECT_EQ(victim_after.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
    EXPECT_EQ(victim_after.st_mtim.tv_sec, victim_before.st_mtim.tv_sec);
    EXPECT_EQ(testkit::read_bytes_testonly(dir.path("victim")), victim);
    EXPECT_EQ(testkit::read_bytes_testonly(source.path), source.bytes);
    if (c.refusal.starts_with("{output}")) {
      EXPECT_EQ(testkit::read_bytes_testonly(output), earlier);
    }
  }

  // The source itself under the temporary name of the output.
  TempDir_testonly dir;
  const Source_testonly source = write_source_testonly(dir, small_spec_testonly(), "B001.CRM.partial");
  EXPECT_EQ(error_of(rewrite(open_testonly(source.path), dir.path("B001.CRM"), identity_testonly())),
            "建不了 " + source.path + "：就是來源檔，不覆寫");
  EXPECT_EQ(testkit::read_bytes_testonly(source.path), source.bytes);
}

// The output's folder is moved while the clip is written (and a new folder
// made at its old path): the run finishes or cleans up in the folder where
// it now is, and the old path never sees anything of it. Removed once moved,
// the run fails saying so.
TEST(Rewrite, AMovedOutputFolderKeepsNothingOfTheRun) {
  struct Case {
    const char* name;
    std::size_t fail_at;   // the frame that fails; none past the last
    bool output_appears;   // a file takes the output's name in the moved folder meanwhile
    std::string message;   // empty: published
    bool removed = false;  // the moved folder is removed
  };
  const std::size_t frames = small_spec_testonly().frames;
  const Case cases[] = {
      {"the run finishes", frames, false, ""},
      {"a later frame fails", 4, false, "第 4 幀解不開"},
      {"the output's name is taken in the moved folder", frames, true, "{output} 已經存在，不覆寫"},
      {"the moved folder is removed", frames, false, "輸出檔所在的資料夾不見了（被移走或刪除）：{folder}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    const Source_testonly source = write_source_testonly(dir, small_spec_testonly());
    fs::create_directory(dir.path("day"));
    const std::string output = dir.path("day/B001.CRM");
    const auto frame = [&](std::size_t i, std::span<const std::uint8_t>) -> Result<NewSample> {
      if (i == 1) {
        fs::rename(dir.path("day"), dir.path("moved"));
        fs::create_directory(dir.path("day"));
        if (c.removed) fs::remove_all(dir.path("moved"));
      }
      if (i == c.fail_at) return fail("第 {} 幀解不開", i);
      if (c.output_appears && i + 1 == frames) testkit::write_bytes_testonly(dir.path("moved/B001.CRM"), Bytes{4});
      return unchanged;
    };
    const auto result = rewrite(open_testonly(source.path), output, frame);
    std::vector<std::string> moved;
    if (!c.removed)
      for (const auto& entry : fs::directory_iterator(dir.path("moved"))) moved.push_back(entry.path().filename());
    EXPECT_TRUE(fs::is_empty(dir.path("day")));
    if (c.message.empty()) {
      EXPECT_TRUE(result) << error_of(result);
      EXPECT_EQ(moved, std::vector<std::string>{"B001.CRM"});
      EXPECT_EQ(testkit::read_bytes_testonly(dir.path("moved/B001.CRM")), source.bytes);
    } else if (c.output_appears) {
      EXPECT_EQ(error_of(result), output + " 已經存在，不覆寫");
      EXPECT_EQ(moved, std::vector<std::string>{"B001.CRM"});
      EXPECT_EQ(testkit::read_bytes_testonly(dir.path("moved/B001.CRM")), Bytes{4});
    } else if (c.removed) {
      EXPECT_EQ(error_of(result), "輸出檔所在的資料夾不見了（被移走或刪除）：" + dir.path("day"));
    } else {
      EXPECT_EQ(error_of(result), c.message);
      EXPECT_EQ(moved, std::vector<std::string>{});
    }
  }
}

TEST(PartialPath, Table) {
  const struct {
    std::string output, partial;
  } cases[] = {
      {"A001.CRM", "A001.CRM.partial"},
      {"A001.crm", "A001.crm.partial"},
      {"A001", "A001.CRM.partial"},
      {"/clips/day 1/A001.CRM", "/clips/day 1/A001.CRM.partial"},
      {"/clips.d/A001", "/clips.d/A001.CRM.partial"},
      {"take.v2.mov", "take.v2.mov.partial"},
      {".hidden", ".hidden.CRM.partial"},
      {"A001.\xc3\xbf", "A001.\xc3\xbf.partial"},  // ÿ in UTF-8
      {"A001.\xff", "A001.CRM.partial"},           // not UTF-8
      {"A001.\xe5\x8e\x9f", "A001.\xe5\x8e\x9f.partial"},
      {"dir/A001.", "dir/A001..partial"},  // an empty extension is still one
  };
  for (const auto& c : cases) {
    const auto got = partial_path(c.output);
    ASSERT_TRUE(got) << c.output;
    EXPECT_EQ(*got, c.partial) << c.output;
  }
  for (const std::string bad : {"", "/clips/", "..", "/clips/."})
    EXPECT_EQ(partial_path(bad).error().message(), "輸出路徑 " + bad + " 沒有檔名");
}

// The kernel copies file to file where it can; from tmpfs to the temp folder's
// file system it cannot, and the pieces pass through the buffer. Either way
// the copied ranges land between the buffered writes around them.
TEST(Writer, CopiesKeepTheirPlaceAmongBufferedWrites) {
  TempDir_testonly dir;
  Bytes data(20u << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  std::vector<std::string> sources{dir.path("in")};
  // A machine without a writable tmpfs of 20 MB tests the kernel's copy only.
  if (const std::string shm = "/dev/shm/kestrune_copy_" + std::to_string(::getpid()); fs::is_directory("/dev/shm")) {
    testkit::write_bytes_testonly(shm, data);
    std::error_code error;
    if (fs::file_size(shm, error) == data.size() && !error)
      sources.push_back(shm);
    else
      fs::remove(shm, error);
  }
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    testkit::write_bytes_testonly(source, data);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dir.path("out").c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Writer writer(out);
    Bytes buffer;
    const Bytes head{1, 2, 3};
    ASSERT_TRUE(writer.write(head));
    ASSERT_TRUE(writer.copy_from(in, 3, data.size() - 5, buffer));
    EXPECT_LE(buffer.capacity(), std::size_t{8} << 20);
    ASSERT_TRUE(writer.copy_from(in, 100, 100, buffer));  // empty
    ASSERT_TRUE(writer.write(head));
    ASSERT_TRUE(writer.copy_from(in, 0, 3, buffer));
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(writer.position(), data.size() + 1);
    Bytes expected = head;
    expected.insert(expected.end(), data.begin() + 3, data.end() - 5);
    expected.insert(expected.end(), head.begin(), head.end());
    expected.insert(expected.end(), data.begin(), data.begin() + 3);
    EXPECT_EQ(testkit::read_bytes_testonly(dir.path("out")), expected);
    // Every byte in the file is in the sum, a patched one as patched.
    ASSERT_TRUE(writer.patch(1, Bytes{9, 9}));
    expected[1] = expected[2] = 9;
    std::uint64_t read = 0;
    const std::expected<ContentSum, int> held = sum_file(out, writer.sum().seed(), read);
    ASSERT_TRUE(held);
    EXPECT_EQ(read, expected.size());
    EXPECT_EQ(*held, writer.sum());

    // Past the end of the source.
    const auto past = writer.copy_from(in, data.size() - 2, data.size() + 2, buffer);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "讀寫失敗：failed to fill whole buffer");
    ::close(in);
    ::close(out);
  }
  if (sources.size() > 1) fs::remove(sources[1]);
}

}  // namespace
}  // namespace marlet::rewrite
