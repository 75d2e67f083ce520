#include "KestruneApp/windows/SettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/watch/WatchManager.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

struct SettingsFixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  AppPreferences preferences{store};
  ViewSettings view{store};
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  WatchManager watch{queue, WatchFolderStore(store), false};
  QList<bool> syncs;

  std::unique_ptr<SettingsWindow> window(bool withWatch = true, bool tray = true) {
    return std::make_unique<SettingsWindow>(
        preferences, AppLanguage::shared(), view, withWatch ? &watch : nullptr,
        [this](bool active) { syncs << active; }, tray);
  }
  void addFolder(bool enabled) {
    WatchFolder folder;
    folder.id = QUuid::createUuid();
    folder.folder = QUrl::fromLocalFile(QStringLiteral("/tmp"));
    folder.outputFolder = QUrl::fromLocalFile(QStringLiteral("/tmp/out"));
    folder.enabled = enabled;
    watch.add(folder);
  }
};

TEST(SettingsWindow, ControlsWriteThroughAtOnce) {
  SettingsFixture f;
  auto window = f.window();
  window->fullSpeedButton()->setChecked(true);
  EXPECT_TRUE(f.preferences.fullSpeed());
  window->layoutPicker()->setCurrentIndex(1);
  Q_EMIT window->layoutPicker()->activated(1);
  EXPECT_EQ(f.view.layout(), QueueLayout::grid);
  window->timecodeToggle()->setChecked(true);
  EXPECT_TRUE(f.view.showsTimecode());
  window->notifyToggle()->setChecked(false);
  EXPECT_FALSE(f.preferences.notifyFailures());
  EXPECT_EQ(f.store->value(AppPreferences::kNotifyFailures).toBool(), false);
}

TEST(SettingsWindow, SteppersStopAtTheirLimitsAndShowSeconds) {
  SettingsFixture f;
  auto window = f.window();
  QSpinBox* quiet = window->quietStepper();
  EXPECT_EQ(quiet->value(), 30);
  EXPECT_EQ(quiet->text(), QStringLiteral("30 s"));
  quiet->setValue(2);
  EXPECT_EQ(f.preferences.defaultQuietSeconds(), 5);
  quiet->setValue(1000);
  EXPECT_EQ(f.preferences.defaultQuietSeconds(), 600);
  QSpinBox* scan = window->scanStepper();
  scan->setValue(0);
  EXPECT_EQ(f.preferences.defaultScanSeconds(), 1);
  scan->setValue(61);
  EXPECT_EQ(f.preferences.defaultScanSeconds(), 60);
  // Not limited by the quiet time here.
  quiet->setValue(5);
  scan->setValue(40);
  EXPECT_EQ(f.preferences.defaultScanSeconds(), 40);
}

TEST(SettingsWindow, TypedDefaultsAreStoredWhenTheEditEnds) {
  struct Case {
    bool quiet;
    const char* typed;
    Qt::Key ending;
    int stored;
  };
  const Case cases[] = {
      {true, "120", Qt::Key_Return, 120}, {true, "60", Qt::Key_Tab, 60},
      {true, "7", Qt::Key_Return, 5},     {true, "33", Qt::Key_Tab, 35},
      {false, "25", Qt::Key_Tab, 25},     {false, "30", Qt::Key_Return, 30},
  };
  for (const Case& c : cases) {
    SettingsFixture f;
    auto window = f.window();
    window->tabs()->setCurrentIndex(1);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), testing::kWaitLimitMs));
    QSpinBox* box = c.quiet ? window->quietStepper() : window->scanStepper();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, QString::fromLatin1(c.typed));
    // Nothing is stored, nor written back into the box, while typing.
    EXPECT_EQ(c.quiet ? f.preferences.defaultQuietSeconds() : f.preferences.defaultScanSeconds(),
              c.quiet ? 30 : 5);
    EXPECT_EQ(box->cleanText(), QString::fromLatin1(c.typed));
    QTest::keyClick(box, c.ending);
    EXPECT_EQ(c.quiet ? f.preferences.defaultQuietSeconds() : f.preferences.defaultScanSeconds(),
              c.stored)
        << c.typed;
    EXPECT_EQ(box->value(), c.stored) << c.typed;
  }
}

TEST(SettingsWindow, LongSwitchTextsWrapInsteadOfBeingCut) {
  SettingsFixture f;
  auto window = f.window();
  window->tabs()->setCurrentIndex(1);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testing::kWaitLimitMs));
  for (QCheckBox* toggle :
       {window->launchAtLoginToggle(), window->backgroundStartToggle(), window->notifyToggle()}) {
    QLabel* text = window->toggleText(toggle);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->wordWrap());
    EXPECT_FALSE(text->text().isEmpty());
    EXPECT_LE(text->mapTo(window.get(), QPoint(text->width(), 0)).x(), window->width());
  }
  QLabel* background = window->toggleText(window->backgroundStartToggle());
  EXPECT_EQ(
      background->text(),
      QStringLiteral("When launched at login, show only the system tray icon and open no window"));
  // A click on the text toggles its switch.
  const bool before = window->notifyToggle()->isChecked();
  QTest::mouseClick(window->toggleText(window->notifyToggle()), Qt::LeftButton);
  EXPECT_NE(window->notifyToggle()->isChecked(), before);
}

TEST(SettingsWindow, LaunchAtLoginSyncsOnlyOnAChangeWithTheActiveRule) {
  struct Case {
    bool withWatch;
    bool enabledFolder;
    bool expected;
  };
  for (const Case c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, false, false}}) {
    SettingsFixture f;
    f.preferences.setLaunchAtLogin(false);
    if (c.enabledFolder) f.addFolder(true);
    auto window = f.window(c.withWatch);
    EXPECT_TRUE(f.syncs.isEmpty());  // nothing on first show
    window->launchAtLoginToggle()->setChecked(true);
    EXPECT_EQ(f.syncs, QList<bool>{c.expected});
    window->launchAtLoginToggle()->setChecked(false);
    EXPECT_EQ(f.syncs.last(), false);
  }
}

TEST(SettingsWindow, BackgroundStartFollowsLaunchAtLoginAndTheTray) {
  SettingsFixture f;
  f.preferences.setHideDockAtLogin(true);
  auto window = f.window();
  EXPECT_TRUE(window->backgroundStartToggle()->isEnabled());
  window->launchAtLoginToggle()->setChecked(false);
  EXPECT_FALSE(window->backgroundStartToggle()->isEnabled());
  EXPECT_TRUE(f.preferences.hideDockAtLogin());  // the stored value stays
  window->launchAtLoginToggle()->setChecked(true);
  EXPECT_TRUE(window->backgroundStartToggle()->isEnabled());
  EXPECT_TRUE(window->backgroundStartToggle()->isChecked());

  auto noTray = f.window(true, false);
  EXPECT_FALSE(noTray->backgroundStartToggle()->isEnabled());
  EXPECT_FALSE(noTray->backgroundStartToggle()->toolTip().isEmpty());
}

TEST(SettingsWindow, ControlsFollowChangesMadeElsewhere) {
  SettingsFixture f;
  auto window = f.window();
  f.view.setLayout(QueueLayout::grid);
  EXPECT_EQ(window->layoutPicker()->currentIndex(), 1);
  f.preferences.setFullSpeed(true);
  EXPECT_TRUE(window->fullSpeedButton()->isChecked());
  EXPECT_EQ(window->tabs()->count(), 2);
}

}  // namespace
}  // namespace kestrune
