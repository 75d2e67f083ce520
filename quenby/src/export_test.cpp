// `quenby export` run as a process, with fake ffmpeg scripts (cheap and
// deterministic) and with the real ffmpeg on small kit clips.
#include "quenby/src/export.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "testkit/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "common/temporary_names.hpp"
#include "common/temporary_names_testonly.hpp"
#include "quenby/src/export_audio.hpp"
#include "quenby/src/export_ffmpeg.hpp"
#include "quenby/src/export_testonly.hpp"

namespace quenby::export_ {
namespace {

using namespace export_testonly;

std::string quenby_path() { return program_testonly("QUENBY", "quenby"); }

// Records its arguments, the paths it was given and the names they lead to
// as it starts, the bytes it read and its pid, keeps a copy of the audio
// file, and writes a small MP4 of as many frames as it read where the output
// should go (the fixture's FAKE_DIR/mp4.N). A path it cannot open is named
// in its words with the reason, as ffmpeg names it.
constexpr const char* kRecorder = R"sh(echo $$ > "$FAKE_DIR/pid"
printf '%s\n' "$@" > "$FAKE_DIR/args"
: > "$FAKE_DIR/targets"
: > "$FAKE_DIR/names"
prev=
for a; do
  if [ "$prev" = "-i" ] && [ "$a" != "-" ]; then
    cp "${a#file:}" "$FAKE_DIR/audio.copy"
    printf '%s\n' "${a#file:}" >> "$FAKE_DIR/targets"
    readlink "${a#file:}" >> "$FAKE_DIR/names"
  fi
  if [ "$prev" = "-s" ]; then size=$a; fi
  prev=$a
  last=$a
done
printf '%s\n' "${last#file:}" >> "$FAKE_DIR/targets"
readlink "${last#file:}" >> "$FAKE_DIR/names"
cat > "$FAKE_DIR/frames"
bytes=$(wc -c < "$FAKE_DIR/frames" | tr -d ' ')
echo "$bytes" > "$FAKE_DIR/bytes"
cp "$FAKE_DIR/mp4.$((bytes / (${size%x*} * ${size#*x} * 6)))" "${last#file:}"
)sh";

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

// The most frames a stand-in that writes an MP4 is given.
constexpr std::uint32_t kMaxFakeFrames = 16;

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
    options.env["FAKE_DIR"] = dir.root().string();
    for (std::uint32_t frames = 1; frames <= kMaxFakeFrames; ++frames)
      if (!std::filesystem::exists(dir / ("mp4." + std::to_string(frames))))
        write_text_testonly(dir / ("mp4." + std::to_string(frames)), good_mp4(frames));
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
    const std::string pid_text = read_text_testonly(dir / "pid");
    ASSERT_FALSE(pid_text.empty());
    EXPECT_TRUE(group_gone(std::stoi(pid_text)));
  }

  // A run that failed with `message` and left no temporary behind.
  void expect_failed_cleanly(const Outcome& outcome, const std::string& message) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(last_event(outcome)["error"], message);
    expect_no_temporaries();
  }

  Json last_event(const Outcome& outcome) {
    const auto all = lines_testonly(outcome.out);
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
    // The path the user gave is named, so that a slip in it shows.
    const std::string message = "找不到 ffmpeg：--ffmpeg 給的 " + (dir / "none") + " 不是可執行的檔案";
    EXPECT_EQ(outcome.out,
              Json({{"error", message}, {"event", "error"}, {"input", dir / "missing.CRM"}}).dump() + "\n");
    EXPECT_EQ(outcome.err, "");
  }
  // Without --ffmpeg and none to be found, the advice how to get one.
  RunOptions nowhere;
  nowhere.env["PATH"] = dir.root().string();
  nowhere.env["KESTRUNE_FFMPEG"] = std::nullopt;
  const Outcome outcome = run({quenby_path(), "export", dir / "missing.CRM", "--output", dir / "out.mp4"}, nowhere);
  if (!std::filesystem::exists("/usr/bin/ffmpeg") && !std::filesystem::exists("/usr/local/bin/ffmpeg")) {
    EXPECT_EQ(last_event(outcome)["error"], kFfmpegNotFound);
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
  const std::string original = read_text_testonly(clip);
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
    EXPECT_EQ(read_text_testonly(clip), original);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pid"));  // ffmpeg never started
  // A source named like a temporary file of the output is neither taken for
  // a leftover nor written: each run's temporary names are new files.
  const std::string temp_named = dir / "x.mp4.tolvane.tmp";
  std::filesystem::copy_file(clip, temp_named);
  const Outcome outcome = export_clip(temp_named, dir / "x.mp4", {"--ffmpeg", fake_ffmpeg});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(read_text_testonly(temp_named), original);
}

std::vector<std::string> recorded_args(const TempDir& dir) { return lines_testonly(read_text_testonly(dir / "args")); }

// `text` as a regular expression that matches only itself.
std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

bool has_pair(const std::vector<std::string>& args, const std::string& key, const std::string& value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == key && args[i + 1] == value) return true;
  return false;
}

TEST_F(ExportCommand, FakeFfmpegGetsTheFramesAudioAndArguments) {
  const std::string clip = make_clip("clip.CRM", {.audio = {1, 2}});
  const std::string recorder = fake("ffmpeg", kRecorder);
  // A name that ffmpeg would take for an option or a protocol is only a name.
  const std::string output = dir / "-out:x.mp4";
  write_text_testonly(output, "old");
  write_text_testonly(output + ".tolvane.tmp", "stale");
  age_testonly(output + ".tolvane.tmp");
  const Outcome outcome =
      export_clip(clip, output, {"--ffmpeg", recorder, "--width", "64", "--kbps", "5000", "--cbr", "--jobs", "3"});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");

  const auto events = lines_testonly(outcome.out);
  ASSERT_GE(events.size(), 2u);
  const Json done = Json::parse(events.back());
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["audio_channels"], 3);
  EXPECT_EQ(done["encoder"], "libx265");
  EXPECT_EQ(done["frames"], 6);
  EXPECT_EQ(done["width"], 64);
  EXPECT_EQ(done["height"], 32);
  EXPECT_EQ(done["kbps"], 5000);
  EXPECT_EQ(done["input"], clip);
  EXPECT_EQ(done["output"], output);
  EXPECT_EQ(done["output_bytes"], good_mp4(6).size());
  EXPECT_EQ(done["renderer"], "marlet");
  EXPECT_EQ(done["timecode"], "01:02:03:04");
  EXPECT_TRUE(done["seconds"].is_number_float());
  const Json last_progress = Json::parse(events[events.size() - 2]);
  EXPECT_EQ(last_progress["event"], "progress");
  EXPECT_EQ(last_progress["fraction"], 1.0);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(Json::parse(events[i])["event"], "progress");

  const auto args = recorded_args(dir);
  EXPECT_TRUE(has_pair(args, "-s", "128x64"));
  EXPECT_TRUE(has_pair(args, "-r", "24000/1001"));
  EXPECT_TRUE(has_pair(args, "-ch_layout", "3.0"));
  EXPECT_TRUE(has_pair(args, "-ar", "48000"));
  EXPECT_TRUE(has_pair(args, "-b:v", "5000k"));
  EXPECT_TRUE(has_pair(args, "-timecode", "01:02:03:04"));
  EXPECT_TRUE(has_pair(args, "-t", "0.250250"));
  // The temporaries are handed as the engine's own descriptors, which lead
  // to the files beside the output.
  const auto targets = lines_testonly(read_text_testonly(dir / "targets"));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(args[std::find(args.begin(), args.end(), "f32le") - args.begin() + 6], "file:" + targets[0]);
  EXPECT_EQ(args.back(), "file:" + targets[1]);
  const std::regex engine_descriptor("/proc/" + std::to_string(outcome.pid) + "/fd/[0-9]+");
  for (const std::string& target : targets) EXPECT_TRUE(std::regex_match(target, engine_descriptor)) << target;
  const auto names = lines_testonly(read_text_testonly(dir / "names"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(escaped(output) + "\\.[a-z0-9]{6}\\.audio\\.tmp"))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex(escaped(output) + "\\.[a-z0-9]{6}\\.tolvane\\.tmp"))) << names[1];
  EXPECT_EQ(read_text_testonly(dir / "bytes"), std::to_string(6 * 128 * 64 * 6) + "\n");
  EXPECT_EQ(read_text_testonly(dir / "audio.copy").size(), 6u * 2002 * 3 * 4);  // 2002 PCM frames per video frame
  EXPECT_EQ(read_text_testonly(output), good_mp4(6));
  expect_no_temporaries();
  expect_fake_gone();
}

TEST_F(ExportCommand, ClipWithoutAudioOrTimecode) {
  struct Case {
    const char* name;
    ClipOptions clip;
  };
  const Case cases[] = {{"no audio track", {.audio = {}, .timecode = std::nullopt}},
                        {"audio without samples", {.audio = {2}, .timecode = std::nullopt}}};
  for (const Case& c : cases) {
    const std::string clip = make_clip("clip.CRM", c.clip);
    if (c.clip.audio.size() == 1) {
      // Cut the audio track's sample count to zero.
      std::string bytes = read_text_testonly(clip);
      const std::string needle = std::string("stsz");
      std::size_t found = 0, at = std::string::npos;
      for (std::size_t pos = bytes.find(needle); pos != std::string::npos; pos = bytes.find(needle, pos + 1))
        if (found++ == 1) at = pos;  // the second table belongs to the audio track
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at + 4 + 8, 4, std::string(4, '\0'));
      write_text_testonly(clip, bytes);
    }
    const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", fake("ffmpeg", kRecorder)});
    ASSERT_EQ(outcome.status, 0) << c.name << outcome.out << outcome.err;
    const Json done = last_event(outcome);
    EXPECT_EQ(done["audio_channels"], 0) << c.name;
    EXPECT_TRUE(done["timecode"].is_null()) << c.name;
    const auto args = recorded_args(dir);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1) << c.name;
    EXPECT_EQ(std::count(args.begin(), args.end(), "-map"), 0) << c.name;
    EXPECT_EQ(std::count(args.begin(), args.end(), "-timecode"), 0) << c.name;
    expect_no_temporaries();
  }
}

// The user's ffmpeg may be a launcher that passes on only the standard
// streams (a Python wrapper, sudo, a sandbox): ffmpeg reaches its files by
// path all the same, with audio and without. A launcher's own files, held
// under the numbers above the standard streams, are never written. One that
// sends ffmpeg's messages elsewhere does not end the export: ffmpeg is gone
// only once it has exited. Each launcher runs the recorder; the frames are
// more than the pipe holds, so the engine still writes when the messages'
// pipe closes.
TEST_F(ExportCommand, WorksThroughALauncher) {
  fake("recorder", kRecorder);
  struct Launcher {
    const char* name;
    std::string body;
  };
  const Launcher launchers[] = {
      {"closes every descriptor above 2",
       R"(exec /bin/bash -c 'for fd in $(ls /proc/$$/fd); do [ "$fd" -gt 2 ] && eval "exec $fd>&-"; done
"$@"' launcher "$FAKE_DIR/recorder" "$@"
)"},
      {"holds files of its own above 2", R"(exec 3<>"$FAKE_DIR/held.3" 4<>"$FAKE_DIR/held.4" 5<>"$FAKE_DIR/held.5" \
  6<>"$FAKE_DIR/held.6" 7<>"$FAKE_DIR/held.7" 8<>"$FAKE_DIR/held.8" 9<>"$FAKE_DIR/held.9"
"$FAKE_DIR/recorder" "$@"
)"},
      {"sends ffmpeg's messages elsewhere", R"(exec "$FAKE_DIR/recorder" "$@" 2>/dev/null
)"},
  };
  constexpr std::uint32_t kFrames = 8;
  const std::string with_audio = make_clip("audio.CRM", {.width = 512, .height = 256, .frames = kFrames});
  const std::string without_audio =
      make_clip("silent.CRM", {.width = 512, .height = 256, .frames = kFrames, .audio = {}});
  for (const Launcher& l : launchers) {
    for (const std::string& clip : {with_audio, without_audio}) {
      SCOPED_TRACE(std::string(l.name) + ", " + clip);
      const std::string output = dir / "out.mp4";
      std::filesystem::remove(output);
      std::filesystem::remove(dir / "audio.copy");
      const Outcome outcome = export_clip(clip, output, {"--ffmpeg", fake("launcher", l.body.c_str())});
      ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
      EXPECT_EQ(read_text_testonly(output), good_mp4(kFrames));
      EXPECT_EQ(read_text_testonly(dir / "audio.copy").size(), clip == with_audio ? kFrames * 2002u * 2 * 4 : 0u);
      expect_no_temporaries();
      expect_fake_gone();
    }
  }
  for (int fd = 3; fd <= 9; ++fd) EXPECT_EQ(read_text_testonly(dir / ("held." + std::to_string(fd))), "");
}

TEST_F(ExportCommand, ParamsAdjustTheLook) {
  const std::string clip = make_clip("clip.CRM", {.frames = 2});
  const std::string recorder = fake("ffmpeg", kRecorder);
  auto frames_with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), {"--ffmpeg", recorder});
    const Outcome outcome = export_clip(clip, dir / "out.mp4", more);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    return read_text_testonly(dir / "frames");
  };
  const std::string plain = frames_with({});
  EXPECT_EQ(plain.size(), 2u * 128 * 64 * 6);
  // Values that are not adjustments give the as-shot look.
  EXPECT_EQ(frames_with({"--params", "[]"}), plain);
  EXPECT_EQ(frames_with({"--params", R"({"output":"rec709","kelvin":"warm"})"}), plain);
  EXPECT_NE(frames_with({"--params", R"({"exposure":1.5})"}), plain);
  EXPECT_NE(frames_with({"--params", R"({"kelvin":3200,"tint":10})"}), plain);
}

TEST_F(ExportCommand, LimitCutsTheFrames) {
  const std::string clip = make_clip("clip.CRM", {.frames = 12});
  const std::string recorder = fake("ffmpeg", kRecorder);
  const Outcome two = export_clip(clip, dir / "out.mp4", {"--ffmpeg", recorder, "--limit", "2"});
  ASSERT_EQ(two.status, 0) << two.out;
  EXPECT_EQ(last_event(two)["frames"], 2);
  EXPECT_EQ(read_text_testonly(dir / "bytes"), std::to_string(2 * 128 * 64 * 6) + "\n");

  // A limit of 0 is no frames at all: the option is wrong, not the clip.
  const Outcome none = export_clip(clip, dir / "out.mp4", {"--ffmpeg", recorder, "--limit", "0"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "--limit 要至少 1\n");
}

TEST_F(ExportCommand, FfmpegFailureKeepsTheOldOutput) {
  const std::string clip = make_clip("clip.CRM");
  const std::string output = dir / "out.mp4";
  write_text_testonly(output, "old");
  const Outcome outcome = export_clip(clip, output, {"--ffmpeg", fake("ffmpeg", kFailing)});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(last_event(outcome),
            Json({{"error", "編碼失敗：encoder exploded\nfor real"}, {"event", "error"}, {"input", clip}}));
  EXPECT_EQ(read_text_testonly(output), "old");
  expect_no_temporaries();
  expect_fake_gone();
}

// ffmpeg can exit 0 and leave a file no player opens: with nothing, with
// garbage, with its index cut off, or with an error it printed (a full disk
// while it wrote the trailer). None of it may take the place of the output.
TEST_F(ExportCommand, FfmpegThatExitsZeroWithoutACompleteFileKeepsTheOldOutput) {
  const std::string clip = make_clip("clip.CRM");
  const std::string reader = R"(echo $$ > "$FAKE_DIR/pid"
for a; do last=$a; done
out=${last#file:}
cat > /dev/null
)";
  struct Case {
    const char* name;
    std::string body;
    std::string message_start;
  };
  const Case cases[] = {
      {"nothing", "exit 0\n", "編碼失敗：ffmpeg 寫出的不是完整的 MP4（輸出檔是空的）"},
      {"garbage", "printf 'fake mp4' > \"$out\"\n", "編碼失敗：ffmpeg 寫出的不是完整的 MP4（0x206D7034 大小"},
      // A user's file copied over the temporary while ffmpeg ran: none of
      // its bytes are printed.
      {"a user's file", "printf 'Dear diary, \\033[31mmy secret' > \"$out\"\n",
       "編碼失敗：ffmpeg 寫出的不是完整的 MP4（0x20646961 大小"},
      {"index cut off", "head -c 100 \"$FAKE_DIR/mp4.6\" > \"$out\"\n", "編碼失敗：ffmpeg 寫出的不是完整的 MP4（"},
      {"fewer frames", "cat \"$FAKE_DIR/mp4.5\" > \"$out\"\n",
       "編碼失敗：ffmpeg 寫出的不是完整的 MP4（視訊軌有 5 幀，應為 6）"},
      {"an error line",
       "cat \"$FAKE_DIR/mp4.6\" > \"$out\"\n"
       "echo '[out#0/mp4] Error writing trailer: No space left on device' >&2\n",
       "編碼失敗：[out#0/mp4] Error writing trailer: No space left on device"},
  };
  const std::string output = dir / "out.mp4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text_testonly(output, "old");
    const Outcome outcome = export_clip(clip, output, {"--ffmpeg", fake("ffmpeg", (reader + c.body).c_str())});
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    const std::string error = last_event(outcome).value("error", "");
    EXPECT_TRUE(error.starts_with(c.message_start)) << error;
    for (const char* part : {"Dear", "dia", "secret", "\033"}) EXPECT_EQ(error.find(part), std::string::npos) << error;
    EXPECT_EQ(read_text_testonly(output), "old");
    expect_no_temporaries();
  }
}

// Only a regular file (or nothing) at the output path is replaced: never a
// FIFO, a device, or what a link leads to when that is one.
TEST_F(ExportCommand, OutputsThatAreNotRegularFilesAreRefused) {
  const std::string clip = make_clip("clip.CRM");
  const std::string recorder = fake("ffmpeg", kRecorder);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", dir / "null-link");
  std::vector<std::string> outputs{dir / "fifo", dir / "null-link"};
  // A device of our own where we may make one (root): the null device's numbers.
  if (::mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) outputs.push_back(dir / "device");
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    struct stat before {};
    ASSERT_EQ(::lstat(output.c_str(), &before), 0);
    const Outcome outcome = export_clip(clip, output, {"--ffmpeg", recorder});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(last_event(outcome)["error"], "輸出路徑不是一般檔案，不取代它：" + output);
    struct stat after {};
    ASSERT_EQ(::lstat(output.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(std::filesystem::exists(dir / "pid"));  // refused before ffmpeg started
  }
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));
  expect_no_temporaries();
}

// An export replaces only the file that was at its output when it began (a
// user who names an existing output asks for that), as it was then. A file
// that takes the output's name meanwhile, or the start file saved in place
// (same number, new contents), is somebody else's: it stays as
// it is, and the export fails as compress does and leaves nothing of its
// own. The file found at the start is held until the end, so one deleted and
// made again cannot get its number back and pass for it. With --no-replace
// (the application's exports) nothing at all is replaced. The stand-in does
// to the output ($FAKE_OUT) what each case says once it has written its file.
TEST_F(ExportCommand, ReplacesOnlyTheFileThatWasThereAtTheStart) {
  const std::string clip = make_clip("clip.CRM");
  write_text_testonly(dir / "theirs", "theirs");
  write_text_testonly(dir / "elsewhere", "elsewhere");
  enum class Before { nothing, file, link };
  struct Case {
    const char* name;
    Before before;  // the output at the start: "old", or a link to "theirs"
    std::string meanwhile;
    bool exported;
    std::string after;  // the output's bytes when not exported
    std::vector<std::string> more = {};
  };
  const std::string remade = "rm \"$FAKE_OUT\"; printf mine > \"$FAKE_OUT\"";
  const std::string saved_back =
      "touch -r \"$FAKE_OUT\" \"$FAKE_OUT.time\"; printf new > \"$FAKE_OUT\"; "
      "touch -r \"$FAKE_OUT.time\" \"$FAKE_OUT\"; rm \"$FAKE_OUT.time\"";
  const Case cases[] = {
      {"nothing there, a file appears", Before::nothing, "printf mine > \"$FAKE_OUT\"", false, "mine"},
      {"nothing there, a link appears", Before::nothing, "ln -s \"$FAKE_DIR/theirs\" \"$FAKE_OUT\"", false, "theirs"},
      {"nothing there, nothing appears", Before::nothing, "", true, ""},
      {"a file there, left as it is", Before::file, "", true, ""},
      {"a file there, saved in place at another size", Before::file, "printf mine > \"$FAKE_OUT\"", false, "mine"},
      {"a file there, saved in place at its size", Before::file, "printf new > \"$FAKE_OUT\"", false, "new"},
      {"a file there, saved in place with its time put back", Before::file, saved_back, false, "new"},
      {"a file there, another put in its place", Before::file,
       "printf mine > \"$FAKE_OUT.new\"; mv \"$FAKE_OUT.new\" \"$FAKE_OUT\"", false, "mine"},
      {"a file there, deleted and made again", Before::file, remade, false, "mine"},
      {"a file there, removed", Before::file, "rm \"$FAKE_OUT\"", true, ""},
      {"a link there, left as it is", Before::link, "", true, ""},
      {"a link there, deleted and made again", Before::link,
       "rm \"$FAKE_OUT\"; ln -s \"$FAKE_DIR/elsewhere\" \"$FAKE_OUT\"", false, "elsewhere"},
      {"--no-replace, nothing there", Before::nothing, "", true, "", {"--no-replace"}},
      {"--no-replace, a file there", Before::file, "", false, "old", {"--no-replace"}},
      {"--no-replace, a link there", Before::link, "", false, "theirs", {"--no-replace"}},
      {"--no-replace, a file appears", Before::nothing, "printf mine > \"$FAKE_OUT\"", false, "mine", {"--no-replace"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir / ("out" + std::to_string(++index) + ".mp4");
    if (c.before == Before::file) write_text_testonly(output, "old");
    if (c.before == Before::link) std::filesystem::create_symlink(dir / "theirs", output);
    RunOptions options;
    options.env["FAKE_OUT"] = output;
    const std::string ffmpeg = fake("ffmpeg", (std::string(kRecorder) + c.meanwhile + "\n").c_str());
    std::vector<std::string> more{"--ffmpeg", ffmpeg};
    more.insert(more.end(), c.more.begin(), c.more.end());
    const Outcome outcome = export_clip(clip, output, more, options);
    if (c.exported) {
      EXPECT_EQ(outcome.status, 0) << outcome.out;
      EXPECT_FALSE(std::filesystem::is_symlink(output));
      EXPECT_EQ(read_text_testonly(output), good_mp4(6));
      expect_no_temporaries();
    } else {
      expect_failed_cleanly(outcome, output + " 已經存在，不覆寫");
      EXPECT_EQ(read_text_testonly(output), c.after);
    }
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "out2.mp4"));
  EXPECT_EQ(read_text_testonly(dir / "theirs"), "theirs");
  EXPECT_EQ(read_text_testonly(dir / "elsewhere"), "elsewhere");
  // Only the named files, the outputs and the stand-in's are there.
  for (const std::string& name : dir.names())
    EXPECT_TRUE(name.starts_with("out") || name.starts_with("mp4.") || name == "theirs" || name == "elsewhere" ||
                name == "clip.CRM" || name == "ffmpeg" || name == "pid" || name == "args" || name == "frames" ||
                name == "bytes" || name == "audio.copy" || name == "targets" || name == "names")
        << name;
}

// ffmpeg's file done, its temporary's name holds another file (a user moved
// a file or made a folder there meanwhile): nothing is published, the run
// says so, and what is there stays as it is. The stand-in finds the name
// its output leads to.
TEST_F(ExportCommand, AnotherFileUnderTheTemporarysNameIsNeverPublished) {
  const std::string clip = make_clip("clip.CRM", {.audio = {}});
  const struct {
    const char* name;
    const char* intrude;
  } cases[] = {
      {"a file", R"(printf mine > "$FAKE_DIR/user"; mv -f "$FAKE_DIR/user" "$temp")"},
      {"a folder", R"(rm "$temp"; mkdir "$temp")"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir / ("out" + std::to_string(++index) + ".mp4");
    const std::string ffmpeg =
        fake("ffmpeg", (std::string(kRecorder) + "temp=$(readlink \"${last#file:}\")\n" + c.intrude + "\n").c_str());
    const Outcome outcome = export_clip(clip, output, {"--ffmpeg", ffmpeg});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_EQ(last_event(outcome)["error"], "暫存檔被換掉了");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(output)));
    const std::vector<std::string> targets = lines_testonly(read_text_testonly(dir / "names"));
    ASSERT_EQ(targets.size(), 1u);
    if (index == 1) {
      EXPECT_EQ(read_text_testonly(targets[0]), "mine");
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(targets[0]));
    }
  }
}

// The run's temporaries are touched every second while it holds them, so
// that a sweep that cannot see their locks (another view of the folder) sees
// them live. The stand-in dates both back and waits (a minute at most) until
// both have been touched again.
TEST_F(ExportCommand, TemporariesAreTouchedWhileTheRunHoldsThem) {
  const std::string clip = make_clip("clip.CRM");
  const std::string waiter = fake("ffmpeg", R"sh(prev=
for a; do
  if [ "$prev" = "-i" ] && [ "$a" != "-" ]; then audio=${a#file:}; fi
  prev=$a
  last=$a
done
video=${last#file:}
touch -m -d @1000000000 "$video" "$audio"
i=0
while [ $i -lt 6000 ] && { [ "$(stat -c %Y "$video")" = 1000000000 ] || [ "$(stat -c %Y "$audio")" = 1000000000 ]; }; do
  sleep 0.01
  i=$((i + 1))
done
if [ $i -lt 6000 ]; then echo both > "$FAKE_DIR/touched"; fi
cat > /dev/null
cat "$FAKE_DIR/mp4.6" > "${last#file:}"
)sh");
  const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", waiter});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(read_text_testonly(dir / "touched"), "both\n");
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A run whose output folder is moved while ffmpeg runs goes on in that
// folder wherever it went: ffmpeg has opened the run's temporaries at its
// start, as the real one does, the output is published into the moved folder
// (or the run fails there), and nothing of the run is left in it but the
// output, nor at the old path. A folder removed, or moved where the engine
// cannot follow (copied elsewhere and removed, as mv does across file
// systems), fails the run saying so, whatever ffmpeg did meanwhile. The
// stand-in opens its files (or first moves the folder, then opens them
// where they went), does to the folder what the case says, reads the audio
// and then does what the case says next; its output is descriptor 4.
TEST_F(ExportCommand, AMovedOutputFolderTakesTheRunWithIt) {
  const std::string clip = make_clip("clip.CRM");
  const std::string arguments = R"(echo $$ > "$FAKE_DIR/pid"
prev=
for a; do
  if [ "$prev" = "-i" ] && [ "$a" != "-" ]; then audio=${a#file:}; fi
  prev=$a
  last=$a
done
)";
  const std::string opening = "exec 3<\"$audio\" 4>\"${last#file:}\"\n";
  const std::string moved = "mv \"$FAKE_DIR/MV\" \"$FAKE_DIR/MV2\" && mkdir \"$FAKE_DIR/MV\"";
  const std::string removed = "rm -r \"$FAKE_DIR/MV\"";
  const std::string copied = "cp -R \"$FAKE_DIR/MV\" \"$FAKE_DIR/MV2\" && rm -r \"$FAKE_DIR/MV\"";
  const std::string writes = "cat \"$FAKE_DIR/mp4.6\" >&4";
  const std::string fails = "echo 'encoder exploded' >&2; exit 1";
  const std::string garbage = "printf 'fake mp4' >&4";
  const std::string gone = "輸出檔所在的資料夾不見了（被移走或刪除）：" + (dir / "MV");
  struct Case {
    const char* name;
    bool start_file;   // "old" at the output when the run begins
    std::string move;  // what becomes of the folder
    std::string then;  // what the stand-in does after
    std::string error;
    std::vector<std::string> left;  // in MV2 afterwards
    bool moved_first = false;       // before ffmpeg opens its files
  };
  const Case cases[] = {
      {"a new output", false, moved, writes, "", {"o.mp4"}},
      {"moved before ffmpeg opens its files", true, moved, writes, "", {"o.mp4"}, true},
      {"an output replaced", true, moved, writes, "", {"o.mp4"}},
      {"ffmpeg fails", true, moved, fails, "編碼失敗：encoder exploded", {"o.mp4"}},
      {"ffmpeg writes no whole file", false, moved, garbage, "編碼失敗：ffmpeg 寫出的不是完整的 MP4（", {}},
      {"removed", true, removed, writes, gone, {}},
      {"removed, ffmpeg fails", true, removed, fails, gone, {}},
      {"moved, then removed", true, moved + " && rm -r \"$FAKE_DIR/MV2\"", writes, gone, {}},
      // What the engine cannot reach to remove: the copies of its temporaries.
      {"copied elsewhere and removed", false, copied, writes, gone, {"o.mp4.tag.audio.tmp", "o.mp4.tag.tolvane.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directory(dir / "MV");
    if (c.start_file) write_text_testonly(dir / "MV/o.mp4", "old");
    const std::string move = c.move + " || exit 9\n";
    const std::string body = arguments + (c.moved_first ? move + opening : opening + move) +
                             "cat <&3 > \"$FAKE_DIR/audio.copy\"\ncat > /dev/null\n" + c.then + "\n";
    const Outcome outcome = export_clip(clip, dir / "MV/o.mp4", {"--ffmpeg", fake("ffmpeg", body.c_str())});
    // The audio was read whole after the move: 2002 PCM frames per video
    // frame, two channels.
    EXPECT_EQ(read_text_testonly(dir / "audio.copy").size(), 6u * 2002 * 2 * 4);
    if (std::filesystem::exists(dir / "MV")) {
      EXPECT_EQ(names_in(dir / "MV"), std::vector<std::string>{});
    }
    std::vector<std::string> left;
    if (std::filesystem::exists(dir / "MV2"))
      for (std::string name : names_in(dir / "MV2"))
        left.push_back(std::regex_replace(name, std::regex("\\.[a-z0-9]{6}\\."), ".tag."));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
      EXPECT_EQ(read_text_testonly(dir / "MV2/o.mp4"), good_mp4(6));
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_TRUE(last_event(outcome).value("error", "").starts_with(c.error)) << outcome.out;
      if (c.start_file && c.move == moved) {
        EXPECT_EQ(read_text_testonly(dir / "MV2/o.mp4"), "old");
      }
    }
    expect_fake_gone();
    std::filesystem::remove_all(dir / "MV");
    std::filesystem::remove_all(dir / "MV2");
  }
}

// Waits until `seen` says yes (true), or until `finished` is set or a
// minute has passed (what `seen` says then).
bool seen_before_the_end(const std::function<bool()>& seen, const std::atomic<bool>& finished) {
  const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
  while (!seen()) {
    if (finished.load() || std::chrono::steady_clock::now() >= until) return seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits, once started, until the test says "go" (a minute at most), then
// runs the recorder: the test does to the run's temporaries meanwhile what
// the case says.
constexpr const char* kWaitingLauncher = R"(: > "$FAKE_DIR/launched"
i=0
while [ ! -e "$FAKE_DIR/go" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done
exec "$FAKE_DIR/recorder" "$@"
)";

// ffmpeg opens the run's temporaries through the engine's own descriptors:
// whatever takes a temporary's name before ffmpeg opens it (a link to a
// user's file, a second name of one, a file moved there, a folder) is never
// written or read. The run fails saying so and leaves that thing as it was,
// and nothing of its own; the audio ffmpeg read is the clip's. The launcher
// waits until the test has replaced the name.
TEST_F(ExportCommand, ANameReplacedBeforeFfmpegOpensItIsNeverWrittenOrRead) {
  const std::string clip = make_clip("clip.CRM");
  fake("recorder", kRecorder);
  const std::string launcher = fake("launcher", kWaitingLauncher);
  const auto opened = marlet::Container::open(clip);
  ASSERT_TRUE(opened);
  const auto sound = interleaved_audio(*opened);
  ASSERT_TRUE(sound && sound->has_value());
  const std::string clip_audio((*sound)->bytes.begin(), (*sound)->bytes.end());

  enum class Kind { link, hard_link, moved, folder };
  const std::pair<const char*, Kind> kinds[] = {{"a link to a user's file", Kind::link},
                                                {"a second name of a user's file", Kind::hard_link},
                                                {"a user's file moved there", Kind::moved},
                                                {"a folder", Kind::folder}};
  int index = 0;
  for (const std::string suffix : {".tolvane.tmp", ".audio.tmp"}) {
    for (const auto& [kind_name, kind] : kinds) {
      SCOPED_TRACE(suffix + ", " + kind_name);
      const std::string folder = dir / ("R" + std::to_string(++index));
      std::filesystem::create_directory(folder);
      const std::string user = folder + "/user.txt";
      write_text_testonly(user, "the user's words");
      write_text_testonly(folder + "/moved.txt", "moved words");
      for (const char* name : {"launched", "go", "audio.copy"}) std::filesystem::remove(dir / name);

      Outcome outcome;
      std::atomic<bool> finished{false};
      std::thread runner([&] {
        outcome = export_clip(clip, folder + "/o.mp4", {"--ffmpeg", launcher});
        finished = true;
      });
      std::string temp;
      if (seen_before_the_end([&] { return std::filesystem::exists(dir / "launched"); }, finished))
        for (const std::string& name : names_in(folder))
          if (name.ends_with(suffix)) temp = folder + "/" + name;
      EXPECT_FALSE(temp.empty());
      if (!temp.empty()) {
        if (kind != Kind::moved) std::filesystem::remove(temp);
        if (kind == Kind::link) std::filesystem::create_symlink(user, temp);
        if (kind == Kind::hard_link) std::filesystem::create_hard_link(user, temp);
        if (kind == Kind::moved) std::filesystem::rename(folder + "/moved.txt", temp);
        if (kind == Kind::folder) {
          std::filesystem::create_directory(temp);
          write_text_testonly(temp + "/inner", "inner words");
        }
      }
      write_text_testonly(dir / "go", "");
      runner.join();
      if (temp.empty()) continue;

      EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
      EXPECT_EQ(last_event(outcome)["error"], "暫存檔被換掉了");
      EXPECT_EQ(read_text_testonly(dir / "audio.copy"), clip_audio);
      std::vector<std::string> left{"user.txt", std::filesystem::path(temp).filename()};
      if (kind != Kind::moved) left.push_back("moved.txt");
      std::sort(left.begin(), left.end());
      EXPECT_EQ(names_in(folder), left);
      EXPECT_EQ(read_text_testonly(user), "the user's words");
      switch (kind) {
        case Kind::link: EXPECT_EQ(std::filesystem::read_symlink(temp), user); break;
        case Kind::hard_link: EXPECT_EQ(std::filesystem::hard_link_count(user), 2u); break;
        case Kind::moved: EXPECT_EQ(read_text_testonly(temp), "moved words"); break;
        case Kind::folder:
          EXPECT_EQ(names_in(temp), std::vector<std::string>{"inner"});
          EXPECT_EQ(read_text_testonly(temp + "/inner"), "inner words");
          break;
      }
    }
  }
}

// A launcher that runs ffmpeg where the engine's /proc entries cannot be
// seen (another process namespace): ffmpeg cannot open the temporaries, and
// the run says why, with ffmpeg's words after. The stand-in launcher hands
// on the paths of a process that cannot exist (above the kernel's largest
// pid), as such a namespace shows the engine's; it runs the recorder, and
// the real ffmpeg where there is one.
TEST_F(ExportCommand, ALauncherThatHidesTheEngineFailsSayingSo) {
  fake("recorder", kRecorder);
  const std::string launcher = fake("launcher", R"(n=$#
while [ $n -gt 0 ]; do
  a=$1
  shift
  case $a in file:/proc/*/fd/*) a="file:/proc/2147483647/fd/${a##*/fd/}" ;; esac
  set -- "$@" "$a"
  n=$((n - 1))
done
exec "$FFMPEG_BEHIND" "$@"
)");
  std::vector<std::string> behind{dir / "recorder"};
  if (std::filesystem::exists("/usr/bin/ffmpeg")) behind.push_back("/usr/bin/ffmpeg");
  const std::string with_audio = make_clip("audio.CRM");
  const std::string without_audio = make_clip("silent.CRM", {.audio = {}});
  const std::string output = dir / "out.mp4";
  for (const std::string& ffmpeg : behind) {
    for (const std::string& clip : {with_audio, without_audio}) {
      SCOPED_TRACE(ffmpeg + ", " + clip);
      write_text_testonly(output, "old");
      RunOptions options;
      options.env["FFMPEG_BEHIND"] = ffmpeg;
      const Outcome outcome = export_clip(clip, output, {"--ffmpeg", launcher}, options);
      EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
      const std::string error = last_event(outcome).value("error", "");
      EXPECT_TRUE(
          error.starts_with("編碼失敗：ffmpeg 經由 /proc 開不了引擎的暫存檔（ffmpeg 看不到引擎的程序：啟動它的程式"))
          << error;
      EXPECT_NE(error.find("/proc/2147483647/fd/"), std::string::npos) << error;
      EXPECT_EQ(read_text_testonly(output), "old");
      expect_no_temporaries();
    }
  }
}

// Without the engine's entries under /proc nothing is handed to ffmpeg, by
// no other way, since a name could be redirected: the run fails saying so
// before ffmpeg starts, and leaves nothing. The engine runs with its
// descriptors' folder under /proc covered (a mount namespace of its own:
// root only).
TEST_F(ExportCommand, WithoutTheEnginesProcEntriesNothingIsHandedToFfmpeg) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  const std::string clip = make_clip("clip.CRM");
  const std::string output = dir / "out.mp4";
  const Outcome outcome =
      run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", R"(mount -t tmpfs none /proc/$$/fd || exit 77
exec "$@")",
           "sh", quenby_path(), "export", clip, "--output", output, "--ffmpeg", fake("ffmpeg", kRecorder)});
  if (outcome.status == 77) GTEST_SKIP() << "cannot mount here: " << outcome.err;
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  const std::string error = last_event(outcome).value("error", "");
  EXPECT_TRUE(std::regex_match(error, std::regex("無法把暫存檔交給 ffmpeg：打不開 /proc/[0-9]+/fd/[0-9]+（.*），"
                                                 "ffmpeg 只經由 /proc 開啟引擎的暫存檔")))
      << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "pid"));
  EXPECT_FALSE(std::filesystem::exists(output));
  expect_no_temporaries();
}

// Whether /proc/locks shows a lock on the file numbered `ino`.
bool locked(ino_t ino) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    fields >> id >> kind >> mode >> access >> pid >> file;
    if (file.ends_with(":" + std::to_string(ino))) return true;
  }
  return false;
}

// The file at the output when the run begins is the only one it may
// replace, and it is taken before the sweep of leftovers waits: a file that
// appears at the output while the sweep watches a fresh leftover stays. The
// test puts its file there once the sweep holds the leftover's lock, then
// changes the leftover until the run ends, as a live writer would, which
// ends the watch. With --no-replace a file there is refused before the
// sweep could wait: a leftover untouched for long goes, a fresh one is not
// even watched, and stays.
TEST_F(ExportCommand, AFileThatAppearsWhileTheSweepWaitsIsNeverReplaced) {
  if (!std::filesystem::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks";
  const std::string clip = make_clip("clip.CRM", {.audio = {}});
  const std::string recorder = fake("ffmpeg", kRecorder);
  const std::string output = dir / "out.mp4";
  const std::string leftover = output + ".abc123.audio.tmp";
  write_text_testonly(leftover, "fresh");
  struct stat left {};
  ASSERT_EQ(::stat(leftover.c_str(), &left), 0);

  Outcome outcome;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    outcome = export_clip(clip, output, {"--ffmpeg", recorder});
    finished = true;
  });
  EXPECT_TRUE(seen_before_the_end([&] { return locked(left.st_ino); }, finished));
  write_text_testonly(output, "theirs");
  for (int i = 0; !finished && i < 6000; ++i) {
    std::ofstream(leftover, std::ios::app) << 'x';
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  EXPECT_EQ(last_event(outcome)["error"], output + " 已經存在，不覆寫");
  EXPECT_EQ(read_text_testonly(output), "theirs");

  std::filesystem::remove(dir / "pid");
  write_text_testonly(leftover, "fresh");
  const std::string old = output + ".zzz999.tolvane.tmp";
  write_text_testonly(old, "old");
  age_testonly(old);
  const Outcome refused = export_clip(clip, output, {"--ffmpeg", recorder, "--no-replace"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(last_event(refused)["error"], output + " 已經存在，不覆寫");
  EXPECT_EQ(read_text_testonly(leftover), "fresh");
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(dir / "pid"));
  std::filesystem::remove(leftover);
  expect_no_temporaries();
}

TEST_F(ExportCommand, FfmpegThatStopsReading) {
  // Frames larger than a pipe's buffer, so the write must meet the closed pipe.
  const std::string clip = make_clip("clip.CRM", {.width = 512, .height = 256});
  const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", fake("ffmpeg", kNotReading)});
  EXPECT_EQ(outcome.status, 1);
  // ffmpeg's own end is the reason, not the pipe it left behind.
  EXPECT_EQ(last_event(outcome)["error"], "編碼失敗：ffmpeg 沒讀完畫面就結束了（結束狀態 0）");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
  expect_no_temporaries();
  expect_fake_gone();
}

// An ffmpeg ended by a signal is named with it, before or after it read
// every frame; SIGXFSZ, what a file-size limit (ulimit -f) sends, is said as
// that limit. (No core file: the stand-in's limit for them is 0.)
TEST_F(ExportCommand, FfmpegEndedByASignalIsNamedWithIt) {
  const std::string clip = make_clip("clip.CRM", {.width = 512, .height = 256});
  struct Case {
    const char* name;
    const char* body;
    std::string message;
  };
  const Case cases[] = {
      {"SIGKILL once every frame is read", "cat > /dev/null\nkill -s KILL $$\n",
       "編碼失敗：ffmpeg 被訊號 SIGKILL（Killed）結束"},
      {"SIGXFSZ once every frame is read", "cat > /dev/null\nkill -s XFSZ $$\n",
       "編碼失敗：ffmpeg 寫出的檔案超過大小上限（ulimit -f），被訊號 SIGXFSZ 結束"},
      {"SIGTERM before reading", "kill -s TERM $$\n", "編碼失敗：ffmpeg 沒讀完畫面，被訊號 SIGTERM（Terminated）結束"},
      {"SIGXFSZ before reading, after saying why", "echo 'cannot write' >&2\nkill -s XFSZ $$\n",
       "編碼失敗：ffmpeg 沒讀完畫面，寫出的檔案超過大小上限（ulimit -f），被訊號 SIGXFSZ 結束：cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string("echo $$ > \"$FAKE_DIR/pid\"\nulimit -c 0\n") + c.body;
    const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", fake("ffmpeg", body.c_str())});
    expect_failed_cleanly(outcome, c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
    expect_fake_gone();
  }
}

TEST_F(ExportCommand, DamagedFrameFailsTheExport) {
  // Frames larger than the pipe: the writer can only reach the damaged frame
  // once the fake has started reading, so its pid is on record by then.
  testkit::ClipSpec spec;
  spec.width = 512;
  spec.height = 256;
  spec.frames = 8;
  spec.mdat_align = 0;
  const std::string clip = dir / "clip.CRM";
  const auto map = testkit::write_clip(clip, spec);
  ASSERT_TRUE(map);
  std::string bytes = read_text_testonly(clip);
  const auto& sample = map->video_samples[6];  // the look comes from frame 4
  bytes.replace(sample.offset, 24, std::string(24, '\xff'));
  write_text_testonly(clip, bytes);
  const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", fake("ffmpeg", kRecorder), "--jobs", "4"});
  EXPECT_EQ(outcome.status, 1);
  const Json event = last_event(outcome);
  EXPECT_EQ(event["event"], "error");
  EXPECT_FALSE(event["error"].get<std::string>().empty());
  expect_no_temporaries();
  expect_fake_gone();
}

TEST_F(ExportCommand, InterruptStopsAtTheNextFrame) {
  const std::string clip = make_clip("clip.CRM", {.width = 256, .height = 128, .frames = 10});
  const std::string slow = fake("ffmpeg", kSlow);
  // SIGTERM and SIGHUP (timeout, service managers, a closing session) are
  // cancels as SIGINT is.
  const std::pair<int, bool> runs[] = {{SIGINT, false}, {SIGINT, true}, {SIGTERM, false}, {SIGHUP, false}};
  for (const auto& [signal, json] : runs) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(dir / "pid");
    RunOptions options;
    options.signal = signal;
    // Once the fake is running, so that its pid is on record.
    options.interrupt_when = [this](const std::string& out) {
      return out.find("progress") != std::string::npos && std::filesystem::exists(dir / "pid");
    };
    std::vector<std::string> more{"--ffmpeg", slow};
    if (json) more.push_back("--json");
    const Outcome outcome = export_clip(clip, dir / "out.mp4", more, options);
    EXPECT_EQ(outcome.status, 3) << outcome.out << outcome.err;
    if (json) {
      EXPECT_EQ(last_event(outcome), Json({{"error", "已取消"}, {"event", "error"}}));
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.err, "已取消\n");
      for (const std::string& line : lines_testonly(outcome.out)) EXPECT_EQ(Json::parse(line)["event"], "progress");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
    expect_no_temporaries();
    expect_fake_gone();
  }
}

// What ffmpeg starts and leaves behind ends with it: once ffmpeg has exited
// its whole group is killed before its file is checked and put in place, so
// a leftover neither holds the export nor writes into the finished output.
// Each leftover notes its pid, and notes "woke" if it ever gets past its
// sleep.
TEST_F(ExportCommand, WhatFfmpegLeavesBehindEndsWithIt) {
  const std::string clip = make_clip("clip.CRM", {.width = 256, .height = 128, .frames = 10});
  const std::string note = R"( & echo $! > "$FAKE_DIR/left"
)";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // of a failure
  };
  const Case cases[] = {
      {"holds its error output",
       std::string(kRecorder) + R"(( sleep 300; echo woke > "$FAKE_DIR/woke" ))" + note + "exit 0\n", 0, ""},
      {"writes into the output later",
       std::string(kRecorder) +
           R"(( exec 3>>"${last#file:}" 2>/dev/null </dev/null; sleep 300; echo woke > "$FAKE_DIR/woke"; echo GARBAGE >&3 ))" +
           note + "exit 0\n",
       0, ""},
      {"holds its input and error output and exits early",
       R"(echo $$ > "$FAKE_DIR/pid"
( sleep 300; echo woke > "$FAKE_DIR/woke" ))" +
           note + "exit 1\n",
       1, "編碼失敗：ffmpeg 沒讀完畫面就結束了（結束狀態 1）"},
  };
  const std::string output = dir / "out.mp4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"left", "woke", "pid"}) std::filesystem::remove(dir / name);
    write_text_testonly(output, "old");
    const Outcome outcome = export_clip(clip, output, {"--ffmpeg", fake(c.name, c.body.c_str())});
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    const Json last = last_event(outcome);
    if (c.status == 0) {
      EXPECT_EQ(last["event"], "done") << outcome.out;
      EXPECT_EQ(read_text_testonly(output), good_mp4(10));
    } else {
      EXPECT_EQ(last["error"], c.error) << outcome.out;
      EXPECT_EQ(read_text_testonly(output), "old");
    }
    const std::string left = read_text_testonly(dir / "left");
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(process_gone(std::stoi(left)));
    // Gone because it was killed: it never got past its sleep.
    EXPECT_FALSE(std::filesystem::exists(dir / "woke"));
    EXPECT_EQ(read_text_testonly(output), c.status == 0 ? good_mp4(10) : "old");
    expect_no_temporaries();
  }
}

// A process ffmpeg started in a session of its own is out of reach of the
// group and holds ffmpeg's error output: the export does not wait for the
// pipe to close, and ends the process itself.
TEST_F(ExportCommand, ALeftoverOutsideTheGroupDoesNotHoldTheExport) {
  if (!std::filesystem::exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  const std::string clip = make_clip("clip.CRM");
  const std::string escaping =
      std::string(kRecorder) + R"(/usr/bin/setsid sh -c 'echo $$ > "$FAKE_DIR/escaped"; exec sleep 300' &
while [ ! -s "$FAKE_DIR/escaped" ]; do sleep 0.01; done
exit 0
)";
  RunOptions options;
  options.limit = std::chrono::minutes(1);
  const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", fake("ffmpeg", escaping.c_str())}, options);
  const std::string escaped = read_text_testonly(dir / "escaped");
  ASSERT_FALSE(escaped.empty());
  const bool gone = process_gone(std::stoi(escaped));
  EXPECT_TRUE(gone);
  if (!gone) ::kill(std::stoi(escaped), SIGKILL);
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(last_event(outcome)["event"], "done") << outcome.out;
  EXPECT_EQ(read_text_testonly(dir / "out.mp4"), good_mp4(6));
  expect_no_temporaries();
}

// A process ffmpeg started that left its group (a session of its own, or a
// double fork into one) and keeps the temporary open to write into it later:
// the export ends it before the file is checked and put in place, however
// the export ends. It notes its pid, and appends GARBAGE once the test tells
// it to ("go"), which the test does only after the export has returned.
TEST_F(ExportCommand, ProcessesThatLeftFfmpegsGroupEndBeforeTheOutputIsPublished) {
  if (!std::filesystem::exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  const std::string clip = make_clip("clip.CRM");
  const std::string escapee =
      R"(/usr/bin/setsid sh -c 'exec 3>>"$1"; echo $$ > "$FAKE_DIR/escaped"
while [ ! -e "$FAKE_DIR/go" ]; do sleep 0.01; done
echo GARBAGE >&3; echo > "$FAKE_DIR/wrote"' escapee "$out" &)";
  const std::string own_session = escapee + "\n";
  const std::string double_fork = "( " + escapee + " )\n";
  const auto stand_in = [](const std::string& escape, const std::string& body) {
    return R"(for a; do out=${a#file:}; done
)" + escape +
           R"(while [ ! -s "$FAKE_DIR/escaped" ]; do sleep 0.01; done
)" + body;
  };
  const std::string finishing = R"(cat > /dev/null
echo $$ > "$FAKE_DIR/pid"
exec sleep 60
)";
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool terminate;  // SIGTERM once every frame is given
  };
  const Case cases[] = {
      {"own session, ffmpeg succeeds", stand_in(own_session, kRecorder), 0, false},
      {"double fork, ffmpeg succeeds", stand_in(double_fork, kRecorder), 0, false},
      {"own session, ffmpeg fails", stand_in(own_session, kFailing), 1, false},
      {"double fork, export cancelled", stand_in(double_fork, finishing), 3, true},
  };
  const std::string output = dir / "out.mp4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"escaped", "go", "wrote", "pid"}) std::filesystem::remove(dir / name);
    write_text_testonly(output, "old");
    RunOptions options;
    if (c.terminate) {
      options.signal = SIGTERM;
      options.interrupt_when = [this](const std::string& out) {
        return out.find(R"("fraction":1.0)") != std::string::npos && !read_text_testonly(dir / "pid").empty();
      };
    }
    const Outcome outcome = export_clip(clip, output, {"--ffmpeg", fake(c.name, c.body.c_str())}, options);
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    const std::string escaped = read_text_testonly(dir / "escaped");
    ASSERT_FALSE(escaped.empty());
    write_text_testonly(dir / "go", "");
    EXPECT_TRUE(process_gone(std::stoi(escaped)));
    EXPECT_FALSE(std::filesystem::exists(dir / "wrote"));
    EXPECT_EQ(read_text_testonly(output), c.status == 0 ? good_mp4(6) : "old");
    expect_no_temporaries();
  }
}

// SIGTERM while ffmpeg finishes its file, every frame given: status 3,
// nothing left, the earlier output kept.
TEST_F(ExportCommand, TerminateWhileFfmpegFinishes) {
  const std::string clip = make_clip("clip.CRM");
  const std::string finishing = fake("ffmpeg", R"(cat > /dev/null
echo $$ > "$FAKE_DIR/pid"
exec sleep 60
)");
  const std::string output = dir / "out.mp4";
  write_text_testonly(output, "old");
  RunOptions options;
  options.signal = SIGTERM;
  options.interrupt_when = [this](const std::string& out) {
    return out.find(R"("fraction":1.0)") != std::string::npos && !read_text_testonly(dir / "pid").empty();
  };
  const Outcome outcome = export_clip(clip, output, {"--ffmpeg", finishing}, options);
  EXPECT_EQ(outcome.status, 3) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "已取消\n");
  EXPECT_EQ(read_text_testonly(output), "old");
  expect_no_temporaries();
  expect_fake_gone();
}

TEST_F(ExportCommand, KilledEngineTakesFfmpegWithIt) {
  // A stand-in that never reads: the engine waits on it until killed.
  const std::string clip = make_clip("clip.CRM", {.width = 256, .height = 128, .frames = 10});
  const std::string stuck = fake("ffmpeg", "echo $$ > \"$FAKE_DIR/pid\"\nexec sleep 60\n");
  RunOptions options;
  options.signal = SIGKILL;
  options.interrupt_when = [this](const std::string&) { return !read_text_testonly(dir / "pid").empty(); };
  const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", stuck}, options);
  EXPECT_EQ(outcome.status, 128 + SIGKILL);
  const std::string pid_text = read_text_testonly(dir / "pid");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid_text)));
}

TEST_F(ExportCommand, AbsurdFrameRatesAreRefusedBeforeFfmpegStarts) {
  struct Case {
    std::uint32_t timescale, delta;
    const char* message;
  };
  const Case cases[] = {
      {1, 100000, "影格率 1e-05 fps 不合理（要在 1 到 1000 之間），片段的時間表可能損壞"},
      {1000000, 1, "影格率 1e+06 fps 不合理（要在 1 到 1000 之間），片段的時間表可能損壞"},
      {1000000, 999, "影格率 1001 fps 不合理（要在 1 到 1000 之間），片段的時間表可能損壞"},
  };
  const std::string recorder = fake("ffmpeg", kRecorder);
  for (const Case& c : cases) {
    testkit::ClipSpec spec;
    spec.width = 128;
    spec.height = 64;
    spec.frames = 2;
    spec.mdat_align = 0;
    spec.timecode.reset();
    spec.fps.timescale = c.timescale;
    spec.fps.delta = c.delta;
    spec.audio.clear();
    const std::string clip = dir / "odd.CRM";
    const auto written = testkit::write_clip(clip, spec);
    ASSERT_TRUE(written) << written.error().message();
    expect_failed_cleanly(export_clip(clip, dir / "out.mp4", {"--ffmpeg", recorder}), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "pid"));
  }
}

// The encoder takes no picture below 16 × 16: a size that would end there is
// refused before ffmpeg starts, naming what made it.
TEST_F(ExportCommand, SizesTheEncoderRefusesFailBeforeAnyFrame) {
  const std::string clip = make_clip("clip.CRM");  // 128 × 64
  const std::string low = make_clip("low.CRM", {.width = 128, .height = 14});
  const std::string recorder = fake("ffmpeg", kRecorder);
  struct Case {
    std::string clip;
    std::string width;
    int status;
    std::string message;
  };
  const std::string option = "export 的選項 --width 太小：要是 0（原尺寸）或至少 16（H.265 的畫面至少 16 × 16）";
  const Case cases[] = {
      {clip, "1", 2, option},
      {clip, "2", 2, option},
      {clip, "15", 2, option},
      // The height follows the width.
      {clip, "16", 1, "--width 16 太小：輸出會是 16×8，H.265 的畫面至少 16 × 16"},
      {clip, "31", 1, "--width 31 太小：輸出會是 30×14，H.265 的畫面至少 16 × 16"},
      {low, "0", 1, "畫面太小，無法輸出：128×14（H.265 的畫面至少 16 × 16）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const Outcome outcome = export_clip(c.clip, dir / "out.mp4", {"--ffmpeg", recorder, "--width", c.width});
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    const std::string error = c.status == 2 ? outcome.err : std::string(last_event(outcome).value("error", ""));
    EXPECT_EQ(error, c.status == 2 ? c.message + "\n" : c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "pid"));
    EXPECT_EQ(outcome.out.find("progress"), std::string::npos);
    expect_no_temporaries();
  }
  // The smallest size that fits is exported.
  const Outcome fits = export_clip(clip, dir / "out.mp4", {"--ffmpeg", recorder, "--width", "32"});
  EXPECT_EQ(fits.status, 0) << fits.out << fits.err;
  EXPECT_EQ(last_event(fits)["height"], 16);
}

TEST_F(ExportCommand, OutputsThatCannotBeWrittenFailBeforeAnyEncoding) {
  const std::string clip = make_clip("clip.CRM");
  const std::string recorder = fake("ffmpeg", kRecorder);
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string output;
    std::string message_start;
  };
  const Case cases[] = {
      {"", "輸出路徑是空的"},
      {"/", "輸出路徑是資料夾，不是檔案：/"},
      {dir / "folder", "輸出路徑是資料夾，不是檔案：" + (dir / "folder")},
      {dir / "x.mp4/", "輸出路徑是資料夾，不是檔案：" + (dir / "x.mp4/")},
      {dir / "missing/x.mp4", "打不開輸出檔所在的資料夾 " + (dir / "missing") + "："},
  };
  for (const Case& c : cases) {
    const Outcome outcome = export_clip(clip, c.output, {"--ffmpeg", recorder});
    EXPECT_EQ(outcome.status, 1) << c.output;
    const std::string error = last_event(outcome)["error"];
    EXPECT_TRUE(error.starts_with(c.message_start)) << error;
    EXPECT_FALSE(std::filesystem::exists(dir / "pid")) << c.output;
  }
}

TEST_F(ExportCommand, FfmpegThatStopsEarlyIsHeardOut) {
  const std::string clip = make_clip("clip.CRM", {.width = 512, .height = 256});
  struct Case {
    std::string ffmpeg;
    std::string message;
  };
  const Case cases[] = {
      {"/bin/false", "編碼失敗：ffmpeg 沒讀完畫面就結束了（結束狀態 1）"},
      {fake("refusing", "echo 'Picture size 512x256 is invalid' >&2\nexit 1\n"),
       "編碼失敗：Picture size 512x256 is invalid"},
  };
  for (const Case& c : cases) {
    expect_failed_cleanly(export_clip(clip, dir / "out.mp4", {"--ffmpeg", c.ffmpeg}), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
  }
}

// Both start before either has put its file in place: the first to finish
// takes the output, and the other, finding a file that was not there when
// it began, leaves it alone.
TEST_F(ExportCommand, TwoExportsToOneOutputNeverShareTemporaryFiles) {
  // Each stand-in notes the temporary it was given, then waits for the other.
  const std::string clip = make_clip("clip.CRM");
  const std::string slow_writer = fake("ffmpeg", R"sh(for a; do last=$a; done
readlink "${last#file:}" >> "$FAKE_DIR/temps"
i=0
while [ "$(wc -l < "$FAKE_DIR/temps")" -lt 2 ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done
cat > /dev/null
{ cat "$FAKE_DIR/mp4.6"; printf '\000\000\000\020free%08d' "$$"; } > "${last#file:}"
)sh");
  const std::string output = dir / "out.mp4";
  // A leftover of a killed run goes; one that a running export holds stays.
  write_text_testonly(output + ".abc123.audio.tmp", "left over");
  age_testonly(output + ".abc123.audio.tmp");
  const std::string held = output + ".zzzzzz.tolvane.tmp";
  write_text_testonly(held, "in use");
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);

  Outcome first, second;
  std::thread other([&] { first = export_clip(clip, output, {"--ffmpeg", slow_writer}); });
  second = export_clip(clip, output, {"--ffmpeg", slow_writer});
  other.join();
  const std::string taken = output + " 已經存在，不覆寫";
  EXPECT_EQ(std::set<int>({first.status, second.status}), std::set<int>({0, 1})) << first.out << second.out;
  EXPECT_EQ(last_event(first.status == 1 ? first : second)["error"], taken);
  const auto temps = lines_testonly(read_text_testonly(dir / "temps"));
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_NE(temps[0], temps[1]);
  const std::string written = read_text_testonly(output);
  EXPECT_TRUE(written.starts_with(good_mp4(6)));
  EXPECT_EQ(written.size(), good_mp4(6).size() + 16);
  EXPECT_FALSE(std::filesystem::exists(output + ".abc123.audio.tmp"));
  EXPECT_EQ(read_text_testonly(held), "in use");
  ::close(held_fd);
  std::filesystem::remove(held);
  expect_no_temporaries();
}

// Every temporary an export makes is one of the shared names, which the
// application recognises too: the stand-in lists its output's folder
// ($FAKE_LIST) while the export runs.
TEST_F(ExportCommand, TemporariesHaveTheSharedNames) {
  namespace names = kestrune::temporary_names;
  const std::string clip = make_clip("clip.CRM");
  const std::string lister = fake("ffmpeg", R"(for a; do last=$a; done
out=${last#file:}
for f in "$FAKE_LIST"/* "$FAKE_LIST"/.*; do
  name=${f##*/}
  if [ -e "$f" ] && [ "$name" != . ] && [ "$name" != .. ]; then printf '%s\n' "$name"; fi
done > "$FAKE_DIR/during"
cat > /dev/null
cat "$FAKE_DIR/mp4.6" > "$out"
)");
  int n = 0;
  for (const names::SampleOutput_testonly& s : names::kSampleOutputs_testonly) {
    const std::string output_name(s.output);
    SCOPED_TRACE(output_name);
    const std::string folder = dir / ("out" + std::to_string(++n));
    std::filesystem::create_directory(folder);
    RunOptions options;
    options.env["FAKE_LIST"] = folder;
    const Outcome outcome = export_clip(clip, folder + "/" + output_name, {"--ffmpeg", lister}, options);
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    std::vector<std::string> made;
    for (std::string name : lines_testonly(read_text_testonly(dir / "during"))) {
      // Each run draws its own tag: compared with the table's sample tag in its place.
      const std::size_t at = output_name.size() + 1;
      if (name.size() > at + names::kTagLength && names::is_tag(std::string_view(name).substr(at, names::kTagLength)))
        name.replace(at, names::kTagLength, names::kSampleTag_testonly);
      made.push_back(name);
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{std::string(s.export_audio), std::string(s.export_video)}));
    EXPECT_EQ(read_text_testonly(folder + "/" + output_name), good_mp4(6));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  }
}

// The leftover sweep locks through a descriptor open for writing (a network
// share needs one for an exclusive lock): an unheld leftover goes, and
// whatever is no engine file stays untouched, a FIFO unopened.
TEST_F(ExportCommand, LeftoverSweepTakesOnlyTheEnginesUnheldFiles) {
  const std::string clip = make_clip("clip.CRM", {.audio = {}});
  const std::string recorder = fake("ffmpeg", kRecorder);
  const std::string output = dir / "out.mp4";
  write_text_testonly(dir / "precious", "precious");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    bool stays;
  };
  const Case cases[] = {
      {"an unheld leftover", [](const std::string& at) { write_text_testonly(at, "left over"); }, false},
      {"a link", [&](const std::string& at) { std::filesystem::create_symlink(dir / "precious", at); }, true},
      {"a hard link", [&](const std::string& at) { std::filesystem::create_hard_link(dir / "precious", at); }, true},
      // Left by an export killed between the link that published it and the
      // unlink of the old name: the output keeps the data.
      {"a second name of the output",
       [&](const std::string& at) {
         write_text_testonly(output, "published");
         std::filesystem::create_hard_link(output, at);
       },
       false},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& at : {output + ".abc123.audio.tmp", output + ".tolvane.tmp"}) {
      c.place(at);
      age_testonly(at);
      const Outcome outcome = export_clip(clip, output, {"--ffmpeg", recorder});
      EXPECT_EQ(outcome.status, 0) << outcome.out;
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(at)), c.stays) << at;
      EXPECT_EQ(read_text_testonly(dir / "precious"), "precious");
      std::filesystem::remove(at);
    }
  }
}

// ---------------------------------------------------------------------------
// The real ffmpeg.

Json probe(const std::string& path) {
  const Outcome outcome = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                               "stream=codec_type,codec_name,profile,pix_fmt,width,height,nb_read_frames,channels,"
                               "sample_rate,duration,codec_tag_string,color_space,color_primaries,color_transfer:"
                               "stream_tags=timecode",
                               "-of", "json", path});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  return Json::parse(outcome.out, nullptr, false);
}

const Json* stream_of(const Json& probed, const std::string& type) {
  for (const Json& stream : probed["streams"])
    if (stream.value("codec_type", "") == type) return &stream;
  return nullptr;
}

class RealFfmpeg : public ExportCommand {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/ffmpeg") || !std::filesystem::exists("/usr/bin/ffprobe"))
      GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_F(RealFfmpeg, Main10WithAudioAndTimecode) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t width, height;
  };
  const Case cases[] = {{"full size", {"--width", "0"}, 128, 64},
                        {"scaled, constant bit rate", {"--width", "64", "--cbr", "--kbps", "2000"}, 64, 32}};
  const std::string clip = make_clip("clip.CRM", {.audio = {1, 1}});
  for (const Case& c : cases) {
    const std::string output = dir / "out.mp4";
    const Outcome outcome = export_clip(clip, output, c.options);
    ASSERT_EQ(outcome.status, 0) << c.name << outcome.out << outcome.err;
    const Json done = last_event(outcome);
    EXPECT_EQ(done["encoder"], "libx265");
    EXPECT_EQ(done["output_bytes"], std::filesystem::file_size(output));

    const Json probed = probe(output);
    const Json* video = stream_of(probed, "video");
    const Json* audio = stream_of(probed, "audio");
    ASSERT_NE(video, nullptr) << probed.dump();
    ASSERT_NE(audio, nullptr) << probed.dump();
    EXPECT_EQ((*video)["codec_name"], "hevc");
    EXPECT_EQ((*video)["profile"], "Main 10");
    EXPECT_EQ((*video)["pix_fmt"], "yuv420p10le");
    EXPECT_EQ((*video)["codec_tag_string"], "hvc1");
    EXPECT_EQ((*video)["color_space"], "bt709");
    EXPECT_EQ((*video)["color_primaries"], "bt709");
    EXPECT_EQ((*video)["color_transfer"], "bt709");
    EXPECT_EQ((*video)["width"], c.width);
    EXPECT_EQ((*video)["height"], c.height);
    EXPECT_EQ((*video)["nb_read_frames"], std::to_string(done["frames"].get<int>()));
    EXPECT_EQ(done["frames"], 6);
    EXPECT_EQ((*video)["tags"]["timecode"], "01:02:03:04");
    EXPECT_EQ((*audio)["channels"], 2);
    EXPECT_EQ((*audio)["sample_rate"], "48000");
    expect_no_temporaries();
  }
}

// The MP4 timecode description has one byte for the frames per second:
// above 255 the clip goes out without its timecode, and says so.
TEST_F(RealFfmpeg, TimecodeAtRatesAbove255) {
  struct Case {
    std::uint32_t fps;
    bool timecode;
  };
  for (const Case c : {Case{255, true}, Case{256, false}, Case{1000, false}}) {
    SCOPED_TRACE(c.fps);
    testkit::ClipSpec spec;
    spec.width = 128;
    spec.height = 64;
    spec.frames = 4;
    spec.mdat_align = 0;
    spec.audio.clear();
    spec.fps.timescale = c.fps;
    spec.fps.delta = 1;
    const std::string clip = dir / "fast.CRM";
    const auto written = testkit::write_clip(clip, spec);
    ASSERT_TRUE(written) << written.error().message();
    const std::string output = dir / "fast.mp4";
    const Outcome outcome = export_clip(clip, output, {}, {.limit = std::chrono::minutes(2)});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const Json done = last_event(outcome);
    const Json probed = probe(output);
    const Json* video = stream_of(probed, "video");
    ASSERT_NE(video, nullptr) << probed.dump();
    EXPECT_EQ((*video)["nb_read_frames"], "4");
    if (c.timecode) {
      EXPECT_EQ(done["timecode"], "01:02:03:04");
      // ffprobe writes the frames with as many digits as the rate needs.
      EXPECT_EQ((*video)["tags"]["timecode"], c.fps > 99 ? "01:02:03:004" : "01:02:03:04");
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_TRUE(done["timecode"].is_null());
      EXPECT_FALSE((*video).contains("tags") && (*video)["tags"].contains("timecode")) << probed.dump();
      EXPECT_EQ(outcome.err, std::to_string(c.fps) + " fps 超過 MP4 時間碼能記的 255 fps，輸出檔不帶時間碼\n");
    }
    std::filesystem::remove(output);
  }
}

// ffmpeg on a disk that fills up while it writes says so, and when only its
// index no longer fits it still exits 0. With room for the whole file the
// export succeeds; with a page or more too little it fails, the earlier
// output stays, and nothing of the run is left.
TEST_F(RealFfmpeg, FullDiskKeepsTheOldOutput) {
  const std::string mount_point = dir / "small";
  std::filesystem::create_directory(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=5m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  const std::string clip = make_clip("clip.CRM", {.width = 512, .height = 256, .frames = 16, .audio = {}});
  const std::vector<std::string> options{"--kbps", "200000", "--width", "0"};
  // The size of the whole file, made where there is room.
  ASSERT_EQ(export_clip(clip, dir / "reference.mp4", options).status, 0);
  const std::uint64_t whole = std::filesystem::file_size(dir / "reference.mp4");
  ASSERT_LT(whole, 4u << 20);

  const std::string output = mount_point + "/out.mp4";
  const std::string filler = mount_point + "/filler";
  constexpr std::uint64_t kPage = 4096;
  for (std::uint64_t short_pages = 0; short_pages < 4; ++short_pages) {
    SCOPED_TRACE(::testing::Message() << short_pages << " pages short");
    write_text_testonly(output, "old");
    std::filesystem::remove(filler);
    // Room for the file rounded up to a page, less `short_pages` pages.
    const std::uint64_t room = (whole + kPage - 1) / kPage * kPage - short_pages * kPage;
    struct statvfs space {};
    ASSERT_EQ(::statvfs(mount_point.c_str(), &space), 0);
    const std::uint64_t free_bytes = std::uint64_t{space.f_bavail} * space.f_frsize;
    ASSERT_GT(free_bytes, room);
    write_text_testonly(filler, std::string(free_bytes - room, 'x'));

    const Outcome outcome = export_clip(clip, output, options);
    if (short_pages == 0) {
      EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
      EXPECT_TRUE(last_event(outcome).value("error", "").starts_with("編碼失敗：")) << outcome.out;
    }
    if (outcome.status == 0) {
      const Json probed = probe(output);
      const Json* video = stream_of(probed, "video");
      ASSERT_NE(video, nullptr) << probed.dump();
      EXPECT_EQ((*video)["nb_read_frames"], "16");
    } else {
      EXPECT_EQ(read_text_testonly(output), "old");
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mount_point)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "out.mp4"}));
  }
}

TEST_F(RealFfmpeg, ShortAudioDoesNotCutTheVideo) {
  const std::string clip = make_clip("clip.CRM", {.frames = 12, .audio = {1}});
  // Keep only the first 40 % of the audio samples.
  std::string bytes = read_text_testonly(clip);
  std::size_t found = 0, at = std::string::npos;
  for (std::size_t pos = bytes.find("stsz"); pos != std::string::npos; pos = bytes.find("stsz", pos + 1))
    if (found++ == 1) at = pos;
  ASSERT_NE(at, std::string::npos);
  auto be32 = [&](std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[pos + i]);
    return v;
  };
  const std::uint32_t count = be32(at + 12) * 2 / 5;
  for (int i = 0; i < 4; ++i) bytes[at + 12 + i] = static_cast<char>(count >> (24 - 8 * i));
  write_text_testonly(clip, bytes);

  const std::string output = dir / "out.mp4";
  const Outcome outcome = export_clip(clip, output, {});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(last_event(outcome)["frames"], 12);
  const Json probed = probe(output);
  const Json* video = stream_of(probed, "video");
  const Json* audio = stream_of(probed, "audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*video)["nb_read_frames"], "12");
  // The audio is padded to the video's length.
  EXPECT_NEAR(std::stod((*audio)["duration"].get<std::string>()), 12 * 1001.0 / 24000.0, 0.02);
}

TEST_F(RealFfmpeg, LimitCutsLongerAudio) {
  const std::string clip = make_clip("clip.CRM", {.frames = 12, .audio = {2}});
  const std::string output = dir / "out.mp4";
  const Outcome outcome = export_clip(clip, output, {"--limit", "5"});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const Json probed = probe(output);
  ASSERT_NE(stream_of(probed, "video"), nullptr);
  ASSERT_NE(stream_of(probed, "audio"), nullptr);
  EXPECT_EQ((*stream_of(probed, "video"))["nb_read_frames"], "5");
  EXPECT_NEAR(std::stod((*stream_of(probed, "audio"))["duration"].get<std::string>()), 5 * 1001.0 / 24000.0, 0.02);
}

TEST_F(RealFfmpeg, AudioArrivesUnmixedAndLossless) {
  const std::string clip = make_clip("clip.CRM", {.frames = 4, .audio = {1, 1, 1}});
  const std::string output = dir / "out.mp4";
  const Outcome outcome = export_clip(clip, output, {});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(last_event(outcome)["audio_channels"], 3);

  const auto opened = marlet::Container::open(clip);
  ASSERT_TRUE(opened);
  const auto expected = interleaved_audio(*opened);
  ASSERT_TRUE(expected && expected->has_value());
  const Outcome decoded = run({"/usr/bin/ffmpeg", "-v", "error", "-i", output, "-map", "0:a:0", "-f", "f32le", "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::vector<std::uint8_t>& want = (*expected)->bytes;
  ASSERT_GE(decoded.out.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), decoded.out.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(ExportCommand, TooManyAudioChannels) {
  const std::string clip = make_clip("clip.CRM", {.audio = {8, 1}});
  const Outcome outcome = export_clip(clip, dir / "out.mp4", {"--ffmpeg", fake("ffmpeg", kRecorder)});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(last_event(outcome)["error"], "音訊有 9 個聲道，最多只能輸出 8 個");
  EXPECT_FALSE(std::filesystem::exists(dir / "pid"));
  expect_no_temporaries();
}

}  // namespace
}  // namespace quenby::export_
