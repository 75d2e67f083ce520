// The probe command, run as the real program on clips made by crmkit.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/src/clip.hpp"
#include "testkit/src/program_testonly.hpp"

namespace quenby {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using testkit::crmkit_testonly;
using testkit::Outcome;
using testkit::TempDir_testonly;
// The kit's file helpers, used for damaging clips: read the bytes, patch them, write them back.
const auto read_bytes = testkit::read_bytes_testonly;
const auto write_bytes = testkit::write_bytes_testonly;

// Runs the real program in the temporary directory, with "probe" before the given arguments.
Outcome probe_testonly(const TempDir_testonly& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{"probe"};
  all.insert(all.end(), args.begin(), args.end());
  return testkit::quenby_testonly(dir, all);
}

// Writes v big-endian at byte offset at, last byte first: v = 2 becomes 00 00 00 02. at() throws
// std::out_of_range if the write would go past the end.
void put_be32(Bytes& b, std::uint64_t at, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) b.at(at + i) = static_cast<std::uint8_t>(v);
}

// Each search resumes after the inserted text, so a replacement that itself contains from is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---- JSON mode -------------------------------------------------------------------

// The application's probe: exactly the arguments probe, --json and the path.
TEST(ProbeJson, ClipEventOfACrmkitClip) {
  TempDir_testonly dir;
  // The crmkit program makes the file; it is compared byte for byte with the in-process build
  // below, so the sizes taken from that build apply to this file.
  const std::string path =
      crmkit_testonly(dir, "A001.CRM", {"--width", "64", "--height", "32", "--mdat-align", "4096"});

  // The same clip from the kit in-process, for sizes computed independently.
  testkit::ClipSpec spec;
  spec.width = 64;
  spec.height = 32;
  spec.mdat_align = 4096;
  const auto built = testkit::build_clip(spec);
  ASSERT_TRUE(built);
  ASSERT_EQ(read_bytes(path), built->bytes);
  std::uint64_t video_bytes = 0;
  for (const auto& sample : built->map.video_samples) video_bytes += sample.size;
  // The header area of one frame. Three frames' worth is taken off video_bytes to get
  // codestream_bytes, matching what probe_json subtracts.
  const std::uint64_t header_area = testkit::image_params(spec).mdat_hdr_size();

  const Outcome run = probe_testonly(dir, {"--json", path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The whole line is compared exactly. Width and height are 80 × 48, not 64 × 32, because the
  // event reports the image header's frame size rather than the track's display size. The frame
  // count, the two audio tracks and the timecode come from what crmkit writes when no option sets
  // them.
  EXPECT_EQ(run.out, fmt::format("{{\"audio_tracks\":2,\"codec\":\"CRM\",\"codestream_bytes\":{},\"event\":\"clip\","
                                 "\"file_bytes\":{},\"fps\":23.976023976023978,\"frames\":3,\"height\":48,"
                                 "\"input\":\"{}\",\"timecode\":\"01:02:03:04\",\"video_bytes\":{},\"width\":80}}\n",
                                 video_bytes - 3 * header_area, built->bytes.size(), path, video_bytes));
}

// Each case adds crmkit options, may patch the file's bytes, and checks only the keys it lists.
TEST(ProbeJson, ValuesOfOtherClips) {
  struct Case {
    const char* name;
    std::vector<std::string> crmkit;
    std::function<void(Bytes&, const testkit::ClipMap&)> damage;
    nlohmann::json expected;  // the keys to check
  };
  // A damage function that leaves the bytes as they are.
  const auto none = [](Bytes&, const testkit::ClipMap&) {};
  // The fps values are written as exact ratios, 30000.0 / 1001 and 60000.0 / 1001, because the
  // event carries a double and the JSON comparison is exact.
  const Case cases[] = {
      {"no timecode track, one audio track at 29.97",
       {"--no-timecode", "--audio", "2", "--fps", "29.97", "--frames", "5"},
       none,
       {{"timecode", nullptr}, {"audio_tracks", 1}, {"fps", 30000.0 / 1001}, {"frames", 5}}},
      {"drop-frame start at 59.94, no audio",
       {"--no-audio", "--fps", "59.94", "--drop-frame", "--timecode", "00:10:00;00"},
       none,
       {{"timecode", "00:10:00;00"}, {"audio_tracks", 0}, {"fps", 60000.0 / 1001}}},
      // Sample tables that disagree (an empty time-to-sample table, chunks
      // that hold fewer samples) are damage in this mode too: see
      // hostile_clip_test's DamagedSampleTables.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    // The spec below must use the same mdat alignment, so that the kit's map gives offsets that
    // fit this file.
    std::vector<std::string> options = {"--width", "64", "--height", "32", "--mdat-align", "0"};
    options.insert(options.end(), c.crmkit.begin(), c.crmkit.end());
    const std::string path = crmkit_testonly(dir, "A001.CRM", options);
    // The kit's map of the same clip locates the boxes to damage.
    testkit::ClipSpec spec;
    spec.width = 64;
    spec.height = 32;
    // The spec copies the layout option from the command line, so the map stays right even if a
    // case adds --plain-layout.
    spec.plain_layout = std::find(options.begin(), options.end(), "--plain-layout") != options.end();
    spec.mdat_align = 0;
    const auto built = testkit::build_clip(spec);
    ASSERT_TRUE(built);
    Bytes bytes = read_bytes(path);
    // Damage is applied before probing; with none, the file stays as crmkit wrote it.
    c.damage(bytes, built->map);
    write_bytes(path, bytes);

    // The path comes before --json here, the reverse of the first test, so both argument orders
    // are exercised.
    const Outcome run = probe_testonly(dir, {path, "--json"});
    EXPECT_EQ(run.status, 0) << run.out;
    // parse throws unless standard output is a single JSON document, which fails the case.
    const auto event = nlohmann::json::parse(run.out);
    EXPECT_EQ(event["event"], "clip");
    // Only the listed keys are checked; the first test compares every key.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(event[key], value) << key;
  }
}

// ---- the text report ----------------------------------------------------------------

// The frame part of the text report for a 64 × 32 one-level kit clip of
// blank frames (all subbands empty).
constexpr const char* kBlankPlanes = R"(    plane 0：0 bytes，partial true
      band 0：  20 × 12   大小        0（補齊 0） 量化 base   1 mult   0 shift 2
      band 1：  20 × 12   大小        0（補齊 0） 量化 base   1 mult   0 shift 2
      band 2：  20 × 12   大小        0（補齊 0） 量化 base   1 mult   0 shift 2
      band 3：  20 × 12   大小        0（補齊 0） 量化 base   1 mult   0 shift 2
    plane 1：0 bytes，partial true
      band 0：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 1：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 2：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 3：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
    plane 2：0 bytes，partial false
      band 0：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 1：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 2：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 3：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
    plane 3：0 bytes，partial false
      band 0：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 1：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 2：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
      band 3：  20 × 12   大小        0（補齊 0） 量化 base  -2 mult   1 shift 2
    核對：檔頭區 + tile = 402；QP + 額外 + 各 plane = 14
)";

// The whole text report for frame 1 of a three-frame plain-layout clip, from the file line to the
// check line, compared exactly.
TEST(ProbeText, PlainLayoutReport) {
  TempDir_testonly dir;
  const std::string path = crmkit_testonly(
      dir, "A001.CRM", {"--width", "64", "--height", "32", "--levels", "1", "--plain-layout", "--blank-frames"});
  // Frame 1's offset of 2436 is 2026 + 8 + 402: the mdat box offset, its 8-byte header, then one
  // 402-byte sample.
  const Outcome run = probe_testonly(dir, {path, "--frame", "1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string expected = R"(檔案 {path}：27268 bytes
  頂層 ftyp 位移             0 大小             24
  頂層 moov 位移            24 大小           2002
  頂層 mdat 位移          2026 大小          25242
  CNCV：（沒有）
  trak 0：handler vide 格式 CRAW timescale 24000 duration 3003 樣本 3 個，chunk 1 個（co64）
    樣本大小 min 402 / max 402 / 平均 402 / 合計 1206
  trak 1：handler soun 格式 twos timescale 48000 duration 6006 樣本 6006 個，chunk 1 個（co64）
    樣本大小 min 1 / max 1 / 平均 1 / 合計 6006
  trak 2：handler soun 格式 twos timescale 48000 duration 6006 樣本 6006 個，chunk 1 個（co64）
    樣本大小 min 1 / max 1 / 平均 1 / 合計 6006
  trak 3：handler tmcd 格式 tmcd timescale 24000 duration 3003 樣本 1 個，chunk 1 個（co64）
    樣本大小 min 4 / max 4 / 平均 4 / 合計 4
  顯示尺寸 64 × 32
  CMP1：ImageHeader { version: 512, f_width: 80, f_height: 48, tile_width: 80, tile_height: 48, n_bits: 12, n_planes: 4, cfa_layout: 0, enc_type: 3, levels: 1, mdat_hdr_size: 388, median_bits: 12 }
  第 1 幀：位移 2436，樣本大小 402，tile 大小 14，QP 表 8 bytes，額外 6 bytes，檔頭區 388 bytes
{planes})";
  // The shared plane lines are spliced in first and the temporary path second; kBlankPlanes holds
  // no {path}, so the order makes no difference.
  EXPECT_EQ(run.out, replace_all(replace_all(expected, "{planes}", kBlankPlanes), "{path}", path));
}

// The camera layout with --partial and four frames adds the uuid and free boxes, the CNCV text,
// the CTBO line and a metadata track to the report, and --qp adds the QP statistics.
TEST(ProbeText, CameraLayoutReportWithQpStatistics) {
  TempDir_testonly dir;
  const std::string path = crmkit_testonly(dir, "A001.CRM",
                                           {"--width", "64", "--height", "32", "--levels", "1", "--partial", "--frames",
                                            "4", "--mdat-align", "4096", "--blank-frames"});
  // Options may come before the path, and "+3" is accepted as frame 3.
  const Outcome run = probe_testonly(dir, {"--qp", path, "--frame", "+3"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string expected = R"(檔案 {path}：44224 bytes
  頂層 ftyp 位移             0 大小             24
  頂層 moov 位移            24 大小           3022
  頂層 uuid 位移          3046 大小            316
  頂層 uuid 位移          3362 大小             97
  頂層 free 位移          3459 大小            621
  頂層 mdat 位移          4080 大小          40144
  CNCV：CanonCRM0001/02.09.00/00.00.00
  CTBO：位移 146，84 bytes
  trak 0：handler vide 格式 CRAW timescale 24000 duration 4004 樣本 4 個，chunk 1 個（co64）
    樣本大小 min 402 / max 402 / 平均 402 / 合計 1608
  trak 1：handler soun 格式 twos timescale 48000 duration 8008 樣本 8008 個，chunk 1 個（co64）
    樣本大小 min 1 / max 1 / 平均 1 / 合計 8008
  trak 2：handler soun 格式 twos timescale 48000 duration 8008 樣本 8008 個，chunk 1 個（co64）
    樣本大小 min 1 / max 1 / 平均 1 / 合計 8008
  trak 3：handler tmcd 格式 tmcd timescale 24000 duration 4004 樣本 4 個，chunk 1 個（co64）
    樣本大小 min 4 / max 4 / 平均 4 / 合計 16
  trak 4：handler meta 格式 CTMD timescale 24000 duration 4004 樣本 4 個，chunk 1 個（co64）
    樣本大小 min 1616 / max 1616 / 平均 1616 / 合計 6464
  顯示尺寸 64 × 32
  CMP1：ImageHeader { version: 512, f_width: 80, f_height: 48, tile_width: 80, tile_height: 48, n_bits: 12, n_planes: 4, cfa_layout: 0, enc_type: 3, levels: 1, mdat_hdr_size: 388, median_bits: 12 }
  第 3 幀：位移 5310，樣本大小 402，tile 大小 14，QP 表 8 bytes，額外 6 bytes，檔頭區 388 bytes
    QP 表 5 × 12：min 4 max 4 平均 4.00
      列    0：min 4 max 4 平均 4.00
      列    1：min 4 max 4 平均 4.00
      列    2：min 4 max 4 平均 4.00
      列    3：min 4 max 4 平均 4.00
      列    4：min 4 max 4 平均 4.00
      列    8：min 4 max 4 平均 4.00
{planes})";
  // With 12 QP rows, the sampled rows stop after 8, because row 16 is past the table.
  EXPECT_EQ(run.out, replace_all(replace_all(expected, "{planes}", kBlankPlanes), "{path}", path));
}

// Subbands with data: sizes padded to 8 bytes, wide values that overflow
// their columns, and the check line's two sums.
TEST(ProbeText, BandLinesOfCodedSubbands) {
  // One frame is assembled by hand so that every band holds a different number of bytes, which
  // gives different padding on each band line.
  TempDir_testonly dir;
  testkit::ClipSpec spec;
  spec.width = 2000;
  spec.height = 16;
  spec.margin = 0;
  spec.levels = 1;
  spec.frames = 1;
  spec.plain_layout = true;
  spec.audio.clear();
  spec.timecode.reset();
  const testkit::ImageParams image = testkit::image_params(spec);
  testkit::FrameParts parts = testkit::blank_frame(image);
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t b = 0; b < 4; ++b)
      parts.bands[p][b] = Bytes(p * 10 + b * 3 + (p == 3 && b == 3 ? 1'000'000 : 0), 0x55);
  // Values too wide for their columns, printed as base -100 mult 999 on plane 2 band 1.
  parts.quant[2][1] = testkit::BandQuant{999, -100};
  // Three extra bytes, which count in the check line's second sum.
  parts.extra = Bytes(3, 1);
  const auto frame = testkit::assemble_frame(image, parts);
  ASSERT_TRUE(frame) << frame.error().message();
  const std::string path = dir.path("A001.CRM");
  // Every frame of the clip is this same assembled frame.
  ASSERT_TRUE(testkit::write_clip(path, spec, [&](std::uint32_t) -> marlet::Result<Bytes> { return *frame; }));

  const Outcome run = probe_testonly(dir, {path});
  EXPECT_EQ(run.status, 0) << run.err;
  // Only the plane section onward is compared, because the lines before it depend on the clip's
  // layout.
  const auto from = run.out.find("    plane 0");
  ASSERT_NE(from, std::string::npos) << run.out;
  // The first sum must equal the frame's size; the second equals the frame's size minus the header
  // area.
  EXPECT_EQ(run.out.substr(from), fmt::format(R"(    plane 0：32 bytes，partial false
      band 0： 500 × 4    大小        0（補齊 0） 量化 base   1 mult   0 shift 2
      band 1： 500 × 4    大小        8（補齊 5） 量化 base   1 mult   0 shift 2
      band 2： 500 × 4    大小        8（補齊 2） 量化 base   1 mult   0 shift 2
      band 3： 500 × 4    大小       16（補齊 7） 量化 base   1 mult   0 shift 2
    plane 1：72 bytes，partial false
      band 0： 500 × 4    大小       16（補齊 6） 量化 base  -2 mult   1 shift 2
      band 1： 500 × 4    大小       16（補齊 3） 量化 base  -2 mult   1 shift 2
      band 2： 500 × 4    大小       16（補齊 0） 量化 base  -2 mult   1 shift 2
      band 3： 500 × 4    大小       24（補齊 5） 量化 base  -2 mult   1 shift 2
    plane 2：112 bytes，partial false
      band 0： 500 × 4    大小       24（補齊 4） 量化 base  -2 mult   1 shift 2
      band 1： 500 × 4    大小       24（補齊 1） 量化 base -100 mult 999 shift 2
      band 2： 500 × 4    大小       32（補齊 6） 量化 base  -2 mult   1 shift 2
      band 3： 500 × 4    大小       32（補齊 3） 量化 base  -2 mult   1 shift 2
    plane 3：1000152 bytes，partial false
      band 0： 500 × 4    大小       32（補齊 2） 量化 base  -2 mult   1 shift 2
      band 1： 500 × 4    大小       40（補齊 7） 量化 base  -2 mult   1 shift 2
      band 2： 500 × 4    大小       40（補齊 4） 量化 base  -2 mult   1 shift 2
      band 3： 500 × 4    大小  1000040（補齊 1） 量化 base  -2 mult   1 shift 2
    核對：檔頭區 + tile = {}；QP + 額外 + 各 plane = {}
)",
                                              frame->size(), frame->size() - image.mdat_hdr_size()));
}

// The rows sampled for the QP statistics stop at the first row the table
// does not have; R / 2 may repeat 64.
TEST(ProbeText, QpRowsSampled) {
  // Each case makes a QP table of R rows and lists the rows the report should print. With 1 row
  // only row 0 prints, and with 128 rows, row 64 prints twice because rows / 2 is 64.
  const struct {
    std::uint32_t rows;
    std::vector<std::size_t> printed;
  } cases[] = {
      {1, {0}},
      {10, {0, 1, 2, 3, 4, 8}},
      {128, {0, 1, 2, 3, 4, 8, 16, 32, 64, 64, 127}},
      {200, {0, 1, 2, 3, 4, 8, 16, 32, 64, 100, 199}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    TempDir_testonly dir;
    testkit::ClipSpec spec;
    // A width of 16 gives a table one column wide, as the expected "1 × R" line shows.
    spec.width = 16;
    spec.height = 4 * c.rows;  // plane height 2R
    spec.margin = 0;
    spec.frames = 1;
    spec.plain_layout = true;
    spec.content = testkit::FrameContent::blank;  // a flat table: every row reads 4
    const std::string path = dir.path("A001.CRM");
    ASSERT_TRUE(testkit::write_clip(path, spec));
    const Outcome run = probe_testonly(dir, {path, "--qp"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The mean is printed with two decimals, so a flat table of 4s reads 4.00.
    std::string expected = fmt::format("    QP 表 1 × {}：min 4 max 4 平均 4.00\n", c.rows);
    for (const std::size_t row : c.printed) expected += fmt::format("      列 {:>4}：min 4 max 4 平均 4.00\n", row);
    expected += "    plane 0：";
    // The match runs up to the first plane line, so it fails if any row line beyond the expected
    // ones is printed.
    EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
  }
}

// A QP table with different values: 3 × 2 values coded in C0 03 23 80 are
// 4, 4, 10 and 4, 4, 4.
TEST(ProbeText, QpStatisticsOfACodedTable) {
  TempDir_testonly dir;
  testkit::ClipSpec spec;
  spec.width = 48;  // plane 24 × 4: 3 × 2 QP values
  spec.height = 8;
  spec.margin = 0;
  spec.levels = 1;
  spec.frames = 1;
  spec.plain_layout = true;
  const testkit::ImageParams image = testkit::image_params(spec);
  testkit::FrameParts parts = testkit::blank_frame(image);
  // These coded bytes replace the blank frame's table, and the frame header's QP size becomes 4
  // bytes.
  parts.qp_table = {0xC0, 0x03, 0x23, 0x80};
  const auto frame = testkit::assemble_frame(image, parts);
  ASSERT_TRUE(frame) << frame.error().message();
  const std::string path = dir.path("A001.CRM");
  ASSERT_TRUE(testkit::write_clip(path, spec, [&](std::uint32_t) -> marlet::Result<Bytes> { return *frame; }));

  const Outcome run = probe_testonly(dir, {"--qp", path});
  EXPECT_EQ(run.status, 0) << run.err;
  // The overall mean is 30 / 6 = 5.00; row 0 averages (4 + 4 + 10) / 3 = 6.00 and row 1 averages
  // 4.00.
  EXPECT_NE(run.out.find("，QP 表 4 bytes，額外 0 bytes，檔頭區 388 bytes\n"
                         "    QP 表 3 × 2：min 4 max 10 平均 5.00\n"
                         "      列    0：min 4 max 10 平均 6.00\n"
                         "      列    1：min 4 max 4 平均 4.00\n"
                         "    plane 0："),
            std::string::npos)
      << run.out;

  // The same table cut to 3 bytes runs out of bits.
  parts.qp_table.pop_back();
  // Assembly still succeeds with the 3-byte table; the failure comes only when probe decodes it.
  const auto short_frame = testkit::assemble_frame(image, parts);
  ASSERT_TRUE(short_frame);
  // The old clip is removed, so write_clip writes the new frame into a fresh file.
  fs::remove(path);
  ASSERT_TRUE(testkit::write_clip(path, spec, [&](std::uint32_t) -> marlet::Result<Bytes> { return *short_frame; }));
  const Outcome cut = probe_testonly(dir, {"--qp", path});
  // Exit status 1, with the decoder's message alone on standard error.
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "QP 表資料不足\n");
}

// ---- failures ------------------------------------------------------------------------

TEST(ProbeFailures, MessagesAndWhatWasPrintedBefore) {
  // Each case gives the expected message and the start of the last standard-output line, which
  // shows how far the report got before the failure.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // besides the path
    std::function<void(Bytes&, const testkit::ClipMap&)> damage;
    std::string message;
    std::string last_line;  // of standard output; empty: nothing written
  };
  const auto none = [](Bytes&, const testkit::ClipMap&) {};
  // Overwrites the CRAW sample entry's type, 4 bytes past its size field, so no CRAW video track
  // is found.
  const auto no_craw = [](Bytes& b, const testkit::ClipMap& map) {
    std::copy_n("CRAX", 4, b.begin() + map.box("moov/trak/mdia/minf/stbl/stsd/CRAW")->offset + 4);
  };
  const auto stsc_short = [](Bytes& b, const testkit::ClipMap& map) {
    // Offset 12 in the stsc payload is the first entry's samples-per-chunk field, after the
    // version/flags, entry count and first-chunk fields. Setting it to 2 for a 3-sample track
    // makes the tables disagree.
    put_be32(b, map.box("moov/trak/mdia/minf/stbl/stsc")->payload() + 12, 2);
  };
  const std::string cmp1_line_start = "  CMP1：ImageHeader {";
  std::vector<Case> cases;
  // Each rejected --frame text fails after the CMP1 line, because the image header is printed
  // before --frame is parsed.
  for (const std::string bad : {"", "+", "-1", "1x", " 1", "18446744073709551616"})
    cases.push_back({"--frame value", {"--frame", bad}, none, "--frame 要是整數", cmp1_line_start});
  // Frame 3 of a three-frame clip: the index equals the sample count.
  cases.push_back(
      {"--frame at the sample count", {"--frame", "3"}, none, "--frame 3 超出範圍：這個檔只有 3 幀", cmp1_line_start});
  // In JSON mode the error is an error event on standard output; the loop checks this case
  // separately.
  cases.push_back({"no CRAW track, JSON", {"--json"}, no_craw, "", ""});
  // In text mode the boxes and tracks are already printed, so the last line is the final track's
  // size line.
  cases.push_back(
      {"no CRAW track, text", {}, no_craw, "找不到 CRAW 視訊軌", "    樣本大小 min 4 / max 4 / 平均 4 / 合計 4"});
  // This is caught before the display size line, so the last line is still from the tracks part.
  cases.push_back({"sample tables disagree",
                   {},
                   stsc_short,
                   "視訊軌的樣本表損壞：stsz 有 3 個樣本，stsc 與 co64 的 chunk 卻裝 2 個",
                   "    樣本大小 min 4 / max 4 / 平均 4 / 合計 4"});
  // A frame without columns has no QP table either: refused as damage.
  cases.push_back({"frame of no columns",
                   {"--qp"},
                   [](Bytes& b, const testkit::ClipMap& map) {
                     // Only the widths are zeroed. The message reports 0 × 48 with the height
                     // untouched, and the run fails before any QP statistics.
                     const std::uint64_t cmp1 = map.box("moov/trak/mdia/minf/stbl/stsd/CRAW/CMP1")->payload();
                     put_be32(b, cmp1 + 8, 0);   // frame width
                     put_be32(b, cmp1 + 16, 0);  // tile width
                   },
                   "幀尺寸是 0 × 48，檔頭已損壞",
                   "    樣本大小 min "});
  // Zeroes the first byte of the first sample's frame header. The message is whatever the header
  // parser says, so only a non-empty standard error is checked.
  cases.push_back({"frame header damaged",
                   {},
                   [](Bytes& b, const testkit::ClipMap& map) { b.at(map.video_samples[0].offset) = 0; },
                   "",
                   cmp1_line_start});

  for (const auto& c : cases) {
    // The trace names the case and, for the --frame cases, the bad value.
    SCOPED_TRACE(std::string(c.name) + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir_testonly dir;
    testkit::ClipSpec spec;
    spec.width = 64;
    spec.height = 32;
    spec.levels = 1;
    spec.plain_layout = true;
    const std::string path = dir.path("A001.CRM");
    // write_clip returns the clip's map, which the damage functions use to find their boxes.
    const auto map = testkit::write_clip(path, spec);
    ASSERT_TRUE(map);
    Bytes bytes = read_bytes(path);
    c.damage(bytes, *map);
    write_bytes(path, bytes);

    std::vector<std::string> args{path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = probe_testonly(dir, args);
    EXPECT_EQ(run.status, 1);
    // The JSON case is picked out by name, because its empty message and last line would not fit
    // the text checks below.
    if (std::string(c.name).starts_with("no CRAW track, JSON")) {
      EXPECT_EQ(run.out, "{\"error\":\"找不到 CRAW 視訊軌\",\"event\":\"error\"}\n");
      EXPECT_EQ(run.err, "");
      continue;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(run.err, c.message + "\n");
    } else {
      EXPECT_NE(run.err, "");
    }
    // body drops the final newline, so the text after the previous newline is the last line.
    ASSERT_TRUE(run.out.ends_with("\n"));
    const std::string body = run.out.substr(0, run.out.size() - 1);
    // With a single line, find_last_of returns npos, and npos + 1 wraps to 0, which takes the
    // whole body.
    const std::string last = body.substr(body.find_last_of('\n') + 1);
    EXPECT_TRUE(last.starts_with(c.last_line)) << last;
  }
}

// Box types that are not text are shown with U+FFFD in place of bad bytes.
TEST(ProbeText, BoxTypesThatAreNotUtf8) {
  TempDir_testonly dir;
  testkit::ClipSpec spec;
  spec.width = 64;
  spec.height = 32;
  spec.plain_layout = true;
  const std::string path = dir.path("A001.CRM");
  ASSERT_TRUE(testkit::write_clip(path, spec));
  Bytes bytes = read_bytes(path);
  // The new box starts at the old end of the file, which is the offset the report should print.
  const std::uint64_t at = bytes.size();
  // A box of size 8 whose four type bytes include two that are not text; it is appended after the
  // last box.
  const Bytes odd = {0, 0, 0, 8, 0xFF, 'a', 0xC3, 'b'};
  bytes.insert(bytes.end(), odd.begin(), odd.end());
  write_bytes(path, bytes);
  const Outcome run = probe_testonly(dir, {path});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string line = fmt::format("  頂層 \uFFFDa\uFFFDb 位移 {:>13} 大小 {:>14}\n", at, 8);
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
}

// A track without samples gets its trak line and no sample-size line.
TEST(ProbeText, TrackWithoutSamples) {
  TempDir_testonly dir;
  testkit::ClipSpec spec;
  spec.width = 64;
  spec.height = 32;
  spec.plain_layout = true;
  const std::string path = dir.path("A001.CRM");
  const auto map = testkit::write_clip(path, spec);
  ASSERT_TRUE(map);
  Bytes bytes = read_bytes(path);
  // Offset 8 in the stsz payload is its sample count, after the version/flags and fixed sample
  // size fields; zero empties the fourth track's size table.
  put_be32(bytes, map->box("moov/trak[3]/mdia/minf/stbl/stsz")->payload() + 8, 0);
  write_bytes(path, bytes);
  const Outcome run = probe_testonly(dir, {path});
  EXPECT_EQ(run.status, 0) << run.err;
  // The display size line follows straight after the trak line, which shows that no size line was
  // printed for the empty track.
  EXPECT_NE(
      run.out.find("  trak 3：handler tmcd 格式 tmcd timescale 24000 duration 3003 樣本 0 個，chunk 1 個（co64）\n"
                   "  顯示尺寸 64 × 32\n"),
      std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace quenby
