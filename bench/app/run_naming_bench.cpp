// The names a queue run gives its outputs, on the disk, with a fake engine.
//
// BM_RunCollidingNames/N: a run of N ready clips whose outputs all take one
// name ("Take", beside the originals), while the outputs of an earlier run of
// N / 2 clips of that name are already there; the engine's job only writes
// its empty output file. One iteration is the whole run, from Start until
// the run has ended. "lookups/clip" counts the looks at the disk whether a
// name is taken.
//
//   build/bin/vantoc-run-naming-bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {
namespace {

// Probes nothing; a job writes its output, empty.
class WritingEngine final : public CompressionEngine {
 public:
  EngineResult<QString> version() const override { return QStringLiteral("bench"); }
  EngineResult<ClipInfo> probe(const QUrl&) const override { return ClipInfo{}; }
  EngineResult<TranscodeResult> transcode(const TranscodeJob& job, CancellationToken&,
                                          const ProgressHandler&) const override {
    QFile file(filepath::path(job.output));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      return std::unexpected(EngineError::failed(QStringLiteral("exists")));
    return TranscodeResult{1, 0, 1, 0, 0, QStringLiteral("bench")};
  }
};

void BM_RunCollidingNames(benchmark::State& state) {
  const int clips = static_cast<int>(state.range(0));
  qint64 lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("s"));
    for (int n = 1; n <= clips / 2; ++n) {
      QFile earlier(dir.filePath(n == 1 ? QString("s/Take.CRM") : QString("s/Take-%1.CRM").arg(n)));
      earlier.open(QIODevice::WriteOnly);
    }
    CompressionQueue queue(std::make_shared<WritingEngine>());
    queue.setLocation(OutputLocation::sameFolder());
    queue.setNameFormat(FileNameFormat(QStringLiteral("Take")));
    lookups = 0;
    queue.setEntryExists_testonly([&lookups](const QUrl& url) {
      ++lookups;
      return filepath::entryExists(url);
    });
    QList<QueueItem> items;
    for (int i = 0; i < clips; ++i) {
      QueueItem item = QueueItem::manual(QUrl::fromLocalFile(dir.filePath(QString("s/A%1.CRM").arg(i))));
      item.info = ClipInfo{64, 32, 1, 25.0, 1, 1, 1, ClipCodec::crm, 0};
      item.state = QueueItem::State::ready();
      items.append(item);
    }
    queue.setItems_testonly(items);
    QEventLoop loop;
    QObject::connect(&queue, &CompressionQueue::isRunningChanged, &loop, [&] {
      if (!queue.isRunning()) loop.quit();
    });
    state.ResumeTiming();
    queue.start();
    if (queue.isRunning()) loop.exec();
    state.PauseTiming();
    for (const QueueItem& item : queue.items()) {
      if (!item.state.is(QueueItem::State::Kind::done)) state.SkipWithError("a clip failed");
    }
    state.ResumeTiming();
  }
  state.counters["lookups/clip"] = static_cast<double>(lookups) / clips;
}
BENCHMARK(BM_RunCollidingNames)->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kestrune::ProductConfig::override(kestrune::ProductKind::vantoc);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
