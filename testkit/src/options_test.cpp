/*
 * Checks crmkit's argument parsing in two ways. The first calls parse_crmkit_args directly for
 * defaults, every option, content flags, refusals, clip-only limits and frame rates. The second
 * runs the built crmkit binary and the fuzz seed scripts as child processes through posix_spawnp.
 * In those runs, the bytes crmkit writes are compared with build_clip and header_seed results
 * computed in-process from the same parsed line, and exit statuses are compared for the success
 * and error cases.
 */
#include "testkit/src/options.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/src/program_testonly.hpp"

// Declared by hand so that run can pass the test process's environment on to each child.
extern char** environ;

namespace testkit {
namespace {

using Args = std::vector<std::string>;

TEST(CrmkitArgs, DefaultsAndOptionsReachTheClipSpec) {
  const auto plain = parse_crmkit_args({"out.CRM"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->output, "out.CRM");
  EXPECT_EQ(plain->spec.width, 4096u);
  EXPECT_EQ(plain->spec.height, 2160u);
  EXPECT_EQ(plain->spec.frames, 3u);
  EXPECT_EQ(plain->spec.fps, (FrameRate{24000, 1001, 24}));
  EXPECT_EQ(plain->spec.audio, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_TRUE(plain->spec.co64);
  EXPECT_TRUE(plain->spec.timecode.has_value());

  // The output path sits in the middle of the line, which shows that its position does not matter.
  // --bits 14 stays within the clip limit, and a width of 64 with margin 0 gives an even coded
  // frame.
  const auto cmd = parse_crmkit_args({"--width",
                                      "64",
                                      "--height",
                                      "32",
                                      "x.CRM",
                                      "--margin",
                                      "0",
                                      "--frames",
                                      "2",
                                      "--levels",
                                      "1",
                                      "--bits",
                                      "14",
                                      "--median-bits",
                                      "10",
                                      "--cfa",
                                      "3",
                                      "--fps",
                                      "29.97",
                                      "--timecode",
                                      "00:01:00;02",
                                      "--drop-frame",
                                      "--audio",
                                      "2,1,6",
                                      "--audio-bits",
                                      "24",
                                      "--audio-true-sizes",
                                      "--stco",
                                      "--moov-last",
                                      "--seed",
                                      "18446744073709551615",
                                      "--partial",
                                      "--extra-bytes",
                                      "0",
                                      "--header-tail",
                                      "9",
                                      "--plain-layout",
                                      "--chunk-frames",
                                      "1",
                                      "--mdat-align",
                                      "0",
                                      "--crx-version",
                                      "0x100",
                                      "--short-cmp1",
                                      "--mdhd-v1",
                                      "--video-stsz-constant",
                                      "--audio-rate",
                                      "44100",
                                      "--dump-header-seed"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  const ClipSpec& s = cmd->spec;
  EXPECT_EQ(cmd->output, "x.CRM");
  EXPECT_EQ(s.width, 64u);
  EXPECT_EQ(s.height, 32u);
  EXPECT_EQ(s.margin, 0u);
  EXPECT_EQ(s.frames, 2u);
  EXPECT_EQ(s.levels, 1u);
  EXPECT_EQ(s.bits, 14u);
  EXPECT_EQ(s.median_bits, 10u);
  EXPECT_EQ(s.cfa, 3u);
  EXPECT_EQ(s.fps, (FrameRate{30000, 1001, 30}));
  EXPECT_EQ(s.timecode, "00:01:00;02");
  EXPECT_TRUE(s.drop_frame);
  EXPECT_EQ(s.audio, (std::vector<std::uint32_t>{2, 1, 6}));
  EXPECT_EQ(s.audio_bits, 24u);
  EXPECT_TRUE(s.audio_true_sizes);
  EXPECT_FALSE(s.co64);
  EXPECT_TRUE(s.moov_last);
  EXPECT_EQ(s.seed, ~0ull);
  EXPECT_TRUE(s.partial);
  EXPECT_EQ(s.extra_bytes, 0u);
  EXPECT_EQ(s.header_tail, 9u);
  EXPECT_TRUE(s.plain_layout);
  EXPECT_EQ(s.chunk_frames, 1u);
  EXPECT_EQ(s.mdat_align, 0u);
  EXPECT_EQ(s.crx_version, 0x100u);
  EXPECT_TRUE(s.short_cmp1);
  EXPECT_TRUE(s.mdhd_v1);
  EXPECT_TRUE(s.video_constant_size);
  EXPECT_EQ(s.audio_rate, 44100u);
  EXPECT_TRUE(cmd->header_seed);

  // Clearing both the audio tracks and the timecode must leave an empty track list and no timecode
  // value.
  const auto quiet = parse_crmkit_args({"q.CRM", "--no-audio", "--no-timecode"});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->spec.audio.empty());
  EXPECT_FALSE(quiet->spec.timecode.has_value());
}

TEST(CrmkitArgs, FrameContentAndPartialFlags) {
  struct Case {
    Args extra;
    FrameContent content;
    bool partial;
  };
  // With no flags, content is scene and partial is on. --blank-frames combined with --no-partial
  // is allowed because the two flags are not paired as contradictions.
  const Case cases[] = {
      {{}, FrameContent::scene, true},
      {{"--partial"}, FrameContent::scene, true},
      {{"--no-partial"}, FrameContent::scene, false},
      {{"--lossless-frames"}, FrameContent::lossless, true},
      {{"--blank-frames", "--no-partial"}, FrameContent::blank, false},
  };
  for (const auto& c : cases) {
    Args line = {"x.CRM"};
    line.insert(line.end(), c.extra.begin(), c.extra.end());
    const auto cmd = parse_crmkit_args(line);
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->spec.content, c.content) << line.size();
    EXPECT_EQ(cmd->spec.partial, c.partial) << line.size();
  }
}

TEST(CrmkitArgs, BadLinesAreRefused) {
  // The cases cover each path to refusal: output count, unknown options, missing, malformed and
  // out-of-range values, repeats, contradictions, and values that the parser stores but validate
  // refuses, such as a bad timecode or a width that is too large.
  const Args cases[] = {
      {},
      {"a.CRM", "b.CRM"},
      {"a.CRM", "--bogus"},
      {"a.CRM", "-w"},
      {"a.CRM", "--"},
      {"a.CRM", "--width"},
      {"a.CRM", "--width", "0"},
      {"a.CRM", "--width", "-5"},
      {"a.CRM", "--width", "+5"},
      {"a.CRM", "--width", "5x"},
      {"a.CRM", "--width", ""},
      {"a.CRM", "--width", "99999999999999999999"},
      {"a.CRM", "--width", "1", "--width", "2"},
      {"a.CRM", "--levels", "4"},
      {"a.CRM", "--levels", "0"},
      {"a.CRM", "--cfa", "4"},
      {"a.CRM", "--bits", "17"},
      {"a.CRM", "--fps", "30.5"},
      {"a.CRM", "--fps", "0"},
      {"a.CRM", "--fps", "29.970"},
      {"a.CRM", "--timecode", "1:00:00:00"},
      {"a.CRM", "--timecode", "00:00:00;00"},
      {"a.CRM", "--fps", "29.97", "--drop-frame", "--timecode", "00:01:00;00"},
      {"a.CRM", "--audio", ""},
      {"a.CRM", "--audio", "1,,2"},
      {"a.CRM", "--audio", "0"},
      {"a.CRM", "--audio", "2,"},
      {"a.CRM", "--audio-bits", "20"},
      {"a.CRM", "--audio-bits", "8"},
      {"a.CRM", "--co64", "--stco"},
      {"a.CRM", "--audio", "1", "--no-audio"},
      {"a.CRM", "--timecode", "00:00:00:00", "--no-timecode"},
      {"a.CRM", "--drop-frame", "--no-timecode"},
      {"a.CRM", "--crx-version", "0x"},
      {"a.CRM", "--crx-version", "0x10000"},
      {"a.CRM", "--width", "65535"},  // plus the margin exceeds 16 bits
      {"a.CRM", "--extra-bytes", "65536"},
      {"a.CRM", "--partial", "--no-partial"},
      {"a.CRM", "--lossless-frames", "--blank-frames"},
      {"a.CRM", "--blank-frames", "--blank-frames"},
  };
  for (const auto& args : cases) {
    std::string line;
    // Bracketing each argument makes an empty argument such as "" visible in the failure output.
    for (const auto& a : args) line += "[" + a + "] ";
    const auto cmd = parse_crmkit_args(args);
    EXPECT_FALSE(cmd) << line;
    if (!cmd) {
      EXPECT_FALSE(cmd.error().message().empty()) << line;
    }
  }
}

TEST(CrmkitArgs, ClipsNothingDecodesAreRefusedButSeedsKeepThem) {
  struct Case {
    Args args;
    const char* message;
  };
  // Messages are compared exactly, and they use the default margin of 16 whenever --margin is not
  // given.
  const Case cases[] = {
      {{"a.CRM", "--bits", "15"}, "--bits 15 makes a clip nothing decodes: clips take 1..14 bits"},
      {{"a.CRM", "--bits", "16"}, "--bits 16 makes a clip nothing decodes: clips take 1..14 bits"},
      {{"a.CRM", "--width", "63", "--height", "32"},
       "--width 63 with --margin 16 gives an odd coded frame (79), which nothing decodes"},
      {{"a.CRM", "--width", "64", "--height", "33", "--margin", "0"},
       "--height 33 with --margin 0 gives an odd coded frame (33), which nothing decodes"},
      {{"a.CRM", "--width", "64", "--height", "32", "--margin", "3"},
       "--width 64 with --margin 3 gives an odd coded frame (67), which nothing decodes"},
  };
  for (const Case& c : cases) {
    const auto cmd = parse_crmkit_args(c.args);
    ASSERT_FALSE(cmd) << c.message;
    EXPECT_EQ(cmd.error().message(), c.message);
    Args seed = c.args;
    seed.push_back("--dump-header-seed");
    // The same line with --dump-header-seed must pass, since seeds skip the clip-only limits.
    EXPECT_TRUE(parse_crmkit_args(seed)) << c.message;
  }
  // At the edge of both limits the line passes: 64 + 2 = 66 and 34 + 2 = 36 are both even, and 14
  // bits is the maximum for a clip.
  EXPECT_TRUE(parse_crmkit_args({"a.CRM", "--bits", "14", "--width", "64", "--height", "34", "--margin", "2"}));
}

TEST(CrmkitArgs, FrameRates) {
  struct Case {
    const char* text;
    FrameRate rate;
  };
  // Decimal rates map to a numerator over 1001 and whole numbers map to a numerator over 1000.
  // "23.98" is accepted as another spelling of 23.976, and 240 is the highest whole number listed
  // as accepted.
  const Case cases[] = {{"23.976", {24000, 1001, 24}}, {"23.98", {24000, 1001, 24}},    {"29.97", {30000, 1001, 30}},
                        {"59.94", {60000, 1001, 60}},  {"119.88", {120000, 1001, 120}}, {"24", {24000, 1000, 24}},
                        {"25", {25000, 1000, 25}},     {"1", {1000, 1000, 1}},          {"240", {240000, 1000, 240}}};
  for (const auto& c : cases) EXPECT_EQ(parse_frame_rate(c.text), c.rate) << c.text;
  for (const char* bad : {"", "241", "0", "24.0", "23,976", " 24", "ntsc", "-24", "30000/1001"})
    EXPECT_FALSE(parse_frame_rate(bad)) << bad;
}

// Runs `exe` with `args` (and extra environment entries); returns the exit status.
int run(const std::string& exe, const Args& args, const Args& env = {}) {
  // posix_spawnp takes char* arrays, which is why the const_casts are needed. The exe name is
  // passed as argv[0].
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The extra entries are placed ahead of the inherited environment, which follows them, and the
  // list ends with nullptr.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stderr goes to /dev/null so that usage and error text from the expected failures
  // stays out of the test log.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The p variant searches PATH, which lets the fuzz test run the program by the bare name "bash".
  const int rc = posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Returns -1 both when the spawn fails and when the child ends without a normal exit, such as
  // from a signal, so neither case can equal an expected status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// KESTRUNE_BIN_DIR comes from the build and names the directory that holds the crmkit binary.
const std::string kCrmkit = std::string(KESTRUNE_BIN_DIR) + "/crmkit";
int run_crmkit(const Args& args) { return run(kCrmkit, args); }

TEST(Crmkit, WritesTheKitsBytesAndExitsTwoOnUsageErrors) {
  TempDir_testonly dir;
  const std::string clip = dir.path("C.CRM"), seed = dir.path("h.bin");
  // --mdat-align 0 turns off the default 2097152-byte alignment of the mdat payload, which keeps
  // the written clip small.
  const Args options = {"--width", "64", "--height", "32", "--frames", "2", "--mdat-align", "0", "--audio", "2"};

  Args line = {clip};
  line.insert(line.end(), options.begin(), options.end());
  ASSERT_EQ(run_crmkit(line), 0);
  const auto cmd = parse_crmkit_args(line);
  ASSERT_TRUE(cmd);
  // The file on disk must match byte for byte what build_clip produces from the same parsed spec.
  EXPECT_EQ(read_bytes_testonly(clip), build_clip(cmd->spec)->bytes);

  line[0] = seed;
  line.push_back("--dump-header-seed");
  ASSERT_EQ(run_crmkit(line), 0);
  EXPECT_EQ(read_bytes_testonly(seed), *header_seed(cmd->spec));

  // Exit status 2 marks usage errors: a bad value, an unknown option or an empty line. --help
  // exits with 0, and a valid line whose output directory does not exist exits with 1.
  EXPECT_EQ(run_crmkit({clip, "--frames", "x"}), 2);
  EXPECT_EQ(run_crmkit({clip, "--what"}), 2);
  EXPECT_EQ(run_crmkit({}), 2);
  EXPECT_EQ(run_crmkit({"--help"}), 0);
  EXPECT_EQ(run_crmkit({dir.path("missing/x.CRM"), "--width", "64", "--height", "32"}), 1);
}

TEST(Crmkit, FuzzSeedScriptsWriteTheirInputs) {
  TempDir_testonly dir;
  for (const std::string name : {"container_fuzz", "header_fuzz", "frame_fuzz"}) {
    SCOPED_TRACE(name);
    const auto out = dir.root() / name;
    std::filesystem::create_directories(out);
    const std::string script = std::string(KESTRUNE_SOURCE_DIR) + "/fuzz/seeds/" + name + ".sh";
    // Each script gets the crmkit path through CRMKIT and the output directory through OUT, and it
    // must exit with 0.
    ASSERT_EQ(run("bash", {script}, {"CRMKIT=" + kCrmkit, "OUT=" + out.string()}), 0);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      const auto bytes = read_bytes_testonly(entry.path());
      ++files;
      ASSERT_GT(bytes.size(), 40u) << entry.path();
      // Every seed must be more than 40 bytes and less than 64 KiB (65536 bytes).
      EXPECT_LT(bytes.size(), 64u << 10) << "seeds stay small: " << entry.path();
      if (name != "container_fuzz") {
        // The first two bytes are read as a big-endian CMP1 length. For example, bytes 0x00 0x58
        // give 88, the extended form, and 36 is the short form that --short-cmp1 selects.
        const std::size_t cmp1 = (bytes[0] << 8) | bytes[1];
        EXPECT_TRUE(cmp1 == 36 || cmp1 == 88) << entry.path();
        // The length prefix, the CMP1 record and at least 388 more bytes must all fit in the file.
        EXPECT_GE(bytes.size(), 2 + cmp1 + 388) << entry.path();
      } else {
        // A container seed must carry the four-byte "ftyp" box type at offsets 4..7, right after
        // the four-byte box size.
        EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ftyp") << entry.path();
      }
    }
    // Each script must write at least five files.
    EXPECT_GE(files, 5);
  }
}

}  // namespace
}  // namespace testkit
