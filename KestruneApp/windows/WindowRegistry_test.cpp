#include "KestruneApp/windows/WindowRegistry.h"

#include <QDialog>
#include <QPointer>
#include <QSignalSpy>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(WindowRegistry, MakesWindowsLazilyAndRaisesOpenOnes) {
  WindowRegistry registry;
  int made = 0;
  registry.registerFactory("about", [&] { return ++made, new QWidget; });
  EXPECT_EQ(made, 0);
  QWidget* first = registry.show("about");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(registry.show("about"), first);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(registry.show("unknown"), nullptr);

  // Closing ends the window; the next show builds it fresh.
  first->close();
  QTest::qWait(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(registry.window("about"), nullptr);
  EXPECT_NE(registry.show("about"), nullptr);
  EXPECT_EQ(made, 2);
}

TEST(WindowRegistry, OnePreviewWindowPerClip) {
  WindowRegistry registry;
  QList<QUrl> made;
  registry.setPreviewFactory([&](const QUrl& clip) {
    made.append(clip);
    return new QWidget;
  });
  const QUrl a = QUrl::fromLocalFile("/clips/A.CRM");
  const QUrl b = QUrl::fromLocalFile("/clips/B.CRM");
  QWidget* wa = registry.showPreview(a);
  EXPECT_EQ(registry.showPreview(a), wa);
  EXPECT_NE(registry.showPreview(b), wa);
  EXPECT_EQ(made, (QList<QUrl>{a, b}));
  EXPECT_EQ(registry.openWindows().size(), 2);
}

TEST(WindowRegistry, SaysWhenTheLastWindowHasClosed) {
  WindowRegistry registry;
  registry.registerFactory("main", [] { return new QWidget; });
  registry.registerFactory("about", [] { return new QWidget; });
  QSignalSpy last(&registry, &WindowRegistry::lastWindowClosed);
  QWidget* main = registry.show("main");
  QWidget* about = registry.show("about");
  about->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(last.count(), 0);
  main->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(last.count(), 1);

  // closeAll is the quit path's own doing: no second signal.
  registry.show("main");
  registry.closeAll();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(last.count(), 1);
}

TEST(WindowRegistry, RebuildClosesDialogsFirstAndKeepsThePlace) {
  WindowRegistry registry;
  int made = 0;
  registry.registerFactory("watch", [&] { return ++made, new QWidget; });
  registry.registerFactory("about", [&] { return new QWidget; });
  QPointer<QWidget> old = registry.show("watch");
  ASSERT_NE(old, nullptr);
  old->setGeometry(120, 80, 500, 300);
  // A window-modal dialog with a picker on top of it, as the add dialog has.
  auto* dialog = new QDialog(old);
  dialog->setWindowModality(Qt::WindowModal);
  auto* picker = new QDialog(dialog);
  QSignalSpy dialogFinished(dialog, &QDialog::finished);
  QSignalSpy pickerFinished(picker, &QDialog::finished);
  dialog->open();
  picker->open();
  QSignalSpy lastClosed(&registry, &WindowRegistry::lastWindowClosed);

  registry.rebuild({"watch", "about"});  // "about" is not open: nothing made
  EXPECT_EQ(dialogFinished.count(), 1);
  EXPECT_EQ(pickerFinished.count(), 1);
  QWidget* fresh = registry.window("watch");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old.data());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(fresh->geometry(), QRect(120, 80, 500, 300));
  EXPECT_EQ(registry.window("about"), nullptr);
  ASSERT_TRUE(testing::waitFor([&] { return old.isNull(); }));
  EXPECT_EQ(lastClosed.count(), 0);  // the new window took the old one's place
  EXPECT_EQ(registry.openWindows(), QList<QWidget*>{fresh});
}

}  // namespace
}  // namespace kestrune
