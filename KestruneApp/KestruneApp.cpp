#include "KestruneApp/KestruneApp.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <algorithm>
#include <QTimer>

#include "KestruneApp/platform/EngineLocator.h"
#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/models/AppInfo.h"
#include "KestruneApp/models/BatchSettingsSaver.h"
#include "KestruneApp/models/EngineVersion.h"
#include "KestruneApp/platform/MemoryTrim.h"
#include "KestruneApp/platform/Notifications.h"
#include "KestruneApp/platform/QtTranslation.h"
#include "KestruneApp/watch/LaunchDecision.h"
#include "KestruneApp/watch/WatchContext.h"
#include "KestruneApp/watch/WatchTray.h"
#include "KestruneApp/windows/AboutWindow.h"
#include "KestruneApp/windows/FeedbackWindow.h"
#include "KestruneApp/windows/SettingsWindow.h"
#include "KestruneApp/windows/WatchFoldersWindow.h"
#include "KestruneCore/feedback/Feedback.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/platform/SignalHandler.h"
#include "KestruneApp/platform/ToolTipDelay.h"
#include "KestruneApp/platform/SingleInstance.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneApp/windows/MainWindow.h"
#include "KestruneApp/windows/ModalLoops.h"
#include "KestruneApp/windows/PreviewWindow.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/engine/TolvaneCLIEngine.h"
#include "KestruneCore/preview/PelliskHelper.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/settings/SettingsStore.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/watch/WatchManager.h"

namespace kestrune {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The main window's content: settings bar, queue and bottom bar.
QWidget* queueContent(const AppServices& services, QWidget* parent) {
  return new ContentView(services, parent);
}

}  // namespace

void KestruneApp::setApplicationNames() {
  QCoreApplication::setOrganizationName(QStringLiteral("Kestrune"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantoc"));
  QGuiApplication::setDesktopFileName(QStringLiteral("app.kestrune.vantoc"));
}

void KestruneApp::widenBackgroundPool() {
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setMaxThreadCount(std::max(pool->maxThreadCount(), kMinimumBackgroundThreads));
}

KestruneApp::KestruneApp(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), contentFactory_(queueContent) {
  if (!options_.exitEventLoop) options_.exitEventLoop = [] { QCoreApplication::quit(); };
}

KestruneApp::~KestruneApp() {
  // Windows first: they hold pointers to what follows.
  registry_.reset();
  thumbnails_.reset();
  tray_.reset();
  watchContext_.reset();
  watch_.reset();
  saver_.reset();  // writes a change still pending
  queue_.reset();
}

void KestruneApp::setContentFactory(std::function<QWidget*(const AppServices&, QWidget*)> factory) {
  contentFactory_ = std::move(factory);
}

KestruneApp::Start KestruneApp::start() {
  if (options_.singleInstance) {
    instance_ = std::make_unique<SingleInstance>();
    if (instance_->claim() == SingleInstance::Outcome::handedOver) return Start::handedOver;
    connect(instance_.get(), &SingleInstance::activationRequested, this, &KestruneApp::activate);
  }
  if (options_.handleSignals) {
    signals_ = std::make_unique<SignalHandler>();
    connect(signals_.get(), &SignalHandler::received, this, [this](int) { requestQuit(); });
  }
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The registry decides about the last window; the session's end quits.
    app->setQuitOnLastWindowClosed(false);
    QGuiApplication::setWindowIcon(Symbols::applicationIcon());
    connect(app, &QGuiApplication::commitDataRequest, this, [this] { requestQuit(); });
  }
  buildServices();
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QApplication::setStyle(new ToolTipDelayStyle(ToolTipDelay::fromStore(*store_)));
  }
  registerWindows();
  if (options_.showMainWindow) {
    const LaunchDecision::Facts facts{watchContext_->launchedAtLogin(), watch_ != nullptr,
                                      watch_ && watch_->isActive(),
                                      AppPreferences::shared().hideDockAtLogin(), trayAvailable()};
    switch (LaunchDecision::start(facts)) {
      case LaunchDecision::Start::regular: registry_->show(QStringLiteral("main")); break;
      case LaunchDecision::Start::background: break;  // the tray item is the way in
      case LaunchDecision::Start::minimized:
        if (QWidget* main = registry_->show(QStringLiteral("main"))) main->showMinimized();
        break;
    }
  }
  return Start::run;
}

void KestruneApp::buildServices() {
  store_ = options_.store ? options_.store : KeyValueStore::standard();
  const QStringList directories = options_.engineDirectories.isEmpty()
                                      ? EngineLocator::searchDirectories()
                                      : options_.engineDirectories;
  // 1. The windows' preview engine. The work folders that killed instances
  // left (nobody holds their lock) go first: they would stay until logout.
  if (options_.locateEngines) PelliskHelper::removeStaleWorkDirectories();
  services_.previewEngine = options_.previewEngine;
  if (!services_.previewEngine && options_.locateEngines) {
    services_.previewEngine = EngineLocator::previewEngine(directories);
  }
  // 2. The language (its first use reads the stored choice).
  services_.language = &AppLanguage::shared();
  qtTranslation_ = std::make_unique<QtTranslation>(AppLanguage::shared());
  // 3. The edition record, read once.
  const ProductConfig config = ProductConfig::current();
  // 4. The engine driver.
  std::shared_ptr<CompressionEngine> engine = options_.engine;
  if (!engine && options_.locateEngines) {
    if (const auto executable = EngineLocator::locate(config.compressExecutable, directories)) {
      std::optional<QUrl> develop;
      if (config.developExecutable)
        develop = EngineLocator::locate(*config.developExecutable, directories);
      engine = std::make_shared<TolvaneCLIEngine>(*executable, develop);
    }
  }
  // 5. The queue with the saved batch settings.
  settingsStore_ = std::make_unique<SettingsStore>(store_);
  services_.settings = settingsStore_.get();
  engine_ = engine;
  if (engine) {
    queue_ = std::make_unique<CompressionQueue>(engine);
    const SettingsStore::Loaded loaded = settingsStore_->load();
    queue_->setSetting(loaded.setting);
    queue_->setLocation(loaded.location);
    queue_->setNameFormat(loaded.nameFormat);
    queue_->setFormat(loaded.format);
    queue_->setDevelop(loaded.develop);
    services_.queue = queue_.get();
    // After the restore, so loading is not saved back.
    saver_ = std::make_unique<BatchSettingsSaver>(*queue_, *settingsStore_);
    // A large batch cleared gives its memory back.
    MemoryTrim::followQueue(*queue_);
  }
  // 6. The thumbnails' own preview engine, with its own helper process.
  thumbnailEngine_ = options_.thumbnailEngine;
  if (!thumbnailEngine_ && options_.locateEngines) {
    thumbnailEngine_ = EngineLocator::previewEngine(directories);
  }
  if (thumbnailEngine_) {
    thumbnails_ = std::make_unique<ThumbnailStore>(thumbnailEngine_);
    if (queue_) thumbnails_->follow(*queue_);
    services_.thumbnails = thumbnails_.get();
  }
  // 7. The watch manager, when there is a queue.
  if (queue_ && options_.watchFolders) {
    watch_ = std::make_unique<WatchManager>(*queue_, WatchFolderStore(store_), true);
    services_.watch = watch_.get();
  }
  viewSettings_ = std::make_unique<ViewSettings>(store_);
  services_.viewSettings = viewSettings_.get();
  services_.preferences = &AppPreferences::shared();
  buildWatchContext();
}

bool KestruneApp::trayAvailable() const {
  return options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void KestruneApp::buildWatchContext() {
  AppPreferences& preferences = AppPreferences::shared();
  const bool installed = EngineLocator::runsInstalled();
  notifications_ = std::make_unique<DBusNotificationCenter>();
  watchContext_ = std::make_unique<WatchContext>(
      preferences, notifications_.get(), LoginItem::standard(), installed,
      WatchContext::launchedAtLogin(options_.arguments.value_or(QCoreApplication::arguments())));
  services_.watchContext = watchContext_.get();
  if (!watch_) return;
  WatchContext* context = watchContext_.get();
  watch_->setOnFailure(
      [context](const WatchFolder& folder, const QUrl& clip, const QString& message) {
        context->notifyFailure(folder, clip, message);
      });
  // The login item exists only while the preference is on and a folder is enabled.
  watch_->setOnActiveChanged([context, &preferences](bool active) {
    (void)context->syncLoginItem(active && preferences.launchAtLogin());
  });
  (void)context->syncLoginItem(watch_->isActive() && preferences.launchAtLogin());
  context->setManager(watch_.get());
  tray_ = std::make_unique<WatchTray>(*watch_, *context, [this] { requestQuit(); });
}

void KestruneApp::registerWindows() {
  registry_ = std::make_unique<WindowRegistry>();
  services_.windows = registry_.get();
  registry_->setWindowCommands({.quit = [this] { requestQuit(); },
                                .settings =
                                    [this] {
                                      if (registry_ && !quitting_)
                                        registry_->show(QStringLiteral("settings"));
                                    }});
  registry_->registerFactory(QStringLiteral("main"), [this]() -> QWidget* {
    return new MainWindow(services_, contentFactory_,
                          MainWindow::Commands{.quit = [this] { requestQuit(); }});
  });
  // Preview windows follow the language themselves (they start over).
  registry_->setPreviewFactory(PreviewWindow::factory(services_));
  watchContext_->setOpenWindow([this](const QString& id) {
    if (registry_ && !quitting_) registry_->show(id);
  });
  registry_->registerFactory(QStringLiteral("settings"), [this]() -> QWidget* {
    WatchContext* context = watchContext_.get();
    return new SettingsWindow(
        AppPreferences::shared(), AppLanguage::shared(), *viewSettings_, watch_.get(),
        [context](bool active) { (void)context->syncLoginItem(active); }, trayAvailable());
  });
  if (queue_ && watch_) {
    registry_->registerFactory(QStringLiteral("watch"), [this]() -> QWidget* {
      return new WatchFoldersWindow(*watch_, *queue_, AppPreferences::shared(),
                                    watchContext_->installed());
    });
  }
  engineVersion_ = std::make_unique<EngineVersion>(
      engine_ ? EngineVersion::Fetch([engine = engine_] { return engine->version(); })
              : EngineVersion::Fetch());
  registry_->registerFactory(QStringLiteral("about"), [this]() -> QWidget* {
    return new AboutWindow(
        AppInfo::current(), engine_ ? engineVersion_.get() : nullptr,
        [this] { registry_->show(QStringLiteral("feedback")); },
        [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
  });
  registry_->registerFactory(QStringLiteral("feedback"), [this]() -> QWidget* {
    std::shared_ptr<const FeedbackService> service;
    if (const auto url = HTTPFeedbackService::configuredBaseURL(*store_))
      service = std::make_shared<HTTPFeedbackService>(*url);
    return new FeedbackWindow(service, AppInfo::current(),
                              FeedbackReport::currentDeviceIdentifier());
  });
  // Other windows follow the language by being built again; the main window
  // rebuilds its own content.
  connect(&AppLanguage::shared(), &AppLanguage::choiceChanged, this, [this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (registry_ && !quitting_)
            registry_->rebuild({QStringLiteral("settings"), QStringLiteral("watch"),
                                QStringLiteral("about"), QStringLiteral("feedback")});
          if (tray_) tray_->retranslate();
        },
        Qt::QueuedConnection);
  });
  connect(registry_.get(), &WindowRegistry::lastWindowClosed, this, &KestruneApp::lastWindowClosed);
}

void KestruneApp::activate() {
  if (quitting_) return;
  registry_->show(QStringLiteral("main"));
}

void KestruneApp::lastWindowClosed() {
  if (quitting_) return;
  // Watching goes on without a window only where the tray shows it.
  if (!LaunchDecision::quitAfterLastWindowClosed(watch_ != nullptr, watch_ && watch_->isActive()) &&
      trayAvailable()) {
    return;
  }
  requestQuit();
}

void KestruneApp::requestQuit() {
  if (quitting_) return;
  quitting_ = true;
  quitDeadline_ = std::chrono::steady_clock::now() + options_.quitTimeout;
  // Nothing new starts from a window while the run ends. Modal dialogs (and a
  // message box standing on one) end first, and the windows close only once
  // the loops those ran have returned: a window deleted under a dialog's
  // exec() corrupts the heap.
  ModalLoops::endThen(this, [this] {
    if (registry_) registry_->closeAll();
    windowsClosed_ = true;
  });
  if (queue_ && queue_->isRunning()) {
    queue_->stop();
    waitForRunThenFinish();
  } else {
    // One turn of the loop first, so closed windows are deleted.
    QTimer::singleShot(0, this, &KestruneApp::waitForBackgroundThenFinish);
  }
}

void KestruneApp::waitForRunThenFinish() {
  // The queue reports the run's end only after the engine job has returned
  // (its child reaped) and the temporary files are gone.
  if (queue_ && queue_->isRunning() && std::chrono::steady_clock::now() < quitDeadline_) {
    QTimer::singleShot(kPollInterval, this, &KestruneApp::waitForRunThenFinish);
    return;
  }
  waitForBackgroundThenFinish();
}

void KestruneApp::waitForBackgroundThenFinish() {
  // Probes and scans in flight run engine children too.
  if ((!windowsClosed_ || QThreadPool::globalInstance()->activeThreadCount() > 0) &&
      std::chrono::steady_clock::now() < quitDeadline_) {
    QTimer::singleShot(kPollInterval, this, &KestruneApp::waitForBackgroundThenFinish);
    return;
  }
  finishQuit();
}

void KestruneApp::finishQuit() {
  if (finished_) return;
  finished_ = true;
  Q_EMIT quitting();
  if (!windowsClosed_) {
    // A dialog that would not end in time holds the windows, and they hold
    // what follows: all of it is left to the destructor, which runs once the
    // event loops have been left.
    options_.exitEventLoop();
    return;
  }
  registry_.reset();
  services_.windows = nullptr;
  tray_.reset();
  watch_.reset();
  services_.watch = nullptr;
  saver_.reset();  // writes a change still pending
  // Its destructor interrupts a job still running after the time-out.
  queue_.reset();
  services_.queue = nullptr;
  // The helpers end with their last owner.
  services_.previewEngine.reset();
  thumbnails_.reset();
  services_.thumbnails = nullptr;
  thumbnailEngine_.reset();
  signals_.reset();
  options_.exitEventLoop();
}

}  // namespace kestrune
