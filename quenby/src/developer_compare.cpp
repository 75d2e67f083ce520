// Developer commands that measure: compare a rewritten clip with its source
// (structure, non-video bytes, decoded pictures), and check the reduced
// decode against the full one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quenby/src/commands.hpp"
#include "quenby/src/arguments.hpp"
#include "marlet/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "quenby/src/developer.hpp"
#include "quenby/src/events.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/quality.hpp"

namespace quenby {

namespace {

using marlet::Container;
using marlet::ImageHeader;
using marlet::Result;
using marlet::Track;
using Clock = std::chrono::steady_clock;

// Pieces in which chunk contents are compared, so a huge chunk costs no more memory.
constexpr std::uint64_t kComparePiece = 8u << 20;

using developer::line;
using developer::milliseconds_since;

std::string fourcc_text(const marlet::FourCC& type) { return lossy_utf8(std::string_view(type.data(), type.size())); }

std::string box_list(const Container& clip) {
  std::string text;
  for (const marlet::Box& box : clip.boxes()) {
    if (!text.empty()) text.push_back(' ');
    text += fourcc_text(box.type);
  }
  return text;
}

double percent_change(std::uint64_t from, std::uint64_t to) {
  return (static_cast<double>(to) / static_cast<double>(from) - 1.0) * 100.0;
}

// Whether the chunks of one non-video track hold the same bytes in both
// clips. Chunk sizes follow the container's rule for sample bytes, so PCM
// audio recorded as one-byte frames is compared whole.
Result<bool> same_contents(const Container& a, const Track& ta, const Container& b, const Track& tb) {
  const std::vector<std::uint64_t> sizes = MARLET_TRY(ta.chunk_byte_sizes());
  for (std::size_t c = 0; c < sizes.size() && c < tb.chunk_offsets.size(); ++c) {
    for (std::uint64_t done = 0; done < sizes[c];) {
      MARLET_TRY(developer::stop_if_cancelled());
      const std::uint64_t piece = std::min(sizes[c] - done, kComparePiece);
      const auto left = MARLET_TRY(a.read_at(ta.chunk_offsets[c] + done, static_cast<std::size_t>(piece)));
      const auto right = MARLET_TRY(b.read_at(tb.chunk_offsets[c] + done, static_cast<std::size_t>(piece)));
      if (left != right) return false;
      done += piece;
    }
  }
  return true;
}

std::uint64_t byte_total(const Track& track) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < track.sample_sizes.size(); ++i) total += track.sample_byte_size(i);
  return total;
}

Result<std::vector<std::uint16_t>> picture(const Container& clip, const Track& video, const ImageHeader& image,
                                           const std::vector<std::uint64_t>& offsets, std::size_t index) {
  const std::vector<std::uint8_t> sample = MARLET_TRY(clip.read_at(offsets[index], video.sample_sizes[index]));
  const marlet::DecodedFrame frame = MARLET_TRY(marlet::frame::decode_frame(image, sample));
  return marlet::frame::reconstruct(frame);
}

}  // namespace

Status compare(const std::string& source_path, const std::string& rewritten_path, const Args& options) {
  const auto every = parse_unsigned(option(options, "--every").value_or("10"));
  if (!every) return marlet::fail("--every 要是整數");
  const Container source = MARLET_TRY(Container::open(source_path));
  const Container rewritten = MARLET_TRY(Container::open(rewritten_path));

  line("檔案大小：{} → {} bytes（{:+.1f}%）\n", source.file_size(), rewritten.file_size(),
       percent_change(source.file_size(), rewritten.file_size()));
  if (source.tracks().size() != rewritten.tracks().size()) return marlet::fail("軌數不同");
  line("頂層 box：{} ｜ {}\n", box_list(source), box_list(rewritten));

  std::size_t mismatches = 0;
  for (std::size_t j = 0; j < source.tracks().size(); ++j) {
    const Track& a = source.tracks()[j];
    const Track& b = rewritten.tracks()[j];
    if (a.sample_sizes.size() != b.sample_sizes.size() || a.chunk_offsets.size() != b.chunk_offsets.size()) {
      line("trak {}：樣本數或 chunk 數不同\n", j);
      ++mismatches;
      continue;
    }
    if (a.format == marlet::fourcc("CRAW")) continue;
    const std::string format = fourcc_text(a.format);
    if (a.sample_sizes != b.sample_sizes) {
      line("trak {}（{}）：樣本大小不同\n", j, format);
      ++mismatches;
      continue;
    }
    const bool same = MARLET_TRY(same_contents(source, a, rewritten, b));
    line("trak {}（{}）：{} 個樣本、{} bytes，內容{}\n", j, format, a.sample_sizes.size(), byte_total(a),
         same ? "逐位元組相同" : "不同");
    if (!same) ++mismatches;
  }

  const Track& video = *MARLET_TRY(source.video_track());
  const Track& video_b = *MARLET_TRY(rewritten.video_track());
  if (*video.cmp1 != *video_b.cmp1) {
    line("CMP1 不同\n");
    ++mismatches;
  }

  const ImageHeader image = MARLET_TRY(marlet::video_header(source, marlet::HeaderCheck::ParsedOnly)).image;
  const ImageHeader image_b = MARLET_TRY(marlet::video_header(rewritten, marlet::HeaderCheck::ParsedOnly)).image;
  const std::vector<std::uint64_t> offsets = MARLET_TRY(video.sample_offsets());
  const std::vector<std::uint64_t> offsets_b = MARLET_TRY(video_b.sample_offsets());
  double black = marlet::kBlackLevel;
  if (const auto text = option(options, "--black")) {
    const auto value = parse_number(*text);
    if (!value) return marlet::fail("--black 要是數字");
    black = *value;
  }
  const double peak = marlet::white_level(image);
  const std::uint64_t mx = marlet::border_margin(image.f_width, video.width);
  const std::uint64_t my = marlet::border_margin(image.f_height, video.height);

  const std::size_t step = static_cast<std::size_t>(std::max<std::uint64_t>(*every, 1));
  std::size_t decoded = 0;
  double lowest_psnr = std::numeric_limits<double>::infinity();
  double highest_rms = 0.0;
  // σ needs enough flat blocks to model the noise; a small clip may not have
  // them, and the rest of the comparison still stands.
  std::size_t unmeasured = 0;
  std::string unmeasured_reason;
  for (std::size_t f = 0; f < offsets.size(); f += step) {
    if (f >= offsets_b.size()) return marlet::fail("重寫檔只有 {} 幀，原檔第 {} 幀沒有對應", offsets_b.size(), f);
    MARLET_TRY(developer::stop_if_cancelled());
    const std::vector<std::uint16_t> a = MARLET_TRY(picture(source, video, image, offsets, f));
    MARLET_TRY(developer::stop_if_cancelled());
    const std::vector<std::uint16_t> b = MARLET_TRY(picture(rewritten, video_b, image_b, offsets_b, f));
    MARLET_TRY(developer::stop_if_cancelled());
    ++decoded;

    const developer::PictureDifference difference = developer::picture_difference(a, b);
    const double value = developer::psnr(difference.sum_squares, a.size(), peak);
    lowest_psnr = std::min(lowest_psnr, value);

    const marlet::Planes planes_a = MARLET_TRY(marlet::Planes::from_bayer(a, image.f_width, image.f_height));
    const marlet::Planes planes_b = MARLET_TRY(marlet::Planes::from_bayer(b, image.f_width, image.f_height));
    const Result<marlet::NoiseFit> fit = marlet::quality::fit_noise(planes_a, black, peak);
    const Result<marlet::SigmaStats> measured =
        fit ? marlet::quality::sigma_stats(planes_a, planes_b, *fit, mx, my, black)
            : Result<marlet::SigmaStats>(std::unexpected(fit.error()));

    const std::size_t width = std::max<std::size_t>(image.f_width, 1);
    line("第 {:>4} 幀：{} → {} bytes（{:+.1f}%），PSNR {}，最大差 {}（列 {} 欄 {}：{} → {}）\n", f,
         video.sample_sizes[f], video_b.sample_sizes[f], percent_change(video.sample_sizes[f], video_b.sample_sizes[f]),
         developer::psnr_text(value, "∞（完全相同）"), difference.largest, difference.position / width,
         difference.position % width, difference.source_value, difference.rewritten_value);
    if (!measured) {
      ++unmeasured;
      unmeasured_reason = measured.error().message();
      line("           σ 沒有量測：{}\n", unmeasured_reason);
      continue;
    }
    const marlet::SigmaStats& stats = *measured;
    highest_rms = std::max(highest_rms, stats.rms);
    line(
        "           雜訊 gain {:.4f} floor {:.1f}（{}）；σ 均方根 {:.3f}，最差區塊 {:.2f}，99 百分位 {:.2f}，≥1σ "
        "的區塊 "
        "{:.2f}%，≥2σ {:.2f}%\n",
        fit->slope, fit->offset, fit->kind, stats.rms, stats.max, stats.p99, stats.above_1 * 100.0,
        stats.above_2 * 100.0);
  }
  if (unmeasured == 0)
    line("共解了 {} 幀，最低 PSNR {}，最高 σ 均方根 {:.3f}\n", decoded, developer::psnr_text(lowest_psnr, "∞"),
         highest_rms);
  else if (unmeasured == decoded)
    line("共解了 {} 幀，最低 PSNR {}，σ 沒有量測（{}）\n", decoded, developer::psnr_text(lowest_psnr, "∞"),
         unmeasured_reason);
  else
    line("共解了 {} 幀，最低 PSNR {}，最高 σ 均方根 {:.3f}（{} 幀的 σ 沒有量測）\n", decoded,
         developer::psnr_text(lowest_psnr, "∞"), highest_rms, unmeasured);
  if (mismatches != 0) return marlet::fail("{} 項不符", mismatches);
  return {};
}

Status reduced_check(const std::string& path, const Args& options) {
  const marlet::VideoClip opened = MARLET_TRY(marlet::open_video_clip(path));
  const Container& clip = opened.container;
  const Track& video = *opened.video;
  const ImageHeader& image = opened.image;
  const std::vector<std::uint64_t> offsets = MARLET_TRY(video.sample_offsets());

  const auto index = parse_unsigned(option(options, "--frame").value_or("0"));
  if (!index) return marlet::fail("--frame 要是整數");
  if (*index >= offsets.size()) return marlet::fail("只有 {} 幀", offsets.size());
  const std::size_t n = static_cast<std::size_t>(*index);
  const std::vector<std::uint8_t> sample = MARLET_TRY(clip.read_at(offsets[n], video.sample_sizes[n]));

  MARLET_TRY(developer::stop_if_cancelled());
  const Clock::time_point full_start = Clock::now();
  const marlet::DecodedFrame frame = MARLET_TRY(marlet::frame::decode_frame(image, sample));
  const std::vector<std::uint16_t> full = MARLET_TRY(marlet::frame::reconstruct(frame));
  const std::size_t width = image.f_width, height = image.f_height;
  line("全解碼 {} × {}：{:.0f} ms\n", width, height, milliseconds_since(full_start));

  for (std::uint32_t j = 1; j <= image.levels; ++j) {
    MARLET_TRY(developer::stop_if_cancelled());
    const Clock::time_point start = Clock::now();
    const marlet::frame::ReducedImage reduced = MARLET_TRY(marlet::frame::decode_reduced(image, sample, j, 1.0));
    const double ms = milliseconds_since(start);
    const double figure = developer::same_colour_difference(full, width, height, reduced.samples, reduced.width,
                                                            reduced.decoded_rows, reduced.scale);
    line("drop {}：{} × {}（應有高 {}）：{:.0f} ms，與同色平均的平均絕對差 {:.2f}\n", j, reduced.width,
         reduced.decoded_rows, reduced.height, ms, figure);
  }

  for (const double fraction : {0.25, 0.6}) {
    MARLET_TRY(developer::stop_if_cancelled());
    const Clock::time_point start = Clock::now();
    const marlet::frame::ReducedImage top = MARLET_TRY(marlet::frame::decode_reduced(image, sample, 0, fraction));
    const double ms = milliseconds_since(start);
    const std::size_t count = std::min({width * top.decoded_rows, top.samples.size(), full.size()});
    std::size_t differing = 0;
    for (std::size_t i = 0; i < count; ++i) differing += top.samples[i] != full[i];
    line("rows {}：{} 列（{:.0f} ms），與全解碼前 {} 列不同的像素 {} 個\n", fraction, top.decoded_rows, ms,
         top.decoded_rows, differing);

    MARLET_TRY(developer::stop_if_cancelled());
    const Clock::time_point dropped_start = Clock::now();
    const marlet::frame::ReducedImage dropped = MARLET_TRY(marlet::frame::decode_reduced(image, sample, 1, fraction));
    line("rows {} + drop 1：{} × {}，{:.0f} ms\n", fraction, dropped.width, dropped.decoded_rows,
         milliseconds_since(dropped_start));
  }
  return {};
}

}  // namespace quenby
