#include "KestruneApp/windows/WindowShortcuts.h"

#include <QAction>
#include <QPointer>
#include <QTest>

#include "KestruneApp/models/AppInfo.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/windows/AboutWindow.h"
#include "KestruneApp/windows/FeedbackWindow.h"
#include "KestruneApp/windows/WindowRegistry.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

struct ShortcutFixture {
  WindowRegistry registry;
  int quits = 0;
  int settings = 0;

  ShortcutFixture() {
    registry.setWindowCommands({.quit = [this] { ++quits; }, .settings = [this] { ++settings; }});
    registry.registerFactory("watch", [] { return new QWidget; });
    registry.registerFactory("about", [] { return new AboutWindow(AppInfo{}, nullptr, {}, {}); });
    registry.registerFactory("feedback",
                             [] { return new FeedbackWindow(nullptr, AppInfo{}, QString()); });
    registry.setPreviewFactory([](const QUrl&) { return new QWidget; });
  }
};

bool activate(QWidget* window) {
  window->activateWindow();
  return QTest::qWaitForWindowActive(window, testing::kWaitLimitMs);
}

// No main window exists in these cases: each window answers the keys itself.
TEST(WindowShortcuts, EveryWindowAnswersCloseQuitAndSettings) {
  const QStringList ids{"watch", "about", "feedback", "preview"};
  for (const QString& id : ids) {
    ShortcutFixture f;
    QWidget* window = id == "preview"
                          ? f.registry.showPreview(QUrl::fromLocalFile("/clips/A001.CRM"))
                          : f.registry.show(id);
    ASSERT_NE(window, nullptr) << id.toStdString();
    ASSERT_TRUE(activate(window)) << id.toStdString();
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(f.quits, 1) << id.toStdString();
    QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(f.settings, 1) << id.toStdString();
    QPointer<QWidget> alive(window);
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible()) << id.toStdString();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull()) << id.toStdString() << ": closed windows end";
  }
}

TEST(WindowShortcuts, AKeyTheWindowBindsItselfIsLeftToItsAction) {
  ShortcutFixture f;
  int ownQuits = 0;
  f.registry.registerFactory("main", [&ownQuits] {
    auto* window = new QWidget;
    auto* quit = new QAction(window);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, window, [&ownQuits] { ++ownQuits; });
    window->addAction(quit);
    return window;
  });
  QWidget* window = f.registry.show("main");
  ASSERT_TRUE(activate(window));
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(ownQuits, 1) << "one binding, not an ambiguous pair";
  EXPECT_EQ(f.quits, 0);
  QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(f.settings, 1);
  window->close();
}

}  // namespace
}  // namespace kestrune
