// Latency of `quenby serve` requests, sent over pipes as the application
// sends them, on a 4096 × 2160 kit clip. Each iteration is one request line
// and its reply; the image files are written as in real use. The work runs
// in the child, so the times are wall-clock times.
//
// The player needs a cached develop under 30 ms and a prefetched next frame
// under 60 ms to run at 24 frames per second; a fresh preview should take
// under a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testkit/src/clip.hpp"
#include "testkit/src/serve_child.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 8;

// A `quenby serve` child beside this program, and a clip and work folder
// for it; made on first use and removed at exit.
class Session {
 public:
  static Session& get() {
    static Session session;
    return session;
  }

  bool ready() const { return serve_ && serve_->started(); }
  const std::string& error() const { return error_; }
  const std::string& clip() const { return clip_; }
  const std::string& out_dir() const { return out_dir_; }

  // Sends one request line; the reply line, or none when the child is gone.
  std::optional<std::string> request(const std::string& line) { return serve_->request(line); }

  ~Session() {
    if (serve_) {
      serve_->close_input();
      serve_->wait_exit();
      serve_.reset();
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 private:
  Session() {
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "serve-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    out_dir_ = (dir_ / "out").string();
    fs::create_directory(out_dir_);
    clip_ = (dir_ / "clip.CRM").string();
    testkit::ClipSpec spec;  // 4096 × 2160, coded scene frames
    spec.frames = kFrames;
    if (const auto written = testkit::write_clip(clip_, spec); !written) {
      error_ = written.error().message();
      return;
    }
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "quenby").string();
    serve_ = std::make_unique<testkit::ServeChild>(program);
    if (!serve_->started()) error_ = "cannot start " + program;
  }

  fs::path dir_;
  std::string clip_;
  std::string out_dir_;
  std::string error_;
  std::unique_ptr<testkit::ServeChild> serve_;
};

std::string common(const char* command, int frame) {
  Session& s = Session::get();
  return std::string(R"({"cmd":")") + command + R"(","path":")" + s.clip() + R"(","out_dir":")" + s.out_dir() +
         R"(","frame":)" + std::to_string(frame);
}

// Sends one request and fails the benchmark on an error reply.
bool send(benchmark::State& state, const std::string& line) {
  Session& s = Session::get();
  if (!s.ready()) {
    state.SkipWithError(s.error().c_str());
    return false;
  }
  const std::optional<std::string> reply = s.request(line);
  if (!reply || reply->find(R"("ok":true)") == std::string::npos) {
    state.SkipWithError(reply ? reply->c_str() : "serve ended");
    return false;
  }
  return true;
}

// Each benchmark starts with one untimed request, which also makes the clip
// and the child on first use.
bool warm_up(benchmark::State& state, const std::string& line) { return send(state, line); }

void BM_ServeThumbnail480(benchmark::State& state) {
  warm_up(state, common("thumbnail", kFrames - 1) + R"(,"width":480})");
  int frame = 0;
  for (auto _ : state)
    if (!send(state, common("thumbnail", frame++ % kFrames) + R"(,"width":480})")) break;
}
BENCHMARK(BM_ServeThumbnail480)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every request another frame, no prefetch: a full decode each time.
void BM_ServeDevelopFirst(benchmark::State& state) {
  warm_up(state, common("develop", kFrames - 1) + R"(,"width":1200})");
  int frame = 0;
  for (auto _ : state)
    if (!send(state, common("develop", frame++ % kFrames) + R"(,"width":1200})")) break;
}
BENCHMARK(BM_ServeDevelopFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame with changing adjustments, as a slider drag sends them.
void BM_ServeDevelopCached(benchmark::State& state) {
  warm_up(state, common("develop", 0) + R"(,"width":1200})");
  int kelvin = 3000;
  for (auto _ : state) {
    kelvin = kelvin >= 9000 ? 3000 : kelvin + 100;
    if (!send(state, common("develop", 0) + R"(,"width":1200,"params":{"kelvin":)" + std::to_string(kelvin) + "}}"))
      break;
  }
}
BENCHMARK(BM_ServeDevelopCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// Playback: each request names the next frame, and the client shows each
// frame for 1/24 s before it asks for the next one (not timed).
void BM_ServeDevelopPrefetched(benchmark::State& state) {
  int frame = 0;
  warm_up(state, common("develop", frame) + R"(,"width":1200,"next_frame":1})");
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(41'667));
    state.ResumeTiming();
    frame = (frame + 1) % kFrames;
    if (!send(state, common("develop", frame) + R"(,"width":1200,"next_frame":)" +
                         std::to_string((frame + 1) % kFrames) + "}"))
      break;
  }
}
BENCHMARK(BM_ServeDevelopPrefetched)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* kMedium = R"(,"target":{"kind":"preset","value":"medium"},"width":1200)";

// Every request another frame: full decode, noise fit, rate control, decode
// of the result and both renderings.
void BM_ServePreviewFirst(benchmark::State& state) {
  warm_up(state, common("preview", kFrames - 1) + kMedium + "}");
  int frame = 0;
  for (auto _ : state)
    if (!send(state, common("preview", frame++ % kFrames) + kMedium + "}")) break;
}
BENCHMARK(BM_ServePreviewFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

// Panning over the same frame and target: only the renderings.
void BM_ServePreviewCropChange(benchmark::State& state) {
  warm_up(state, common("preview", 0) + kMedium + "}");
  int step = 0;
  for (auto _ : state) {
    const double x = 0.05 * (step++ % 10);
    if (!send(state, common("preview", 0) + kMedium + R"(,"crop":[)" + std::to_string(x) + ",0.1,0.5,0.5]}")) break;
  }
}
BENCHMARK(BM_ServePreviewCropChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
