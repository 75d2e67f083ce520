// What a user of the compression preview feels: the time from a command
// (a key) to the new picture painted, over the real engine (`quenby serve`
// behind the helper client) on a real clip, at the preview window's default
// size. Run under a display (Xvfb will do) or offscreen:
//
//   vantoc-preview-bench CLIP.CRM [--repeat N]
//
// Prints one line per step: median and worst milliseconds, renders started.
// With --show it opens the inline preview and a preview window over a queue
// of the given clips instead, for checking by hand.
// The engine is looked for beside this program.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "bench_support.h"
#include "KestruneApp/AppServices.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/preview/PreviewModel.h"
#include "KestruneApp/windows/PreviewView.h"
#include "KestruneApp/windows/InlinePreview.h"
#include "KestruneApp/windows/PreviewWindow.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/engine/TolvaneCLIEngine.h"
#include "KestruneCore/preview/PelliskHelper.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

using bench::spinUntil;

// Counts the canvas's paints.
class PaintProbe : public QObject {
 public:
  explicit PaintProbe(QWidget* canvas) { canvas->installEventFilter(this); }
  qint64 paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

struct Bench {
  PreviewModel* model;
  PreviewView* view;
  PaintProbe* probe;

  // The request on screen is the current one and it has been painted since.
  bool shown(qint64 paintsBefore) const {
    const auto wanted = model->request();
    return wanted && model->lastRendered() == wanted && !model->isRendering() && probe->paints > paintsBefore;
  }

  // Runs `command`, then waits for its picture; milliseconds. Also notes
  // when the last result was applied, to tell the render from the painting.
  double time(const std::function<void()>& command) const {
    const qint64 paints = probe->paints;
    QElapsedTimer timer;
    timer.start();
    double applied = -1;
    auto c =
        QObject::connect(model, &PreviewModel::resultChanged, [&] { applied = double(timer.nsecsElapsed()) / 1e6; });
    command();
    const bool ok = spinUntil([&] { return shown(paints); });
    QObject::disconnect(c);
    const double total = double(timer.nsecsElapsed()) / 1e6;
    if (applied >= 0) lastPaintAfterResult = total - applied;
    return ok ? total : -1;
  }
  mutable double lastPaintAfterResult = 0;
};

void report(const char* name, std::vector<double> ms, qint64 renders) {
  std::sort(ms.begin(), ms.end());
  const double median = ms.empty() ? 0 : ms[ms.size() / 2];
  const double worst = ms.empty() ? 0 : ms.back();
  std::printf("%-34s median %8.1f ms   worst %8.1f ms   renders %lld\n", name, median, worst,
              static_cast<long long>(renders));
  std::fflush(stdout);
}

int run(const QString& clipPath, int repeat) {
  const QString engineDir = QCoreApplication::applicationDirPath();
  const QString quenby = QDir(engineDir).filePath("quenby");
  TolvaneCLIEngine probeEngine(QUrl::fromLocalFile(quenby), std::nullopt);
  const QUrl clip = QUrl::fromLocalFile(QFileInfo(clipPath).absoluteFilePath());
  auto info = probeEngine.probe(clip);
  if (!info) {
    std::fprintf(stderr, "probe failed: %s\n", qPrintable(info.error().message));
    return 1;
  }
  std::printf("clip %s: %ux%u, %u frames; preview window %dx%d\n", qPrintable(clip.fileName()), info->width,
              info->height, info->frames, PreviewWindow::defaultSize.width(), PreviewWindow::defaultSize.height());

  auto engine = std::make_shared<PelliskHelper>(quenby, QStringList{"serve"});
  ViewSettings settings(std::make_shared<MemoryStore>());
  QWidget window;
  window.resize(PreviewWindow::defaultSize);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  PreviewModel model(clip, *info, CompressionSetting{}, engine);
  auto* view = new PreviewView(&model, &settings, {}, &window);
  layout->addWidget(view);
  PaintProbe probe(view->canvas());
  Bench bench{&model, view, &probe};

  // First preview: the window appears with its clip (the helper starts).
  const qint64 before = model.rendersStarted();
  const double first = bench.time([&] { window.show(); });
  report("first preview (helper starting)", {first}, model.rendersStarted() - before);

  auto measure = [&](const char* name, const std::function<void(int)>& command) {
    std::vector<double> ms;
    std::vector<double> painting;
    const qint64 renders = model.rendersStarted();
    for (int i = 0; i < repeat; ++i) {
      ms.push_back(bench.time([&] { command(i); }));
      painting.push_back(bench.lastPaintAfterResult);
    }
    report(name, ms, model.rendersStarted() - renders);
    std::sort(painting.begin(), painting.end());
    if (model.rendersStarted() > renders) {
      std::printf("%-34s median %8.1f ms of it from result to painted\n", "", painting[painting.size() / 2]);
    }
  };

  measure("next frame (Right)", [&](int) { view->handleKey({PreviewKey::stepForward, false}); });
  measure("previous frame (Left)", [&](int) { view->handleKey({PreviewKey::stepBackward, false}); });
  measure("zoom step (Ctrl+= / Ctrl+-)", [&](int i) {
    view->handleKey({i % 2 ? PreviewKey::zoomOut : PreviewKey::zoomIn, false});
  });
  view->handleKey({PreviewKey::fit, false});
  (void)bench.time([] {});
  measure("split <-> difference (no render)", [&](int) {
    model.setMode(model.mode() == PreviewModel::Mode::split ? PreviewModel::Mode::sigma : PreviewModel::Mode::split);
  });
  const Preset presets[] = {Preset::strong, Preset::medium, Preset::light, Preset::lossless};
  measure("amount change", [&](int i) { model.setAmount(CompressionAmount::preset(presets[i % 4])); });

  // The engine alone, for the same kind of request: what the window adds is
  // the difference.
  {
    std::vector<double> ms;
    PreviewRequest request = *model.request();
    for (int i = 0; i < repeat; ++i) {
      request.frame = (request.frame + 1) % std::max<qint64>(model.frameCount(), 1);
      QElapsedTimer timer;
      timer.start();
      (void)engine->render(request);
      ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    report("engine alone: next frame", ms, repeat);
  }

  // Holding Right for 2 s: auto-repeat at 30 presses a second.
  model.setFrame(0);
  (void)bench.time([] {});
  const qint64 rendersBefore = model.rendersStarted();
  int presses = 0;
  QElapsedTimer held;
  held.start();
  QTimer repeatTimer;
  repeatTimer.setInterval(33);
  QObject::connect(&repeatTimer, &QTimer::timeout, [&] {
    view->handleKey({PreviewKey::stepForward, presses > 0});
    ++presses;
  });
  repeatTimer.start();
  spinUntil([&] { return held.elapsed() >= 2000; }, 3000);
  repeatTimer.stop();
  const qint64 lastFrame = model.frame();
  const qint64 rendersWhileHeld = model.rendersStarted() - rendersBefore;
  const double settle = bench.time([] {});
  const qint64 rendersAfterRelease = model.rendersStarted() - rendersBefore - rendersWhileHeld;
  std::printf(
      "hold Right 2 s: %d presses, frame 0 -> %lld, %lld renders while held, "
      "%lld after release; last frame on screen %.1f ms after release; shown frame %lld\n",
      presses, static_cast<long long>(lastFrame), static_cast<long long>(rendersWhileHeld),
      static_cast<long long>(rendersAfterRelease), settle,
      static_cast<long long>(model.lastRendered() ? model.lastRendered()->frame : -1));
  return 0;
}

// For checking by hand: the inline preview and a preview window over a real
// queue of the given clips.
int show(const QStringList& paths) {
  const QString quenby = QDir(QCoreApplication::applicationDirPath()).filePath("quenby");
  auto compressor = std::make_shared<TolvaneCLIEngine>(QUrl::fromLocalFile(quenby), std::nullopt);
  CompressionQueue queue(compressor);
  QList<QUrl> urls;
  for (const QString& path : paths) urls.append(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
  queue.add(urls);
  spinUntil([&] {
    int probed = 0;
    for (const QueueItem& item : queue.items()) probed += item.info.has_value();
    return probed == urls.size();
  });
  auto engine = std::make_shared<PelliskHelper>(quenby, QStringList{"serve"});
  ViewSettings settings(KeyValueStore::standard());
  WindowRegistry registry;
  AppServices services;
  services.queue = &queue;
  services.previewEngine = engine;
  services.viewSettings = &settings;
  services.windows = &registry;
  registry.setPreviewFactory(PreviewWindow::factory(services));

  QWidget main;
  main.setWindowTitle("Vantoc inline preview");
  main.resize(1280, 800);
  auto* layout = new QVBoxLayout(&main);
  auto* host = new InlinePreview(services, &main);
  layout->addWidget(host);
  QObject::connect(host, &InlinePreview::navigateRequested, host, &InlinePreview::showClip);
  QObject::connect(host, &InlinePreview::closeRequested, &main, &QWidget::close);
  host->showClip(urls.first());
  main.show();
  QObject::connect(&registry, &WindowRegistry::lastWindowClosed, [&] {
    if (!main.isVisible()) QCoreApplication::quit();
  });
  return QApplication::exec();
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr,
                 "usage: vantoc-preview-bench CLIP.CRM [--repeat N]\n"
                 "       vantoc-preview-bench --show CLIP.CRM...\n");
    return 2;
  }
  if (args[1] == "--show") {
    kestrune::KeyValueStore::setStandard(std::make_shared<kestrune::MemoryStore>());
    kestrune::AppLanguage::shared().setChoice(args.contains("--zh") ? kestrune::AppLanguage::Choice::chinese
                                                                    : kestrune::AppLanguage::Choice::english);
    QStringList clips = args.mid(2);
    clips.removeAll("--zh");
    return kestrune::show(clips);
  }
  int repeat = 10;
  if (const auto at = args.indexOf("--repeat"); at > 0 && at + 1 < args.size()) {
    repeat = std::max(1, args[at + 1].toInt());
  }
  kestrune::KeyValueStore::setStandard(std::make_shared<kestrune::MemoryStore>());
  return kestrune::run(args[1], repeat);
}
