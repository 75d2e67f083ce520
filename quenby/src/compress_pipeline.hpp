// The frame engine of compress: worker threads fit frames to their target in
// parallel, and an ordered writer hands their results to the container
// rewriter strictly in frame order, with progress events, a per-frame log and
// the tallies of the summary line.
//
// Workers take frame indices from one atomic counter but never run more than
// a bounded number of frames ahead of the frame the writer needs next, so the
// results waiting for their turn stay few however long the clip is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marlet/src/container.hpp"
#include "marlet/src/error.hpp"
#include "quenby/src/arguments.hpp"
#include "quenby/src/events.hpp"
#include "marlet/src/rate.hpp"
#include "marlet/src/rewrite.hpp"

namespace quenby::compression {

using Clock = std::chrono::steady_clock;
using marlet::FrameOutcome;
using marlet::WarmHint;

// How far ahead of the writer's next frame a worker may take an index: up to
// this many frames per worker may be done or in progress at once.
inline constexpr std::size_t kAheadPerWorker = 2;

// One worker's result for one frame.
struct Done {
  FrameOutcome outcome;
  std::uint64_t source_size = 0;
};

// Fits frame `index` from its source bytes, starting near `hint` (the most
// recent answer of any worker). Called on worker threads, several at once.
using FrameWork = std::function<marlet::Result<FrameOutcome>(std::size_t index, std::span<const std::uint8_t> source,
                                                             std::optional<WarmHint> hint)>;

// Where the writer's lines go; both are called on the writer's thread only.
struct Reporter {
  std::function<void(const Json&)> event;     // progress events (JSON mode)
  std::function<void(std::string_view)> log;  // per-frame log lines, newline included
};

// Writes events with emit() and log lines to standard error.
Reporter standard_reporter();

struct Input {
  const marlet::Container* container = nullptr;
  std::string output;
  std::vector<std::uint64_t> sample_offsets;  // of the video track, one per sample
  std::size_t frames_to_encode = 0;           // N: later frames are copied
  std::size_t jobs = 1;                       // the requested worker count
  // At most this many frames are worked on at once (0: one per worker);
  // a worker past it waits before it reads its frame.
  std::size_t frames_in_flight = 0;
  bool json = false;
  bool quiet = false;
  FrameWork work;
  // Polled by workers and writer; set on every failure so the workers stop.
  std::atomic<bool>* cancelled = nullptr;
  Reporter reporter;
};

struct Output {
  marlet::RewriteStats stats;
  std::optional<std::int32_t> min_shift;  // of the re-encoded frames
  std::optional<std::int32_t> max_shift;
  std::uint64_t attempts = 0;   // candidates tried, all frames
  std::uint64_t untouched = 0;  // re-encoded frames with 0 attempts
  // When the first frame was written, for seconds and fps: none when the
  // run wrote none.
  std::optional<Clock::time_point> start;
};

// The number of worker threads a run starts: min(jobs, max(N, 1)).
std::size_t worker_count(std::size_t jobs, std::size_t frames_to_encode);

// Whether a progress event is due after a frame: `elapsed` since the last
// event is at least 200 whole milliseconds, or the frame is the clip's last.
bool progress_due(Clock::duration elapsed, bool last_frame);

// The per-frame log line (newline included).
std::string log_line(std::size_t index, const Done& done, double fps);

// Runs the workers and the rewriter to `output`; returns after every worker
// has ended. On failure `*cancelled` is left set.
marlet::Result<Output> run(const Input& input);

}  // namespace quenby::compression
