#include "KestruneApp/windows/WatchFoldersWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "KestruneApp/input/FocusRules.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

struct WatchWindowFixture {
  // As installed, unless a test says otherwise: only such a copy keeps a login item.
  explicit WatchWindowFixture(bool installed = true) : installed(installed) {}

  bool installed;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  WatchManager watch{queue, WatchFolderStore(store), false};
  AppPreferences preferences{store};
  QTemporaryDir dir;
  std::unique_ptr<WatchFoldersWindow> window =
      std::make_unique<WatchFoldersWindow>(watch, queue, preferences, installed);

  QUuid add(bool enabled, OutputFormat format = OutputFormat::raw, qint64 quiet = 30,
            qint64 scan = 5, const QString& name = QStringLiteral("cards")) {
    WatchFolder folder;
    folder.id = QUuid::createUuid();
    folder.folder = QUrl::fromLocalFile(dir.path() + u'/' + name);
    folder.outputFolder = QUrl::fromLocalFile(dir.path() + QStringLiteral("/out"));
    folder.enabled = enabled;
    folder.format = format;
    folder.quietSeconds = quiet;
    folder.scanSeconds = scan;
    watch.add(folder);
    return folder.id;
  }
  WatchFolderRow* row() {
    const auto rows = window->rows();
    return rows.isEmpty() ? nullptr : rows.first();
  }
};

// Shown and active, so focus and Tab behave as on screen; what Qt focused
// at the activation has been taken back.
void showActive(QWidget* window) {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, testing::kWaitLimitMs));
  ASSERT_TRUE(testing::waitFor([&] { return window->focusWidget() == nullptr; }));
}

// Clicks into the box's text, selects it, types `text` and ends the edit
// with `ending`.
void typeInto(QSpinBox* box, const QString& text, Qt::Key ending) {
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  ASSERT_TRUE(box->hasFocus());
  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(box, text);
  QTest::keyClick(box, ending);
}

TEST(WatchFoldersWindow, StateTexts) {
  WatchFolder folder;
  folder.quietSeconds = 30;
  EXPECT_EQ(WatchFoldersWindow::stateText(WatchState::waitingQuiet(12), folder),
            "Waiting for quiet (12 / 30 s)");
  EXPECT_EQ(WatchFoldersWindow::stateText(WatchState::converting(3), folder), "Converting 3");
  EXPECT_EQ(WatchFoldersWindow::stateText(WatchState::paused(), folder), "Paused");
  EXPECT_EQ(WatchFoldersWindow::stateText(WatchState::watching(), folder), "Watching");
}

// A state text wraps, where it must, before its bracket, never inside it.
TEST(WatchFoldersWindow, TheShownStateTextKeepsItsBracketOnOneLine) {
  WatchFolder folder;
  folder.quietSeconds = 120;
  const QChar nb(0x00A0);
  EXPECT_EQ(WatchFolderRow::shownStateText(WatchState::waitingQuiet(13), folder),
            QStringLiteral("Waiting for quiet (13") + nb + u'/' + nb + QStringLiteral("120") + nb +
                QStringLiteral("s)"));
  EXPECT_EQ(WatchFolderRow::shownStateText(WatchState::converting(3), folder), "Converting 3");
  const auto english =
      qScopeGuard([] { AppLanguage::shared().setChoice(AppLanguage::Choice::english); });
  AppLanguage::shared().setChoice(AppLanguage::Choice::chinese);
  EXPECT_EQ(WatchFolderRow::shownStateText(WatchState::waitingQuiet(13), folder),
            QStringLiteral("等待安靜（13") + nb + u'/' + nb + QStringLiteral("120") + nb +
                QStringLiteral("秒）"));
}

TEST(WatchFoldersWindow, EmptyViewThenRowsAndTheLoginLine) {
  WatchWindowFixture f;
  EXPECT_TRUE(f.window->showsEmptyView());
  EXPECT_EQ(f.window->headerText(), QStringLiteral("Launch at login: off"));
  const QUuid id = f.add(true);
  EXPECT_FALSE(f.window->showsEmptyView());
  ASSERT_NE(f.row(), nullptr);
  EXPECT_EQ(f.window->headerText(),
            QStringLiteral("Launch at login: on (while a watch folder is enabled)"));
  // Switched off: the state dims, the header follows, the manager pauses it.
  f.row()->enabledSwitch()->setChecked(false);
  EXPECT_FALSE(f.watch.folders().first().enabled);
  EXPECT_EQ(f.window->headerText(), QStringLiteral("Launch at login: off"));
  EXPECT_EQ(f.watch.states().value(id), WatchState::paused());
}

TEST(WatchFoldersWindow, TheLoginLineSaysOnOnlyWhileTheLoginItemIsKept) {
  WatchWindowFixture f;
  f.add(true);
  f.preferences.setLaunchAtLogin(false);
  EXPECT_EQ(f.window->headerText(), QStringLiteral("Launch at login: off"));
  f.preferences.setLaunchAtLogin(true);
  EXPECT_EQ(f.window->headerText(),
            QStringLiteral("Launch at login: on (while a watch folder is enabled)"));
}

// A copy run from the build tree never writes a login item, whatever the
// folders and the preference say, and its header says so in both languages.
TEST(WatchFoldersWindow, TheLoginLineOfACopyThatIsNotInstalledSaysItNeverStartsAtLogin) {
  WatchWindowFixture f(false);
  const QString off =
      QStringLiteral("Launch at login: off (only an installed copy starts at login)");
  EXPECT_EQ(f.window->headerText(), off);
  f.add(true);
  f.preferences.setLaunchAtLogin(true);
  EXPECT_EQ(f.window->headerText(), off);
  const auto english =
      qScopeGuard([] { AppLanguage::shared().setChoice(AppLanguage::Choice::english); });
  AppLanguage::shared().setChoice(AppLanguage::Choice::chinese);
  EXPECT_EQ(f.window->headerText(),
            QStringLiteral("登入時自動啟動：關閉（只有安裝好的版本會在登入時啟動）"));
}

TEST(WatchFoldersWindow, RowsAreUpdatedInPlaceAndKeepTheBoxBeingEdited) {
  WatchWindowFixture f;
  const QUuid first = f.add(true);
  showActive(f.window.get());
  WatchFolderRow* row = f.row();
  ASSERT_NE(row, nullptr);
  QSpinBox* scan = row->scanStepper();
  scan->setFocus();
  QTest::keyClick(scan, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(scan, QStringLiteral("2"));
  EXPECT_EQ(f.watch.folders().first().scanSeconds, 5) << "nothing is stored while typing";

  // The list changes meanwhile (another folder, a state, a stored value).
  f.add(true, OutputFormat::raw, 30, 5, QStringLiteral("other"));
  f.watch.setQuietSeconds(40, first);
  ASSERT_EQ(f.window->rows().size(), 2);
  EXPECT_EQ(f.window->rows().first(), row) << "the row is the same widget";
  EXPECT_TRUE(scan->hasFocus());
  EXPECT_EQ(scan->text(), QStringLiteral("2"));
  EXPECT_EQ(row->quietStepper()->value(), 40);

  QTest::keyClicks(scan, QStringLiteral("5"));
  QTest::keyClick(scan, Qt::Key_Return);
  EXPECT_EQ(f.watch.folders().first().scanSeconds, 25);
  EXPECT_TRUE(scan->hasFocus());

  // Steps of the arrows go through one by one, the focus staying put.
  typeInto(scan, QStringLiteral("2"), Qt::Key_Return);
  for (int i = 0; i < 3; ++i) QTest::keyClick(scan, Qt::Key_Up);
  EXPECT_EQ(f.watch.folders().first().scanSeconds, 5);
  EXPECT_TRUE(scan->hasFocus());

  // A removed folder's row goes; the others stay.
  f.watch.remove(f.watch.folders().last().id);
  ASSERT_EQ(f.window->rows().size(), 1);
  EXPECT_EQ(f.window->rows().first(), row);
}

TEST(WatchFoldersWindow, TypedValuesAreStoredWhenTheEditEnds) {
  struct Case {
    bool quiet;
    const char* typed;
    Qt::Key ending;
    qint64 stored;
  };
  const Case cases[] = {
      {false, "25", Qt::Key_Tab, 25},  {false, "30", Qt::Key_Return, 30},
      {false, "7", Qt::Key_Tab, 7},    {true, "120", Qt::Key_Return, 120},
      {true, "120", Qt::Key_Tab, 120}, {true, "60", Qt::Key_Tab, 60},
      {true, "7", Qt::Key_Return, 5},  {true, "33", Qt::Key_Tab, 35},
      {true, "8", Qt::Key_Return, 10},
  };
  for (const Case& c : cases) {
    WatchWindowFixture f;
    f.add(true, OutputFormat::raw, 30, 5);
    showActive(f.window.get());
    QSpinBox* box = c.quiet ? f.row()->quietStepper() : f.row()->scanStepper();
    typeInto(box, QString::fromLatin1(c.typed), c.ending);
    const WatchFolder& stored = f.watch.folders().first();
    EXPECT_EQ(c.quiet ? stored.quietSeconds : stored.scanSeconds, c.stored)
        << c.typed << " quiet " << c.quiet;
    EXPECT_EQ(box->value(), c.stored) << c.typed << ": the box shows what was stored";
  }
}

TEST(WatchFoldersWindow, LongNamesAreShortenedAndKeepTheStateAndTrashInView) {
  const QString longName = QString(226, u'n');
  for (const QString& name : {longName, QStringLiteral("card\nA")}) {
    for (const QSize size : {QSize(760, 420), QSize(640, 320), QSize(1560, 420)}) {
      WatchWindowFixture f;
      f.add(true, OutputFormat::raw, 30, 5, name);
      f.window->resize(size);
      showActive(f.window.get());
      QTest::qWait(1);
      WatchFolderRow* row = f.row();
      ASSERT_NE(row, nullptr);
      const auto* scroll = f.window->findChild<QScrollArea*>();
      ASSERT_NE(scroll, nullptr);
      EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << size.width();
      const int visible = scroll->viewport()->width();
      EXPECT_LE(row->stateLabel()->geometry().right(), visible) << size.width();
      EXPECT_LE(row->removeButton()->geometry().right(), visible) << size.width();
      EXPECT_TRUE(row->stateLabel()->isVisible());
      EXPECT_EQ(row->stateLabel()->text(), QStringLiteral("Watching"));
      const QString shown = row->nameLabel()->text();
      EXPECT_FALSE(shown.contains(u'\n'));
      EXPECT_LT(row->nameLabel()->height(), 2 * row->nameLabel()->fontMetrics().height())
          << "one line";
      if (name == longName) {
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << "shortened in its middle";
        EXPECT_TRUE(row->pathLabel()->text().contains(QChar(0x2026)));
      } else {
        EXPECT_EQ(shown, QStringLiteral("card") + QChar(0x23CE) + u'A');
      }
      EXPECT_EQ(row->nameLabel()->fullText(), name);
    }
  }
}

// The longest state texts are read whole in both languages, at the window's
// default and minimum sizes: a text longer than its box wraps in it, never
// cut at either edge.
TEST(WatchFoldersWindow, TheWholeStateTextIsShownAtTheDefaultAndMinimumSizes) {
  const auto english =
      qScopeGuard([] { AppLanguage::shared().setChoice(AppLanguage::Choice::english); });
  for (const bool chinese : {false, true}) {
    AppLanguage::shared().setChoice(chinese ? AppLanguage::Choice::chinese
                                            : AppLanguage::Choice::english);
    for (const QSize size : {QSize(640, 320), QSize(760, 420)}) {
      WatchWindowFixture f;
      f.add(true, OutputFormat::hevc, 600, 60);
      f.window->resize(size);
      showActive(f.window.get());
      WatchFolderRow* row = f.row();
      ASSERT_NE(row, nullptr);
      const auto* scroll = f.window->findChild<QScrollArea*>();
      ASSERT_NE(scroll, nullptr);
      const WatchFolder folder = f.watch.folders().first();
      for (const WatchState& state : {WatchState::waitingQuiet(600), WatchState::converting(3000),
                                      WatchState::paused(), WatchState::watching()}) {
        const QString text = WatchFolderRow::shownStateText(state, folder);
        SCOPED_TRACE(text.toStdString() + " at " + std::to_string(size.width()));
        QLabel* label = row->stateLabel();
        label->setText(text);
        ASSERT_TRUE(testing::waitFor([&] {
          QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
          return label->height() >= label->heightForWidth(label->width()) ||
                 label->heightForWidth(label->width()) < 0;
        }));
        const QRect box = label->contentsRect();
        const QRect needed = label->fontMetrics().boundingRect(
            box, Qt::TextWordWrap | static_cast<int>(label->alignment()), text);
        EXPECT_TRUE(box.contains(needed)) << "needs " << needed.width() << " × " << needed.height()
                                          << ", has " << box.width() << " × " << box.height();
        const QRect shown(label->mapTo(scroll->viewport(), QPoint(0, 0)), label->size());
        EXPECT_GE(shown.left(), 0);
        EXPECT_LE(shown.right(), scroll->viewport()->width());
      }
    }
  }
}

TEST(WatchFoldersWindow, CheckLabelShowsTheEffectiveInterval) {
  WatchWindowFixture f;
  f.add(true, OutputFormat::raw, 10, 30);
  WatchFolderRow* row = f.row();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->scanLabel()->text(), QStringLiteral("Check every 10 s"));
  EXPECT_EQ(row->scanStepper()->value(), 30);
  row->scanStepper()->stepUp();
  EXPECT_EQ(f.watch.folders().first().scanSeconds, 31);
  EXPECT_EQ(row->quietLabel()->text(), QStringLiteral("Quiet for 10 s"));
}

TEST(WatchFoldersWindow, CurvePickerOnlyForH265) {
  WatchWindowFixture f;
  f.add(true, OutputFormat::raw);
  EXPECT_TRUE(f.row()->curvePicker()->isHidden());
  WatchWindowFixture g;
  g.add(true, OutputFormat::hevc);
  EXPECT_FALSE(g.row()->curvePicker()->isHidden());
  EXPECT_EQ(g.row()->curvePicker()->currentText(), QStringLiteral("Format default"));
  g.row()->curvePicker()->setCurrentIndex(1);
  Q_EMIT g.row()->curvePicker()->activated(1);
  EXPECT_EQ(g.watch.folders().first().developOutput, DevelopOutput::rec709);
}

TEST(WatchFoldersWindow, RemoveAtOnce) {
  WatchWindowFixture f;
  f.add(true);
  f.row()->removeButton()->click();
  EXPECT_TRUE(f.watch.folders().isEmpty());
  EXPECT_TRUE(f.window->showsEmptyView());
}

// A freshly opened window: Space and Return go to no button. Tab after a
// click on a row reaches no switch, and Space pauses nothing.
TEST(WatchFoldersWindow, SpaceReturnAndTabReachNoButtonOrSwitch) {
  WatchWindowFixture f;
  f.add(true, OutputFormat::hevc);
  f.add(true, OutputFormat::hevc, 30, 5, QStringLiteral("other"));
  showActive(f.window.get());
  QWindow* handle = f.window->windowHandle();
  QTest::keyClick(handle, Qt::Key_Space);
  QTest::keyClick(handle, Qt::Key_Return);
  EXPECT_EQ(f.window->addDialog(), nullptr);

  WatchFolderRow* row = f.row();
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() - 4));
  for (int tab = 0; tab < 6; ++tab) {
    QTest::keyClick(handle, Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_FALSE(focus && FocusRules::switchesValue(focus)) << focus->metaObject()->className();
  }
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() - 4));
  QTest::keyClick(handle, Qt::Key_Space);
  for (const WatchFolder& folder : f.watch.folders()) EXPECT_TRUE(folder.enabled);
  EXPECT_EQ(f.window->addDialog(), nullptr);
  EXPECT_EQ(f.window->addButton()->focusPolicy(), Qt::NoFocus);
}

// Scrolling the list of rows changes none of the values it passes over.
TEST(WatchFoldersWindow, ScrollingTheListChangesNoRow) {
  WatchWindowFixture f;
  for (const char* name : {"a", "b", "c", "d"})
    f.add(true, OutputFormat::hevc, 30, 5, QString::fromLatin1(name));
  showActive(f.window.get());
  auto* scroll = f.window->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  const QList<WatchFolder> before = f.watch.folders();
  WatchFolderRow* row = f.row();
  for (QWidget* control : std::initializer_list<QWidget*>{
           row->quietStepper(), row->scanStepper(), row->curvePicker(), row->enabledSwitch()}) {
    SCOPED_TRACE(control->metaObject()->className());
    const int scrolled = scroll->verticalScrollBar()->value();
    testing::wheelOver(control);
    EXPECT_GT(scroll->verticalScrollBar()->value(), scrolled) << "the list scrolls";
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    scroll->verticalScrollBar()->setValue(0);
  }
  EXPECT_EQ(f.watch.folders(), before);
}

// The add dialog answers the window keys as every window does.
TEST(AddWatchFolderDialog, AnswersCtrlWCtrlQAndCtrlComma) {
  WatchWindowFixture f;
  WindowRegistry registry;
  int quits = 0;
  int settings = 0;
  registry.setWindowCommands({.quit = [&] { ++quits; }, .settings = [&] { ++settings; }});
  registry.registerFactory(QStringLiteral("watch"), [&]() -> QWidget* {
    return new WatchFoldersWindow(f.watch, f.queue, f.preferences, f.installed);
  });
  auto* window = static_cast<WatchFoldersWindow*>(registry.show(QStringLiteral("watch")));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, testing::kWaitLimitMs));
  QPointer<AddWatchFolderDialog> dialog = window->openAddDialog();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog, testing::kWaitLimitMs));
  QTest::keyClick(dialog->windowHandle(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(settings, 1);
  QTest::keyClick(dialog->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
  QTest::keyClick(dialog->windowHandle(), Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(testing::waitFor([&] { return !dialog || !dialog->isVisible(); }));
  EXPECT_TRUE(window->isVisible()) << "Ctrl+W closes the dialog, not its window";
}

TEST(AddWatchFolderDialog, DraftStartsFromTheDefaultsEveryTime) {
  WatchWindowFixture f;
  f.preferences.setDefaultQuietSeconds(45);
  f.preferences.setDefaultScanSeconds(7);
  AddWatchFolderDialog* dialog = f.window->openAddDialog();
  dialog->setFolder(QUrl::fromLocalFile(f.dir.path()));
  dialog->reject();
  QTest::qWait(1);
  AddWatchFolderDialog* again = f.window->openAddDialog();
  EXPECT_EQ(f.window->draft(), (WatchDraft{std::nullopt, std::nullopt, 45, 7, std::nullopt}));
  EXPECT_EQ(again->folderPath()->text(), QStringLiteral("Not chosen"));
  EXPECT_FALSE(again->addButton()->isEnabled());
}

TEST(AddWatchFolderDialog, AddNeedsBothFoldersAndCopiesTheQueueSettingsNow) {
  WatchWindowFixture f;
  AddWatchFolderDialog* dialog = f.window->openAddDialog();
  dialog->add();  // nothing chosen: nothing happens
  EXPECT_TRUE(f.watch.folders().isEmpty());
  dialog->setFolder(QUrl::fromLocalFile(f.dir.path() + QStringLiteral("/cards")));
  EXPECT_FALSE(dialog->addButton()->isEnabled());
  dialog->setOutputFolder(QUrl::fromLocalFile(f.dir.path() + QStringLiteral("/out")));
  EXPECT_TRUE(dialog->addButton()->isEnabled());

  EXPECT_TRUE(dialog->curvePicker()->isHidden());  // RAW
  f.queue.setFormat(OutputFormat::hevc);           // the main window changes meanwhile
  EXPECT_FALSE(dialog->curvePicker()->isHidden());
  EXPECT_TRUE(dialog->summaryLabel()->text().startsWith(QStringLiteral("H.265")));
  dialog->addButton()->click();
  ASSERT_EQ(f.watch.folders().size(), 1);
  const WatchFolder& added = f.watch.folders().first();
  EXPECT_EQ(added.format, OutputFormat::hevc);
  EXPECT_TRUE(added.enabled);
  EXPECT_EQ(added.quietSeconds, 30);
  EXPECT_EQ(added.scanSeconds, 5);
}

TEST(AddWatchFolderDialog, SteppersAndTheEffectiveCheckValue) {
  WatchWindowFixture f;
  AddWatchFolderDialog* dialog = f.window->openAddDialog();
  dialog->quietStepper()->setValue(5);
  dialog->scanStepper()->setValue(60);
  EXPECT_EQ(dialog->scanValueLabel()->text(), QStringLiteral("5 s"));
  EXPECT_EQ(dialog->scanStepper()->value(), 60);
  dialog->quietStepper()->setValue(3);
  EXPECT_EQ(f.window->draft().quietSeconds, 5);
  dialog->quietStepper()->setValue(601);
  EXPECT_EQ(f.window->draft().quietSeconds, 600);
}

TEST(AddWatchFolderDialog, TypedTimesAreStoredWhenTheEditEnds) {
  struct Case {
    bool quiet;
    const char* typed;
    qint64 stored;
  };
  for (const Case c :
       {Case{true, "120", 120}, Case{true, "60", 60}, Case{true, "7", 5}, Case{false, "25", 25}}) {
    WatchWindowFixture f;
    showActive(f.window.get());
    AddWatchFolderDialog* dialog = f.window->openAddDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, testing::kWaitLimitMs));
    QSpinBox* box = c.quiet ? dialog->quietStepper() : dialog->scanStepper();
    typeInto(box, QString::fromLatin1(c.typed), Qt::Key_Tab);
    EXPECT_EQ(c.quiet ? f.window->draft().quietSeconds : f.window->draft().scanSeconds, c.stored)
        << c.typed;
    EXPECT_EQ(box->value(), c.stored) << c.typed;
    dialog->reject();
  }
}

TEST(AddWatchFolderDialog, PickersOfferNewFolderOnlyForTheOutput) {
  WatchWindowFixture f;
  AddWatchFolderDialog* dialog = f.window->openAddDialog();
  QFileDialog* watched = dialog->chooseFolder(false);
  EXPECT_TRUE(watched->testOption(QFileDialog::ReadOnly));
  EXPECT_EQ(watched->labelText(QFileDialog::Accept), QStringLiteral("Watch"));
  watched->reject();
  dialog->setFolder(QUrl::fromLocalFile(f.dir.path()));
  QFileDialog* output = dialog->chooseFolder(true);
  EXPECT_FALSE(output->testOption(QFileDialog::ReadOnly));
  EXPECT_EQ(output->labelText(QFileDialog::Accept), QStringLiteral("Output Here"));
  EXPECT_EQ(output->directoryUrl().toLocalFile(), f.dir.path());
  output->reject();  // cancelling keeps the earlier choice
  EXPECT_EQ(f.window->draft().folder, QUrl::fromLocalFile(f.dir.path()));
  EXPECT_EQ(f.window->draft().outputFolder, std::nullopt);

  // Choosing in the picker lands in the draft.
  ASSERT_TRUE(QDir(f.dir.path()).mkdir(QStringLiteral("out")));
  QFileDialog* chosen = dialog->chooseFolder(true);
  chosen->selectFile(f.dir.path() + QStringLiteral("/out"));
  QMetaObject::invokeMethod(chosen, "accept");
  EXPECT_EQ(f.window->draft().outputFolder,
            QUrl::fromLocalFile(f.dir.path() + QStringLiteral("/out")));
  EXPECT_TRUE(dialog->addButton()->isEnabled());
}

}  // namespace
}  // namespace kestrune
