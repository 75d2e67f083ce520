#include "quenby/src/compress_pipeline.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quenby/src/cli.hpp"

namespace quenby::compression {

namespace {

using marlet::Result;
using marlet::Status;

constexpr double kShortestSeconds = 0.000001;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double frames_per_second(std::size_t frames, Clock::time_point start) {
  return static_cast<double>(frames) / std::max(seconds_since(start), kShortestSeconds);
}

// Results travel from the workers to the writer through one map keyed by
// frame index, under one mutex. The same condition wakes the writer (a
// result arrived, a worker ended) and the workers (the writer moved on, or
// the run stops).
class Exchange {
 public:
  Exchange(std::size_t workers, std::size_t ahead, std::size_t in_flight, std::atomic<bool>& cancelled)
      : live_(workers), ahead_(ahead), in_flight_(std::max<std::size_t>(in_flight, 1)), cancelled_(cancelled) {}

  // Blocks a worker holding index `i` until the writer needs a frame less
  // than `ahead` before it and fewer than `in_flight` frames are being worked
  // on; a free place goes to the lowest index waiting, the one the writer
  // needs first. True when the frame is to be worked on (send() then ends
  // its turn); false when the run stops meanwhile. The flag is also set by
  // the interrupt handler, which cannot notify, hence the timeout.
  bool wait_turn(std::size_t i) {
    std::unique_lock lock(mutex_);
    queued_.push_back(i);
    const auto first_queued = [&] { return *std::min_element(queued_.begin(), queued_.end()) == i; };
    bool admitted = true;
    while (i >= writer_next_ + ahead_ || working_ >= in_flight_ || !first_queued()) {
      if (stopped_ || cancelled_.load(std::memory_order_acquire)) {
        admitted = false;
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    queued_.erase(std::find(queued_.begin(), queued_.end(), i));
    changed_.notify_all();
    if (!admitted || stopped_) return false;
    ++working_;
    return true;
  }

  // Ends the turn of a frame admitted by wait_turn without a result.
  void leave() {
    std::lock_guard lock(mutex_);
    --working_;
    changed_.notify_all();
  }

  // Ends the turn of a frame admitted by wait_turn. False when the writer
  // is gone.
  bool send(std::size_t i, Result<Done>&& result) {
    std::lock_guard lock(mutex_);
    --working_;
    changed_.notify_all();
    if (stopped_) return false;
    waiting_.insert_or_assign(i, std::move(result));
    changed_.notify_all();
    return true;
  }

  void worker_ended() {
    std::lock_guard lock(mutex_);
    --live_;
    changed_.notify_all();
  }

  // The result of frame j, waiting for it if need be.
  Result<Done> take(std::size_t j) {
    std::unique_lock lock(mutex_);
    writer_next_ = j;
    changed_.notify_all();
    while (true) {
      if (const auto found = waiting_.find(j); found != waiting_.end()) {
        Result<Done> result = std::move(found->second);
        waiting_.erase(found);
        return result;
      }
      if (live_ == 0) {
        if (cancelled_.load(std::memory_order_acquire)) return marlet::fail(kCancelledText);
        return marlet::fail("工作執行緒提早結束");
      }
      changed_.wait(lock);
    }
  }

  // The writer is done: results still waiting are dropped, and workers stop.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiting_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Result<Done>> waiting_;
  std::size_t live_;
  std::size_t writer_next_ = 0;
  const std::size_t ahead_;
  const std::size_t in_flight_;
  std::size_t working_ = 0;          // frames admitted and not yet sent
  std::vector<std::size_t> queued_;  // indices waiting in wait_turn
  bool stopped_ = false;
  std::atomic<bool>& cancelled_;
};

// The warm-start hint shared by all workers; held only to copy it.
class SharedHint {
 public:
  std::optional<WarmHint> get() {
    std::lock_guard lock(mutex_);
    return hint_;
  }
  void set(WarmHint hint) {
    std::lock_guard lock(mutex_);
    hint_ = hint;
  }

 private:
  std::mutex mutex_;
  std::optional<WarmHint> hint_;
};

struct Shared {
  const Input& input;
  const std::vector<std::uint32_t>& sample_sizes;
  std::atomic<std::size_t> next{0};
  SharedHint hint;
  Exchange exchange;
};

Result<Done> work_on(Shared& shared, std::size_t i) {
  const Input& input = shared.input;
  const std::uint64_t size = shared.sample_sizes[i];
  std::vector<std::uint8_t> source =
      MARLET_TRY(input.container->read_at(input.sample_offsets[i], static_cast<std::size_t>(size)));
  FrameOutcome outcome = MARLET_TRY(input.work(i, source, shared.hint.get()));
  // A frame already within its budget says nothing about the next one.
  if (outcome.attempts > 0) shared.hint.set(outcome.hint());
  return Done{std::move(outcome), size};
}

// A frame's work never throws across the thread: running out of memory, or
// anything else thrown below, becomes that frame's error.
Result<Done> work_guarded(Shared& shared, std::size_t i) {
  try {
    return work_on(shared, i);
  } catch (const std::bad_alloc&) {
    return marlet::fail("第 {} 幀：記憶體不足", i);
  } catch (const std::exception& error) {
    return marlet::fail("第 {} 幀：{}", i, error.what());
  }
}

void worker_body(Shared& shared) {
  const std::size_t n = shared.input.frames_to_encode;
  std::atomic<bool>& cancelled = *shared.input.cancelled;
  for (std::size_t i = shared.next.fetch_add(1); i < n; i = shared.next.fetch_add(1)) {
    if (!shared.exchange.wait_turn(i)) break;
    if (cancelled.load(std::memory_order_acquire)) {
      shared.exchange.leave();
      break;
    }
    Result<Done> result = work_guarded(shared, i);
    const bool failed = !result;
    if (!shared.exchange.send(i, std::move(result)) || failed) break;
  }
  shared.exchange.worker_ended();
}

// Joins every started worker when the run ends, whichever way it ends; a
// failed run first raises the flag so each stops before its next frame.
class Workers {
 public:
  Workers(Shared& shared) : shared_(shared) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { finish(false); }

  Status start(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      try {
        threads_.emplace_back(worker_body, std::ref(shared_));
      } catch (const std::system_error& error) {
        // The workers never started are counted as ended.
        for (std::size_t rest = k; rest < count; ++rest) shared_.exchange.worker_ended();
        return marlet::fail("無法啟動工作執行緒：{}", error.what());
      }
    }
    return {};
  }

  void finish(bool failed) {
    if (failed) shared_.input.cancelled->store(true, std::memory_order_release);
    shared_.exchange.stop();
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }

 private:
  Shared& shared_;
  std::vector<std::thread> threads_;
};

// The writer's own state: frame order, progress, log and tallies.
class OrderedWriter {
 public:
  OrderedWriter(Shared& shared, std::size_t total) : shared_(shared), total_(total) {}

  Result<marlet::rewrite::NewSample> operator()(std::size_t j) {
    const Input& input = shared_.input;
    // The work is timed from the first frame written: a wait for another
    // writer's temporary to show itself before is no part of it.
    if (!tally_.start) tally_.start = Clock::now();
    if (input.cancelled->load(std::memory_order_acquire)) return marlet::fail(kCancelledText);
    if (j >= input.frames_to_encode) {
      MARLET_TRY(progress(j));
      return marlet::rewrite::unchanged;
    }
    Done done = MARLET_TRY(shared_.exchange.take(j));
    const double fps = frames_per_second(j + 1, *tally_.start);
    MARLET_TRY(progress(j));

    const FrameOutcome& outcome = done.outcome;
    tally_.min_shift = std::min(tally_.min_shift.value_or(outcome.qp_shift), outcome.qp_shift);
    tally_.max_shift = std::max(tally_.max_shift.value_or(outcome.qp_shift), outcome.qp_shift);
    tally_.attempts += outcome.attempts;
    if (outcome.attempts == 0) ++tally_.untouched;

    if (!input.quiet && (j < 3 || (j + 1) % 25 == 0 || j + 1 == input.frames_to_encode) && input.reporter.log)
      input.reporter.log(log_line(j, done, fps));
    if (outcome.source_kept) return marlet::rewrite::unchanged;
    return std::move(done.outcome.frame_bytes);
  }

  Output& tally() { return tally_; }

 private:
  // An event that could not be written stops the run before its frame is
  // written, the last frame's too: nothing is published after it.
  Status progress(std::size_t j) {
    const Input& input = shared_.input;
    if (!input.json || !input.reporter.event) return {};
    const Clock::time_point now = Clock::now();
    if (!progress_due(now - last_event_, j + 1 == total_)) return {};
    input.reporter.event(Json{
        {"event", "progress"},
        {"fps", frames_per_second(j + 1, *tally_.start)},
        {"fraction", static_cast<double>(j) / static_cast<double>(total_)},
    });
    last_event_ = now;
    if (input.cancelled->load(std::memory_order_acquire)) return marlet::fail(kCancelledText);
    return {};
  }

  Shared& shared_;
  const std::size_t total_;
  Clock::time_point last_event_ = Clock::now();
  Output tally_;
};

}  // namespace

Reporter standard_reporter() {
  return Reporter{
      [](const Json& event) { emit(event); },
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      },
  };
}

std::size_t worker_count(std::size_t jobs, std::size_t frames_to_encode) {
  return std::max<std::size_t>(1, std::min(jobs, std::max<std::size_t>(frames_to_encode, 1)));
}

bool progress_due(Clock::duration elapsed, bool last_frame) {
  return last_frame || std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() > 199;
}

std::string log_line(std::size_t index, const Done& done, double fps) {
  const FrameOutcome& outcome = done.outcome;
  const std::string measure = outcome.measured_sigma ? fmt::format("σ {:.3f}", *outcome.measured_sigma)
                                                     : fmt::format("預算 {}", outcome.budget);
  const std::string cap = outcome.cap_level ? fmt::format("，上限 {}", *outcome.cap_level) : std::string();
  return fmt::format("  第 {} 幀：{} → {} bytes（{}），QP +{} +{}/{}{}，試 {} 個候選，{:.2f} fps\n", index,
                     done.source_size, outcome.frame_bytes.size(), measure, outcome.qp_shift, outcome.eighth_step, 8,
                     cap, outcome.attempts, fps);
}

Result<Output> run(const Input& input) {
  if (input.container == nullptr || input.cancelled == nullptr || !input.work) return marlet::fail("壓縮管線缺少輸入");
  const marlet::Track& video = *MARLET_TRY(input.container->video_track());
  const std::size_t total = video.sample_sizes.size();
  if (input.sample_offsets.size() != total || input.frames_to_encode > total)
    return marlet::fail("壓縮管線的樣本表與視訊軌不符");

  const std::size_t workers = worker_count(std::min(input.jobs, kMaxJobs), input.frames_to_encode);
  const std::size_t in_flight = input.frames_in_flight == 0 ? workers : std::min(input.frames_in_flight, workers);
  Shared shared{
      input, video.sample_sizes, {}, {}, Exchange(workers, kAheadPerWorker * workers, in_flight, *input.cancelled)};
  Workers threads(shared);
  if (Status started = threads.start(workers); !started) {
    threads.finish(true);
    return std::unexpected(std::move(started).error());
  }

  OrderedWriter writer(shared, total);
  // A cancel also ends the wait for a busy temporary, and is reported as
  // any other cancel.
  bool stopped = false;
  const auto stop = [&input, &stopped] { return stopped = input.cancelled->load(std::memory_order_acquire); };
  Result<marlet::RewriteStats> stats = marlet::rewrite::rewrite(
      *input.container, input.output, [&writer](std::size_t j, std::span<const std::uint8_t>) { return writer(j); },
      stop);
  threads.finish(!stats);
  if (!stats && stopped) return marlet::fail(kCancelledText);
  if (!stats) return std::unexpected(std::move(stats).error());

  Output output = std::move(writer.tally());
  output.stats = *stats;
  return output;
}

}  // namespace quenby::compression
