// Helpers shared by the window tests: one QApplication for the whole binary
// (offscreen), the standard store in memory, and a fixed language.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>
#include <functional>
#include <memory>

#include "KestruneApp/KestruneApp.h"
#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/queue/QueueItem.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune::testing {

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
  }
  void TearDown() override {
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
  return installed;
}

// The static initialiser a test file of windows starts with. Its name is
// unique in the translation unit, so the files can be compiled as unity units.
#define KESTRUNE_WIDGET_TESTS_CAT2(a, b) a##b
#define KESTRUNE_WIDGET_TESTS_CAT(a, b) KESTRUNE_WIDGET_TESTS_CAT2(a, b)
#define KESTRUNE_WIDGET_TESTS()                                                            \
  [[maybe_unused]] const bool KESTRUNE_WIDGET_TESTS_CAT(kWidgetApplication, __COUNTER__) = \
      ::kestrune::testing::installWidgetApplication()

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
