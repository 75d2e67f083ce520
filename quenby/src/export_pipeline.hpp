// The export's frame pipeline: decode workers develop frames in parallel, and
// the ordered writer puts them back in frame order onto ffmpeg's standard
// input and prints the progress events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "marlet/src/error.hpp"
#include "quenby/src/events.hpp"

namespace quenby::export_ {

// Develops frame `index` into `frame` (rgb48le, resized by the callee; the
// buffer may hold an earlier frame whose capacity is reused).
using DevelopFrame = std::function<marlet::Status(std::uint64_t index, std::vector<std::uint8_t>& frame)>;

using EventSink = std::function<void(const Json&)>;

struct PipelineRun {
  std::uint64_t frames = 0;                     // N, at least 1
  std::uint64_t jobs = 1;                       // workers: min(N, max(jobs, 1))
  std::string input_text;                       // "input" of the progress events
  std::chrono::steady_clock::time_point start;  // for the events' "fps"
  int output = -1;                              // ffmpeg's standard input (blocking or not)
  // Set when the reader of `output` has ended: the writer stops as on a
  // cancel instead of developing frames nobody will read.
  const std::atomic<bool>* output_ended = nullptr;
};

// Frames claimed but not yet written, per worker: at most this many × jobs
// frames are held at once, so memory stays bounded however uneven the
// workers' speed.
inline constexpr std::uint64_t kFramesPerWorker = 2;

// Writes frames 0..N−1 in order and returns how many were written: N, or
// fewer when `cancel` or `output_ended` stopped it. A frame that fails to develop, a failed
// write and workers that all ended early are failures (status 1). Returns
// only after every worker has ended.
marlet::Result<std::uint64_t> run_pipeline(const PipelineRun& run, const DevelopFrame& develop,
                                           const std::atomic<bool>& cancel, const EventSink& events);

// Writes all of `bytes` to `fd`, waiting for room on a non-blocking one and
// giving up when `cancel` is set meanwhile (ECANCELED). Returns 0 or an errno.
int write_all(int fd, const std::uint8_t* bytes, std::size_t size, const std::atomic<bool>& cancel);

}  // namespace quenby::export_
