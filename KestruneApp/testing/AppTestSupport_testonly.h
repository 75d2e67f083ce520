// Helpers shared by the window tests: one QApplication for the whole binary
// (offscreen), the standard store in memory, and a fixed language.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>
#include <functional>
#include <memory>
#include <optional>

#include "KestruneApp/KestruneApp.h"
#include "KestruneApp/platform/FileManager.h"
#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/queue/QueueItem.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune::testing {

// A session bus of the test's own (dbus-daemon), ended with the object.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) return;
    daemon_.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    if (!daemon_.waitForReadyRead(kWaitLimitMs)) return;
    address_ = QString::fromUtf8(daemon_.readLine().trimmed());
  }
  ~PrivateSessionBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  bool started() const { return !address_.isEmpty(); }
  QString address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

// Makes this process's session bus a private one: a dbus-daemon of its own,
// ended with the application's environment. Qt chooses the session bus at
// its first use and keeps it for the life of the process, so this has to
// come before any other use: the environment calls it when the process runs
// several tests, and a bus test alone in its process (as under ctest) calls
// it first itself. DBUS_SESSION_BUS_ADDRESS names the daemon only while Qt
// connects, so child processes see the variable as it was. False without a
// dbus-daemon, or when the process had chosen its session bus before.
inline std::optional<PrivateSessionBus>& processSessionBusDaemon() {
  static std::optional<PrivateSessionBus> daemon;
  return daemon;
}
inline bool usePrivateSessionBus() {
  static const bool ours = [] {
    // The connection Qt makes at the first use goes by this name.
    if (QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected()) return false;
    std::optional<PrivateSessionBus>& daemon = processSessionBusDaemon();
    daemon.emplace();
    if (!daemon->started()) return false;
    ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", daemon->address().toUtf8());
    return QDBusConnection::sessionBus().isConnected();
  }();
  return ours;
}

class WidgetApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    static int argc = 1;
    static char name[] = "kestrune-app-test";
    static char* argv[] = {name, nullptr};
    KeyValueStore::setStandard(std::make_shared<MemoryStore>());
    if (!QCoreApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    AppLanguage::shared().setChoice(AppLanguage::Choice::english);
    // As the application does: blocked preview calls must not starve the pool
    // on a machine with two cores.
    KestruneApp::widenBackgroundPool();
    // Whichever test comes first, a process of several tests talks to a bus
    // of its own, never the desktop's.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1) usePrivateSessionBus();
  }
  void TearDown() override {
    processSessionBusDaemon().reset();
    app_.reset();
    KeyValueStore::setStandard(nullptr);
  }

 private:
  std::unique_ptr<QApplication> app_;
};

// Call once per test binary (a static initialiser in the test file does it).
inline bool installWidgetApplication() {
  static const bool installed = [] {
    ::testing::AddGlobalTestEnvironment(new WidgetApplicationEnvironment);
    return true;
  }();
  installProcessStateCheck();
  return installed;
}

// The static initialiser a test file of windows starts with. Its name is
// unique in the translation unit, so the files can be compiled as unity units.
#define KESTRUNE_WIDGET_TESTS_CAT2(a, b) a##b
#define KESTRUNE_WIDGET_TESTS_CAT(a, b) KESTRUNE_WIDGET_TESTS_CAT2(a, b)
#define KESTRUNE_WIDGET_TESTS()                                                            \
  [[maybe_unused]] const bool KESTRUNE_WIDGET_TESTS_CAT(kWidgetApplication, __COUNTER__) = \
      ::kestrune::testing::installWidgetApplication()

// Replaces the desktop's folder opener for the scope, then puts the
// desktop's back (the replacement usually holds the test's locals).
class ScopedFolderOpener {
 public:
  explicit ScopedFolderOpener(FileManager::Opener opener) {
    FileManager::setFolderOpener(std::move(opener));
  }
  ~ScopedFolderOpener() {
    FileManager::setFolderOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); });
  }
  ScopedFolderOpener(const ScopedFolderOpener&) = delete;
  ScopedFolderOpener& operator=(const ScopedFolderOpener&) = delete;
};

// A ready queue item for a 1920 × 1080, 96-frame, 24 fps clip under /clips/.
inline QueueItem probedClip(const QString& name) {
  QueueItem item = QueueItem::manual(QUrl::fromLocalFile("/clips/" + name));
  ClipInfo info;
  info.width = 1920;
  info.height = 1080;
  info.frames = 96;
  info.fps = 24;
  item.info = info;
  item.state = QueueItem::State::ready();
  return item;
}

// Switches the interface language for the rest of the test.
inline void useLanguage(AppLanguage::Choice choice) { AppLanguage::shared().setChoice(choice); }

// One notch of the wheel over the middle of `control`, as the window system
// sends it: to the widget under the pointer, which Qt may give the focus
// first. Negative is down.
inline void wheelOver(QWidget* control, int notch = -120) {
  const QPoint at = control->rect().center();
  QWidget* under = control->childAt(at);
  if (!under) under = control;
  const QPoint local = under->mapFrom(control, at);
  QWheelEvent wheel(local, under->mapToGlobal(local), {}, QPoint(0, notch), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&wheel);
  qApp->notify(under, &wheel);
}

}  // namespace kestrune::testing
