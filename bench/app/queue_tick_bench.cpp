// Main-thread CPU of queue operations with the whole application listening:
// the shell as it starts (main window with its list, hidden grid, settings and
// bottom bars, thumbnails, watch manager).
//
// BM_ProgressTick: one progress report of a running job, with 1,000 clips
// queued and one preview window open. The engine is a fake whose job only
// hands back its progress callback; each iteration reports once and lets the
// event loop deliver it. With argument 1 the windows are shown and repaint;
// with 0 they are hidden, which leaves the listeners' own work.
//
// BM_ClearFinishedInterleaved/N: Clear Finished over N clips of which every
// other one is finished (done or failed), so the finished ones stand apart,
// as in a batch with some failed clips; the main window is shown.
//
// BM_NameFormatKeystroke/N: one key typed into the settings bar's name field
// (a letter, then Backspace, in turn) with N ready clips queued beside their
// originals, the clips being files on disk; the main window is shown and the
// field has the keyboard.
//
// BM_ProbeResults/N: one probe result with N clips queued beside their
// originals (File > Add... with a folder of N clip files), as the engine
// gives them: one answer at a time, about 90 ms apart, each its own event.
// All but the last 100 clips are probed before measuring; each iteration
// waits the engine's 90 ms (sleeping), lets one probe answer and turns the
// event loop until the list has painted the probed row, which is kept in
// view. The CPU time is the main thread's.
//
// BM_ProbeResultsFromChildren/N: the same, with each measured answer coming
// from a real child process started through the application's launcher (the
// probe starts /bin/true and answers once it has exited), in a process that holds
// 64 MiB more of written memory, as the application does once its previews
// and pictures are loaded: what starting a child costs the main thread.
//
// BM_PlanCollidingNames/N: N probed clips beside their originals, the clips
// being files on disk, whose name format gives every clip the same name
// ("Take", then "Shot" in turn), so each takes the next free suffix; the
// main window is shown. One iteration is the change of the format until the
// list has painted the names planned.
//
// Run offscreen:
//
//   QT_QPA_PLATFORM=offscreen vantoc-queue-tick-bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPointer>
#include <QTest>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "bench_support.h"
#include "KestruneApp/KestruneApp.h"
#include "app_shell.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/engine/ChildProcess.h"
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

using Shell = bench::AppShell;

// `count` probed, ready 4K clips in `folder`.
QList<QueueItem> readyClips(int count, const QString& folder = QStringLiteral("/bench/clips")) {
  QList<QueueItem> items;
  items.reserve(count);
  for (int i = 0; i < count; ++i) {
    QueueItem item = QueueItem::manual(
        QUrl::fromLocalFile(folder + QStringLiteral("/A%1_C001.CRM").arg(i, 4, 10, QLatin1Char('0'))));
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
  return items;
}

struct Scene {
  std::shared_ptr<TickEngine> engine = std::make_shared<TickEngine>();
  std::unique_ptr<Shell> shell;
  ProgressHandler report;
  std::atomic<qint64> ticks{0};

  Scene() {
    shell = std::make_unique<Shell>(engine);
    CompressionQueue& queue = shell->queue();
    // Every report passes the throttle: the monotonic clock leaps a second
    // each time it is read.
    queue.setClock({[this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++ticks)); },
                    [] { return QDateTime::currentDateTime(); }});
    const QList<QueueItem> items = readyClips(kClips);
    queue.setItems_testonly(items);
    shell->app->windows().showPreview(items.at(kClips / 2).source);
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
    shell->queue().stop();
    spinUntil([&] { return !shell->queue().isRunning(); });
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
  const CompressionQueue& queue = scene->shell->queue();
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

std::unique_ptr<Shell> clearShell;

void BM_ClearFinishedInterleaved(benchmark::State& state) {
  scene.reset();  // one shell at a time
  if (!clearShell) clearShell = std::make_unique<Shell>(std::make_shared<TickEngine>());
  CompressionQueue& queue = clearShell->queue();
  const int count = static_cast<int>(state.range(0));
  QList<QueueItem> items = readyClips(count);
  for (int i = 0; i < count; i += 2) {
    items[i].state = i % 4 == 0 ? QueueItem::State::done(TranscodeResult{4'000'000'000, 2'000'000'000, 250, 3.0, 40.0,
                                                                         QStringLiteral("bench")})
                                : QueueItem::State::failed(QStringLiteral("bench"));
  }
  for (auto _ : state) {
    state.PauseTiming();
    queue.setItems_testonly({});
    queue.setItems_testonly(items);
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    state.ResumeTiming();
    queue.clearFinished();
    // What the removal posted (repaints, 0 ms timers) runs on the following turns.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  }
  if (queue.items().size() != count / 2) state.SkipWithError("the finished clips stayed");
  queue.setItems_testonly({});
}
BENCHMARK(BM_ClearFinishedInterleaved)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

std::unique_ptr<Shell> nameShell;

void BM_NameFormatKeystroke(benchmark::State& state) {
  scene.reset();  // one shell at a time
  clearShell.reset();
  if (!nameShell) nameShell = std::make_unique<Shell>(std::make_shared<TickEngine>());
  CompressionQueue& queue = nameShell->queue();
  const int count = static_cast<int>(state.range(0));
  QTemporaryDir dir;
  for (int i = 0; i < count; ++i) {
    QFile file(dir.filePath(QStringLiteral("A%1_C001.CRM").arg(i, 4, 10, QLatin1Char('0'))));
    if (!file.open(QIODevice::WriteOnly)) return state.SkipWithError("no clip file");
  }
  queue.setNameFormat(FileNameFormat(QStringLiteral("%o_%L%F")));
  queue.setLocation(OutputLocation::sameFolder());
  queue.setItems_testonly(readyClips(count, dir.path()));
  SettingsBar* bar = nullptr;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    if (auto* found = window->findChild<SettingsBar*>()) bar = found;
  }
  if (!bar) return state.SkipWithError("no settings bar");
  QLineEdit* field = bar->nameField();
  QWidget* window = field->window();
  window->activateWindow();
  spinUntil([&] { return field->isVisible() && window->isActiveWindow(); });
  spinUntil([] { return false; }, 300);  // the first plan, the pictures asked for
  field->setFocus(Qt::MouseFocusReason);
  field->end(false);
  if (!spinUntil([&] { return field->hasFocus(); }, 5000)) return state.SkipWithError("the field has no keyboard");
  qint64 keys = 0;
  for (auto _ : state) {
    QTest::keyClick(field, ++keys % 2 ? Qt::Key_X : Qt::Key_Backspace);
    // What the key posted (repaints, 0 ms timers) runs on the following turns.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  }
  QTest::keyClick(field, Qt::Key_Return);
  spinUntil([] { return false; }, 100);
  if (queue.nameFormat().templateText() != field->text()) state.SkipWithError("the format was not stored");
  queue.setItems_testonly({});
  queue.setLocation(OutputLocation::subfolder());
  spinUntil([] { return false; }, 100);
}
BENCHMARK(BM_NameFormatKeystroke)->Arg(500)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

// Counts the paint events of one widget and where they painted.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
  ~PaintWatch() override {
    if (widget_) widget_->removeEventFilter(this);
  }
  qint64 count() const { return count_; }
  const QRegion& last() const { return last_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && event->type() == QEvent::Paint) {
      ++count_;
      last_ = static_cast<QPaintEvent*>(event)->region();
    }
    return false;
  }

 private:
  QPointer<QWidget> widget_;
  qint64 count_ = 0;
  QRegion last_;
};

// Runs the event loop, sleeping while nothing happens, until `done` holds or
// `ms` have passed; a sleeping main thread spends no CPU.
bool waitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  QTimer wake;
  wake.start(50);
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Sleeps in the event loop for `ms`: timers due meanwhile run.
void idle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

QueueList* shownList() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    if (auto* found = window->findChild<QueueList*>()) return found;
  }
  return nullptr;
}

// Answers each probe once the benchmark lets it: a 4K clip whose size varies
// a little from clip to clip, as real clips do. Once told to, each probe
// first runs /bin/true as a child and waits for its end.
class PacedProbeEngine final : public CompressionEngine {
 public:
  EngineResult<QString> version() const override { return QStringLiteral("bench"); }
  EngineResult<ClipInfo> probe(const QUrl&) const override {
    permits_.acquire();
    if (throughChild_.load()) {
      ChildProcess::Options options;
      options.program = QStringLiteral("/bin/true");
      options.output = ChildProcess::Stream::null;
      options.error = ChildProcess::Stream::null;
      ChildProcess child;
      if (auto started = child.start(options); !started) {
        ++childFailures_;
        return std::unexpected(EngineError::failed(started.error()));
      }
      if (!child.wait().exitedWith(0)) {
        ++childFailures_;
        return std::unexpected(EngineError::failed(QStringLiteral("the child failed")));
      }
    }
    const qint64 n = answered_++;
    ClipInfo info;
    info.width = 6144;
    info.height = 3240;
    info.fps = 25;
    info.frames = 250;
    info.fileBytes = 4'000'000'000 + (n % 97) * 10'000'000;
    info.videoBytes = info.fileBytes - 100'000'000;
    info.codestreamBytes = info.videoBytes - 100'000'000;
    info.codec = ClipCodec::crm;
    return info;
  }
  EngineResult<TranscodeResult> transcode(const TranscodeJob&, CancellationToken&,
                                          const ProgressHandler&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("not run here")));
  }

  void let(std::ptrdiff_t count) const { permits_.release(count); }
  void startChildren() { throughChild_ = true; }
  qint64 childFailures() const { return childFailures_; }

 private:
  std::atomic<bool> throughChild_{false};
  mutable std::atomic<qint64> childFailures_{0};
  mutable std::counting_semaphore<> permits_{0};
  mutable std::atomic<qint64> answered_{0};
};

std::shared_ptr<PacedProbeEngine> probeEngine;
std::unique_ptr<Shell> probeShell;

// Memory the process holds and has written, kept until it ends.
std::unique_ptr<char[]> ballast;

void probeResults(benchmark::State& state, bool throughChildren) {
  scene.reset();  // one shell at a time
  clearShell.reset();
  nameShell.reset();
  if (probeEngine) probeEngine->let(1'000'000);  // the last shell's probes end
  probeShell.reset();
  if (throughChildren && !ballast) {
    constexpr std::size_t kBallast = std::size_t(64) << 20;
    ballast = std::make_unique<char[]>(kBallast);
    std::memset(ballast.get(), 0x5a, kBallast);
    benchmark::DoNotOptimize(ballast.get());
  }
  probeEngine = std::make_shared<PacedProbeEngine>();
  probeShell = std::make_unique<Shell>(probeEngine);
  CompressionQueue& queue = probeShell->queue();
  const int count = static_cast<int>(state.range(0));
  constexpr int kMeasured = 100;
  QTemporaryDir dir;
  for (int i = 0; i < count; ++i) {
    QFile file(dir.filePath(QStringLiteral("A%1_C001.CRM").arg(i, 4, 10, QLatin1Char('0'))));
    if (!file.open(QIODevice::WriteOnly)) return state.SkipWithError("no clip file");
  }
  queue.setLocation(OutputLocation::sameFolder());
  QueueList* list = shownList();
  if (!list) return state.SkipWithError("no queue list");
  const auto probed = [&](int n) {
    if (queue.items().size() != count) return false;
    for (int i = 0; i < n; ++i) {
      if (!queue.items().at(i).state.is(QueueItem::State::Kind::ready)) return false;
    }
    return true;
  };
  queue.add({QUrl::fromLocalFile(dir.path())});
  probeEngine->let(count - kMeasured);
  if (!waitUntil([&] { return probed(count - kMeasured); }, 600'000))
    return state.SkipWithError("the first probes did not arrive");
  // Only the results measured come from children.
  if (throughChildren) probeEngine->startChildren();
  waitUntil([] { return false; }, 1000);  // the names planned after them
  PaintWatch painted(list->viewport());
  int next = count - kMeasured;
  for (auto _ : state) {
    state.PauseTiming();
    if (next >= count) return state.SkipWithError("more iterations than clips");
    const QRect rect = list->rowRect(next);
    if (!list->viewport()->rect().contains(rect)) {
      list->scrollToRow(next);
      const qint64 before = painted.count();
      waitUntil([&] { return painted.count() > before; }, 60'000);
    }
    const QRect row = list->rowRect(next);
    const qint64 before = painted.count();
    state.ResumeTiming();
    idle(90);  // the engine at work
    probeEngine->let(1);
    const bool shown = waitUntil(
        [&] {
          return (queue.items().at(next).state.is(QueueItem::State::Kind::ready) && painted.count() > before &&
                  painted.last().intersects(row)) ||
                 probeEngine->childFailures() > 0;
        },
        60'000);
    if (probeEngine->childFailures() > 0) return state.SkipWithError("a child did not start or failed");
    if (!shown) return state.SkipWithError("the probed row was not painted");
    // What else the result posted (0 ms timers, repaints) runs on the following turns.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    ++next;
  }
}

void BM_ProbeResults(benchmark::State& state) { probeResults(state, false); }
BENCHMARK(BM_ProbeResults)->Arg(1000)->Arg(3000)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_ProbeResultsFromChildren(benchmark::State& state) { probeResults(state, true); }
BENCHMARK(BM_ProbeResultsFromChildren)->Arg(3000)->Iterations(100)->Unit(benchmark::kMicrosecond);

std::unique_ptr<Shell> planShell;

void BM_PlanCollidingNames(benchmark::State& state) {
  scene.reset();  // one shell at a time
  clearShell.reset();
  nameShell.reset();
  if (probeEngine) probeEngine->let(1'000'000);
  probeShell.reset();
  if (!planShell) planShell = std::make_unique<Shell>(std::make_shared<TickEngine>());
  CompressionQueue& queue = planShell->queue();
  const int count = static_cast<int>(state.range(0));
  QTemporaryDir dir;
  for (int i = 0; i < count; ++i) {
    QFile file(dir.filePath(QStringLiteral("A%1_C001.CRM").arg(i, 4, 10, QLatin1Char('0'))));
    if (!file.open(QIODevice::WriteOnly)) return state.SkipWithError("no clip file");
  }
  queue.setNameFormat(FileNameFormat(QStringLiteral("Take")));
  queue.setLocation(OutputLocation::sameFolder());
  queue.setItems_testonly(readyClips(count, dir.path()));
  QueueList* list = shownList();
  if (!list) return state.SkipWithError("no queue list");
  waitUntil([] { return false; }, 500);  // the first plan, the pictures asked for
  PaintWatch painted(list->viewport());
  qint64 changes = 0;
  for (auto _ : state) {
    const qint64 before = painted.count();
    queue.setNameFormat(FileNameFormat(++changes % 2 ? QStringLiteral("Shot") : QStringLiteral("Take")));
    if (!waitUntil([&] { return painted.count() > before; }, 600'000))
      return state.SkipWithError("the names were not painted");
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  }
  const auto rows = list->rows();
  if (rows.size() != count || !rows.last().output ||
      !rows.last().output->path().endsWith(QStringLiteral("-%1.CRM").arg(count)))
    state.SkipWithError("the names planned are not the ones expected");
  queue.setItems_testonly({});
  queue.setLocation(OutputLocation::subfolder());
  waitUntil([] { return false; }, 100);
}
BENCHMARK(BM_PlanCollidingNames)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  return kestrune::bench::runAppBenchmarks(argc, argv, [] {
    kestrune::scene.reset();
    kestrune::clearShell.reset();
    kestrune::nameShell.reset();
    if (kestrune::probeEngine) kestrune::probeEngine->let(1'000'000);
    kestrune::probeShell.reset();
    kestrune::planShell.reset();
  });
}
