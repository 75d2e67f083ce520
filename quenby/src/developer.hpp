// Pieces shared by the developer commands (decode, roundtrip, rewrite,
// compare, reduced-check): option forms, the byte-difference text and the
// picture comparisons, apart from the commands so tests reach them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quenby/src/arguments.hpp"
#include "marlet/src/error.hpp"
#include "quenby/src/events.hpp"

namespace quenby::developer {

// "，第一個不同在位元組 {}（重編 {:02x}，原本 {:02x}）" at the first differing
// byte, or "，共同長度內相同" when one is a prefix of the other.
std::string first_difference(std::span<const std::uint8_t> fresh, std::span<const std::uint8_t> stored);

// Frames [begin, end) of a roundtrip of a clip with `frames` frames, from
// "--frames A..B" or "--frame N".
struct FrameRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const FrameRange&, const FrameRange&) = default;
};
marlet::Result<FrameRange> roundtrip_range(const Args& options, std::size_t frames);

// Source − rewritten over the common length: the largest |d| (its first
// position and both values there) and Σ d².
struct PictureDifference {
  std::uint32_t largest = 0;
  std::size_t position = 0;
  std::uint16_t source_value = 0;
  std::uint16_t rewritten_value = 0;
  std::uint64_t sum_squares = 0;

  friend bool operator==(const PictureDifference&, const PictureDifference&) = default;
};
PictureDifference picture_difference(std::span<const std::uint16_t> source, std::span<const std::uint16_t> rewritten);

// 10 log10(peak² / (sum_squares / count)); +∞ when nothing differs.
double psnr(std::uint64_t sum_squares, std::size_t count, double peak);
// "{:.2} dB", or `infinite` for +∞.
std::string psnr_text(double value, std::string_view infinite);

// Mean |reduced − mean of the same-colour full-picture samples its block
// covers| over the reduced picture's decoded rows; 0 when nothing counted.
double same_colour_difference(std::span<const std::uint16_t> full, std::size_t full_width, std::size_t full_height,
                              std::span<const std::uint16_t> reduced, std::size_t width, std::size_t rows,
                              std::size_t scale);

// Writes `bytes` to `path`, replacing an existing file, unless `path` is the
// file `source` names (a clip must never be overwritten by a report).
marlet::Status write_file_beside(const std::string& path, std::span<const std::uint8_t> bytes,
                                 const std::string& source);
// The same with the file's bytes in two parts, written one after the other.
marlet::Status write_file_beside(const std::string& path, std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body, const std::string& source);

// "已取消" once SIGINT, SIGTERM or SIGHUP has come: the commands ask between
// frames, so a stop costs at most the frame in hand.
marlet::Status stop_if_cancelled();

// Milliseconds since `start`, for the timing lines of the reports.
double milliseconds_since(std::chrono::steady_clock::time_point start);

// One report line; the format ends in its own "\n".
template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  print_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quenby::developer
