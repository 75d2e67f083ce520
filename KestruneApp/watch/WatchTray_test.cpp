/*
 * Tests the tray against a real watch manager built on an in-memory store and a fake compression
 * engine. Each test makes a fresh TrayFixture, adds folders and then reads the menu, the icon
 * symbol, the tool tip and the manager's state. Menu actions are triggered directly, and the
 * context's window opener is replaced so the requested window ids can be recorded. The last test
 * checks the count badge's geometry alone through the static countBadge.
 */
#include "KestruneApp/watch/WatchTray.h"

#include <QAction>
#include <QMenu>
#include <QTemporaryDir>

#include "KestruneApp/platform/Notifications.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/watch/WatchContext.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/watch/WatchManager.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Members are built in declaration order, each from the ones above it, with the tray last; they
// are destroyed in reverse, so the tray goes first.
struct TrayFixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  WatchManager manager{queue, WatchFolderStore(store), false};
  AppPreferences preferences{store};
  QTemporaryDir dir;
  WatchContext context{preferences, nullptr, LoginItem(dir.path(), QString()), false, false};
  // Incremented by the tray's quit callback so a test can count quit requests.
  int quits = 0;
  WatchTray tray{manager, context, [this] { ++quits; }};

  // Each call makes a new id, so adding two folders gives two distinct entries on the same
  // temporary directory.
  WatchFolder folder(bool enabled) {
    WatchFolder f;
    f.id = QUuid::createUuid();
    f.folder = QUrl::fromLocalFile(dir.path());
    f.outputFolder = QUrl::fromLocalFile(dir.path() + QStringLiteral("/out"));
    f.enabled = enabled;
    return f;
  }
  // Separators are skipped, so the list holds just the five labelled items in menu order.
  QStringList menuTexts() const {
    QStringList texts;
    for (QAction* action : tray.menu()->actions())
      if (!action->isSeparator()) texts << action->text();
    return texts;
  }
};

TEST(WatchTray, ShownOnlyWhileFoldersExist) {
  TrayFixture f;
  // No folder at first; a single disabled folder is then enough to show the tray.
  EXPECT_FALSE(f.tray.shouldShow());
  f.manager.add(f.folder(false));
  EXPECT_TRUE(f.tray.shouldShow());
}

TEST(WatchTray, MenuReadsAsTheTableSays) {
  TrayFixture f;
  f.manager.add(f.folder(true));
  EXPECT_EQ(f.menuTexts(), (QStringList{"Idle", "Open Main Window", "Open Watch Folders",
                                        "Pause All Watching", "Quit Vantoc"}));
  // The status line is the first action and cannot be clicked.
  EXPECT_FALSE(f.tray.menu()->actions().first()->isEnabled());
  EXPECT_EQ(f.tray.iconSymbol(), QStringLiteral("folder.badge.gearshape"));
  // Nothing is pending, so the tool tip is the product name with no status after it.
  EXPECT_EQ(f.tray.toolTip(), QStringLiteral("Vantoc"));
}

TEST(WatchTray, PauseAllThenResumeAll) {
  TrayFixture f;
  f.manager.add(f.folder(true));
  // One enabled and one disabled folder: the first toggle pauses, and the second must enable both,
  // the one that started disabled included.
  f.manager.add(f.folder(false));
  f.tray.togglePauseResume();
  EXPECT_FALSE(f.manager.isActive());
  EXPECT_EQ(f.tray.pauseResumeText(), QStringLiteral("Resume All Watching"));
  EXPECT_EQ(f.tray.iconSymbol(), QStringLiteral("folder.badge.minus"));
  EXPECT_TRUE(f.menuTexts().contains(QStringLiteral("Resume All Watching")));
  f.tray.togglePauseResume();
  for (const WatchFolder& folder : f.manager.folders()) EXPECT_TRUE(folder.enabled);
  EXPECT_EQ(f.tray.pauseResumeText(), QStringLiteral("Pause All Watching"));
}

TEST(WatchTray, MenuItemsReachTheirWindowsAndTheQuitPath) {
  TrayFixture f;
  f.manager.add(f.folder(true));
  QStringList opened;
  // Window requests are recorded instead of opening anything.
  f.context.setOpenWindow([&](const QString& id) { opened << id; });
  const QList<QAction*> actions = f.tray.menu()->actions();
  // Actions are triggered in menu order, so the ids arrive as main, then watch.
  for (QAction* action : actions) {
    if (action->text() == QStringLiteral("Open Main Window") ||
        action->text() == QStringLiteral("Open Watch Folders") ||
        action->text() == QStringLiteral("Quit Vantoc"))
      action->trigger();
  }
  EXPECT_EQ(opened, (QStringList{"main", "watch"}));
  EXPECT_EQ(f.quits, 1);
}

TEST(WatchTray, FollowsTheLanguage) {
  TrayFixture f;
  f.manager.add(f.folder(true));
  // English is set back at the end; EXPECT failures do not stop the test, so later tests still
  // start in English.
  testing::useLanguage(AppLanguage::Choice::chinese);
  f.tray.retranslate();
  // The status line comes first and the quit item last, both in the new language.
  EXPECT_EQ(f.menuTexts().first(), QStringLiteral("閒置"));
  EXPECT_EQ(f.menuTexts().last(), QStringLiteral("結束 Vantoc"));
  testing::useLanguage(AppLanguage::Choice::english);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The same 64-pixel side that icon() uses.
TEST(WatchTray, EveryDigitOfTheCountFitsTheIcon) {
  const int side = 64;
  const QRect icon(0, 0, side, side);
  int lastWidth = 0;
  // Start values that any first count passes in the width and size checks below.
  int lastPixels = 1000;
  for (const qint64 count : {1, 99, 999, 1234, 12345}) {
    const WatchTray::CountBadge drawn = WatchTray::countBadge(count, side);
    EXPECT_EQ(drawn.text, QString::number(count)) << "no digit grouping";
    EXPECT_TRUE(icon.contains(drawn.badge)) << count;
    const int textWidth = QFontMetrics(drawn.font).horizontalAdvance(drawn.text);
    EXPECT_LE(textWidth, drawn.badge.width()) << count;
    EXPECT_LE(QFontMetrics(drawn.font).height(), drawn.badge.height()) << count;
    // Even five digits must keep at least a 12-pixel font.
    EXPECT_GE(drawn.font.pixelSize(), 12) << count << ": still legible";
    // As the digits grow the badge never narrows and the font never grows.
    EXPECT_GE(drawn.badge.width(), lastWidth) << count;
    EXPECT_LE(drawn.font.pixelSize(), lastPixels) << count;
    lastWidth = drawn.badge.width();
    lastPixels = drawn.font.pixelSize();
  }
}

}  // namespace
}  // namespace kestrune
