// vantoc-thumbbench: how fast queued clips get their thumbnails, and whether
// a large grid scrolls smoothly while they render. It makes one 4K crmkit
// clip and links it under COUNT names, then:
//  1. times the engine's own thumbnail call (640 px, middle frame) per clip;
//  2. shows the main window's content as a grid over a queue on the real
//     engine, adds the clips at once and times until the last tile shows its
//     picture, with the main thread's CPU time spent meanwhile;
//  3. fills the grid with TILES items and scrolls it down and up in 40 px
//     steps, reporting the longest gap between two turns of the event loop.
//
//   vantoc-thumbbench [--count N] [--tiles N]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "KestruneApp/AppServices.h"
#include "KestruneApp/platform/EngineLocator.h"
#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/tools/LoopProbe.h"
#include "KestruneApp/widgets/QueueGrid.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneCore/engine/TolvaneCLIEngine.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/settings/ProductConfig.h"

using namespace kestrune;
using Clock = std::chrono::steady_clock;
using tools::LoopProbe;
using tools::threadCpuMs;
using tools::waitUntil;

namespace {

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  int count = 50;
  int tiles = 500;
  for (int i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--count")
      count = args[++i].toInt();
    else if (args[i] == "--tiles")
      tiles = args[++i].toInt();
  }
  ProductConfig::override(ProductKind::vantoc);
  KeyValueStore::setStandard(std::make_shared<MemoryStore>());
  const QString bin = QCoreApplication::applicationDirPath();

  QTemporaryDir temp;
  const QString dir = temp.filePath("clips");
  QDir().mkpath(dir);
  const QString first = dir + "/K0000.CRM";
  if (QProcess::execute(bin + "/crmkit", {first, "--width", "4096", "--height", "2160", "--frames",
                                          "3", "--no-audio"}) != 0) {
    return std::fprintf(stderr, "crmkit failed\n"), 1;
  }
  QList<QUrl> clips{QUrl::fromLocalFile(first)};
  for (int i = 1; i < std::max(count, tiles); ++i) {
    const QString name = QStringLiteral("%1/K%2.CRM").arg(dir).arg(i, 4, 10, QLatin1Char('0'));
    QFile::link(first, name);
    clips.append(QUrl::fromLocalFile(name));
  }
  const QStringList directories{bin};

  // 1. The engine alone.
  {
    auto engine = EngineLocator::previewEngine(directories);
    (void)engine->thumbnail(clips.last(), 1, ThumbnailStore::pixelWidth);  // starts the helper
    std::vector<double> times;
    QtConcurrent::run([&] {
      for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const auto reply = engine->thumbnail(clips.at(i), 1, ThumbnailStore::pixelWidth);
        times.push_back(msSince(start));
        if (!reply)
          std::fprintf(stderr, "thumbnail failed: %s\n", qPrintable(reply.error().message));
      }
    }).waitForFinished();
    double sum = 0;
    for (double t : times) sum += t;
    std::printf("engine thumbnail (4096x2160 → 640 px): %.2f ms mean over %d clips\n", sum / count,
                count);
  }

  // 2. The application: add, probe, render, show.
  auto engine =
      std::make_shared<TolvaneCLIEngine>(QUrl::fromLocalFile(bin + "/quenby"), std::nullopt);
  CompressionQueue queue(engine);
  auto previews = EngineLocator::previewEngine(directories);
  (void)previews->thumbnail(clips.last(), 1,
                            ThumbnailStore::pixelWidth);  // a running helper, as at start-up
  ThumbnailStore store(previews);
  store.follow(queue);
  auto settingsStore = std::make_shared<MemoryStore>();
  ViewSettings viewSettings(settingsStore);
  viewSettings.setLayout(QueueLayout::grid);
  AppServices services;
  services.queue = &queue;
  services.thumbnails = &store;
  services.viewSettings = &viewSettings;
  ContentView view(services);
  view.resize(1360, 2000);
  view.show();
  QCoreApplication::processEvents();

  std::optional<Clock::time_point> firstRequest;
  QObject::connect(&queue, &CompressionQueue::itemsChanged, [&] {
    if (!firstRequest && store.inFlight()) firstRequest = Clock::now();
  });
  const double cpuBefore = threadCpuMs();
  const auto start = Clock::now();
  queue.add(clips.first(count));
  auto shown = [&] {
    const QList<GridTile>& t = view.grid()->tiles();
    return t.size() == count && std::all_of(t.begin(), t.end(), [](const GridTile& g) {
             return !g.thumbnail.image.isNull();
           });
  };
  // Every tile in view at once (nine rows of six), so each asks when it is probed.
  QEventLoop loop;
  QObject::connect(&store, &ThumbnailStore::imageChanged, &loop, [&] {
    if (shown()) loop.quit();
  });
  QTimer::singleShot(600'000, &loop, &QEventLoop::quit);
  loop.exec();
  const bool ok = shown();
  const double total = msSince(start);
  const double cpu = threadCpuMs() - cpuBefore;
  const double fromFirst =
      firstRequest ? std::chrono::duration<double, std::milli>(Clock::now() - *firstRequest).count()
                   : total;
  std::printf(
      "add %d clips → last thumbnail shown: %.0f ms%s (%.1f ms per thumbnail; %.0f ms from the "
      "first render)\n",
      count, total, ok ? "" : " (TIMED OUT)", total / count, fromFirst);
  std::printf(
      "main thread CPU meanwhile: %.0f ms (%.2f ms per clip: probe handling, pictures, painting)\n",
      cpu, cpu / count);

  // The picture made from a reply, measured apart.
  {
    const ThumbnailImage reply{640, 338, QByteArray(640 * 338 * 4, char(0x70))};
    const double before = threadCpuMs();
    for (int i = 0; i < count; ++i) (void)ThumbnailStore::picture(reply);
    const double pictureMs = (threadCpuMs() - before) / count;
    std::printf("picture from a 640 px reply: %.2f ms\n", pictureMs);
  }

  // 3. A grid of many tiles, scrolled while thumbnails render.
  QList<QueueItem> items;
  for (int i = 0; i < tiles; ++i) {
    QueueItem it = QueueItem::manual(clips.at(i));
    it.info = ClipInfo{.width = 4096, .height = 2160, .frames = 3, .fps = 24, .fileBytes = 1000000};
    it.state = QueueItem::State::ready();
    items.append(it);
  }
  view.resize(1360, 900);
  queue.setItems_testonly(items);
  QCoreApplication::processEvents();
  LoopProbe probe;
  probe.restart();
  QScrollBar* bar = view.grid()->verticalScrollBar();
  bool down = true;
  int passes = 0;
  QTimer scroller;
  QObject::connect(&scroller, &QTimer::timeout, [&] {
    if (down) {
      bar->setValue(bar->value() + 40);
      if (bar->value() >= bar->maximum()) down = false;
    } else {
      bar->setValue(bar->value() - 40);
      if (bar->value() <= 0) {
        down = true;
        ++passes;
      }
    }
  });
  const auto scrollStart = Clock::now();
  scroller.start(16);
  waitUntil([&] { return passes >= 2; }, 600);
  scroller.stop();
  probe.stop();
  std::printf(
      "scrolling %d tiles (2 passes down and up, 40 px every 16 ms, %.1f s): longest event-loop "
      "gap %.1f ms (%.1f ms of it on the main thread's CPU), %d gaps over 50 ms; most main-thread "
      "CPU between two turns %.1f ms, %d turns over 50 ms; %lld pictures held, %.1f MB\n",
      tiles, msSince(scrollStart) / 1000, probe.longest(), probe.longestCpu(), probe.stalls(),
      probe.busiest(), probe.busyStalls(), static_cast<long long>(store.imageCount()),
      store.imageBytes() / 1e6);
  return 0;
}
