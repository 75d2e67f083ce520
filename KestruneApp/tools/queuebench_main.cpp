// vantoc-queuebench: how the main window's queue holds up under a large
// batch. It makes COUNT small clips (one crmkit clip, copied), shows the
// main window's content over a queue on the real engine, adds them all at
// once, waits until every clip is probed, then (with --run) compresses them
// all. It reports the longest gap between two turns of the event loop in
// each phase, the times, and the peak memory of the process. With --clear it
// then clears the queue (Clear Finished after a run, else Remove of every
// item) and reports the resident size with the queue empty; --thumbnails
// renders every clip's thumbnail on the real helper first; --no-trim leaves
// the freed memory with the allocator, as before the application gave it back.
//
//   vantoc-queuebench [--count N] [--run] [--beside] [--keep DIR]
//                     [--thumbnails] [--clear] [--no-trim]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>

#include "KestruneApp/AppServices.h"
#include "KestruneApp/platform/EngineLocator.h"
#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/platform/MemoryTrim.h"
#include "KestruneApp/tools/LoopProbe.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneCore/engine/TolvaneCLIEngine.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"

using namespace kestrune;
using tools::LoopProbe;
using tools::waitUntil;

namespace {

long peakKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  int count = 1000;
  bool run = false;
  bool beside = false;  // outputs beside the originals: the list shows planned names
  bool thumbnails = false;
  bool clear = false;
  bool trim = true;
  QString keep;
  for (int i = 0; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size())
      count = args[++i].toInt();
    else if (args[i] == "--run")
      run = true;
    else if (args[i] == "--keep" && i + 1 < args.size())
      keep = args[++i];
    else if (args[i] == "--beside")
      beside = true;
    else if (args[i] == "--thumbnails")
      thumbnails = true;
    else if (args[i] == "--clear")
      clear = true;
    else if (args[i] == "--no-trim")
      trim = false;
  }
  ProductConfig::override(ProductKind::vantoc);
  const QString bin = QCoreApplication::applicationDirPath();

  QTemporaryDir temp;
  const QString dir = keep.isEmpty() ? temp.filePath("clips") : keep;
  QDir().mkpath(dir);
  const QString first = dir + "/B0000.CRM";
  if (!QFile::exists(first)) {
    const int made =
        QProcess::execute(bin + "/crmkit", {first, "--width", "320", "--height", "180", "--frames",
                                            "2", "--no-audio", "--mdat-align", "0"});
    if (made != 0) return std::fprintf(stderr, "crmkit failed\n"), 1;
  }
  for (int i = 1; i < count; ++i) {
    const QString name = QStringLiteral("%1/B%2.CRM").arg(dir).arg(i, 4, 10, QLatin1Char('0'));
    if (!QFile::exists(name)) QFile::copy(first, name);
  }

  auto engine =
      std::make_shared<TolvaneCLIEngine>(QUrl::fromLocalFile(bin + "/quenby"), std::nullopt);
  CompressionQueue queue(engine);
  if (beside) queue.setLocation(OutputLocation::sameFolder());
  AppServices services;
  services.queue = &queue;
  std::unique_ptr<ThumbnailStore> store;
  if (thumbnails) {
    auto previewEngine = EngineLocator::previewEngine({bin});
    if (!previewEngine)
      return std::fprintf(stderr, "no preview engine beside %s\n", qPrintable(bin)), 1;
    store = std::make_unique<ThumbnailStore>(previewEngine);
    store->follow(queue);
    services.thumbnails = store.get();
  }
  // As the application does it.
  MemoryTrim::setEnabled(trim);
  MemoryTrim::followQueue(queue);
  ContentView view(services);
  view.resize(1360, 760);
  view.show();
  LoopProbe probe;
  const long before = peakKiB();

  probe.restart();
  QElapsedTimer clock;
  clock.start();
  queue.add({QUrl::fromLocalFile(dir)});
  const bool probed = waitUntil(
      [&] {
        // Outputs of an earlier run beside the originals are clips too.
        return queue.items().size() >= count &&
               std::none_of(queue.items().begin(), queue.items().end(), [](const QueueItem& it) {
                 return it.state.is(QueueItem::State::Kind::probing);
               });
      },
      600);
  const double probeSeconds = clock.elapsed() / 1000.0;
  std::printf("clips: %lld (%s)\n", static_cast<long long>(queue.items().size()),
              probed ? "all probed" : "TIMED OUT");
  std::printf(
      "add + probe: %.2f s (%.2f ms per clip); longest event-loop gap %.1f ms (%.1f ms of it on "
      "the CPU, at %.2f s), %d gaps over 50 ms, %d with over 50 ms on the CPU\n",
      probeSeconds, probeSeconds * 1000 / count, probe.longest(), probe.longestCpu(),
      probe.longestAt(), probe.stalls(), probe.busyStalls());

  if (run) {
    probe.restart();
    clock.restart();
    queue.start();
    const bool finished = waitUntil([&] { return !queue.isRunning(); }, 3600);
    const double runSeconds = clock.elapsed() / 1000.0;
    const auto done = std::count_if(
        queue.items().begin(), queue.items().end(),
        [](const QueueItem& it) { return it.state.is(QueueItem::State::Kind::done); });
    std::printf(
        "run: %.2f s (%.1f ms per clip), %lld done%s; longest event-loop gap %.1f ms (%.1f ms of "
        "it on the CPU, at %.2f s), %d gaps over 50 ms, %d with over 50 ms on the CPU\n",
        runSeconds, runSeconds * 1000 / count, static_cast<long long>(done),
        finished ? "" : " (TIMED OUT)", probe.longest(), probe.longestCpu(), probe.longestAt(),
        probe.stalls(), probe.busyStalls());
  }
  if (thumbnails) {
    // Every clip's picture asked for, as a user scrolling the grid would.
    for (const QueueItem& item : queue.items()) store->request(item, thumbnailLook(queue, item));
    clock.restart();
    const bool rendered =
        waitUntil([&] { return !store->inFlight() && store->pending().isEmpty(); }, 3600);
    std::printf("thumbnails: %lld kept, %.1f MB, %.1f s%s\n",
                static_cast<long long>(store->imageCount()), store->imageBytes() / 1048576.0,
                clock.elapsed() / 1000.0, rendered ? "" : " (TIMED OUT)");
  }
  std::printf("peak memory: %.1f MB (%.1f MB before adding)\n", peakKiB() / 1024.0,
              before / 1024.0);
  if (clear) {
    const long full = MemoryTrim::residentKiB();
    if (run) {
      queue.clearFinished();
    } else {
      QSet<QUuid> all;
      for (const QueueItem& item : queue.items()) all.insert(item.id);
      queue.remove(all);
    }
    waitUntil([] { return false; }, 2);  // let the views and the store follow
    std::printf(
        "resident: %.1f MB with the queue full, %.1f MB after clearing it (%lld items left, %s)\n",
        full / 1024.0, MemoryTrim::residentKiB() / 1024.0,
        static_cast<long long>(queue.items().size()), trim ? "memory given back" : "no trim");
  }
  return 0;
}
