// probe: what a clip is, as one clip event for the application or as a text
// report for a developer (boxes, tracks, the image header and one frame's
// headers, optionally with QP-table statistics).
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quenby/src/commands.hpp"
#include "marlet/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/crx/qp_table.hpp"
#include "marlet/src/crx/quant.hpp"
#include "quenby/src/events.hpp"

namespace quenby {

namespace {

using marlet::Container;
using marlet::FrameHeader;
using marlet::ImageHeader;
using marlet::Result;
using marlet::Track;

// A box type's four bytes need not be valid UTF-8, so they go through lossy_utf8 to be printable;
// the BoxTypesThatAreNotUtf8 test expects U+FFFD in place of each bad byte.
std::string fourcc_text(const marlet::FourCC& type) { return lossy_utf8(std::string_view(type.data(), type.size())); }

// Builds the single clip event from the opened clip, its video track and image header. Opening the
// clip and reading its start timecode both come before emit, so if either fails, nothing of the
// event is written.
Status probe_json(const std::string& path) {
  const marlet::VideoClip opened = MARLET_TRY(marlet::open_video_clip(path));
  const Container& clip = opened.container;
  const Track& video = *opened.video;
  const ImageHeader& image = opened.image;

  // One frame per video sample, so the frame count is the length of the sample size table.
  const std::uint64_t frames = video.sample_sizes.size();
  // At most 2^32 sizes below 2^32 each: neither sum nor product wraps.
  const std::uint64_t video_bytes =
      std::accumulate(video.sample_sizes.begin(), video.sample_sizes.end(), std::uint64_t{0});
  // Each frame begins with a header area of mdat_hdr_size bytes. For example, 3 frames with a
  // 388-byte area give 1164 bytes that are taken off video_bytes to get the codestream size.
  const std::uint64_t headers = std::uint64_t{image.mdat_hdr_size} * frames;
  // Audio tracks are counted by their "soun" handler alone, whatever their sample format.
  const auto audio_tracks = std::count_if(clip.tracks().begin(), clip.tracks().end(),
                                          [](const Track& t) { return t.handler == marlet::fourcc("soun"); });
  // The optional timecode becomes JSON null when the clip has none, as in the --no-timecode test
  // case.
  const std::optional<marlet::Timecode> timecode = MARLET_TRY(clip.start_timecode());

  // codestream_bytes is clamped to 0 when the header areas add up to more than the samples, so a
  // damaged size table cannot wrap the unsigned subtraction.
  emit(Json{
      {"audio_tracks", audio_tracks},
      {"codec", "CRM"},
      {"codestream_bytes", headers > video_bytes ? 0 : video_bytes - headers},
      {"event", "clip"},
      {"file_bytes", clip.file_size()},
      {"fps", marlet::frames_per_second(video)},
      {"frames", frames},
      {"height", image.f_height},
      {"input", lossy_utf8(path)},
      {"timecode", timecode ? Json(timecode->to_string()) : Json(nullptr)},
      {"video_bytes", video_bytes},
      {"width", image.f_width},
  });
  return {};
}

// Formats one text-report line and appends the newline, so that every report line is written
// through print_line.
template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text.push_back('\n');
  print_line(text);
}

// The file-level part of the text report: each top-level box with its offset and size, the CNCV
// text or a placeholder, the CTBO location if there is one, then one line per track.
void print_boxes_and_tracks(const std::string& path, const Container& clip) {
  line("檔案 {}：{} bytes", lossy_utf8(path), clip.file_size());
  for (const marlet::Box& box : clip.boxes())
    line("  頂層 {:<4} 位移 {:>13} 大小 {:>14}", fourcc_text(box.type), box.offset, box.size);
  line("  CNCV：{}", clip.cncv() ? *clip.cncv() : std::string("（沒有）"));
  // When the clip has no CTBO, this line is left out entirely, as the plain-layout report shows.
  if (clip.ctbo()) line("  CTBO：位移 {}，{} bytes", clip.ctbo()->offset, clip.ctbo()->length);

  for (std::size_t t = 0; t < clip.tracks().size(); ++t) {
    const Track& track = clip.tracks()[t];
    // chunk_offsets_64 chooses the label for the chunk offset table: co64 for 64-bit offsets, stco
    // otherwise.
    line("  trak {}：handler {} 格式 {} timescale {} duration {} 樣本 {} 個，chunk {} 個（{}）", t,
         fourcc_text(track.handler), fourcc_text(track.format), track.timescale, track.duration,
         track.sample_sizes.size(), track.chunk_offsets.size(), track.chunk_offsets_64 ? "co64" : "stco");
    // A track with no samples has no minimum or maximum, and minmax_element would return end
    // iterators that must not be dereferenced, so its size line is skipped.
    if (track.sample_sizes.empty()) continue;
    const auto [smallest, largest] = std::minmax_element(track.sample_sizes.begin(), track.sample_sizes.end());
    const std::uint64_t sum = std::accumulate(track.sample_sizes.begin(), track.sample_sizes.end(), std::uint64_t{0});
    // The mean uses integer division of the 64-bit sum: 3 samples of 402 bytes give a sum of 1206
    // and a mean of 402.
    line("    樣本大小 min {} / max {} / 平均 {} / 合計 {}", *smallest, *largest, sum / track.sample_sizes.size(), sum);
  }
}

// Minimum, maximum and arithmetic mean of a run of QP values.
struct Spread {
  std::int32_t min = 0;
  std::int32_t max = 0;
  double mean = 0.0;
};

// Precondition: values is not empty, because the min and max iterators are dereferenced. The sum
// is taken as a double, so a large table cannot overflow int32.
Spread spread(std::span<const std::int32_t> values) {
  const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  return {*smallest, *largest, sum / static_cast<double>(values.size())};
}

Status print_qp_table(const Container& clip, std::uint64_t sample_offset, const ImageHeader& image,
                      const FrameHeader& frame) {
  // The table's dimensions come from the frame's plane size. If either is zero there is no table,
  // and this is refused before any bytes are read.
  const std::size_t columns = marlet::crx::quant::qp_columns(frame.plane_width);
  const std::size_t rows = marlet::crx::quant::qp_rows(frame.plane_height);
  if (columns == 0 || rows == 0) return marlet::fail("QP 表沒有任何值（{} × {}）", columns, rows);
  // The QP table starts right after the frame's header area, so qp_table_size bytes are read from
  // sample_offset + mdat_hdr_size.
  const std::vector<std::uint8_t> bytes =
      MARLET_TRY(clip.read_at(sample_offset + image.mdat_hdr_size, frame.qp_table_size));
  const std::vector<std::int32_t> values = MARLET_TRY(marlet::crx::quant::decode_qp_table(bytes, columns, rows));
  // This guard makes sure at least one full row exists, so every spread call below gets a
  // non-empty span.
  if (values.size() < columns) return marlet::fail("QP 表沒有任何值（{} × {}）", columns, rows);

  const Spread all = spread(values);
  line("    QP 表 {} × {}：min {} max {} 平均 {:.2f}", columns, rows, all.min, all.max, all.mean);
  // The rows sampled are the first five, the powers of two up to 64, the middle row and the last
  // row. With 128 rows, rows / 2 is 64 again and that row prints twice.
  const std::array<std::size_t, 11> samples = {0, 1, 2, 3, 4, 8, 16, 32, 64, rows / 2, rows - 1};
  for (const std::size_t row : samples) {
    // A row exists when it ends within the decoded values.
    if (row >= values.size() / columns) break;
    // Row r is the run of columns values starting at r × columns; the break above keeps that run
    // inside values.
    const Spread one = spread(std::span(values).subspan(row * columns, columns));
    line("      列 {:>4}：min {} max {} 平均 {:.2f}", row, one.min, one.max, one.mean);
  }
  return {};
}

// Each part of the text report is printed as soon as it is known: boxes and tracks, then the image
// header, then one frame's headers. A failure therefore leaves everything before it on standard
// output, and the failure tests check that last line.
Status probe_text(const std::string& path, const Args& options) {
  const Container clip = MARLET_TRY(Container::open(path));
  print_boxes_and_tracks(path, clip);

  // Only parsed here; support is checked separately after the CMP1 line, so an unsupported header
  // is still shown before the run fails.
  const marlet::VideoHeader found = MARLET_TRY(marlet::video_header(clip, marlet::HeaderCheck::ParsedOnly));
  const Track& video = *found.track;
  const ImageHeader& image = found.image;
  line("  顯示尺寸 {} × {}", video.width, video.height);
  line("  CMP1：{}", image.debug_text());
  MARLET_TRY(image.check_supported());
  // Sample offsets come from the track's sample tables; a frame can only be located once these
  // succeed.
  const std::vector<std::uint64_t> offsets = MARLET_TRY(video.sample_offsets());

  // --frame defaults to 0. The tests show that parse_unsigned rejects "", "+", "-1", "1x", " 1"
  // and 2^64, but accepts "+3".
  const std::optional<std::uint64_t> index = parse_unsigned(option(options, "--frame").value_or("0"));
  if (!index) return marlet::fail("--frame 要是整數");
  // An index equal to the sample count is out of range: a clip of 3 frames accepts 0 to 2.
  if (*index >= offsets.size()) return marlet::fail("--frame {} 超出範圍：這個檔只有 {} 幀", *index, offsets.size());
  const std::uint64_t offset = offsets[*index];
  const std::uint32_t sample_size = video.sample_sizes[*index];

  // The header area, but never more than the sample: the headers themselves
  // are far smaller, and a damaged size must not decide the allocation.
  const std::vector<std::uint8_t> head =
      MARLET_TRY(clip.read_at(offset, std::min<std::uint64_t>(image.mdat_hdr_size, sample_size)));
  const FrameHeader frame = MARLET_TRY(FrameHeader::parse(image, head));
  line("  第 {} 幀：位移 {}，樣本大小 {}，tile 大小 {}，QP 表 {} bytes，額外 {} bytes，檔頭區 {} bytes", *index, offset,
       sample_size, frame.tile_size, frame.qp_table_size, frame.extra_size, image.mdat_hdr_size);

  // The QP statistics come before the plane lines, so a failure here ends the report at that
  // point.
  if (flag(options, "--qp")) MARLET_TRY(print_qp_table(clip, offset, image, frame));

  // Running total of the plane sizes, used for the check line's second sum.
  std::uint64_t plane_bytes = 0;
  for (std::size_t p = 0; p < frame.planes.size(); ++p) {
    const marlet::PlaneHeader& plane = frame.planes[p];
    plane_bytes += plane.size;
    line("    plane {}：{} bytes，partial {}", p, plane.size, plane.partial);
    for (std::size_t b = 0; b < plane.bands.size(); ++b) {
      const marlet::BandHeader& band = plane.bands[b];
      line("      band {}：{:>4} × {:<4} 大小 {:>8}（補齊 {}） 量化 base {:>3} mult {:>3} shift {}", b, band.width,
           band.height, band.data_size, band.padding, static_cast<std::int32_t>(band.quantizer_base),
           band.quantizer_multiplier, band.level_shift);
    }
  }
  // For the blank 64 × 32 test clip, the first sum is 388 + 14 = 402, which matches the sample
  // size, and the second is 8 + 6 + 0 = 14, which matches the tile size.
  line("    核對：檔頭區 + tile = {}；QP + 額外 + 各 plane = {}", std::uint64_t{image.mdat_hdr_size} + frame.tile_size,
       std::uint64_t{frame.qp_table_size} + frame.extra_size + plane_bytes);
  return {};
}

}  // namespace

// --json selects the one-event mode, which reads no other option; otherwise the text report runs
// and reads --frame and --qp.
Status probe(const std::string& path, const Args& options) {
  if (flag(options, "--json")) return probe_json(path);
  return probe_text(path, options);
}

}  // namespace quenby
