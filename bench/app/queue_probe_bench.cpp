// Probing N real clips through the application's queue, against the same
// probes run back to back.
//
// The clips are kit clips of 640 × 360 with 2 frames (one made by crmkit,
// copied N times into a temporary folder once per process); the engine is
// the real quenby of this build, run through TolvaneCLIEngine.
//
// BM_ProbeBackToBack/N: the N probes one after another on the main thread,
// with nothing else to do: what the engine and starting its children cost.
//
// BM_ProbeThroughQueue/N/shell: the folder added to a CompressionQueue, which
// scans it and probes the clips one after another in the background, each
// result coming back to the main thread; one iteration ends when the last
// clip is ready. shell 0 is the queue alone; shell 1 is the application as it
// starts (main window shown offscreen, its list, bars and watch manager
// listening; previews and thumbnails parked at a gate). "ratio" is the time
// over that of the same probes back to back, measured just before each
// iteration (outside the timing).
//
// Real time is what counts: the main thread sleeps while a child runs.
// Measure on one core and on all:
//
//   taskset -c 0 build/bin/vantoc-queue-probe-bench --benchmark_filter=3000
//   build/bin/vantoc-queue-probe-bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "KestruneApp/KestruneApp.h"
#include "app_shell.h"
#include "KestruneCore/engine/ChildProcess.h"
#include "KestruneCore/engine/TolvaneCLIEngine.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

QString binary(const char* name) { return QDir(QStringLiteral(KESTRUNE_BIN_DIR)).filePath(QString::fromLatin1(name)); }

// N copies of one kit clip, made once per count.
class Clips {
 public:
  bool make(int count) {
    if (count_ == count) return true;
    folder_ = std::make_unique<QTemporaryDir>();
    count_ = 0;
    urls_.clear();
    const QString first = folder_->filePath(QStringLiteral("A0000_C001.CRM"));
    ChildProcess::Options options;
    options.program = binary("crmkit");
    options.arguments = {first,
                         QStringLiteral("--width"),
                         QStringLiteral("640"),
                         QStringLiteral("--height"),
                         QStringLiteral("360"),
                         QStringLiteral("--frames"),
                         QStringLiteral("2"),
                         QStringLiteral("--mdat-align"),
                         QStringLiteral("0")};
    options.output = ChildProcess::Stream::null;
    options.error = ChildProcess::Stream::null;
    ChildProcess kit;
    if (!kit.start(options) || !kit.wait().exitedWith(0)) return false;
    urls_.append(QUrl::fromLocalFile(first));
    for (int i = 1; i < count; ++i) {
      const QString copy = folder_->filePath(QStringLiteral("A%1_C001.CRM").arg(i, 4, 10, QLatin1Char('0')));
      if (!QFile::copy(first, copy)) return false;
      urls_.append(QUrl::fromLocalFile(copy));
    }
    count_ = count;
    return true;
  }
  const QList<QUrl>& urls() const { return urls_; }
  QUrl folder() const { return QUrl::fromLocalFile(folder_->path()); }

 private:
  std::unique_ptr<QTemporaryDir> folder_;
  int count_ = 0;
  QList<QUrl> urls_;
};

Clips clips;

std::shared_ptr<TolvaneCLIEngine> engine() {
  static const auto made = std::make_shared<TolvaneCLIEngine>(QUrl::fromLocalFile(binary("quenby")), std::nullopt);
  return made;
}

// Seconds for every clip probed one after another; negative when one failed.
double backToBack() {
  QElapsedTimer timer;
  timer.start();
  for (const QUrl& url : clips.urls()) {
    if (!engine()->probe(url)) return -1;
  }
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

void BM_ProbeBackToBack(benchmark::State& state) {
  if (!clips.make(static_cast<int>(state.range(0)))) return state.SkipWithError("no clips");
  for (auto _ : state) {
    if (backToBack() < 0) return state.SkipWithError("a probe failed");
  }
  state.counters["clips/s"] = benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProbeBackToBack)->Arg(300)->Arg(3000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The application as it starts, over the real engine.
struct Shell : bench::AppShell {
  Shell() : AppShell(engine()) {}
};

// Adds the clips' folder and turns the event loop, asleep between results,
// until every clip is probed. False when one failed or the safety net ran out.
bool probeAll(CompressionQueue& queue, qsizetype count) {
  QEventLoop loop;
  const auto finished = [&] {
    return queue.items().size() == count && queue.count(QueueItem::State::Kind::probing) == 0;
  };
  QObject::connect(&queue, &CompressionQueue::itemsChanged, &loop, [&] {
    if (finished()) loop.quit();
  });
  QTimer::singleShot(3'600'000, &loop, &QEventLoop::quit);
  queue.add({clips.folder()});
  loop.exec();
  return finished() && queue.count(QueueItem::State::Kind::ready) == count;
}

void BM_ProbeThroughQueue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (!clips.make(count)) return state.SkipWithError("no clips");
  const bool inShell = state.range(1) != 0;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<CompressionQueue> alone;
  if (inShell) {
    shell = std::make_unique<Shell>();
  } else {
    alone = std::make_unique<CompressionQueue>(engine());
  }
  CompressionQueue& queue = inShell ? shell->queue() : *alone;
  double queued = 0;
  double separate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue.setItems_testonly({});
    const double alone = backToBack();
    if (alone < 0) return state.SkipWithError("a probe failed");
    separate += alone;
    QElapsedTimer timer;
    timer.start();
    state.ResumeTiming();
    if (!probeAll(queue, count)) return state.SkipWithError("not every clip was probed");
    queued += static_cast<double>(timer.nsecsElapsed()) / 1e9;
  }
  queue.setItems_testonly({});
  state.counters["back_to_back_s"] = separate / static_cast<double>(state.iterations());
  state.counters["ratio"] = queued / separate;
}
BENCHMARK(BM_ProbeThroughQueue)
    ->ArgNames({"clips", "shell"})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Args({3000, 0})
    ->Args({3000, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) { return kestrune::bench::runAppBenchmarks(argc, argv); }
