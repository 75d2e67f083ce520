// The developer commands run as the real program on kit clips: decode,
// roundtrip, compare, reduced-check and rewrite.
#include <sys/ioctl.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/src/clip.hpp"
#include "quenby/src/compress_testonly.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/rewrite.hpp"

namespace quenby {
namespace {

using namespace quenby::testonly;

std::vector<std::string> small_clip(std::vector<std::string> more = {}) {
  std::vector<std::string> options = {"--width", "256", "--height", "128", "--frames", "12", "--mdat-align", "0"};
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Rewrites `source` to `output` in-process with a frame function.
void rewrite_frames(const std::string& source, const std::string& output, const marlet::rewrite::FrameFunction& frame) {
  auto clip = marlet::Container::open(source);
  ASSERT_TRUE(clip) << clip.error().message();
  const auto stats = marlet::rewrite::rewrite(*clip, output, frame);
  ASSERT_TRUE(stats) << stats.error().message();
}

marlet::ImageHeader image_of(const std::string& path) {
  auto clip = marlet::Container::open(path);
  EXPECT_TRUE(clip);
  return *marlet::ImageHeader::parse(*(*clip->video_track())->cmp1);
}

// ---- decode -------------------------------------------------------------------

TEST(DecodeCommand, WritesTheFrameAsA16BitGreyImage) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string out = dir.path("frame.pgm");
  const Outcome run = quenby(dir, {"decode", clip, "--frame", "3", "--out", out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("第 3 幀：熵解碼 [0-9]+ ms，合計 [0-9]+ ms，寫出 " + out + "（272 × 144）\n")))
      << run.out;

  // The samples are those of the frame layer, big-endian.
  auto opened = marlet::Container::open(clip);
  ASSERT_TRUE(opened);
  const marlet::Track& video = **opened->video_track();
  const auto offsets = *video.sample_offsets();
  const auto sample = *opened->read_at(offsets[3], video.sample_sizes[3]);
  const auto frame = marlet::frame::decode_frame(image_of(clip), sample);
  ASSERT_TRUE(frame);
  const auto picture = *marlet::frame::reconstruct(*frame);
  const std::string header = "P5\n272 144\n65535\n";
  const Bytes written = read_bytes_testonly(out);
  ASSERT_EQ(written.size(), header.size() + 2 * picture.size());
  EXPECT_EQ(std::string(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
  for (std::size_t i = 0; i < picture.size(); i += 997) {
    EXPECT_EQ(written[header.size() + 2 * i], picture[i] >> 8);
    EXPECT_EQ(written[header.size() + 2 * i + 1], picture[i] & 0xff);
  }
}

TEST(DecodeCommand, Errors) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string missing = dir.path("missing.CRM");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      // Options are read before the clip is opened.
      {"no --out", {"decode", missing}, "缺 --out"},
      {"bad frame before out", {"decode", missing, "--frame", "x"}, "--frame 要是整數"},
      {"frame equal to the count", {"decode", clip, "--frame", "12", "--out", dir.path("x.pgm")}, "只有 12 幀"},
      {"never over the clip", {"decode", clip, "--out", clip}, clip + " 就是來源檔，不覆寫"},
  };
  const Bytes before = read_bytes_testonly(clip);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = quenby(dir, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
  // --out with nothing after it is named as an option missing its value.
  const Outcome last = quenby(dir, {"decode", missing, "--out"});
  EXPECT_EQ(last.status, 2);
  EXPECT_EQ(last.err, "decode 的選項 --out 少了值（以 -- 開頭的值寫成 --out=值）\n");
  EXPECT_EQ(read_bytes_testonly(clip), before);
  EXPECT_FALSE(fs::exists(dir.path("x.pgm")));
}

// A frame that cannot be decoded leaves an existing picture as it was: the
// file is only written once the whole frame is made.
TEST(DecodeCommand, ADamagedFrameLeavesTheOutputAlone) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  auto opened = marlet::Container::open(clip);
  ASSERT_TRUE(opened);
  const marlet::Track& video = **opened->video_track();
  const std::uint64_t at = (*video.sample_offsets())[2];
  const std::size_t size = video.sample_sizes[2];
  const marlet::ImageHeader image = image_of(clip);
  // Ones over the second half of frame 2's subband data, until its decode fails.
  Bytes bytes = read_bytes_testonly(clip);
  bool damaged = false;
  for (std::size_t from = size / 2; from < size && !damaged; from += size / 16) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + from),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + size), 0xFF);
    damaged = !marlet::frame::decode_frame(image, std::span(bytes).subspan(static_cast<std::size_t>(at), size));
  }
  ASSERT_TRUE(damaged);
  write_bytes_testonly(clip, bytes);
  const std::string out = dir.path("frame.pgm");
  write_bytes_testonly(out, Bytes(50, 3));
  const Outcome run = quenby(dir, {"decode", clip, "--frame", "2", "--out", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("plane ")) << run.err;
  EXPECT_EQ(read_bytes_testonly(out), Bytes(50, 3));
}

// ---- roundtrip ----------------------------------------------------------------

TEST(RoundtripCommand, EveryFrameOfAKitClipIsReproduced) {
  TempDir dir;
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {}, {"--no-partial", "--levels", "2"}, {"--lossless-frames", "--levels", "1"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(extra, " ")));
    const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip(extra));
    const Outcome run = quenby(dir, {"roundtrip", clip, "--frames", "0.."});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = lines_testonly(run.out);
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t f = 0; f < lines.size(); ++f)
      EXPECT_TRUE(std::regex_match(
          lines[f], std::regex(fmt::format("第 {} 幀：40 個子頻帶、QP 表與整幀重組全部逐位元組相同（[0-9]+ bytes；"
                                           "解碼 [0-9]+ ms，編碼兩次 [0-9]+ ms）",
                                           f))))
          << lines[f];
    fs::remove(clip);
  }
}

TEST(RoundtripCommand, RangesAndErrors) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  struct Case {
    std::vector<std::string> options;
    int status;
    std::size_t lines;
    std::string err;
  };
  const Case cases[] = {
      {{}, 0, 1, ""},
      {{"--frames", "10.."}, 0, 2, ""},
      {{"--frames", "7..3"}, 2, 0, "roundtrip 的選項 --frames 7..3 沒有任何幀：終點要大於起點\n"},
      {{"--frames", "20..30"}, 0, 0, ""},
      {{"--frames", "..5"}, 1, 0, "--frames 的起點要是整數\n"},
      {{"--frames", "5"}, 1, 0, "--frames 的格式是 A..B\n"},
      {{"--frame", "12"}, 1, 0, "只有 12 幀\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
    std::vector<std::string> args{"roundtrip", clip};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = quenby(dir, args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(lines_testonly(run.out).size(), c.lines) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
  // The clip is opened before the range is read.
  const Outcome missing = quenby(dir, {"roundtrip", dir.path("none.CRM"), "--frames", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("打不開 ")) << missing.err;
}

// A QP table followed by zero bytes still matches; a subband padded with a
// non-zero byte differs only in the whole frame.
TEST(RoundtripCommand, PaddingOfTheQpTableAndOfSubbands) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const marlet::ImageHeader image = image_of(clip);

  const std::string padded = dir.path("PADDED.CRM");
  rewrite_frames(
      clip, padded,
      [&](std::size_t index, std::span<const std::uint8_t> source) -> marlet::Result<marlet::rewrite::NewSample> {
        Bytes bytes(source.begin(), source.end());
        if (index != 2) return bytes;
        marlet::DecodedFrame frame = MARLET_TRY(marlet::frame::decode_frame(image, bytes));
        frame.qp_bytes.insert(frame.qp_bytes.end(), 3, 0);
        return marlet::frame::encode_frame(frame);
      });
  const Outcome qp = quenby(dir, {"roundtrip", padded, "--frame", "2", "--show-qp"});
  ASSERT_EQ(qp.status, 0) << qp.out << qp.err;
  const auto qp_lines = lines_testonly(qp.out);
  ASSERT_EQ(qp_lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      qp_lines[0],
      std::regex("  QP 表：編碼 ([0-9]+) bytes，檔案裡 [0-9]+ bytes（補 3）；值 min -?[0-9]+ max -?[0-9]+")))
      << qp_lines[0];
  EXPECT_TRUE(qp_lines[1].starts_with("第 2 幀：40 個子頻帶")) << qp_lines[1];

  // Frame 5 gets a non-zero byte in the padding of its first padded subband.
  const std::string dirty = dir.path("DIRTY.CRM");
  std::size_t dirty_at = 0;
  rewrite_frames(
      clip, dirty,
      [&](std::size_t index, std::span<const std::uint8_t> source) -> marlet::Result<marlet::rewrite::NewSample> {
        Bytes bytes(source.begin(), source.end());
        if (index != 5) return bytes;
        const marlet::FrameHeader header = MARLET_TRY(marlet::FrameHeader::parse(image, bytes));
        std::uint64_t start = std::uint64_t{image.mdat_hdr_size} + header.qp_table_size + header.extra_size;
        for (const marlet::PlaneHeader& plane : header.planes) {
          for (const marlet::BandHeader& band : plane.bands) {
            if (band.padding > 0) {
              dirty_at = static_cast<std::size_t>(start + plane.data_offset + band.data_offset + band.data_size - 1);
              bytes.at(dirty_at) = 0xff;
              return bytes;
            }
          }
        }
        return marlet::fail("no padded subband");
      });
  const Outcome run = quenby(dir, {"roundtrip", dirty, "--frames", "4..6"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "1 / 2 幀與原檔不同\n");
  const auto lines = lines_testonly(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("第 4 幀：40 個子頻帶"));
  EXPECT_EQ(lines[1], "第 5 幀：1 處不同");
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(fmt::format("  整幀：重組 ([0-9]+) bytes，原本 \\1 bytes，第一個不同在位元組 {}（重編 00，原本 ff）",
                             dirty_at))))
      << lines[2];
}

// ---- compare ------------------------------------------------------------------

TEST(CompareCommand, AClipWithItself) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const Outcome run = quenby(dir, {"compare", clip, clip});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_testonly(run.out);
  const std::uint64_t size = fs::file_size(clip);
  const std::vector<std::string> expected_start = {
      fmt::format("檔案大小：{} → {} bytes（+0.0%）", size, size),
      "頂層 box：ftyp moov uuid uuid free mdat ｜ ftyp moov uuid uuid free mdat",
      "trak 1（twos）：24024 個樣本、48048 bytes，內容逐位元組相同",
      "trak 2（twos）：24024 個樣本、48048 bytes，內容逐位元組相同",
      "trak 3（tmcd）：12 個樣本、48 bytes，內容逐位元組相同",
      "trak 4（CTMD）：12 個樣本、19392 bytes，內容逐位元組相同",
  };
  ASSERT_EQ(lines.size(), expected_start.size() + 2 * 2 + 1) << run.out;  // frames 0 and 10
  for (std::size_t i = 0; i < expected_start.size(); ++i) EXPECT_EQ(lines[i], expected_start[i]);
  EXPECT_TRUE(std::regex_match(
      lines[6],
      std::regex(
          "第    0 幀：([0-9]+) → \\1 bytes（\\+0.0%），PSNR ∞（完全相同），最大差 0（列 0 欄 0：([0-9]+) → \\2）")))
      << lines[6];
  EXPECT_TRUE(
      std::regex_match(lines[7], std::regex("           雜訊 gain [0-9.]+ floor [0-9.]+（(Linear|Constant)）；σ 均方根 "
                                            "0.000，最差區塊 0.00，99 百分位 0.00，≥1σ 的區塊 0.00%，≥2σ 0.00%")))
      << lines[7];
  EXPECT_TRUE(lines[8].starts_with("第   10 幀：")) << lines[8];
  EXPECT_EQ(lines[10], "共解了 2 幀，最低 PSNR ∞，最高 σ 均方根 0.000");
}

TEST(CompareCommand, ASmallClipReportsWhatCanBeMeasured) {
  // Too few flat blocks to model the noise: sizes, tracks and PSNR still
  // stand, and the report says that σ was not measured.
  TempDir dir;
  const std::string clip =
      crmkit_testonly(dir, "A001.CRM", {"--width", "64", "--height", "32", "--frames", "2", "--mdat-align", "0"});
  const Outcome run = quenby(dir, {"compare", clip, clip, "--every", "1"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  const auto lines = lines_testonly(run.out);
  ASSERT_EQ(lines.size(), 6u + 2 * 2 + 1) << run.out;
  EXPECT_TRUE(lines[6].starts_with("第    0 幀：")) << lines[6];
  EXPECT_NE(lines[6].find("PSNR ∞（完全相同）"), std::string::npos) << lines[6];
  EXPECT_EQ(lines[7], "           σ 沒有量測：畫面可用的區塊太少，無法估計雜訊");
  EXPECT_EQ(lines[10], "共解了 2 幀，最低 PSNR ∞，σ 沒有量測（畫面可用的區塊太少，無法估計雜訊）");
}

TEST(CompareCommand, MismatchesAreCountedAfterTheReport) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  testkit::ClipSpec spec;
  spec.width = 256;
  spec.height = 128;
  spec.frames = 12;
  spec.mdat_align = 0;
  const auto built = testkit::build_clip(spec);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->bytes, read_bytes_testonly(clip));

  // One audio byte changed.
  Bytes bytes = built->bytes;
  bytes.at(built->map.audio_chunks[1][0].offset + 100) ^= 0x5a;
  const std::string changed = dir.path("CHANGED.CRM");
  write_bytes_testonly(changed, bytes);
  const Outcome run = quenby(dir, {"compare", clip, changed, "--every", "100"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "1 項不符\n");
  EXPECT_NE(run.out.find("trak 2（twos）：24024 個樣本、48048 bytes，內容不同\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("trak 1（twos）：24024 個樣本、48048 bytes，內容逐位元組相同\n"), std::string::npos);
  EXPECT_NE(run.out.find("共解了 1 幀，最低 PSNR ∞"), std::string::npos);

  // A different number of tracks ends it after the file sizes.
  const std::string fewer = crmkit_testonly(dir, "FEWER.CRM", small_clip({"--no-audio"}));
  const Outcome tracks = quenby(dir, {"compare", clip, fewer});
  EXPECT_EQ(tracks.status, 1);
  EXPECT_EQ(tracks.err, "軌數不同\n");
  EXPECT_EQ(lines_testonly(tracks.out).size(), 1u);
  EXPECT_TRUE(tracks.out.starts_with("檔案大小："));

  const Outcome every = quenby(dir, {"compare", clip, clip, "--every", "-1"});
  EXPECT_EQ(every.status, 1);
  EXPECT_EQ(every.err, "--every 要是整數\n");
  EXPECT_EQ(every.out, "");
  const Outcome black = quenby(dir, {"compare", clip, clip, "--black", "nan"});
  EXPECT_EQ(black.status, 1);
  EXPECT_EQ(black.err, "--black 要是數字\n");
}

TEST(CompareCommand, EveryFrameWithZeroOrOne) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", {"--width", "256", "--height", "128", "--frames", "3"});
  for (const char* every : {"0", "1"}) {
    const Outcome run = quenby(dir, {"compare", clip, clip, "--every", every});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("共解了 3 幀"), std::string::npos) << run.out;
  }
}

// ---- stopping ---------------------------------------------------------------

// A signal in the middle of a report stops it before its next frame. The
// report goes into a pipe of one page that is read only once the signal has
// been sent, so the command is held mid-clip, not raced.
TEST(DeveloperCommands, StopBetweenFramesOnEachCancelSignal) {
  TempDir dir;
  const std::string clip =
      crmkit_testonly(dir, "A001.CRM", {"--width", "256", "--height", "128", "--frames", "60", "--mdat-align", "0"});
  const std::vector<std::vector<std::string>> commands = {
      {"compare", clip, clip, "--every", "1"},
      {"roundtrip", clip, "--frames", "0.."},
  };
  for (const auto& command : commands)
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(command.front() + " signal " + std::to_string(signal));
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      ASSERT_EQ(::fcntl(out[0], F_SETPIPE_SZ, 4096), 4096);
      const std::string exe = quenby_path();
      std::vector<std::string> args = {exe};
      args.insert(args.end(), command.begin(), command.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addopen(&actions, 2, dir.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);

      // The page is all but full: the command waits on it with frames to go.
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      int queued = 0;
      int status = 0;
      bool ended = false;
      while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(::ioctl(out[0], FIONREAD, &queued), 0);
        if (queued > 4096 - 512) break;
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (ended || queued <= 4096 - 512) {
        if (!ended) ::kill(pid, SIGKILL);
        if (!ended) ::waitpid(pid, &status, 0);
        ::close(out[0]);
        FAIL() << "the report never filled the pipe: " << read_text_testonly(dir.path("err"));
      }
      ::kill(pid, signal);
      std::string report;
      char buffer[4096];
      for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
      ::close(out[0]);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 3);
      EXPECT_EQ(read_text_testonly(dir.path("err")), "已取消\n");
      // Stopped part way: some frames reported, not the last one.
      EXPECT_NE(report.find("第 "), std::string::npos) << report;
      EXPECT_EQ(report.find("第 59 幀"), std::string::npos) << report;
      EXPECT_EQ(report.find("第   59 幀"), std::string::npos) << report;
      EXPECT_EQ(report.find("共解了"), std::string::npos) << report;
    }
}

// ---- reduced-check ------------------------------------------------------------

TEST(ReducedCheckCommand, OneLinePerDroppedLevelAndTwoRowFractions) {
  TempDir dir;
  for (const std::uint32_t levels : {1u, 3u}) {
    SCOPED_TRACE(levels);
    const std::string clip =
        crmkit_testonly(dir, fmt::format("L{}.CRM", levels), small_clip({"--levels", std::to_string(levels)}));
    const Outcome run = quenby(dir, {"reduced-check", clip, "--frame", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_testonly(run.out);
    ASSERT_EQ(lines.size(), 1 + levels + 4) << run.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("全解碼 272 × 144：[0-9]+ ms"))) << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("drop 1：136 × 72（應有高 72）：[0-9]+ ms，與同色平均的平均絕對差 [0-9]+\\.[0-9]{2}")))
        << lines[1];
    // Only the top rows are decoded, and they equal the full decode's.
    EXPECT_TRUE(std::regex_match(lines[1 + levels],
                                 std::regex("rows 0.25：36 列（[0-9]+ ms），與全解碼前 36 列不同的像素 0 個")))
        << lines[1 + levels];
    EXPECT_TRUE(std::regex_match(lines[2 + levels], std::regex("rows 0.25 \\+ drop 1：136 × 18，[0-9]+ ms")))
        << lines[2 + levels];
    EXPECT_TRUE(lines[3 + levels].starts_with("rows 0.6：88 列")) << lines[3 + levels];
    EXPECT_TRUE(lines[4 + levels].starts_with("rows 0.6 + drop 1：136 × 72，")) << lines[4 + levels];
  }
  const std::string clip = dir.path("L1.CRM");
  const Outcome beyond = quenby(dir, {"reduced-check", clip, "--frame", "12"});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_EQ(beyond.err, "只有 12 幀\n");
  EXPECT_EQ(beyond.out, "");
}

// ---- rewrite ------------------------------------------------------------------

TEST(RewriteCommand, UnchangedFramesReproduceTheClip) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string out = dir.path("B001.CRM");
  const Outcome run = quenby(dir, {"rewrite", clip, out, "--coarsen-fine", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_bytes_testonly(out), read_bytes_testonly(clip));
  const std::uint64_t size = fs::file_size(clip);
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex(fmt::format("已寫出 {}：12 幀，視訊 ([0-9]+) → \\1 bytes（\\+0.0%），檔案 {} → {} "
                                      "bytes，值有變的係數 0 個，[0-9]+\\.[0-9] 秒\n",
                                      out, size, size))))
      << run.out;
  EXPECT_TRUE(std::regex_match(run.err, std::regex("  12 / 12 幀，[0-9]+\\.[0-9] fps\n"))) << run.err;
}

TEST(RewriteCommand, CoarserSubbands) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string fine = dir.path("FINE.CRM");
  const Outcome run = quenby(dir, {"rewrite", clip, fine, "--coarsen-fine", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(fs::file_size(fine), fs::file_size(clip));
  const std::smatch changed = [&] {
    std::smatch m;
    std::regex_search(run.out, m, std::regex("值有變的係數 ([0-9]+) 個"));
    return m;
  }();
  ASSERT_EQ(changed.size(), 2u) << run.out;
  EXPECT_GT(std::stoull(changed[1]), 0u);
  // Everything but the video is carried over, and the frames decode.
  const Outcome compared = quenby(dir, {"compare", clip, fine, "--every", "5"});
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
  EXPECT_NE(compared.out.find("共解了 3 幀"), std::string::npos);

  // With both options only the fine one counts.
  const std::string both = dir.path("BOTH.CRM");
  ASSERT_EQ(quenby(dir, {"rewrite", clip, both, "--coarsen-detail", "3", "--coarsen-fine", "2"}).status, 0);
  EXPECT_EQ(read_bytes_testonly(both), read_bytes_testonly(fine));
  const std::string detail = dir.path("DETAIL.CRM");
  ASSERT_EQ(quenby(dir, {"rewrite", clip, detail, "--coarsen-detail", "2"}).status, 0);
  EXPECT_LT(fs::file_size(detail), fs::file_size(fine));
}

TEST(RewriteCommand, Errors) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string one_level = crmkit_testonly(dir, "L1.CRM", small_clip({"--levels", "1"}));
  const std::string taken = dir.path("TAKEN.CRM");
  write_bytes_testonly(taken, {1});
  age_testonly(taken);
  // A run killed between publishing by a link and removing the old name left
  // a second name of the output under the temporary's: it goes before the
  // output is refused, as compress sweeps it.
  fs::create_hard_link(taken, taken + ".partial");
  const std::string out = dir.path("B001.CRM");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      // The output is checked before the source is even opened.
      {"existing output", {"rewrite", dir.path("none.CRM"), taken, "--coarsen-fine", "x"}, taken + " 已經存在，不覆寫"},
      {"factor not a number", {"rewrite", dir.path("none.CRM"), out, "--coarsen-fine", "x"}, "--coarsen-fine 要是整數"},
      {"factor beyond 32 bits", {"rewrite", clip, out, "--coarsen-detail", "4294967296"}, "--coarsen-detail 要是整數"},
      {"subbands the clip does not have",
       {"rewrite", one_level, out, "--coarsen-fine", "2"},
       "這個檔的每個 plane 只有 4 個子頻帶，沒有子頻帶 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = quenby(dir, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
  }
  EXPECT_EQ(read_bytes_testonly(taken), (Bytes{1}));
  EXPECT_FALSE(fs::exists(taken + ".partial"));
}

TEST(RewriteCommand, ProgressEveryFiftyFrames) {
  TempDir dir;
  const std::string clip =
      crmkit_testonly(dir, "A001.CRM", {"--width", "64", "--height", "32", "--frames", "120", "--mdat-align", "0"});
  const Outcome run = quenby(dir, {"rewrite", clip, dir.path("B001.CRM")});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_testonly(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_TRUE(lines[0].starts_with("  50 / 120 幀，"));
  EXPECT_TRUE(lines[1].starts_with("  100 / 120 幀，"));
  EXPECT_TRUE(lines[2].starts_with("  120 / 120 幀，"));
}

}  // namespace
}  // namespace quenby
