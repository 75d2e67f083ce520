// The compress pipeline with the per-frame work faked: frame order, the
// bound on frames ahead of the writer, the warm-start hint, progress events,
// the log, failures and cancellation.
#include "quenby/src/compress_pipeline.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/src/clip.hpp"
#include "quenby/src/compress_testonly.hpp"

namespace quenby::compression {
namespace {

using namespace quenby::testonly;
using marlet::Result;

// A frame's new bytes as the fake work makes them: recognisably its own.
Bytes fake_bytes(std::size_t index) { return Bytes(5 + index % 7, static_cast<std::uint8_t>(index)); }

// Every field follows from the index. qp_shift runs from −1 to 3, and attempts is 0 for every
// third frame (0, 3, 6, …), which the run counts as untouched. Example: index 7 gives shift 1,
// eighth step 7, 1 attempt and a budget of 1007.
FrameOutcome fake_outcome(std::size_t index) {
  FrameOutcome outcome;
  outcome.frame_bytes = fake_bytes(index);
  outcome.qp_shift = static_cast<std::int32_t>(index % 5) - 1;
  outcome.eighth_step = static_cast<std::uint32_t>(index % 8);
  outcome.attempts = static_cast<std::uint32_t>(index % 3);
  outcome.budget = 1000 + index;
  return outcome;
}

// What the reporter received, in the order the writer called it.
struct Captured {
  std::vector<Json> events;
  std::vector<std::string> log;
};

class PipelineTest : public ::testing::Test {
 protected:
  // Rewrites the source clip, reopens it and resets the run to encode every frame with 3 jobs and
  // JSON events, capturing both reporter streams. Tests change input after calling it, because it
  // overwrites those fields. It leaves frames_in_flight and work as they were.
  void make_clip(std::uint32_t frames) {
    testkit::ClipSpec spec;
    spec.width = 64;
    spec.height = 32;
    spec.frames = frames;
    spec.mdat_align = 0;
    ASSERT_TRUE(testkit::write_clip(source_path, spec));
    auto opened = marlet::Container::open(source_path);
    ASSERT_TRUE(opened);
    clip.emplace(std::move(*opened));
    auto offsets = (*clip->video_track())->sample_offsets();
    ASSERT_TRUE(offsets);
    input.container = &*clip;
    input.output = output_path;
    input.sample_offsets = *offsets;
    input.frames_to_encode = frames;
    input.jobs = 3;
    input.json = true;
    input.cancelled = &cancelled;
    input.reporter.event = [this](const Json& event) { captured.events.push_back(event); };
    input.reporter.log = [this](std::string_view line) { captured.log.emplace_back(line); };
  }

  // The video samples of the written clip.
  std::vector<Bytes> written_samples() { return video_samples(output_path); }

  // Reads each sample at its source offset and size, for checking that copied frames come through
  // byte for byte.
  std::vector<Bytes> source_samples() {
    const marlet::Track& video = **clip->video_track();
    std::vector<Bytes> samples;
    for (std::size_t i = 0; i < input.sample_offsets.size(); ++i)
      samples.push_back(*clip->read_at(input.sample_offsets[i], video.sample_sizes[i]));
    return samples;
  }

  // A failed run must leave neither the output nor its ".partial" sibling.
  void expect_nothing_written() {
    EXPECT_FALSE(fs::exists(output_path));
    EXPECT_FALSE(fs::exists(output_path + ".partial"));
  }

  // Declared first because source_path and output_path are built from it during member
  // initialisation.
  TempDir dir;
  std::string source_path = dir.path("A001.CRM");
  std::string output_path = dir.path("B001.CRM");
  // Optional so that it can be opened after make_clip writes the file. input.container points into
  // it.
  std::optional<marlet::Container> clip;
  std::atomic<bool> cancelled{false};
  Input input;
  Captured captured;
};

// Frames with i%3 equal to 0, 1 and 2 sleep 4, 2 and 0 ms, so later frames of each triple finish
// first. The written samples must still come out in index order.
TEST_F(PipelineTest, FramesLeaveInOrderWhateverOrderTheyFinish) {
  make_clip(30);
  std::mutex mutex;
  std::vector<std::size_t> finished;
  input.work = [&](std::size_t i, std::span<const std::uint8_t> source,
                   std::optional<WarmHint>) -> Result<FrameOutcome> {
    // Later frames of each group of three finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (2 - i % 3)));
    // Workers call concurrently, so `finished` is guarded.
    std::lock_guard lock(mutex);
    finished.push_back(i);
    EXPECT_FALSE(source.empty());
    return fake_outcome(i);
  };
  const auto result = run(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(finished.size(), 30u);

  const std::vector<Bytes> samples = written_samples();
  ASSERT_EQ(samples.size(), 30u);
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i], fake_bytes(i)) << i;

  EXPECT_EQ(result->stats.frames, 30u);
  // index%5 == 0 gives −1 and index%5 == 4 gives 3.
  EXPECT_EQ(result->min_shift, -1);
  EXPECT_EQ(result->max_shift, 3);
  // Each triple adds 0 + 1 + 2 attempts, which makes 30 for 30 frames, and frames 0, 3, …, 27 make
  // 10 untouched.
  std::uint64_t attempts = 0, untouched = 0;
  for (std::size_t i = 0; i < 30; ++i) {
    attempts += i % 3;
    untouched += i % 3 == 0;
  }
  EXPECT_EQ(result->attempts, attempts);
  EXPECT_EQ(result->untouched, untouched);
  EXPECT_FALSE(cancelled);

  // The first three frames, every 25th and the last encoded one.
  ASSERT_EQ(captured.log.size(), 5u);
  // Expected log frames: 0, 1, 2, 24 and 29.
  for (const auto& [line, index] : std::vector<std::pair<std::string, int>>{{captured.log[0], 0},
                                                                            {captured.log[1], 1},
                                                                            {captured.log[2], 2},
                                                                            {captured.log[3], 24},
                                                                            {captured.log[4], 29}})
    EXPECT_TRUE(line.starts_with(fmt::format("  第 {} 幀：", index))) << line;

  // Progress: rising fractions, the last one (n − 1) / n.
  ASSERT_FALSE(captured.events.empty());
  // Starts below any fraction, so the first event passes the strictly-rising check.
  double previous = -1.0;
  for (const Json& event : captured.events) {
    EXPECT_EQ(event["event"], "progress");
    EXPECT_GT(event["fraction"].get<double>(), previous);
    EXPECT_GT(event["fps"].get<double>(), 0.0);
    previous = event["fraction"].get<double>();
  }
  // The fraction is the frame index over the frame count, so the last frame of 30 reports 29/30,
  // not 1.
  EXPECT_EQ(captured.events.back()["fraction"].get<double>(), 29.0 / 30.0);
  EXPECT_EQ(event_text(captured.events.back()).substr(0, 25), "{\"event\":\"progress\",\"fps\"");
}

// Of 30 frames only 0–9 reach the work; 10–29 must equal the source samples. Quiet mode removes
// the log but keeps the JSON progress events.
TEST_F(PipelineTest, LimitCopiesLaterFramesAndQuietWritesNoLog) {
  make_clip(30);
  input.frames_to_encode = 10;
  input.quiet = true;
  std::atomic<std::size_t> calls{0};
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
    EXPECT_LT(i, 10u);
    ++calls;
    return fake_outcome(i);
  };
  const std::vector<Bytes> source = source_samples();
  const auto result = run(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(calls, 10u);
  const std::vector<Bytes> samples = written_samples();
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(samples[i], i < 10 ? fake_bytes(i) : source[i]) << i;
  EXPECT_EQ(result->stats.frames, 30u);
  EXPECT_TRUE(captured.log.empty());
  EXPECT_EQ(captured.events.back()["fraction"].get<double>(), 29.0 / 30.0);
}

// 12 frames with 5 encoded and JSON off: log lines for frames 0, 1, 2 and 4, and no events.
TEST_F(PipelineTest, LogEndsAtTheLastEncodedFrame) {
  make_clip(12);
  input.frames_to_encode = 5;
  input.json = false;
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) {
    return Result<FrameOutcome>(fake_outcome(i));
  };
  ASSERT_TRUE(run(input));
  ASSERT_EQ(captured.log.size(), 4u);
  EXPECT_TRUE(captured.log[3].starts_with("  第 4 幀："));
  EXPECT_TRUE(captured.events.empty());
}

// With nothing to encode, the output is byte-identical to the source and no shift range exists.
// Progress still reaches 11/12.
TEST_F(PipelineTest, NothingToEncodeKeepsEveryByte) {
  make_clip(12);
  input.frames_to_encode = 0;
  input.work = [&](std::size_t, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
    ADD_FAILURE() << "no frame is worked on";
    return marlet::fail("no");
  };
  const auto result = run(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_bytes_testonly(output_path), read_bytes_testonly(source_path));
  EXPECT_EQ(result->min_shift, std::nullopt);
  EXPECT_TRUE(captured.log.empty());
  ASSERT_FALSE(captured.events.empty());
  EXPECT_EQ(captured.events.back()["fraction"].get<double>(), 11.0 / 12.0);
}

// Frame 9 fails before frame 7 does, yet the error reported is frame 7's, the lowest failing
// index.
TEST_F(PipelineTest, TheLowestFailingFrameIsReported) {
  make_clip(30);
  std::mutex mutex;
  std::set<std::size_t> done;
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
    if (i == 7) {
      // Frames 8 and 9 arrive first.
      const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
      while (std::chrono::steady_clock::now() < until) {
        {
          std::lock_guard lock(mutex);
          if (done.contains(8) && done.contains(9)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return marlet::fail("第 7 幀壞了");
    }
    std::lock_guard lock(mutex);
    done.insert(i);
    if (i == 9) return marlet::fail("第 9 幀也壞了");
    return fake_outcome(i);
  };
  const auto result = run(input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "第 7 幀壞了");
  EXPECT_TRUE(cancelled);
  expect_nothing_written();
}

// With 2 jobs the bound is 2 × 2 frames from the writer's next frame, 0, so only indices 1–3 may
// start while frame 0 is unfinished.
TEST_F(PipelineTest, WorkersStayABoundedDistanceAheadOfTheWriter) {
  make_clip(40);
  input.jobs = 2;  // at most 2 × 2 frames from the writer's next one
  std::atomic<bool> first_done{false};
  std::atomic<std::size_t> highest_while_waiting{0};
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
    if (i == 0) {
      // Holds the writer at frame 0 until the other worker has reached the
      // bound, then long enough for an unbounded run to race past it.
      const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
      while (highest_while_waiting < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // After the bound is reached, frame 0 holds the writer for another 300 ms, so a run without
      // the bound would have time to take index 4 or later.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      first_done = true;
    } else if (!first_done) {
      std::size_t seen = highest_while_waiting;
      // Raises the recorded maximum only when i is higher. On failure, compare_exchange_weak
      // reloads `seen`, and the loop stops once another thread has stored something at least as
      // high.
      while (i > seen && !highest_while_waiting.compare_exchange_weak(seen, i)) {}
    }
    return fake_outcome(i);
  };
  ASSERT_TRUE(run(input));
  EXPECT_EQ(highest_while_waiting, 3u);
  EXPECT_EQ(written_samples().size(), 40u);
}

TEST_F(PipelineTest, NoMoreFramesInFlightThanAllowed) {
  struct Case {
    std::size_t jobs, in_flight, most;
  };
  // Each case is {jobs, frames_in_flight, expected peak}: 0 means one frame per worker, and a
  // limit above the worker count has no effect.
  for (const Case c : {Case{4, 2, 2}, Case{3, 0, 3}, Case{2, 5, 2}, Case{3, 1, 1}}) {
    SCOPED_TRACE(fmt::format("jobs {}, frames in flight {}", c.jobs, c.in_flight));
    // Removes the previous case's output before make_clip rewrites and reopens the source.
    fs::remove(output_path);
    make_clip(24);
    input.jobs = c.jobs;
    input.frames_in_flight = c.in_flight;
    std::atomic<std::size_t> working{0}, most{0};
    input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
      // `working` counts calls in progress and `most` keeps its peak. The 15 ms and 3 ms sleeps
      // make calls overlap.
      const std::size_t now = ++working;
      std::size_t seen = most;
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 15 : 3));
      --working;
      return fake_outcome(i);
    };
    ASSERT_TRUE(run(input));
    EXPECT_LE(most, c.most);  // a slow machine may start workers late, never more at once
    EXPECT_GE(most, 1u);
    EXPECT_EQ(written_samples().size(), 24u);
  }
}

// One job makes the calls sequential, so each hint comes from the frame just before. Frames 2 and
// 3 tried no candidates and leave the hint alone. Trace: frame 1 gets {10,0}, frame 2 gets {11,1},
// frames 3 and 4 still get {11,1}, and frame 5 gets {14,4}.
TEST_F(PipelineTest, HintIsTheLatestOutcomeThatTriedCandidates) {
  make_clip(6);
  input.jobs = 1;
  std::vector<std::optional<WarmHint>> given;
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint> hint) -> Result<FrameOutcome> {
    given.push_back(hint);
    FrameOutcome outcome = fake_outcome(i);
    outcome.qp_shift = static_cast<std::int32_t>(10 + i);
    outcome.eighth_step = static_cast<std::uint32_t>(i);
    outcome.attempts = i == 2 || i == 3 ? 0 : 4;  // frames 2 and 3 were within budget
    return outcome;
  };
  ASSERT_TRUE(run(input));
  ASSERT_EQ(given.size(), 6u);
  EXPECT_FALSE(given[0].has_value());
  const std::pair<int, unsigned> expected[] = {{10, 0}, {11, 1}, {11, 1}, {11, 1}, {14, 4}};
  for (std::size_t i = 1; i < 6; ++i) {
    ASSERT_TRUE(given[i].has_value()) << i;
    EXPECT_EQ(given[i]->shift, expected[i - 1].first) << i;
    EXPECT_EQ(given[i]->eighth_step, expected[i - 1].second) << i;
  }
}

// One job, so `worked` needs no lock. Setting the flag during frame 3 lets that frame finish, and
// frame 4 never starts.
TEST_F(PipelineTest, CancelStopsAtTheNextFrame) {
  make_clip(30);
  input.jobs = 1;
  std::vector<std::size_t> worked;
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
    worked.push_back(i);
    if (i == 3) cancelled = true;  // as the interrupt handler does
    return fake_outcome(i);
  };
  const auto result = run(input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "已取消");
  // The frame in hand is finished; no later one is started.
  EXPECT_EQ(worked, (std::vector<std::size_t>{0, 1, 2, 3}));
  expect_nothing_written();
}

// With the flag set before the run, the result is the cancelled error and no file is created.
TEST_F(PipelineTest, CancelBeforeAnythingWritesNothing) {
  make_clip(12);
  cancelled = true;
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) {
    return Result<FrameOutcome>(fake_outcome(i));
  };
  const auto result = run(input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "已取消");
  expect_nothing_written();
}

// An exception from the work, std::bad_alloc here, becomes an error naming that frame.
TEST_F(PipelineTest, AThrowingFrameBecomesThatFramesError) {
  make_clip(12);
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
    if (i == 4) throw std::bad_alloc();
    return fake_outcome(i);
  };
  const auto result = run(input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "第 4 幀：記憶體不足");
  expect_nothing_written();
}

// The output folder does not exist, so the rewriter fails to create the file, sets the flag, and
// the workers stop long before all 12 frames.
TEST_F(PipelineTest, RewriterFailureStopsTheWorkers) {
  make_clip(12);
  input.output = dir.path("missing-folder/B001.CRM");
  std::atomic<std::size_t> calls{0};
  input.work = [&](std::size_t i, std::span<const std::uint8_t>, std::optional<WarmHint>) -> Result<FrameOutcome> {
    ++calls;
    return fake_outcome(i);
  };
  const auto result = run(input);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("建不了 ")) << result.error().message();
  EXPECT_TRUE(cancelled);
  // Workers ran ahead at most their bound before they were stopped.
  EXPECT_LE(calls, 2 * 3 + 3u);
}

// min(jobs, max(N, 1)): (4, 100) → 4, (4, 2) → 2, and (4, 0) → 1.
TEST(PipelineParts, WorkerCount) {
  EXPECT_EQ(worker_count(4, 100), 4u);
  EXPECT_EQ(worker_count(4, 2), 2u);
  EXPECT_EQ(worker_count(4, 0), 1u);
  EXPECT_EQ(worker_count(1, 0), 1u);
}

// 200 ms is inclusive, and 199 999 µs is not enough. A negative elapsed time is due only on the
// last frame.
TEST(PipelineParts, ProgressDue) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(progress_due(milliseconds(199), false));
  EXPECT_TRUE(progress_due(milliseconds(200), false));
  EXPECT_FALSE(progress_due(std::chrono::microseconds(199999), false));
  EXPECT_TRUE(progress_due(milliseconds(0), true));
  EXPECT_FALSE(progress_due(milliseconds(-500), false));
  EXPECT_TRUE(progress_due(milliseconds(-500), true));
}

// The first case shows the budget and the cap level, and fps is rounded to two places (12.345 →
// "12.35"). The second sets measured_sigma and leaves cap_level at its default; it shows σ to
// three places instead of the budget and no cap clause. An eighth step of 0 prints as "+0/8".
TEST(PipelineParts, LogLine) {
  Done size{};
  size.source_size = 2000;
  size.outcome.frame_bytes.assign(1100, 0);
  size.outcome.budget = 1100;
  size.outcome.qp_shift = 3;
  size.outcome.eighth_step = 5;
  size.outcome.cap_level = 12;
  size.outcome.attempts = 6;
  EXPECT_EQ(log_line(7, size, 12.345),
            "  第 7 幀：2000 → 1100 bytes（預算 1100），QP +3 +5/8，上限 12，試 6 個候選，12.35 fps\n");

  Done sigma{};
  sigma.source_size = 900;
  sigma.outcome.frame_bytes.assign(400, 0);
  sigma.outcome.measured_sigma = 0.79951;
  sigma.outcome.budget = 900;
  sigma.outcome.qp_shift = 9;
  sigma.outcome.attempts = 4;
  EXPECT_EQ(log_line(0, sigma, 3.0), "  第 0 幀：900 → 400 bytes（σ 0.800），QP +9 +0/8，試 4 個候選，3.00 fps\n");
}

}  // namespace
}  // namespace quenby::compression
