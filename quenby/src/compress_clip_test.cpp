// compress end to end: the real program on kit clips. Every frame meets its
// target, everything else is carried over, and nothing is lost or left
// half-written, whether the run succeeds, fails, is interrupted or killed.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/src/clip.hpp"
#include "quenby/src/compress_testonly.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"

namespace quenby {
namespace {

using namespace quenby::testonly;

const std::vector<std::string> kSmall = {"--width", "256", "--height", "128", "--frames", "12", "--mdat-align", "0"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

void expect_nothing_written(const std::string& output) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(output))) << output;
  EXPECT_FALSE(fs::exists(output + ".partial")) << output;
}

// The events of a JSON run: sorted keys, progress with rising fractions
// ending at (n − 1) / n, then one done event that describes the files.
void check_json_run(const Outcome& run, const std::string& source, const std::string& output, std::size_t frames) {
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const auto lines = lines_testonly(run.out);
  ASSERT_GE(lines.size(), 2u);
  const std::regex progress(R"(\{"event":"progress","fps":[0-9.e+-]+,"fraction":[0-9.e+-]+\})");
  const std::regex done(
      R"(\{"backend":"CPU","event":"done","fps":[0-9.e+-]+,"frames":[0-9]+,"input":"[^"]*","input_bytes":[0-9]+,"output":"[^"]*","output_bytes":[0-9]+,"seconds":[0-9.e+-]+\})");
  double previous = -1.0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], progress)) << lines[i];
    const double fraction = nlohmann::json::parse(lines[i])["fraction"].get<double>();
    EXPECT_GT(fraction, previous);
    previous = fraction;
  }
  EXPECT_EQ(previous, static_cast<double>(frames - 1) / static_cast<double>(frames));
  ASSERT_TRUE(std::regex_match(lines.back(), done)) << lines.back();
  const auto event = nlohmann::json::parse(lines.back());
  EXPECT_EQ(event["frames"], frames);
  EXPECT_EQ(event["input"], source);
  EXPECT_EQ(event["output"], output);
  EXPECT_EQ(event["input_bytes"], fs::file_size(source));
  EXPECT_EQ(event["output_bytes"], fs::file_size(output));
  EXPECT_FALSE(fs::exists(output + ".partial"));
}

// compare reports every non-video track byte-identical and decodes every frame.
void check_carried_over(const TempDir& dir, const std::string& source, const std::string& output) {
  const Outcome compared = quenby(dir, {"compare", source, output, "--every", "1"});
  EXPECT_EQ(compared.status, 0) << compared.err << compared.out;
  const std::vector<std::string> tracks = {
      "trak 1（twos）：24024 個樣本、48048 bytes", "trak 2（twos）：24024 個樣本、48048 bytes",
      "trak 3（tmcd）：12 個樣本、48 bytes", "trak 4（CTMD）：12 個樣本、19392 bytes"};
  for (const std::string& track : tracks)
    EXPECT_NE(compared.out.find(track + "，內容逐位元組相同\n"), std::string::npos) << track;
  EXPECT_EQ(compared.out.find("不同"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("共解了 12 幀"), std::string::npos) << compared.out;

  auto a = marlet::Container::open(source);
  auto b = marlet::Container::open(output);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->start_timecode(), *b->start_timecode());
  EXPECT_EQ(a->boxes().size(), b->boxes().size());
}

TEST(CompressClip, LosslessKeepsEveryByte) {
  TempDir dir;
  const std::vector<std::vector<std::string>> layouts = {
      {}, {"--plain-layout"}, {"--moov-last"}, {"--stco", "--mdat-align", "4096"}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(layout, " ")));
    std::vector<std::string> options = {"--width", "256", "--height", "128", "--frames", "12"};
    if (std::find(layout.begin(), layout.end(), "--mdat-align") == layout.end())
      options.insert(options.end(), {"--mdat-align", "0"});
    const std::string source = crmkit_testonly(dir, "A001.CRM", with(options, layout));
    const Bytes bytes = read_bytes_testonly(source);

    const std::string flagged = dir.path("flag.CRM");
    const Outcome flag_run = quenby(dir, {"compress", source, flagged, "--lossless", "--preset", "strong"});
    ASSERT_EQ(flag_run.status, 0) << flag_run.err;
    EXPECT_EQ(read_bytes_testonly(flagged), bytes);
    EXPECT_TRUE(std::regex_match(
        flag_run.out, std::regex(fmt::format(
                          "已寫出 {}：12 幀，視訊 ([0-9]+) → \\1 bytes（\\+0.0%，([0-9.]+) → \\2 bpp），檔案 {} → {} "
                          "bytes；QP 位移 min 0 max 0，0 幀原樣保留，平均每幀試 0.0 個候選，[0-9]+ 幀平行，[0-9.]+ "
                          "秒（[0-9.]+ fps）\n",
                          flagged, bytes.size(), bytes.size()))))
        << flag_run.out;

    // The preset decodes every frame on the way but keeps each one.
    const std::string preset = dir.path("preset.CRM");
    const Outcome preset_run = quenby(dir, {"compress", source, "--output", preset, "--preset", "lossless"});
    ASSERT_EQ(preset_run.status, 0) << preset_run.err;
    EXPECT_EQ(read_bytes_testonly(preset), bytes);
    EXPECT_NE(preset_run.out.find("QP 位移 min 0 max 0，12 幀原樣保留，平均每幀試 0.0 個候選"), std::string::npos)
        << preset_run.out;
    EXPECT_EQ(lines_testonly(preset_run.err).size(), 4u) << preset_run.err;  // frames 0, 1, 2 and 11

    for (const auto& path : {source, flagged, preset}) fs::remove(path);
  }
}

TEST(CompressClip, SizeTargetsAreMetAndEverythingElseCarriedOver) {
  TempDir dir;
  const std::string source = crmkit_testonly(dir, "A001.CRM", kSmall);
  const marlet::ImageHeader image = [&] {
    auto clip = marlet::Container::open(source);
    return *marlet::ImageHeader::parse(*(*clip->video_track())->cmp1);
  }();
  const std::vector<Bytes> before = video_samples(source);
  struct Case {
    std::vector<std::string> amount;
    std::function<std::uint64_t(std::uint64_t source_size)> budget;
  };
  const auto percent = [](double p) {
    return [p](std::uint64_t size) { return static_cast<std::uint64_t>(std::floor(p * size / 100.0)); };
  };
  const std::uint64_t pixels = std::uint64_t{image.f_width} * image.f_height;
  const Case cases[] = {
      {{"--preset", "light"}, percent(75)},
      {{"--preset", "medium"}, percent(55)},
      {{"--preset", "strong"}, percent(35)},
      {{"--percent", "60"}, percent(60)},
      {{"--bpp", "1.5", "--weights", "0,1,2", "--cap-margin", "none"},
       [&](std::uint64_t) { return static_cast<std::uint64_t>(std::floor(1.5 * pixels * 0.125)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.amount, " ")));
    const std::string output = dir.path("B001.CRM");
    std::vector<std::string> args = {"compress", "--json", "--quiet", source, output};
    args.insert(args.end(), c.amount.begin(), c.amount.end());
    const Outcome run = quenby(dir, args);
    check_json_run(run, source, output, 12);
    EXPECT_EQ(run.err, "");
    const std::vector<Bytes> after = video_samples(output);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_LE(after[i].size(), c.budget(before[i].size())) << "frame " << i;
      EXPECT_LT(after[i].size(), before[i].size()) << "frame " << i;
    }
    check_carried_over(dir, source, output);
    fs::remove(output);
  }
}

TEST(CompressClip, SigmaTargetIsMet) {
  TempDir dir;
  const std::string source = crmkit_testonly(dir, "A001.CRM", kSmall);
  const std::string output = dir.path("B001.CRM");
  const Outcome run = quenby(dir, {"compress", source, output, "--sigma", "0.8", "--json"});
  check_json_run(run, source, output, 12);
  // The per-frame log shows σ for the first three frames and the last.
  const auto log = lines_testonly(run.err);
  ASSERT_EQ(log.size(), 4u) << run.err;
  for (const auto& line : log)
    EXPECT_TRUE(std::regex_match(line, std::regex("  第 [0-9]+ 幀：[0-9]+ → [0-9]+ bytes（σ 0\\.[0-9]{3}），QP "
                                                  "\\+[0-9]+ \\+[0-7]/8，上限 [0-9]+，試 [0-9]+ 個候選，[0-9.]+ fps")))
        << line;

  check_carried_over(dir, source, output);
  const Outcome compared = quenby(dir, {"compare", source, output, "--every", "1"});
  const std::regex rms("σ 均方根 ([0-9.]+)，");
  std::size_t frames = 0;
  for (auto it = std::sregex_iterator(compared.out.begin(), compared.out.end(), rms); it != std::sregex_iterator();
       ++it) {
    EXPECT_LE(std::stod((*it)[1]), 0.8005);
    ++frames;
  }
  EXPECT_EQ(frames, 12u);
}

TEST(CompressClip, SigmaNeverWritesAFrameLargerThanTheStoredOne) {
  // Blank frames code tiny; a requantized candidate of them comes out larger.
  TempDir dir;
  const std::string source = crmkit_testonly(dir, "A001.CRM", with(kSmall, {"--blank-frames"}));
  const std::string output = dir.path("B001.CRM");
  const Outcome run = quenby(dir, {"compress", source, output, "--sigma", "0.8", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto a = marlet::Container::open(source);
  auto b = marlet::Container::open(output);
  ASSERT_TRUE(a && b);
  const auto& before = (*a->video_track())->sample_sizes;
  const auto& after = (*b->video_track())->sample_sizes;
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_LE(after[i], before[i]) << "frame " << i;
  EXPECT_LE(fs::file_size(output), fs::file_size(source));
}

TEST(CompressClip, OutputOptionAndSecondPositionalWriteTheSameFile) {
  TempDir dir;
  const std::string source = crmkit_testonly(dir, "A001.CRM", kSmall);
  // One worker, so the warm-start hints follow the same order in both runs.
  const Outcome a = quenby(dir, {"compress", source, dir.path("a.CRM"), "--bpp", "2", "--jobs", "1"});
  const Outcome b = quenby(dir, {"compress", source, "--bpp", "2", "--jobs", "1", "--output", dir.path("b.CRM")});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(read_bytes_testonly(dir.path("a.CRM")), read_bytes_testonly(dir.path("b.CRM")));
  EXPECT_NE(a.out.find("1 幀平行"), std::string::npos) << a.out;
}

TEST(CompressClip, LimitCopiesLaterFrames) {
  TempDir dir;
  const std::string source = crmkit_testonly(dir, "A001.CRM", kSmall);
  const std::vector<Bytes> before = video_samples(source);

  const std::string output = dir.path("B001.CRM");
  const Outcome run = quenby(dir, {"compress", source, output, "--preset", "strong", "--limit", "5", "--json"});
  check_json_run(run, source, output, 12);
  const std::vector<Bytes> after = video_samples(output);
  ASSERT_EQ(after.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    if (i < 5)
      EXPECT_LT(after[i].size(), before[i].size()) << i;
    else
      EXPECT_EQ(after[i], before[i]) << i;
  }
  // The log stops at the last encoded frame.
  const auto log = lines_testonly(run.err);
  ASSERT_EQ(log.size(), 4u) << run.err;
  EXPECT_TRUE(log.back().starts_with("  第 4 幀：")) << log.back();

  const std::string none = dir.path("C001.CRM");
  const Outcome zero = quenby(dir, {"compress", source, none, "--preset", "strong", "--limit", "0", "--json"});
  check_json_run(zero, source, none, 12);
  EXPECT_EQ(read_bytes_testonly(none), read_bytes_testonly(source));
}

TEST(CompressClip, ADamagedFrameFailsWithItsOwnMessageAndLeavesNothing) {
  TempDir dir;
  testkit::ClipSpec spec;
  spec.width = 256;
  spec.height = 128;
  spec.frames = 12;
  spec.mdat_align = 0;
  const std::string source = dir.path("A001.CRM");
  const auto map = testkit::write_clip(source, spec);
  ASSERT_TRUE(map);
  // Frame 7 loses its tile marker, frame 10 the marker of plane 2's header.
  Bytes bytes = read_bytes_testonly(source);
  const testkit::Span seventh = map->video_samples[7];
  bytes[seventh.offset] = 0;
  bytes[seventh.offset + 1] = 0;
  const testkit::Span tenth = map->video_samples[10];
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(tenth.offset + 20 + 2 * (12 + 20 * 10)), 2, 0);
  write_bytes_testonly(source, bytes);

  const Outcome decoded = quenby(dir, {"decode", source, "--frame", "7", "--out", dir.path("x.pgm")});
  ASSERT_EQ(decoded.status, 1);
  const std::string message = decoded.err.substr(0, decoded.err.size() - 1);
  ASSERT_FALSE(message.empty());
  const Outcome tenth_decoded = quenby(dir, {"decode", source, "--frame", "10", "--out", dir.path("x.pgm")});
  ASSERT_EQ(tenth_decoded.status, 1);
  ASSERT_NE(tenth_decoded.err, decoded.err);

  for (const auto& [amount, value] : {std::pair{"--sigma", "0.9"}, {"--percent", "90"}}) {
    SCOPED_TRACE(amount);
    const std::string output = dir.path("B001.CRM");
    const Outcome run = quenby(dir, {"compress", source, output, amount, value, "--json", "--quiet"});
    EXPECT_EQ(run.status, 1);
    const auto lines = lines_testonly(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), nlohmann::json({{"error", message}, {"event", "error"}}).dump());
    expect_nothing_written(output);
  }
  // Rewrapping decodes nothing, so the damage is carried over as it is.
  const std::string output = dir.path("C001.CRM");
  EXPECT_EQ(quenby(dir, {"compress", source, output, "--lossless"}).status, 0);
  EXPECT_EQ(read_bytes_testonly(output), bytes);
  EXPECT_EQ(read_bytes_testonly(source), bytes);
}

TEST(CompressClip, OneFrameGivesOneProgressEventThenDone) {
  TempDir dir;
  const std::string source =
      crmkit_testonly(dir, "A001.CRM", {"--width", "256", "--height", "128", "--frames", "1", "--mdat-align", "0"});
  const std::string output = dir.path("B001.CRM");
  const Outcome run = quenby(dir, {"compress", source, output, "--preset", "medium", "--json", "--quiet"});
  check_json_run(run, source, output, 1);
  const auto lines = lines_testonly(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["fraction"].get<double>(), 0.0);
  EXPECT_EQ(run.err, "");
}

// ---- Interrupted and killed runs -------------------------------------------------

// A run slow enough to be caught in the middle: one worker on a one-thread pool.
class SlowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    source =
        crmkit_testonly(dir, "A001.CRM", {"--width", "512", "--height", "256", "--frames", "60", "--mdat-align", "0"});
    source_bytes = read_bytes_testonly(source);
  }

  std::unique_ptr<Child> start(const std::string& tag, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"compress", source, output, "--sigma", "0.8", "--jobs", "1", "--json", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Child>(dir, quenby_path(), args, std::vector<std::string>{"KESTRUNE_POOL_THREADS=1"}, tag);
  }

  TempDir dir;
  std::string source;
  Bytes source_bytes;
  std::string output = dir.path("B001.CRM");
};

TEST_F(SlowRun, InterruptEndsWithStatus3AndLeavesNothing) {
  // SIGTERM and SIGHUP (timeout, service managers, a closing session) are
  // cancels as SIGINT is.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto child = start(signal == SIGINT ? std::string("interrupted") : fmt::format("signal{}", signal));
    ASSERT_TRUE(child->wait_for_output("\"event\":\"progress\""));
    child->signal(signal);
    const Outcome run = child->wait();
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    const auto lines = lines_testonly(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"error":"已取消","event":"error"})");
    expect_nothing_written(output);
    EXPECT_EQ(read_bytes_testonly(source), source_bytes);
  }
}

TEST_F(SlowRun, AnInterruptBeforeTheProgramRunsIsACancel) {
  // Sent at once, while the program is still loading: blocked until the
  // engine's handler is in place, then taken as a cancel, never as a kill.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::vector<std::string> args = {"compress", source, output, "--sigma", "0.8", "--jobs", "1", "--json"};
    Child child(dir, quenby_path(), args, {"KESTRUNE_POOL_THREADS=1"}, fmt::format("early{}", signal), {signal});
    child.signal(signal);
    const Outcome run = child.wait();
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(lines_testonly(run.out).back(), R"({"error":"已取消","event":"error"})");
    expect_nothing_written(output);
  }
  // An early interrupt does not stop a command that runs to its end.
  Child probe(dir, quenby_path(), {"probe", source}, {}, "early-probe", {SIGINT});
  probe.signal(SIGINT);
  const Outcome probed = probe.wait();
  EXPECT_EQ(probed.status, 0) << probed.err;
}

TEST_F(SlowRun, InterruptWithoutJsonPrintsTheCancelLine) {
  std::vector<std::string> args = {"compress", source, output, "--sigma", "0.8", "--jobs", "1"};
  Child child(dir, quenby_path(), args, {"KESTRUNE_POOL_THREADS=1"}, "plain");
  // The per-frame log goes to standard error; wait for the first line of it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (read_text_testonly(dir.path("plain.stderr")).find("第 0 幀") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  child.signal(SIGINT);
  const Outcome run = child.wait();
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.ends_with("已取消\n")) << run.err;
  expect_nothing_written(output);
}

TEST_F(SlowRun, KilledRunLeavesNoOutputAndALaterRunTakesOver) {
  auto child = start("killed");
  ASSERT_TRUE(child->wait_for_output("\"event\":\"progress\""));
  child->signal(SIGKILL);
  const Outcome killed = child->wait();
  EXPECT_EQ(killed.status, -SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
  EXPECT_EQ(read_bytes_testonly(source), source_bytes);

  // The temporary file of the killed run may remain; nobody holds its lock,
  // nor touches it any more (dated back, it is taken without a watch).
  if (fs::exists(output + ".partial")) age_testonly(output + ".partial");
  const Outcome again = quenby(dir, {"compress", source, output, "--lossless", "--json"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(read_bytes_testonly(output), source_bytes);
  EXPECT_FALSE(fs::exists(output + ".partial"));
}

TEST_F(SlowRun, ASecondRunOntoTheSameOutputIsRefusedWhileTheFirstWrites) {
  auto first = start("first");
  ASSERT_TRUE(first->wait_for_output("\"event\":\"progress\""));
  // Held still, so that it is writing however long the second run waits for
  // the lock.
  first->signal(SIGSTOP);
  const Outcome second = quenby(dir, {"compress", source, output, "--lossless"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, output + ".partial 正由另一個程序寫入中，不能共用\n");
  EXPECT_TRUE(fs::exists(output + ".partial"));  // still the first run's

  // The first run is not disturbed: it stops only when asked to.
  first->signal(SIGCONT);
  first->signal(SIGINT);
  const Outcome run = first->wait();
  EXPECT_EQ(run.status, 3) << run.out;
  expect_nothing_written(output);
  EXPECT_EQ(read_bytes_testonly(source), source_bytes);
}

}  // namespace
}  // namespace quenby
