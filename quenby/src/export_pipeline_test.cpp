/*
 * Runs run_pipeline against real pipes whose read end a Sink thread drains. The develop callbacks
 * fill frame i with byte value i, so the output can be compared with frames_text. The tests cover
 * in-order output from uneven workers, failed and throwing frames, a closed read end, and cancel
 * set before the run, during development and while the writer waits for room. They also cover the
 * bound on frames held at once, buffer reuse, and write_all on blocking and non-blocking
 * descriptors.
 */
#include "quenby/src/export_pipeline.hpp"

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace quenby::export_ {
namespace {

constexpr std::size_t kFrameBytes = 24;

// A pipe whose read end is drained by a thread into `bytes`.
class Sink {
 public:
  explicit Sink(bool nonblocking = true) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    // Non-blocking by default, so write_all goes through its wait-for-room path.
    if (nonblocking) ::fcntl(write_, F_SETFL, O_NONBLOCK);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(read_, buffer, sizeof buffer);
        // Stops at end of file, which comes once the write end is closed, or on a read error.
        if (got <= 0) break;
        bytes_.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  ~Sink() {
    close_write();
    if (reader_.joinable()) reader_.join();
    ::close(read_);
  }
  int fd() const { return write_; }
  // Everything written, once the writer is done.
  const std::string& bytes() {
    // Closing the write end gives the reader end of file, so the join returns with every written
    // byte in bytes_.
    close_write();
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }

 private:
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  int read_ = -1, write_ = -1;
  std::thread reader_;
  std::string bytes_;
};

// Frame i is kFrameBytes bytes of value i.
std::string frames_text(std::uint64_t count) {
  std::string text;
  for (std::uint64_t i = 0; i < count; ++i) text.append(kFrameBytes, static_cast<char>(i));
  return text;
}

marlet::Status fill(std::uint64_t index, std::vector<std::uint8_t>& frame) {
  frame.assign(kFrameBytes, static_cast<std::uint8_t>(index));
  return {};
}

struct Events {
  std::mutex mutex;
  std::vector<Json> list;
  EventSink sink() {
    return [this](const Json& event) {
      std::lock_guard lock(mutex);
      list.push_back(event);
    };
  }
};

PipelineRun make_run(std::uint64_t frames, std::uint64_t jobs, int fd) {
  // output_ended stays null, so only `cancel` can stop these runs.
  return {frames, jobs, "clip.CRM", std::chrono::steady_clock::now(), fd};
}

class ExportPipeline : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of ending the
  // test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  std::atomic<bool> cancel{false};
  Events events;
};

TEST_F(ExportPipeline, OneFrameGivesOneFinalProgressEvent) {
  // jobs 0 is raised to one worker, and 4 is cut to one by the single frame. Because the last
  // frame always emits, exactly one event is expected.
  for (std::uint64_t jobs : {0u, 1u, 4u}) {
    Sink sink;
    Events seen;
    const auto written = run_pipeline(make_run(1, jobs, sink.fd()), fill, cancel, seen.sink());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, 1u);
    EXPECT_EQ(sink.bytes(), frames_text(1));
    ASSERT_EQ(seen.list.size(), 1u);
    EXPECT_EQ(seen.list[0]["event"], "progress");
    EXPECT_EQ(seen.list[0]["fraction"], 1.0);
    EXPECT_EQ(seen.list[0]["input"], "clip.CRM");
    EXPECT_TRUE(seen.list[0]["fps"].is_number_float());
  }
}

TEST_F(ExportPipeline, FramesArriveOutOfOrderAndLeaveInOrder) {
  struct Case {
    std::uint64_t frames, jobs;
  };
  for (const Case c : {Case{20, 4}, Case{5, 8}, Case{30, 1}, Case{64, 3}}) {
    Sink sink;
    Events seen;
    // Frames whose index is a multiple of 3 are slow, so later ones overtake them.
    const DevelopFrame uneven = [](std::uint64_t index, std::vector<std::uint8_t>& frame) {
      if (index % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return fill(index, frame);
    };
    const auto written = run_pipeline(make_run(c.frames, c.jobs, sink.fd()), uneven, cancel, seen.sink());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, c.frames);
    EXPECT_EQ(sink.bytes(), frames_text(c.frames));
    ASSERT_FALSE(seen.list.empty());
    EXPECT_EQ(seen.list.back()["fraction"], 1.0);
    // Events are emitted only after a frame is written, so each fraction is larger than the one
    // before.
    for (std::size_t i = 1; i < seen.list.size(); ++i)
      EXPECT_LT(seen.list[i - 1]["fraction"].get<double>(), seen.list[i]["fraction"].get<double>());
  }
}

TEST_F(ExportPipeline, FailedFrameStopsAfterTheFramesBeforeIt) {
  Sink sink;
  std::atomic<int> later_errors{0};
  const DevelopFrame broken = [&](std::uint64_t index, std::vector<std::uint8_t>& frame) -> marlet::Status {
    if (index == 7) return marlet::fail("frame seven is damaged");
    // The writer reaches index 7 first in frame order, so only its error is reported, whatever
    // later frames return.
    if (index > 7 && index % 2 == 0) {
      ++later_errors;
      return marlet::fail("a later frame is damaged too");
    }
    return fill(index, frame);
  };
  const auto written = run_pipeline(make_run(20, 4, sink.fd()), broken, cancel, events.sink());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "frame seven is damaged");
  EXPECT_EQ(sink.bytes(), frames_text(7));
}

TEST_F(ExportPipeline, ThrowingDevelopIsAFailedFrame) {
  Sink sink;
  const DevelopFrame throwing = [](std::uint64_t index, std::vector<std::uint8_t>& frame) -> marlet::Status {
    // develop_guarded turns the bad_alloc into a failed frame, so the writer still receives a
    // message for index 2.
    if (index == 2) throw std::bad_alloc();
    return fill(index, frame);
  };
  const auto written = run_pipeline(make_run(6, 2, sink.fd()), throwing, cancel, events.sink());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "第 2 幀記憶體不足");
  EXPECT_EQ(sink.bytes(), frames_text(2));
}

TEST_F(ExportPipeline, BrokenPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const auto written = run_pipeline(make_run(3, 2, fds[1]), fill, cancel, events.sink());
  ::close(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "寫入 ffmpeg 失敗：Broken pipe (os error 32)");
}

TEST_F(ExportPipeline, CancelStopsAtTheNextFrame) {
  Sink sink;
  // Set before the run: the writer checks the flag before waiting for frame 0, so nothing is
  // written and the run still succeeds.
  cancel = true;
  const auto none = run_pipeline(make_run(10, 2, sink.fd()), fill, cancel, events.sink());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(sink.bytes().empty());
}

TEST_F(ExportPipeline, CancelSeenByTheWorkersIsACancelNotAnEarlyEnd) {
  // Repeated because whether the workers or the writer see the flag first depends on timing.
  // Either way the result is a success holding a prefix of the frames.
  for (int round = 0; round < 20; ++round) {
    Sink sink;
    cancel = false;
    const DevelopFrame develop = [&](std::uint64_t index, std::vector<std::uint8_t>& frame) {
      if (index == 3) cancel = true;
      return fill(index, frame);
    };
    const auto written = run_pipeline(make_run(50, 3, sink.fd()), develop, cancel, events.sink());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_LT(*written, 50u);
    EXPECT_EQ(sink.bytes(), frames_text(*written));
  }
}

TEST_F(ExportPipeline, CancelWhileFfmpegStopsReading) {
  // A reader that never reads: the writer waits for room and notices the flag.
  int fds[2];
  // Non-blocking and never read, so the first 1 MiB frame fills the pipe and write_all waits for
  // room in 50 ms steps.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const DevelopFrame big = [](std::uint64_t index, std::vector<std::uint8_t>& frame) {
    frame.assign(1 << 20, static_cast<std::uint8_t>(index));
    return marlet::Status{};
  };
  std::thread flip([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  // The cancel after 100 ms makes write_all return ECANCELED in the middle of frame 0, so no whole
  // frame is counted.
  const auto written = run_pipeline(make_run(5, 2, fds[1]), big, cancel, events.sink());
  flip.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
}

TEST_F(ExportPipeline, FramesHeldAtOnceAreBounded) {
  Sink sink;
  const std::uint64_t jobs = 4;
  std::atomic<bool> first_done{false};
  std::atomic<std::uint64_t> highest_started{0};
  std::atomic<int> reused{0};
  const DevelopFrame develop = [&](std::uint64_t index, std::vector<std::uint8_t>& frame) {
    // A buffer that already has a frame's capacity came from the writer's spare list.
    if (frame.capacity() >= kFrameBytes) ++reused;
    // Frame 0 is held for 200 ms, so the writer stays at 0 while the other workers run ahead only
    // as far as the window allows.
    if (index == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      first_done = true;
    } else if (!first_done) {
      std::uint64_t seen = highest_started.load();
      while (index > seen && !highest_started.compare_exchange_weak(seen, index)) {}
    }
    return fill(index, frame);
  };
  const auto written = run_pipeline(make_run(100, jobs, sink.fd()), develop, cancel, events.sink());
  ASSERT_TRUE(written);
  EXPECT_EQ(sink.bytes(), frames_text(100));
  // While frame 0 is slow, no worker runs further ahead than the window.
  EXPECT_LT(highest_started.load(), kFramesPerWorker * jobs);
  // Written frames' buffers come back to the workers.
  EXPECT_GT(reused.load(), 0);
}

TEST(ExportWriteAll, BlockingAndNonBlocking) {
  std::atomic<bool> never{false};
  // The non-blocking round fills the pipe, so write_all must take its EAGAIN and poll path to
  // finish.
  for (const bool nonblocking : {false, true}) {
    Sink sink(nonblocking);
    const std::string text(300000, 'x');  // larger than a pipe's buffer
    EXPECT_EQ(write_all(sink.fd(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), never), 0);
    EXPECT_EQ(sink.bytes(), text);
  }
}

}  // namespace
}  // namespace quenby::export_
