// Compress and export through the real engine on a file system without
// flagged renames or hard links, as exFAT through FUSE and many network and
// cloud mounts are: a preloaded shim takes both away on the test's own disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quenby/src/export_testonly.hpp"
#include "testkit/src/clip.hpp"

namespace quenby {
namespace {

using namespace export_testonly;

std::string shim_path() {
  if (const char* set = std::getenv("FLAGLESS_FS"); set != nullptr && *set != '\0') return set;
  return std::string(KESTRUNE_BIN_DIR) + "/../lib/flagless_fs_testonly.so";
}

class FlaglessFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(shim_path())) << shim_path();
    testkit::ClipSpec spec;
    spec.width = 128;
    spec.height = 64;
    spec.frames = 6;
    spec.audio = {};
    spec.mdat_align = 0;
    clip = dir / "clip.CRM";
    const auto written = testkit::write_clip(clip, spec);
    ASSERT_TRUE(written) << written.error().message();
    write_text_testonly(dir / "mp4", good_mp4(6));
  }

  // The engine with the shim preloaded; what it refused is in the log.
  Outcome quenby(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), program_testonly("QUENBY", "quenby"));
    RunOptions options;
    options.env = std::move(env);
    options.env["LD_PRELOAD"] = shim_path();
    options.env["FLAGLESS_FS_LOG"] = log();
    options.env["FAKE_DIR"] = dir.root().string();
    // A sanitizer build's runtime would otherwise insist on coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return run(args, options);
  }

  std::string log() const { return dir / "refused"; }

  // Nothing but the clip, the test's own files and `also` is in the folder:
  // no temporary of a run is left.
  void expect_only(std::vector<std::string> also) {
    also.insert(also.end(), {"clip.CRM", "mp4"});
    std::sort(also.begin(), also.end());
    std::vector<std::string> names = dir.names();
    std::erase(names, "ffmpeg");
    std::erase(names, "refused");
    EXPECT_EQ(names, also);
  }

  TempDir dir;
  std::string clip;
};

TEST_F(FlaglessFileSystem, CompressPublishesAndNeverReplaces) {
  const std::string output = dir / "out.CRM";
  const Outcome made = quenby({"compress", clip, output, "--preset", "medium"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_GT(fs::file_size(output), 0u);
  expect_only({"out.CRM"});
  EXPECT_EQ(read_text_testonly(log()), "renameat2 with flags\nlink\n") << "both fallbacks were taken";

  // The name taken while the compress runs is never replaced: the look before
  // the rename finds it.
  const std::string taken = dir / "taken.CRM";
  write_text_testonly(taken, "theirs");
  const Outcome refused = quenby({"compress", clip, taken, "--preset", "medium"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, taken + " 已經存在，不覆寫\n");
  EXPECT_EQ(read_text_testonly(taken), "theirs");
  expect_only({"out.CRM", "taken.CRM"});
}

// An export replaces the file it found at the start, publishes onto a free
// name, and leaves a file that came meanwhile alone. The stand-in does to
// the output ($FAKE_OUT) what each case says once it has written its file
// (without the shim: mv and ln are no engine's business).
TEST_F(FlaglessFileSystem, ExportPublishesReplacingOnlyTheStartFile) {
  struct Case {
    const char* name;
    bool before;  // a file at the output at the start
    std::string meanwhile;
    std::vector<std::string> more;
    bool exported;
    std::string error;  // after the output's path
  };
  const Case cases[] = {
      {"nothing there", false, "", {}, true, ""},
      {"a file there", true, "", {}, true, ""},
      {"a file appears", false, "printf mine > \"$FAKE_OUT\"", {}, false, " 已經存在，不覆寫"},
      {"a file there, another put in its place",
       true,
       "printf mine > \"$FAKE_OUT.new\"; mv \"$FAKE_OUT.new\" \"$FAKE_OUT\"",
       {},
       false,
       " 已經存在，不覆寫"},
      {"a file there, --no-replace", true, "", {"--no-replace"}, false, " 已經存在，不覆寫"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "out" + std::to_string(++index) + ".mp4", output = dir / name;
    if (c.before) write_text_testonly(output, "old");
    const std::string ffmpeg = write_script(dir / "ffmpeg", R"(unset LD_PRELOAD
for a; do last=$a; done
cat > /dev/null
cat "$FAKE_DIR/mp4" > "${last#file:}"
)" + c.meanwhile + "\n");
    std::vector<std::string> args{"export", clip, "--output", output, "--ffmpeg", ffmpeg, "--width", "64"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const Outcome outcome = quenby(args, {{"FAKE_OUT", output}});
    if (c.exported) {
      EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
      EXPECT_EQ(read_text_testonly(output), good_mp4(6));
    } else {
      EXPECT_EQ(outcome.status, 1);
      const std::vector<std::string> events = lines_testonly(outcome.out);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(nlohmann::json::parse(events.back())["error"], output + c.error);
      EXPECT_EQ(read_text_testonly(output), c.before && c.meanwhile.empty() ? "old" : "mine");
    }
  }
  expect_only({"out1.mp4", "out2.mp4", "out3.mp4", "out4.mp4", "out5.mp4"});
  const std::vector<std::string> refused = lines_testonly(read_text_testonly(log()));
  EXPECT_NE(std::find(refused.begin(), refused.end(), "renameat2 with flags"), refused.end());
  EXPECT_NE(std::find(refused.begin(), refused.end(), "link"), refused.end());
}

}  // namespace
}  // namespace quenby
