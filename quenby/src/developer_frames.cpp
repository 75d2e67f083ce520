// Developer commands on frames: decode one frame to a grey image, prove that
// the encoder reproduces a clip's frames byte for byte, and send a clip
// through the rewriter with an optional coarser quantization.

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quenby/src/commands.hpp"
#include "marlet/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/crx/quant.hpp"
#include "quenby/src/developer.hpp"
#include "marlet/src/crx/encode.hpp"
#include "quenby/src/events.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/parallel.hpp"
#include "marlet/src/requant.hpp"
#include "marlet/src/rewrite.hpp"

namespace quenby {

namespace {

using marlet::Container;
using marlet::ImageHeader;
using marlet::Result;
using marlet::Track;
using Clock = std::chrono::steady_clock;

using developer::line;
using developer::milliseconds_since;

// The opened clip and where its samples lie.
struct VideoClip {
  marlet::VideoClip opened;
  std::vector<std::uint64_t> offsets;

  const Container& clip() const { return opened.container; }
  const Track* video() const { return opened.video; }
  const ImageHeader& image() const { return opened.image; }
  Result<std::vector<std::uint8_t>> sample(std::size_t index) const {
    return clip().read_at(offsets[index], video()->sample_sizes[index]);
  }
};

Result<VideoClip> open_video(const std::string& path, bool check_supported) {
  VideoClip clip{MARLET_TRY(marlet::open_video_clip(
                     path, check_supported ? marlet::HeaderCheck::Supported : marlet::HeaderCheck::ParsedOnly)),
                 {}};
  clip.offsets = MARLET_TRY(clip.opened.video->sample_offsets());
  return clip;
}

// The image's header; its body is the samples as big-endian 16-bit values.
std::string pgm_header(std::uint32_t width, std::uint32_t height) {
  return fmt::format("P5\n{} {}\n65535\n", width, height);
}

// The difference lines of one frame: QP table, every subband, the whole frame.
struct FrameCheck {
  std::vector<std::string> differences;
  std::uint64_t band_bytes = 0;
};

Result<FrameCheck> check_frame(const VideoClip& clip, const marlet::DecodedFrame& frame,
                               std::span<const std::uint8_t> sample, bool show_qp) {
  FrameCheck check;
  const marlet::FrameHeader& header = frame.header;
  const std::vector<std::uint8_t> qp = MARLET_TRY(
      marlet::crx::encode::encode_qp_table(frame.qp_table, marlet::crx::quant::qp_columns(header.plane_width),
                                           marlet::crx::quant::qp_rows(header.plane_height)));
  const std::vector<std::uint8_t>& stored_qp = frame.qp_bytes;
  if (show_qp) {
    const auto [low, high] = std::minmax_element(frame.qp_table.begin(), frame.qp_table.end());
    const std::string range =
        frame.qp_table.empty() ? std::string("min - max -") : fmt::format("min {} max {}", *low, *high);
    line("  QP 表：編碼 {} bytes，檔案裡 {} bytes（補 {}）；值 {}\n", qp.size(), stored_qp.size(),
         static_cast<std::int64_t>(stored_qp.size()) - static_cast<std::int64_t>(qp.size()), range);
  }
  const bool qp_matches = qp.size() <= stored_qp.size() && std::equal(qp.begin(), qp.end(), stored_qp.begin()) &&
                          std::all_of(stored_qp.begin() + static_cast<std::ptrdiff_t>(qp.size()), stored_qp.end(),
                                      [](std::uint8_t b) { return b == 0; });
  if (!qp_matches)
    check.differences.push_back(fmt::format("QP 表：重編 {} bytes，原本 {} bytes{}", qp.size(), stored_qp.size(),
                                            developer::first_difference(qp, stored_qp)));

  const std::uint64_t data_start = std::uint64_t{clip.image().mdat_hdr_size} + header.qp_table_size + header.extra_size;
  for (std::size_t p = 0; p < header.planes.size(); ++p) {
    const marlet::PlaneHeader& plane = header.planes[p];
    for (std::size_t b = 0; b < plane.bands.size(); ++b) {
      const marlet::BandHeader& band = plane.bands[b];
      const std::vector<std::uint8_t> fresh = MARLET_TRY(marlet::crx::encode::encode_band(
          frame.coefficients[p][b], band.width, band.height, marlet::crx::band_mode(plane.partial, b)));
      check.band_bytes += fresh.size();
      // The decoder checked that every subband lies inside the sample.
      const std::uint64_t start = data_start + plane.data_offset + band.data_offset;
      const std::uint64_t length = band.data_size - std::min(band.padding, band.data_size);
      if (start > sample.size() || length > sample.size() - start)
        return marlet::fail("plane {} 的子頻帶 {} 超出幀資料", p, b);
      const auto stored = sample.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
      if (!std::ranges::equal(fresh, stored))
        check.differences.push_back(fmt::format("plane {} band {}：重編 {} bytes，原本 {} bytes{}", p, b, fresh.size(),
                                                stored.size(), developer::first_difference(fresh, stored)));
    }
  }

  const std::vector<std::uint8_t> whole = MARLET_TRY(marlet::frame::encode_frame(frame));
  if (!std::ranges::equal(whole, sample))
    check.differences.push_back(fmt::format("整幀：重組 {} bytes，原本 {} bytes{}", whole.size(), sample.size(),
                                            developer::first_difference(whole, sample)));
  return check;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

Status decode_command(const std::string& path, const Args& options) {
  const auto index = parse_unsigned(option(options, "--frame").value_or("0"));
  if (!index) return marlet::fail("--frame 要是整數");
  const auto out = option(options, "--out");
  if (!out) return marlet::fail("缺 --out");

  const VideoClip clip = MARLET_TRY(open_video(path, false));
  if (*index >= clip.offsets.size()) return marlet::fail("只有 {} 幀", clip.offsets.size());
  const std::size_t n = static_cast<std::size_t>(*index);
  std::vector<std::uint8_t> sample = MARLET_TRY(clip.sample(n));

  const Clock::time_point start = Clock::now();
  // Written once by the decode, so not filled beforehand.
  const std::size_t samples = std::size_t{clip.image().f_width} * clip.image().f_height;
  const auto buffer = std::make_unique_for_overwrite<std::uint16_t[]>(samples);
  const std::span<std::uint16_t> picture(buffer.get(), samples);
  std::chrono::nanoseconds entropy{};
  MARLET_TRY(
      marlet::frame::decode_into(clip.image(), sample, picture, marlet::frame::SampleOrder::BigEndian, &entropy));
  // An interrupt or a termination during the decode: nothing is written.
  MARLET_TRY(developer::stop_if_cancelled());
  const double entropy_ms = std::chrono::duration<double, std::milli>(entropy).count();
  const double total_ms = milliseconds_since(start);
  std::vector<std::uint8_t>().swap(sample);  // not needed for the write

  const std::string header = pgm_header(clip.image().f_width, clip.image().f_height);
  const auto bytes_of = [](const auto* data, std::size_t size) {
    return std::span(reinterpret_cast<const std::uint8_t*>(data), size * sizeof *data);
  };
  MARLET_TRY(developer::write_file_beside(*out, bytes_of(header.data(), header.size()),
                                          bytes_of(picture.data(), picture.size()), path));
  line("第 {} 幀：熵解碼 {:.0f} ms，合計 {:.0f} ms，寫出 {}（{} × {}）\n", n, entropy_ms, total_ms, *out,
       clip.image().f_width, clip.image().f_height);
  return {};
}

Status roundtrip_command(const std::string& path, const Args& options) {
  const VideoClip clip = MARLET_TRY(open_video(path, false));
  const developer::FrameRange range = MARLET_TRY(developer::roundtrip_range(options, clip.offsets.size()));
  const bool show_qp = flag(options, "--show-qp");

  std::size_t differing = 0;
  for (std::size_t f = range.begin; f < range.end; ++f) {
    MARLET_TRY(developer::stop_if_cancelled());
    const std::vector<std::uint8_t> sample = MARLET_TRY(clip.sample(f));
    const Clock::time_point decode_start = Clock::now();
    const marlet::DecodedFrame frame = MARLET_TRY(marlet::frame::decode_frame(clip.image(), sample));
    const double decode_ms = milliseconds_since(decode_start);
    const Clock::time_point encode_start = Clock::now();
    const FrameCheck check = MARLET_TRY(check_frame(clip, frame, sample, show_qp));
    const double encode_ms = milliseconds_since(encode_start);

    if (check.differences.empty()) {
      line("第 {} 幀：40 個子頻帶、QP 表與整幀重組全部逐位元組相同（{} bytes；解碼 {:.0f} ms，編碼兩次 {:.0f} ms）\n",
           f, check.band_bytes, decode_ms, encode_ms);
      continue;
    }
    ++differing;
    line("第 {} 幀：{} 處不同\n", f, check.differences.size());
    for (std::size_t k = 0; k < std::min<std::size_t>(check.differences.size(), 12); ++k)
      line("  {}\n", check.differences[k]);
  }
  if (differing > 0) return marlet::fail("{} / {} 幀與原檔不同", differing, range.end - range.begin);
  return {};
}

Status rewrite_command(const std::string& source, const std::string& output, const Args& options) {
  MARLET_TRY(
      marlet::rewrite::refuse_taken_output(output, source, [] { return CANCELLED.load(std::memory_order_acquire); }));

  std::vector<std::uint32_t> bands;
  std::uint32_t factor = 1;
  for (const auto& [name, list] : {std::pair<const char*, std::vector<std::uint32_t>>{"--coarsen-fine", {7, 8, 9}},
                                   {"--coarsen-detail", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    const auto text = option(options, name);
    if (!text) continue;
    const auto value = parse_unsigned(*text, UINT32_MAX);
    if (!value) return marlet::fail("{} 要是整數", name);
    bands = list;
    factor = static_cast<std::uint32_t>(*value);
    break;
  }

  const VideoClip clip = MARLET_TRY(open_video(source, true));
  const std::size_t band_count = 1 + 3 * std::size_t{clip.image().levels};
  if (factor > 1)
    for (const std::uint32_t band : bands)
      if (band >= band_count)
        return marlet::fail("這個檔的每個 plane 只有 {} 個子頻帶，沒有子頻帶 {}", band_count, band);

  const std::size_t total = clip.offsets.size();
  const Clock::time_point start = Clock::now();
  std::uint64_t changed = 0;
  const auto frame_function = [&](std::size_t j,
                                  std::span<const std::uint8_t> bytes) -> Result<marlet::rewrite::NewSample> {
    // A stop fails the rewrite, which removes its partial file.
    MARLET_TRY(developer::stop_if_cancelled());
    marlet::DecodedFrame frame = MARLET_TRY(marlet::frame::decode_frame(clip.image(), bytes));
    if (factor > 1) {
      auto [coarser, count] = MARLET_TRY(marlet::requant::coarsen(frame, bands, static_cast<std::int32_t>(factor)));
      frame = std::move(coarser);
      changed += count;
    }
    std::vector<std::uint8_t> encoded = MARLET_TRY(marlet::frame::encode_frame(frame));
    MARLET_TRY(developer::stop_if_cancelled());
    if ((j + 1) % 50 == 0 || j + 1 == total) {
      const std::string progress =
          fmt::format("  {} / {} 幀，{:.1f} fps\n", j + 1, total, static_cast<double>(j + 1) / seconds_since(start));
      std::fwrite(progress.data(), 1, progress.size(), stderr);
      std::fflush(stderr);
    }
    return encoded;
  };
  const marlet::RewriteStats stats = MARLET_TRY(marlet::rewrite::rewrite(clip.clip(), output, frame_function));
  // Frames of no bytes are damage the decode refuses; still, no NaN.
  const double change =
      stats.old_video_bytes == 0
          ? 0.0
          : (static_cast<double>(stats.new_video_bytes) / static_cast<double>(stats.old_video_bytes) - 1.0) * 100.0;
  line("已寫出 {}：{} 幀，視訊 {} → {} bytes（{:+.1f}%），檔案 {} → {} bytes，值有變的係數 {} 個，{:.1f} 秒\n", output,
       stats.frames, stats.old_video_bytes, stats.new_video_bytes, change, stats.old_file_size, stats.new_file_size,
       changed, seconds_since(start));
  return {};
}

}  // namespace quenby
