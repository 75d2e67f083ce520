// The application as it starts, for the benchmarks that measure the queue
// inside it: main window shown offscreen, its list, bars and watch manager
// listening, over the engine given. Its previews and thumbnails wait at a
// gate while it is measured; the gates open as it ends, so that no
// background call outlives it.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <functional>
#include <memory>
#include <utility>

#include "KestruneApp/KestruneApp.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune::bench {

struct AppShell {
  std::shared_ptr<testing::GatedPreviewEngine> previews = std::make_shared<testing::GatedPreviewEngine>();
  std::shared_ptr<testing::GatedPreviewEngine> thumbnails = std::make_shared<testing::GatedPreviewEngine>();
  std::unique_ptr<KestruneApp> app;

  explicit AppShell(std::shared_ptr<CompressionEngine> engine) {
    KestruneApp::Options options;
    options.locateEngines = false;
    options.engine = std::move(engine);
    options.previewEngine = previews;
    options.thumbnailEngine = thumbnails;
    options.singleInstance = false;
    options.handleSignals = false;
    options.watchFolders = true;
    options.trayAvailable = false;
    options.store = std::make_shared<MemoryStore>();
    app = std::make_unique<KestruneApp>(options);
    app->start();
  }
  ~AppShell() {
    previews->setOpen(true);
    thumbnails->setOpen(true);
    app.reset();
  }
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  CompressionQueue& queue() const { return *app->services().queue; }
};

// A benchmark program's main(): the application object as the application
// makes it (offscreen unless a platform is given, settings in memory,
// English), then the benchmarks asked for. `beforeExit` drops what must go
// before the application object does.
inline int runAppBenchmarks(int argc, char** argv, const std::function<void()>& beforeExit = {}) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  KestruneApp::setApplicationNames();
  QApplication app(argc, argv);
  KeyValueStore::setStandard(std::make_shared<MemoryStore>());
  AppLanguage::shared().setChoice(AppLanguage::Choice::english);
  KestruneApp::widenBackgroundPool();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (beforeExit) beforeExit();
  return 0;
}

}  // namespace kestrune::bench
