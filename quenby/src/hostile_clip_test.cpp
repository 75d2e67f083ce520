// Clips whose headers lie about their size, through every command as
// processes with a time limit: each ends with a clean error, never a hang,
// an abort, or status 0 with a file written.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "testkit/src/clip.hpp"
#include "quenby/src/export_testonly.hpp"

namespace quenby {
namespace {

using namespace export_testonly;

// Writes the 32-bit big-endian `value` at `at`.
void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

struct Sizes {
  std::uint32_t width, height, tile_width, tile_height;
};

// A small kit clip whose CRX header says `sizes` instead (its frames are the
// kit's own 272 × 736 ones: tall enough that a decode's helpers fill their
// rings of rows ahead).
std::string clip_saying(const TempDir& dir, const std::string& name, const Sizes& sizes) {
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
  const std::size_t payload = cmp1 + 4;
  put_be32(bytes, payload + 8, sizes.width);
  put_be32(bytes, payload + 12, sizes.height);
  put_be32(bytes, payload + 16, sizes.tile_width);
  put_be32(bytes, payload + 20, sizes.tile_height);
  write_text_testonly(path, bytes);
  return path;
}

TEST(HostileClips, EveryCommandRefusesFramesOfImpossibleSize) {
  struct Clip {
    const char* name;
    Sizes sizes;
    std::string message;
  };
  const Clip clips[] = {
      {"width 0", {0, 736, 0, 736}, "幀尺寸是 0 × 736，檔頭已損壞"},
      {"height 0", {272, 0, 272, 0}, "幀尺寸是 272 × 0，檔頭已損壞"},
      {"tile width 0", {272, 736, 0, 736}, ""},
      {"2^32 - 1 rows", {272, 0xFFFFFFFF, 272, 0xFFFFFFFF}, ""},
      {"2^32 - 2 rows", {272, 0xFFFFFFFE, 272, 0xFFFFFFFE}, "幀尺寸超過 16384 × 16384，這個檔是 272 × 4294967294"},
      {"huge both ways", {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE}, ""},
  };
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
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + args.front());
      args.insert(args.begin(), quenby);
      // Several pool sizes: the decode's helpers run only with enough threads.
      for (const char* threads : {"4", "16"}) {
        RunOptions options;
        options.env["KESTRUNE_POOL_THREADS"] = threads;
        options.limit = std::chrono::seconds(60);
        const Outcome outcome = run(args, options);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
        if (!c.message.empty()) {
          EXPECT_NE((outcome.out + outcome.err).find(c.message), std::string::npos) << outcome.out << outcome.err;
        }
        if (args[1] != "decode") break;  // the pool matters to decode alone
      }
    }
    for (const char* written : {"frame.pgm", "rewritten.CRM", "compressed.CRM", "exported.mp4"})
      EXPECT_FALSE(std::filesystem::exists(dir / written)) << c.name << ": " << written;
  }
}

}  // namespace
}  // namespace quenby
