// `quenby export`: develops every frame of a clip and has ffmpeg encode it,
// with the clip's audio and start timecode, into a 10-bit HEVC .mp4.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenby/src/cli.hpp"
#include "quenby/src/commands.hpp"
#include "quenby/src/events.hpp"
#include "marlet/src/error.hpp"

namespace quenby::export_ {

struct Options {
  std::string output;            // as given
  Json params = Json::object();  // --params, any JSON value
  std::uint64_t width = 3840;    // 0: the source width
  std::uint64_t kbps = 0;        // 0: automatic
  std::uint64_t jobs = 1;        // decode workers (at least one is used)
  bool cbr = false;
  bool no_replace = false;  // --no-replace: the output must be new, as compress's always is
  std::optional<std::string> ffmpeg;
  std::optional<std::uint64_t> limit;  // at least 1
};

// The default of --jobs: half the processors available to the process, 1 to 4.
std::uint64_t default_jobs();

// Reads the export options; the first problem is the message.
marlet::Result<Options> parse_options(const Args& options);

// The highest --kbps: ffmpeg refuses 2^31 and more only after the encoding
// has begun.
inline constexpr std::uint64_t kMaxKbps = 2147483647;

// Frame rates outside this range are refused: one damaged word in a
// time-to-sample table must not make an export of days.
inline constexpr double kMinFps = 1.0;
inline constexpr double kMaxFps = 1000.0;
// The fastest rate an MP4 timecode track can describe (rounded, one byte).
inline constexpr int kMaxTimecodeFps = 255;

// Runs the whole export; on success the done event has been written. Stops
// with kCancelledText when `cancel` is set. The exit status is the caller's
// to decide (status_of).
marlet::Status export_(const std::string& input, const Options& options, const std::atomic<bool>& cancel);

// The exit status of a failed export: 3 for a cancel, else 1.
int status_of(const marlet::Error& error);

// Writes one JSON value as one line on standard output.
inline void emit(const Json& value) { quenby::emit(value); }

}  // namespace quenby::export_
