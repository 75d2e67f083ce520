/*
 * Develops frames on several worker threads and writes them to one descriptor strictly in frame
 * order. Workers take frame numbers from a shared atomic counter, develop each frame without the
 * lock and post it into a map keyed by index. The writer, on the calling thread, takes frame
 * `written` from that map, writes it and returns the buffer for reuse. A worker may start a frame
 * only while it is fewer than `window` frames ahead of the writer, and the Workers guard closes
 * the hand-over and joins every thread on any return.
 */
#include "quenby/src/export_pipeline.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace quenby::export_ {

namespace {

using Clock = std::chrono::steady_clock;
using marlet::fail;

// How often a waiting writer looks at the cancel flag, which a signal handler
// sets without notifying anyone.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
// Progress events come at most once per 250 ms, plus one when the last frame is written.
constexpr std::int64_t kProgressMillis = 250;

struct Message {
  std::vector<std::uint8_t> frame;
  std::optional<marlet::Error> error;
};

// The hand-over between workers and writer. `ready` plays both the bounded
// channel and the writer's pending map: a worker may only work on a frame
// less than `window` ahead of the writer, so at most `window` frames are
// claimed and unwritten at any time, and no worker can wait on a slot the
// writer needs.
struct Handover {
  std::mutex mutex;
  std::condition_variable to_writer;
  std::condition_variable to_workers;
  // Posted frames keyed by index, possibly out of order, each waiting until `written` reaches it.
  std::map<std::uint64_t, Message> ready;
  std::vector<std::vector<std::uint8_t>> spare;  // written frames, for reuse
  std::uint64_t written = 0;
  std::uint64_t window = 1;
  std::size_t live_workers = 0;
  bool closed = false;
};

// A worker must always report, or the writer would wait for its frame.
marlet::Status develop_guarded(const DevelopFrame& develop, std::uint64_t index, std::vector<std::uint8_t>& frame) {
  try {
    return develop(index, frame);
  } catch (const std::bad_alloc&) {
    return fail("第 {} 幀記憶體不足", index);
  } catch (const std::exception& error) {
    return fail("第 {} 幀失敗：{}", index, error.what());
  }
}

void worker(Handover& hand, std::atomic<std::uint64_t>& counter, std::uint64_t frames, const DevelopFrame& develop,
            const std::atomic<bool>& cancel) {
  for (;;) {
    // The counter hands each index to exactly one worker. It keeps growing past `frames`, and any
    // index at or beyond that ends the worker.
    const std::uint64_t index = counter.fetch_add(1, std::memory_order_acq_rel);
    if (index >= frames || cancel.load(std::memory_order_acquire)) break;
    std::vector<std::uint8_t> frame;
    {
      std::unique_lock lock(hand.mutex);
      // `written` cannot pass an index that has not been posted, so the subtraction does not wrap.
      // With window 8 and written 3, indexes 3 to 10 proceed and 11 waits.
      hand.to_workers.wait(lock, [&] { return hand.closed || index - hand.written < hand.window; });
      if (hand.closed) break;
      if (!hand.spare.empty()) {
        frame = std::move(hand.spare.back());
        hand.spare.pop_back();
      }
    }
    marlet::Status developed = develop_guarded(develop, index, frame);
    const bool failed = !developed;
    {
      std::lock_guard lock(hand.mutex);
      if (hand.closed) break;
      Message message;
      if (failed)
        message.error = std::move(developed).error();
      else
        message.frame = std::move(frame);
      hand.ready.emplace(index, std::move(message));
    }
    hand.to_writer.notify_one();
    // After a failure this worker claims no more frames. The writer returns the error once it
    // reaches this index.
    if (failed) break;
  }
  {
    // Counting down lets the writer tell when no worker remains to post the frame it is waiting
    // for.
    std::lock_guard lock(hand.mutex);
    --hand.live_workers;
  }
  hand.to_writer.notify_one();
}

// Closes the hand-over and waits for every worker, whatever way the writer
// leaves; frames still waiting are dropped.
class Workers {
 public:
  explicit Workers(Handover& hand) : hand_(hand) {}
  // Clearing `ready` frees the unwritten frames. notify_all wakes workers blocked on the window so
  // they see `closed` and exit before the joins.
  ~Workers() {
    {
      std::lock_guard lock(hand_.mutex);
      hand_.closed = true;
      hand_.ready.clear();
    }
    hand_.to_workers.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  std::vector<std::thread>& threads() { return threads_; }

 private:
  Handover& hand_;
  std::vector<std::thread> threads_;
};

double seconds_since(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

}  // namespace

int write_all(int fd, const std::uint8_t* bytes, std::size_t size, const std::atomic<bool>& cancel) {
  while (size > 0) {
    const ssize_t done = ::write(fd, bytes, size);
    if (done > 0) {
      bytes += done;
      size -= static_cast<std::size_t>(done);
      continue;
    }
    if (done == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, static_cast<int>(kCancelPoll.count()));
    if (cancel.load(std::memory_order_acquire)) return ECANCELED;
  }
  return 0;
}

marlet::Result<std::uint64_t> run_pipeline(const PipelineRun& run, const DevelopFrame& develop,
                                           const std::atomic<bool>& cancel, const EventSink& events) {
  const std::uint64_t frames = run.frames;
  if (frames == 0) return 0;
  const std::uint64_t jobs = std::max<std::uint64_t>(run.jobs, 1);
  // There are never more threads than frames, but the window is sized from jobs: 5 frames with 8
  // jobs start 5 workers and give a window of 16.
  const std::uint64_t worker_count = std::min(frames, jobs);

  Handover hand;
  hand.window = kFramesPerWorker * jobs;
  hand.live_workers = worker_count;
  std::atomic<std::uint64_t> counter{0};
  // Declared after `hand` and `counter`, so it is destroyed first and joins every thread while
  // both still exist.
  Workers workers(hand);
  for (std::uint64_t w = 0; w < worker_count; ++w) {
    try {
      workers.threads().emplace_back(worker, std::ref(hand), std::ref(counter), frames, std::cref(develop),
                                     std::cref(cancel));
    } catch (const std::system_error& error) {
      // The workers that did start simply count as fewer.
      std::lock_guard lock(hand.mutex);
      // Threads that never started will never decrement live_workers, so they are removed here: 4
      // planned with a failure at w = 2 leaves 2.
      hand.live_workers -= worker_count - w;
      if (w == 0) return fail("無法啟動解碼執行緒：{}", error.what());
      break;
    }
  }

  const auto stopped = [&] {
    return cancel.load(std::memory_order_acquire) ||
           (run.output_ended != nullptr && run.output_ended->load(std::memory_order_acquire));
  };
  Clock::time_point last_progress = Clock::now();
  for (;;) {
    if (stopped()) return hand.written;
    Message message;
    {
      std::unique_lock lock(hand.mutex);
      for (;;) {
        if (auto found = hand.ready.find(hand.written); found != hand.ready.end()) {
          message = std::move(found->second);
          hand.ready.erase(found);
          break;
        }
        // Workers also leave without posting once they see the cancel flag. So a hand-over with no
        // frame and no workers after a stop counts as a cancel, not a failure.
        if (hand.live_workers == 0) {
          if (stopped()) return hand.written;
          return fail("解碼執行緒提早結束");
        }
        hand.to_writer.wait_for(lock, kCancelPoll);
        if (stopped()) return hand.written;
      }
    }
    if (message.error) return std::unexpected(std::move(*message.error));

    const int err = write_all(run.output, message.frame.data(), message.frame.size(), cancel);
    if (err != 0) {
      // write_all returns ECANCELED on cancel, which counts as a stop with the frames written so
      // far rather than as a write failure.
      if (cancel.load(std::memory_order_acquire)) return hand.written;
      return fail("寫入 ffmpeg 失敗：{}", marlet::system_error_text(err));
    }
    std::uint64_t written;
    {
      std::lock_guard lock(hand.mutex);
      written = ++hand.written;
      if (hand.spare.size() < hand.window) hand.spare.push_back(std::move(message.frame));
    }
    hand.to_workers.notify_all();

    const Clock::time_point now = Clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress).count();
    // The final frame always produces an event, so a one-frame run gives exactly one, with
    // fraction 1.0.
    if (std::max<std::int64_t>(since, 0) >= kProgressMillis || written == frames) {
      const double seconds = seconds_since(run.start, now);
      events(Json{{"event", "progress"},
                  {"fps", seconds > 0 ? static_cast<double>(written) / seconds : 0.0},
                  {"fraction", static_cast<double>(written) / static_cast<double>(frames)},
                  {"input", run.input_text}});
      last_progress = now;
    }
    if (written == frames) return frames;
  }
}

}  // namespace quenby::export_
