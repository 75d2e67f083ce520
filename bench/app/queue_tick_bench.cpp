// Main-thread CPU of one progress report of a running job, with 1,000 clips
// queued and the whole application listening: the shell as it starts (main
// window with its list, settings and bottom bars, thumbnails, watch manager)
// plus one preview window. The engine is a fake whose job only hands back its
// progress callback; each iteration reports once and lets the event loop
// deliver it. With argument 1 the windows are shown and repaint; with 0 they
// are hidden, which leaves the listeners' own work. Run offscreen:
//
//   QT_QPA_PLATFORM=offscreen vantoc-queue-tick-bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "KestruneApp/KestruneApp.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

using bench::spinUntil;

constexpr int kClips = 1000;

// Probes nothing; a job parks until cancelled and lends out its progress
// callback so the benchmark can report from the main thread.
class TickEngine final : public CompressionEngine {
 public:
  EngineResult<QString> version() const override { return QStringLiteral("bench"); }
  EngineResult<ClipInfo> probe(const QUrl&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("not probed here")));
  }
  EngineResult<TranscodeResult> transcode(const TranscodeJob&, CancellationToken& cancellation,
                                          const ProgressHandler& progress) const override {
    {
      std::lock_guard lock(mutex_);
      progress_ = progress;
    }
    while (!cancellation.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex_);
    progress_ = nullptr;
    return std::unexpected(EngineError::cancelled());
  }

  ProgressHandler handler() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  mutable std::mutex mutex_;
  mutable ProgressHandler progress_;
};

struct Scene {
  std::shared_ptr<TickEngine> engine = std::make_shared<TickEngine>();
  std::unique_ptr<KestruneApp> shell;
  ProgressHandler report;
  std::atomic<qint64> ticks{0};

  Scene() {
    KestruneApp::Options options;
    options.locateEngines = false;
    options.engine = engine;
    options.previewEngine = std::make_shared<testing::GatedPreviewEngine>();
    options.thumbnailEngine = std::make_shared<testing::GatedPreviewEngine>();
    options.singleInstance = false;
    options.handleSignals = false;
    options.watchFolders = true;
    options.trayAvailable = false;
    options.store = std::make_shared<MemoryStore>();
    shell = std::make_unique<KestruneApp>(options);
    shell->start();

    CompressionQueue& queue = *shell->services().queue;
    // Every report passes the throttle: the monotonic clock leaps a second
    // each time it is read.
    queue.setClock({[this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++ticks)); },
                    [] { return QDateTime::currentDateTime(); }});
    QList<QueueItem> items;
    for (int i = 0; i < kClips; ++i) {
      QueueItem item = QueueItem::manual(
          QUrl::fromLocalFile(QStringLiteral("/bench/clips/A%1_C001.CRM").arg(i, 4, 10, QLatin1Char('0'))));
      ClipInfo info;
      info.width = 6144;
      info.height = 3240;
      info.fps = 25;
      info.frames = 250;
      info.fileBytes = 4'000'000'000;
      info.videoBytes = 3'900'000'000;
      info.codestreamBytes = 3'800'000'000;
      info.codec = ClipCodec::crm;
      item.info = info;
      item.state = QueueItem::State::ready();
      items.append(item);
    }
    queue.setItems_testonly(items);
    shell->windows().showPreview(items.at(kClips / 2).source);
    queue.start();
    if (!spinUntil([&] { return static_cast<bool>(engine->handler()); })) {
      std::fprintf(stderr, "the job never started\n");
      std::abort();
    }
    report = engine->handler();
    spinUntil([] { return false; }, 300);  // lets start-up settle
    for (QWidget* window : QApplication::topLevelWidgets()) window->setProperty("bench.window", window->isVisible());
  }

  ~Scene() {
    shell->services().queue->stop();
    spinUntil([&] { return !shell->services().queue->isRunning(); });
  }
};

// Built on first use, ended before the application.
std::unique_ptr<Scene> scene;

void BM_ProgressTick(benchmark::State& state) {
  if (!scene) scene = std::make_unique<Scene>();
  const bool painted = state.range(0) != 0;
  // Only the windows that start-up showed (the main and the preview window).
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->property("bench.window").toBool()) window->setVisible(painted);
  }
  spinUntil([] { return false; }, 200);
  const CompressionQueue& queue = *scene->shell->services().queue;
  qint64 frame = 0;
  const auto fraction = [&] { return static_cast<double>(frame % 1000) / 1000.0; };
  for (auto _ : state) {
    ++frame;
    scene->report(TranscodeProgress{fraction(), 24.0});
    // The report is a posted task; the 0 ms timers and repaints it causes
    // run on the following turns.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  }
  const auto progress = queue.items().first().state.progress();
  if (!progress || progress->fraction != fraction()) state.SkipWithError("a report did not arrive");
}
BENCHMARK(BM_ProgressTick)->ArgName("painted")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  kestrune::KestruneApp::setApplicationNames();
  QApplication app(argc, argv);
  kestrune::KeyValueStore::setStandard(std::make_shared<kestrune::MemoryStore>());
  kestrune::AppLanguage::shared().setChoice(kestrune::AppLanguage::Choice::english);
  kestrune::KestruneApp::widenBackgroundPool();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestrune::scene.reset();
  return 0;
}
