// Compress and export through the real engine on file systems without
// flagged renames, as FUSE, network and cloud mounts are: a preloaded shim
// makes the test's own disk answer as exfat-fuse (no hard links either),
// sshfs (two names of one file show two numbers) or bindfs and fuse2fs (a
// number held by O_PATH only is given to the next file made).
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

  // The engine with the shim preloaded, answering as `as`; what it refused
  // is in the log.
  Outcome quenby(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                 const char* as = "exfat") {
    args.insert(args.begin(), program_testonly("QUENBY", "quenby"));
    RunOptions options;
    options.env = std::move(env);
    options.env["FLAGLESS_FS_AS"] = as;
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

  // A stand-in ffmpeg that writes its file, then does `meanwhile` to the
  // output ($FAKE_OUT) without the shim.
  std::string ffmpeg(const std::string& meanwhile) {
    return write_script(dir / "ffmpeg", R"(unset LD_PRELOAD
for a; do last=$a; done
cat > /dev/null
cat "$FAKE_DIR/mp4" > "${last#file:}"
)" + meanwhile + "\n");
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
  EXPECT_EQ(read_text_testonly(log()), "renameat2 with flags\nlinkat\n") << "both fallbacks, inside the folder";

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
    std::vector<std::string> args{"export", clip, "--output", output, "--ffmpeg", ffmpeg(c.meanwhile), "--width", "64"};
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
  // Made inside the output's folder, which the export holds open.
  EXPECT_NE(std::find(refused.begin(), refused.end(), "linkat"), refused.end());
}

// A start file saved in place during an export (its number kept, its size
// or its modification time not) is somebody else's file by then: the export
// fails as for any file put there, the new contents stay and nothing of the
// run is left, on each mount the shim plays.
TEST_F(FlaglessFileSystem, AStartFileSavedInPlaceIsNeverReplaced) {
  const struct {
    const char* name;
    const char* meanwhile;
    const char* after;
  } changes[] = {
      {"a new size", R"(printf mine > "$FAKE_OUT")", "mine"},
      {"the same size, a new modification time", R"(printf new > "$FAKE_OUT"; touch -m -d @1000000000 "$FAKE_OUT")",
       "new"},
  };
  std::vector<std::string> outputs;
  int index = 0;
  for (const char* as : {"exfat", "sshfs", "bindfs"}) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(as) + ", " + c.name);
      const std::string name = "out" + std::to_string(++index) + ".mp4", output = dir / name;
      write_text_testonly(output, "old");
      const Outcome outcome =
          quenby({"export", clip, "--output", output, "--ffmpeg", ffmpeg(c.meanwhile), "--width", "64"},
                 {{"FAKE_OUT", output}}, as);
      EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
      const std::vector<std::string> events = lines_testonly(outcome.out);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(nlohmann::json::parse(events.back())["error"], output + " 已經存在，不覆寫");
      EXPECT_EQ(read_text_testonly(output), c.after);
      outputs.push_back(name);
      expect_only(outputs);
    }
  }
}

// On sshfs a link makes the output's name, which shows a number of its own:
// the temporary's name goes all the same, since it still names the file the
// engine holds. A temporary left as a second name of its output by a killed
// run is swept as any leftover; the output keeps its data.
TEST_F(FlaglessFileSystem, SshfsLeavesNothingBesideTheOutput) {
  const Outcome compressed = quenby({"compress", clip, dir / "out.CRM", "--preset", "medium"}, {}, "sshfs");
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_GT(fs::file_size(dir / "out.CRM"), 0u);
  expect_only({"out.CRM"});

  const std::vector<std::string> export_args{"export", clip, "--ffmpeg", ffmpeg(""), "--width", "64", "--output"};
  const struct {
    const char* name;
    const char* output;
    const char* before;  // at the output at the start
    const char* left;    // a killed run's temporary as a second name of the output
  } cases[] = {
      {"a new output", "new.mp4", nullptr, nullptr},
      {"replacing the start file", "old.mp4", "old", nullptr},
      {"a killed run's second name there", "swept.mp4", "old", "swept.mp4.abc123.tolvane.tmp"},
  };
  std::vector<std::string> outputs{"out.CRM"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir / c.output;
    if (c.before != nullptr) write_text_testonly(output, c.before);
    if (c.left != nullptr) {
      fs::create_hard_link(output, dir / c.left);
      age_testonly(output);
    }
    std::vector<std::string> args = export_args;
    args.push_back(output);
    const Outcome exported = quenby(args, {{"FAKE_OUT", output}}, "sshfs");
    EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
    EXPECT_EQ(read_text_testonly(output), good_mp4(6));
    outputs.emplace_back(c.output);
    expect_only(outputs);
  }
  EXPECT_NE(read_text_testonly(log()).find("renameat2 with flags"), std::string::npos);
}

// On bindfs and fuse2fs the number of a file held by O_PATH only is given to
// the next file made once it is deleted. The start file is held by a real
// open, so a file deleted and saved again (or a link made in its place)
// during an export is a new file, kept; a start file that is a link can
// only be held by O_PATH, and a file that takes its number is told apart by
// its kind.
TEST_F(FlaglessFileSystem, BindfsNumbersGivenAgainAreNeverTakenForTheStartFile) {
  write_text_testonly(dir / "target", "target");
  const struct {
    const char* name;
    bool start_link;  // else a file
    std::string meanwhile;
    bool exported;
    const char* at_output;  // after a refusal: a link's text, or the file's
  } cases[] = {
      {"a file, left", false, "", true, nullptr},
      {"a file, deleted and saved again", false, R"(rm "$FAKE_OUT"; echo NEW > "$FAKE_OUT")", false, "NEW\n"},
      {"a file, a link made in its place", false, R"(rm "$FAKE_OUT"; ln -s "$FAKE_DIR/target" "$FAKE_OUT")", false,
       "link"},
      {"a link, a file saved in its place", true, R"(rm "$FAKE_OUT"; echo NEW > "$FAKE_OUT")", false, "NEW\n"},
  };
  std::vector<std::string> outputs{"target"};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "out" + std::to_string(++index) + ".mp4", output = dir / name;
    if (c.start_link)
      fs::create_symlink(dir / "target", output);
    else
      write_text_testonly(output, "old");
    const Outcome outcome =
        quenby({"export", clip, "--output", output, "--ffmpeg", ffmpeg(c.meanwhile), "--width", "64"},
               {{"FAKE_OUT", output}}, "bindfs");
    if (c.exported) {
      EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
      EXPECT_EQ(read_text_testonly(output), good_mp4(6));
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
      const std::vector<std::string> events = lines_testonly(outcome.out);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(nlohmann::json::parse(events.back())["error"], output + " 已經存在，不覆寫");
      const bool link = std::string(c.at_output) == "link";
      EXPECT_EQ(fs::is_symlink(output), link);
      if (link && fs::is_symlink(output)) {
        EXPECT_EQ(fs::read_symlink(output), dir / "target");
      } else if (!link) {
        EXPECT_EQ(read_text_testonly(output), c.at_output);
      }
    }
    EXPECT_EQ(read_text_testonly(dir / "target"), "target");
    outputs.push_back(name);
    expect_only(outputs);
  }
}

}  // namespace
}  // namespace quenby
