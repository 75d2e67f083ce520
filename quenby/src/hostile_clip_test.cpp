// Clips whose headers lie about their size, through every command as
// processes with a time limit: each ends with a clean error, never a hang,
// an abort, or status 0 with a file written.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/src/clip.hpp"
#include "quenby/src/export_testonly.hpp"

namespace quenby {
namespace {

using namespace export_testonly;

// Writes the 32-bit big-endian `value` at `at`.
void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  // Most significant byte first: the shift falls 24, 16, 8, 0, so 0x00100000 puts the bytes 00 10
  // 00 00 at `at`. It overwrites in place and never changes the string's length.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// The four header values clip_saying writes, in this order, at 8, 12, 16 and 20 bytes past the end
// of the "CMP1" tag.
struct Sizes {
  std::uint32_t width, height, tile_width, tile_height;
};

// A small kit clip whose CRX header says `sizes` instead (its frames are the
// kit's own 272 × 736 ones: tall enough that a decode's helpers fill their
// rings of rows ahead).
std::string clip_saying(const TempDir& dir, const std::string& name, const Sizes& sizes) {
  // A real clip is written from this spec first; only the header's four values are changed
  // afterwards, so the frame data stays whole and only the sizes claimed for it are wrong.
  testkit::ClipSpec spec;
  spec.width = 256;
  spec.height = 720;
  spec.frames = 2;
  spec.mdat_align = 0;
  const std::string path = dir / name;
  const auto written = testkit::write_clip(path, spec);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  std::string bytes = read_text_testonly(path);
  const std::size_t cmp1 = bytes.find("CMP1");
  EXPECT_NE(cmp1, std::string::npos);
  // The payload starts just after the four-byte tag; each value below sits at a fixed offset into
  // it.
  const std::size_t payload = cmp1 + 4;
  put_be32(bytes, payload + 8, sizes.width);
  put_be32(bytes, payload + 12, sizes.height);
  put_be32(bytes, payload + 16, sizes.tile_width);
  put_be32(bytes, payload + 20, sizes.tile_height);
  // Each put_be32 replaces bytes in place, so the file is rewritten with exactly its old length.
  write_text_testonly(path, bytes);
  return path;
}

TEST(HostileClips, EveryCommandRefusesFramesOfImpossibleSize) {
  struct Clip {
    const char* name;
    Sizes sizes;
    std::string message;
  };
  // An empty message checks only that the run fails with status 1, not its text. In the "2^32 - 2
  // rows" case the height 0xFFFFFFFE is printed in decimal as 4294967294.
  const Clip clips[] = {
      {"width 0", {0, 736, 0, 736}, "幀尺寸是 0 × 736，檔頭已損壞"},
      {"height 0", {272, 0, 272, 0}, "幀尺寸是 272 × 0，檔頭已損壞"},
      {"tile width 0", {272, 736, 0, 736}, ""},
      {"2^32 - 1 rows", {272, 0xFFFFFFFF, 272, 0xFFFFFFFF}, ""},
      {"2^32 - 2 rows", {272, 0xFFFFFFFE, 272, 0xFFFFFFFE}, "幀尺寸超過 16384 × 16384，這個檔是 272 × 4294967294"},
      {"huge both ways", {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE}, ""},
  };
  // One folder for every clip: each clip is written over the same hostile.CRM, and the outputs
  // checked below use the same names each time.
  TempDir dir;
  const std::string quenby = program_testonly("QUENBY", "quenby");
  // Never reached: every clip is refused before ffmpeg would start.
  const std::string ffmpeg = write_script(dir / "ffmpeg", "cat > /dev/null\n");
  for (const Clip& c : clips) {
    const std::string clip = clip_saying(dir, "hostile.CRM", c.sizes);
    const std::vector<std::vector<std::string>> commands = {
        {"probe", clip},
        {"decode", clip, "--frame", "0", "--out", dir / "frame.pgm"},
        {"roundtrip", clip},
        {"rewrite", clip, dir / "rewritten.CRM"},
        {"compress", clip, "--output", dir / "compressed.CRM", "--preset", "medium"},
        {"compare", clip, clip},
        {"reduced-check", clip},
        {"export", clip, "--output", dir / "exported.mp4", "--ffmpeg", ffmpeg},
    };
    // Taken by value, so putting the program's path at the front leaves `commands` unchanged for
    // the next clip.
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + args.front());
      args.insert(args.begin(), quenby);
      // Several pool sizes: the decode's helpers run only with enough threads.
      for (const char* threads : {"4", "16"}) {
        RunOptions options;
        // Sets the decode's pool size for this run only.
        options.env["KESTRUNE_POOL_THREADS"] = threads;
        // A run that hangs is stopped after 60 seconds and shows up as timed_out, not as a stalled
        // test.
        options.limit = std::chrono::seconds(60);
        const Outcome outcome = run(args, options);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
        if (!c.message.empty()) {
          EXPECT_NE((outcome.out + outcome.err).find(c.message), std::string::npos) << outcome.out << outcome.err;
        }
        // Every command except decode stops after the "4" run; decode runs under both pool sizes.
        if (args[1] != "decode") break;  // the pool matters to decode alone
      }
    }
    // Checked after all of a clip's commands, so a file any of them left behind fails this clip's
    // check and every later one's.
    for (const char* written : {"frame.pgm", "rewritten.CRM", "compressed.CRM", "exported.mp4"})
      EXPECT_FALSE(std::filesystem::exists(dir / written)) << c.name << ": " << written;
  }
}

// A kit clip of a few frames in one chunk (unless `shape` says otherwise),
// with `damage` done to its bytes.
std::string clip_damaged(const TempDir& dir, const std::string& name, std::uint32_t frames,
                         const std::function<void(std::string&, const testkit::ClipMap&)>& damage,
                         const std::function<void(testkit::ClipSpec&)>& shape = {}) {
  testkit::ClipSpec spec;
  spec.width = 64;
  spec.height = 32;
  spec.frames = frames;
  spec.mdat_align = 0;
  // The shape is applied before the clip is written, so it can change how chunks are laid out or
  // which mdhd version is used; damage then works on the written bytes.
  if (shape) shape(spec);
  const std::string path = dir / name;
  const auto written = testkit::write_clip(path, spec);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  // If the write failed, the failure is already recorded and the undamaged path is returned,
  // because the damage needs the map.
  if (!written) return path;
  std::string bytes = read_text_testonly(path);
  damage(bytes, *written);
  write_text_testonly(path, bytes);
  return path;
}

// A video track without frames, or whose sample tables do not agree with each
// other or the file, is refused by every command, naming what is wrong; none
// writes anything, none reports a NaN.
TEST(HostileClips, EveryCommandRefusesDamagedSampleTablesAndClipsWithoutFrames) {
  using Damage = std::function<void(std::string&, const testkit::ClipMap&)>;
  // The byte offset of a box's payload, found through the map that write_clip returned.
  const auto at = [](const testkit::ClipMap& map, const char* box) { return map.box(box)->payload(); };
  constexpr const char* kStsz = "moov/trak/mdia/minf/stbl/stsz";
  struct Clip {
    const char* name;
    std::uint32_t frames;
    Damage damage;
    std::string message;  // a part of the error
  };
  // Each message only has to appear somewhere in what the command printed. In the stsz cases, an
  // entry at payload + 12 is frame 0 and one at + 20 is frame 2, four bytes per entry; + 8 holds
  // the count.
  const Clip clips[] = {
      {"no frames", 0, [](std::string&, const testkit::ClipMap&) {}, "片段沒有視訊幀"},
      {"stsz overwritten with free", 3,
       [](std::string& b, const testkit::ClipMap& map) { b.replace(map.box(kStsz)->offset + 4, 4, "free"); },
       "視訊軌的樣本表損壞：沒有 stsz"},
      {"stsz box of an impossible size", 3,
       [](std::string& b, const testkit::ClipMap& map) { put_be32(b, map.box(kStsz)->offset, 0xFFFFFFF0); },
       "視訊軌的樣本表損壞：沒有 stsz"},
      {"stsz entry of an impossible size", 3,
       [&](std::string& b, const testkit::ClipMap& map) { put_be32(b, at(map, kStsz) + 12, 0xFFFFFFF0); },
       "視訊軌的樣本表損壞：第 0 幀（stsz 記 4294967280 bytes"},
      {"last stsz entry past the file", 3,
       [&](std::string& b, const testkit::ClipMap& map) { put_be32(b, at(map, kStsz) + 20, 0x00100000); },
       "視訊軌的樣本表損壞：第 2 幀（stsz 記 1048576 bytes"},
      {"stsz count below the chunks' and stts's", 3,
       [&](std::string& b, const testkit::ClipMap& map) { put_be32(b, at(map, kStsz) + 8, 2); },
       "視訊軌的樣本表損壞：stsz 有 2 個樣本，stts 有 3 個"},
      {"stsc placing fewer than stsz", 3,
       [&](std::string& b, const testkit::ClipMap& map) {
         // Lowers the stsc value the case name calls placing, so the chunks hold 2 frames while
         // stsz lists 3.
         put_be32(b, at(map, "moov/trak/mdia/minf/stbl/stsc") + 12, 2);
       },
       "視訊軌的樣本表損壞：stsz 有 3 個樣本，stsc 與 co64 的 chunk 卻裝 2 個"},
      {"empty stts", 3,
       [&](std::string& b, const testkit::ClipMap& map) {
         // Sets the stts entry count to zero, so stts times no samples at all.
         put_be32(b, at(map, "moov/trak/mdia/minf/stbl/stts") + 4, 0);
       },
       "視訊軌的樣本表損壞：stsz 有 3 個樣本，stts 有 0 個"},
      {"stts timing fewer samples, the duration undetermined", 3,
       [&](std::string& b, const testkit::ClipMap& map) {
         // The version 0 duration field, the same offset undetermined(false) uses below, set to
         // all ones.
         put_be32(b, at(map, "moov/trak/mdia/mdhd") + 16, 0xFFFFFFFF);
         // Two frames are timed while stsz lists three.
         put_be32(b, at(map, "moov/trak/mdia/minf/stbl/stts") + 8, 2);
       },
       "視訊軌的樣本表損壞：stsz 有 3 個樣本，stts 有 2 個"},
  };
  TempDir dir;
  const std::string quenby = program_testonly("QUENBY", "quenby");
  // Never reached: every clip is refused before ffmpeg would start.
  const std::string ffmpeg = write_script(dir / "ffmpeg", "cat > /dev/null\n");
  // serve's thumbnails are written here; it has to stay empty for every damaged clip.
  const std::string work = dir / "work";
  std::filesystem::create_directory(work);
  for (const Clip& c : clips) {
    const std::string clip = clip_damaged(dir, "damaged.CRM", c.frames, c.damage);
    const std::vector<std::vector<std::string>> commands = {
        {"probe", clip},
        {"probe", clip, "--json"},
        {"decode", clip, "--frame", "0", "--out", dir / "frame.pgm"},
        {"roundtrip", clip},
        {"rewrite", clip, dir / "rewritten.CRM"},
        {"compress", clip, "--output", dir / "compressed.CRM", "--preset", "medium"},
        {"compress", clip, "--output", dir / "compressed.CRM", "--lossless", "--json"},
        {"compare", clip, clip},
        {"reduced-check", clip},
        {"export", clip, "--output", dir / "exported.mp4", "--ffmpeg", ffmpeg},
        {"serve"},
    };
    for (std::vector<std::string> args : commands) {
      // The third word tells the plain probe from probe --json in the trace; both compress runs
      // have "--output" there.
      SCOPED_TRACE(std::string(c.name) + ": " + args.front() + (args.size() > 2 ? " " + args[2] : ""));
      std::string said;
      // serve is fed one thumbnail request on its input and should report the error in its reply,
      // then exit with status 0.
      if (args.front() == "serve") {
        // serve answers with the error and goes on to the end of its input.
        const nlohmann::json request = {
            {"cmd", "thumbnail"}, {"path", clip}, {"out_dir", work}, {"width", 64}, {"id", 1}};
        const testkit::Outcome outcome = testkit::quenby_testonly(dir, args, request.dump() + "\n");
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const nlohmann::json reply = nlohmann::json::parse(outcome.out, nullptr, false);
        // The default true makes a reply without "ok" fail as well.
        EXPECT_EQ(reply.value("ok", true), false) << outcome.out;
        said = reply.value("error", std::string());
      } else {
        // The other commands run as separate processes and must fail with status 1.
        args.insert(args.begin(), quenby);
        RunOptions options;
        options.limit = std::chrono::seconds(60);
        const Outcome outcome = run(args, options);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
        said = outcome.out + outcome.err;
      }
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
      // Catches a NaN printed in lower case, in any command's output.
      EXPECT_EQ(said.find("nan"), std::string::npos) << said;
    }
    for (const char* written : {"frame.pgm", "rewritten.CRM", "compressed.CRM", "exported.mp4"})
      EXPECT_FALSE(std::filesystem::exists(dir / written)) << c.name << ": " << written;
    // serve must not have left even a partial thumbnail.
    EXPECT_TRUE(std::filesystem::is_empty(work)) << c.name;
  }
}

// Tables that are odd but still place every frame: an mdhd duration of all
// ones (not determined), or chunks promising more frames than stsz lists, so
// that the last one is empty and points anywhere. Every command reads the
// clip, and what compress and rewrite write is read again with the same
// frames and the source's mdhd.
TEST(HostileClips, EveryCommandReadsClipsWithOddButWholeTables) {
  using Damage = std::function<void(std::string&, const testkit::ClipMap&)>;
  // The duration lies 16 bytes into the mdhd payload in version 0 (four bytes) and 24 bytes in in
  // version 1 (eight bytes), so version 1 needs both words set to all ones.
  const auto undetermined = [](bool v1) -> Damage {
    return [v1](std::string& b, const testkit::ClipMap& map) {
      const std::size_t duration = map.box("moov/trak/mdia/mdhd")->payload() + (v1 ? 24 : 16);
      put_be32(b, duration, 0xFFFFFFFF);
      if (v1) put_be32(b, duration + 4, 0xFFFFFFFF);
    };
  };
  // Of three frames in chunks of two, the last is dropped from stsz and stts;
  // its chunk, now empty, is put at `offset`.
  const auto emptied_at = [](std::function<std::uint64_t(const std::string&, const testkit::ClipMap&)> offset) {
    return [offset](std::string& b, const testkit::ClipMap& map) {
      // Offset 8 holds the count each table's damage changes; 3 becomes 2 in both, so the third
      // frame is neither sized nor timed.
      for (const std::string table : {"stsz", "stts"})
        put_be32(b, map.box("moov/trak/mdia/minf/stbl/" + table)->payload() + 8, 2);
      const std::uint64_t at = offset(b, map);
      // co64 entries are eight bytes each after an eight-byte head, so this is the second entry.
      // With three frames in chunks of two that is the last chunk, the one holding frame 2.
      const std::size_t entry = map.box("moov/trak/mdia/minf/stbl/co64")->payload() + 8 + 8;
      // High word, then low word. For an offset such as b.size() + 4096 in a small test file the
      // high word is 0.
      put_be32(b, entry, static_cast<std::uint32_t>(at >> 32));
      put_be32(b, entry + 4, static_cast<std::uint32_t>(at));
    };
  };
  const auto v1 = [](testkit::ClipSpec& spec) { spec.mdhd_v1 = true; };
  const auto chunks_of_two = [](testkit::ClipSpec& spec) { spec.chunk_frames = 2; };
  struct Clip {
    const char* name;
    Damage damage;
    std::function<void(testkit::ClipSpec&)> shape;
    // Three for the undetermined durations; two once the last frame has been dropped from stsz and
    // stts.
    int frames;  // what probe counts
  };
  const Clip clips[] = {
      {"duration undetermined, mdhd version 0", undetermined(false), {}, 3},
      {"duration undetermined, mdhd version 1", undetermined(true), v1, 3},
      {"the last chunk emptied, at 0",
       emptied_at([](const std::string&, const testkit::ClipMap&) { return std::uint64_t{0}; }), chunks_of_two, 2},
      {"the last chunk emptied, at the last full chunk's offset",
       emptied_at([](const std::string&, const testkit::ClipMap& map) { return map.video_chunks[0].offset; }),
       chunks_of_two, 2},
      {"the last chunk emptied, past the end of the file",
       emptied_at([](const std::string& b, const testkit::ClipMap&) { return std::uint64_t{b.size() + 4096}; }),
       chunks_of_two, 2},
  };
  TempDir dir;
  const std::string quenby = program_testonly("QUENBY", "quenby");
  // The fake ffmpeg reads its input to the end, then copies dir/mp4 to its last argument with any
  // "file:" prefix removed.
  const std::string ffmpeg = write_script(
      dir / "ffmpeg", "for a; do last=$a; done\ncat > /dev/null\ncp '" + (dir / "mp4") + "' \"${last#file:}\"\n");
  const std::string work = dir / "work";
  std::filesystem::create_directory(work);
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.name);
    // Rewritten for each clip so that the prepared mp4 has the frame count probe should report.
    write_text_testonly(dir / "mp4", good_mp4(c.frames));
    const std::string clip = clip_damaged(dir, "odd.CRM", 3, c.damage, c.shape);
    const std::string rewritten = dir / "rewritten.CRM", compressed = dir / "compressed.CRM";
    // Order matters: rewrite and compress have to run before the probe and compare runs that read
    // their outputs.
    const std::vector<std::vector<std::string>> commands = {
        {"probe", clip},
        {"probe", clip, "--json"},
        {"decode", clip, "--frame", "1", "--out", dir / "frame.pgm"},
        {"roundtrip", clip},
        {"rewrite", clip, rewritten},
        {"compress", clip, "--output", compressed, "--lossless", "--json"},
        {"reduced-check", clip},
        {"export", clip, "--output", dir / "exported.mp4", "--ffmpeg", ffmpeg},
        {"probe", rewritten},
        {"probe", compressed, "--json"},
        {"compare", clip, rewritten, "--every", "1"},
        {"compare", clip, compressed, "--every", "1"},
        {"serve"},
    };
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] : ""));
      std::string said;
      if (args.front() == "serve") {
        const nlohmann::json request = {
            {"cmd", "thumbnail"}, {"path", clip}, {"out_dir", work}, {"width", 64}, {"id", 1}};
        const testkit::Outcome outcome = testkit::quenby_testonly(dir, args, request.dump() + "\n");
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const nlohmann::json reply = nlohmann::json::parse(outcome.out, nullptr, false);
        // Here the reply has to say ok; the default false makes a reply without "ok" fail.
        EXPECT_EQ(reply.value("ok", false), true) << outcome.out;
        said = outcome.out;
      } else {
        args.insert(args.begin(), quenby);
        RunOptions options;
        options.limit = std::chrono::seconds(60);
        const Outcome outcome = run(args, options);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        said = outcome.out + outcome.err;
        // args[1] is the command, since the program path was put at the front; more than three
        // words picks out the two probe --json runs.
        if (args[1] == "probe" && args.size() > 3) {
          const nlohmann::json event = nlohmann::json::parse(said, nullptr, false);
          EXPECT_EQ(event.value("frames", 0), c.frames) << said;
          // Expects the kit's frame rate, whatever mdhd says about the duration.
          EXPECT_NEAR(event.value("fps", 0.0), 23.976, 0.001) << said;
        }
        // Every frame decodes to the same picture.
        if (args[1] == "compare") {
          // The count has to match what probe reports, and a minimum PSNR of ∞ means every frame
          // decoded the same in both clips.
          EXPECT_NE(said.find(fmt::format("共解了 {} 幀，最低 PSNR ∞", c.frames)), std::string::npos) << said;
        }
      }
      EXPECT_EQ(said.find("nan"), std::string::npos) << said;
    }
    // The rewritten clips keep the source's mdhd.
    const std::string source = read_text_testonly(clip);
    // The "mdhd" tag and the 32 bytes after it. That takes in the version 1 duration, which ends
    // exactly 36 bytes past the tag, but leaves out the box's size field before the tag.
    const std::string mdhd = source.substr(source.find("mdhd"), 36);
    for (const std::string& written : {rewritten, compressed}) {
      EXPECT_NE(read_text_testonly(written).find(mdhd), std::string::npos) << written;
      // Removed so that the next clip's checks can only find files made by its own runs.
      std::filesystem::remove(written);
    }
  }
}

}  // namespace
}  // namespace quenby
