// `quenby export` run as a process, with fake ffmpeg scripts (cheap and
// deterministic) and with the real ffmpeg on small kit clips.
#include "export.hpp"

#include <gtest/gtest.h>

#include "clip.hpp"
#include "export_ffmpeg.hpp"
#include "export_testonly.hpp"

namespace quenby::export_ {
namespace {

using namespace export_testonly;

std::string quenby_path() { return program("QUENBY", "quenby"); }

// Records its arguments, the bytes it read and its pid, keeps a copy of the
// audio file, and writes a small file where the output should go.
constexpr const char* kRecorder = R"(echo $$ > "$FAKE_DIR/pid"
printf '%s\n' "$@" > "$FAKE_DIR/args"
prev=
for a; do
  if [ "$prev" = "-i" ] && [ "$a" != "-" ]; then cp "${a#file:}" "$FAKE_DIR/audio.copy"; fi
  prev=$a
  last=$a
done
wc -c | tr -d ' ' > "$FAKE_DIR/bytes"
printf 'fake mp4' > "${last#file:}"
)";

constexpr const char* kFailing = R"(echo $$ > "$FAKE_DIR/pid"
cat > /dev/null
printf '  encoder exploded\nfor real  \n' >&2
exit 1
)";

constexpr const char* kNotReading = R"(echo $$ > "$FAKE_DIR/pid"
exit 0
)";

// Reads 4 KiB every 50 ms, for at most a minute.
constexpr const char* kSlow = R"(echo $$ > "$FAKE_DIR/pid"
i=0
while [ $i -lt 1200 ]; do
  head -c 4096 > /dev/null
  sleep 0.05
  i=$((i + 1))
done
)";

struct ClipOptions {
  std::uint32_t width = 128, height = 64, frames = 6;
  std::vector<std::uint32_t> audio = {1, 1};
  std::optional<std::string> timecode = "01:02:03:04";
};

class ExportCommand : public ::testing::Test {
 protected:
  std::string make_clip(const std::string& name, const ClipOptions& o = {}) {
    testkit::ClipSpec spec;
    spec.width = o.width;
    spec.height = o.height;
    spec.frames = o.frames;
    spec.audio = o.audio;
    spec.timecode = o.timecode;
    spec.mdat_align = 0;
    const std::string path = dir / name;
    const auto written = testkit::write_clip(path, spec);
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    return path;
  }

  std::string fake(const char* name, const char* body) { return write_script(dir / name, body); }

  Outcome export_clip(const std::string& clip, const std::string& output, std::vector<std::string> more = {},
                      RunOptions options = {}) {
    std::vector<std::string> argv{quenby_path(), "export", clip, "--output", output};
    argv.insert(argv.end(), more.begin(), more.end());
    options.env["FAKE_DIR"] = dir.path().string();
    return run(argv, options);
  }

  // Nothing of the run is left beside the output: no temporary, no audio file.
  void expect_no_temporaries() {
    for (const std::string& name : dir.names()) {
      EXPECT_EQ(name.find(".tolvane.tmp"), std::string::npos) << name;
      EXPECT_EQ(name.find(".audio.tmp"), std::string::npos) << name;
    }
  }

  void expect_fake_gone() {
    const std::string pid_text = read_file(dir / "pid");
    ASSERT_FALSE(pid_text.empty());
    EXPECT_TRUE(group_gone(std::stoi(pid_text)));
  }

  Json last_event(const Outcome& outcome) {
    const auto all = lines(outcome.out);
    if (all.empty()) return Json();
    return Json::parse(all.back());
  }

  TempDir dir;
};

TEST_F(ExportCommand, FfmpegIsLookedForBeforeTheClip) {
  for (bool with_env : {false, true}) {
    RunOptions options;
    if (with_env) options.env["KESTRUNE_FFMPEG"] = "/usr/bin/ffmpeg";
    const Outcome outcome = export_clip(dir / "missing.CRM", dir / "out.mp4", {"--ffmpeg", dir / "none"}, options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, Json({{"error", kFfmpegNotFound}, {"event", "error"}, {"input", dir / "missing.CRM"}})
                                   .dump() + "\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(ExportCommand, OptionErrorsTakeTheUsualFailurePath) {
  const Outcome plain = run({quenby_path(), "export", "in.CRM", "--params", "{"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "export 要給 --output\n");

  const Outcome json = run({quenby_path(), "export", "in.CRM", "--output", "o.mp4", "--params", "{", "--json"});
  EXPECT_EQ(json.status, 1);
  const Json event = last_event(json);
  EXPECT_TRUE(event["error"].get<std::string>().starts_with("--params 不是合法的 JSON：")) << json.out;
  EXPECT_FALSE(event.contains("input"));
}

TEST_F(ExportCommand, RefusesToWriteOverItsSource) {
  const std::string clip = make_clip("clip.CRM");
  const std::string original = read_file(clip);
  std::filesystem::create_symlink(clip, dir / "link.mp4");
  std::filesystem::create_hard_link(clip, dir / "hard.mp4");
  const std::string fake_ffmpeg = fake("ffmpeg", kRecorder);

  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {clip, "輸出檔就是來源檔：" + clip},
      {dir / "sub/../clip.CRM", "輸出檔就是來源檔：" + (dir / "sub/../clip.CRM")},
      {dir / "link.mp4", "輸出檔就是來源檔：" + (dir / "link.mp4")},
      {dir / "hard.mp4", "輸出檔就是來源檔：" + (dir / "hard.mp4")},
  };
  std::filesystem::create_directory(dir / "sub");
  for (const Case& c : cases) {
    const Outcome outcome = export_clip(clip, c.output, {"--ffmpeg", fake_ffmpeg});
    EXPECT_EQ(outcome.status, 1) << c.output;
    EXPECT_EQ(last_event(outcome)["error"], c.message);
    EXPECT_EQ(read_file(clip), original);
  }
  // A source named like the output's temporary file is not removed either.
  const std::string temp_named = dir / "x.mp4.tolvane.tmp";
  std::filesystem::copy_file(clip, temp_named);
  const Outcome outcome = export_clip(temp_named, dir / "x.mp4", {"--ffmpeg", fake_ffmpeg});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(last_event(outcome)["error"], "暫存檔會蓋掉來源檔：" + temp_named);
  EXPECT_EQ(read_file(temp_named), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "pid"));  // ffmpeg never started
}

}  // namespace
}  // namespace quenby::export_
