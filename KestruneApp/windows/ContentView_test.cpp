#include "KestruneApp/windows/ContentView.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/BottomBar.h"
#include "KestruneApp/widgets/DevelopSettingsRow.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/SegmentedControl.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(ContentViewDrops, OnlyLocalFilesInOrder) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/clips/B.CRM"), QUrl("https://example.com/A.CRM"),
                QUrl::fromLocalFile("/clips/folder"), QUrl("file:"),
                QUrl("smb://server/share/C.CRM"), QUrl::fromLocalFile("/clips/A.CRM")});
  EXPECT_EQ(ContentView::droppedFiles(data),
            (QList<QUrl>{QUrl::fromLocalFile("/clips/B.CRM"), QUrl::fromLocalFile("/clips/folder"),
                         QUrl::fromLocalFile("/clips/A.CRM")}));
  QMimeData text;
  text.setText("/clips/A.CRM");
  EXPECT_TRUE(ContentView::droppedFiles(text).isEmpty());
}

class ContentViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    ASSERT_TRUE(dir.isValid());
    services.queue = &queue;
    view = std::make_unique<ContentView>(services);
    view->resize(1360, 760);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), testing::kWaitLimitMs));
  }
  void TearDown() override {
    queue.stop();
    EXPECT_TRUE(testing::waitFor([&] { return !queue.isRunning(); })) << "the run did not stop";
    view.reset();
    ProductConfig::override(std::nullopt);
  }

  QUrl clip(const QString& name) {
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    return QUrl::fromLocalFile(file.fileName());
  }
  void drop(const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPointF at(view->width() / 2.0, view->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(view.get(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(view.get(), &event);
    EXPECT_TRUE(event.isAccepted());
  }
  QStringList names() const {
    QStringList out;
    for (const QueueItem& it : queue.items()) out.append(it.source.fileName());
    return out;
  }
  bool allReady() const {
    return !queue.items().isEmpty() &&
           std::all_of(queue.items().begin(), queue.items().end(),
                       [](auto& it) { return it.state.is(QueueItem::State::Kind::ready); });
  }

  // Shows the bar's rate field (at 20 Mb/s) or name field (beside the
  // original), clicks it and replaces its text by typing: returns the widget
  // that has the keyboard, or null.
  QWidget* startFieldEdit(bool rateField, const QString& text) {
    SettingsBar* bar = view->settingsBar();
    QWidget* field = nullptr;
    if (rateField) {
      queue.setFormat(OutputFormat::hevc);
      DevelopSettingsRow::setBitrateMode(queue, DevelopSettingsRow::BitrateMode::custom);
      DevelopSettingsRow::setCustomMbps(queue, 20);
      field = bar->developRow()->customField();
    } else {
      queue.setFormat(OutputFormat::raw);
      queue.setLocation(OutputLocation::sameFolder());
      field = bar->nameField();
    }
    if (!testing::waitFor([&] { return field->isVisible(); })) return nullptr;
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() / 2, field->height() / 2));
    if (!testing::waitFor([&] { return QApplication::focusWidget() != nullptr; })) return nullptr;
    QWidget* typing = QApplication::focusWidget();
    QTest::keyClick(typing, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(typing, text);
    return typing;
  }

  QTemporaryDir dir;
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  AppServices services;
  std::unique_ptr<ContentView> view;
};

TEST_F(ContentViewTest, EmptyQueueShowsTheHintThenTheList) {
  EXPECT_TRUE(view->showsDropHint());
  const QList<QUrl> urls{clip("C002.CRM"), clip("A001.CRM")};
  drop(urls);
  ASSERT_TRUE(testing::waitFor([&] { return queue.items().size() == 2; }));
  EXPECT_FALSE(view->showsDropHint());
  ASSERT_TRUE(testing::waitFor([&] { return allReady(); }));
  EXPECT_EQ(view->bottomBar()->statusText(), QStringLiteral("2 clips pending"));
}

TEST_F(ContentViewTest, ADropOfNonClipsShowsTheQueueNotice) {
  drop({clip("notes.txt")});
  ASSERT_TRUE(testing::waitFor([&] { return queue.notice().has_value(); }));
  EXPECT_EQ(view->bottomBar()->statusText(), *queue.notice());
  EXPECT_TRUE(view->showsDropHint());
}

TEST_F(ContentViewTest, KeysSelectAndReturnStartsOnlyWithoutASingleSelection) {
  drop({clip("A001.CRM"), clip("A002.CRM"), clip("A003.CRM")});
  ASSERT_TRUE(testing::waitFor([&] { return queue.items().size() == 3 && allReady(); }));
  QWidget* window = view->window();

  QTest::keyClick(window, Qt::Key_Down);
  EXPECT_EQ(view->selection().ids(), QSet<QUuid>{queue.items().at(0).id});
  QTest::keyClick(window, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(view->selection().ids().size(), 2);
  QTest::keyClick(window, Qt::Key_Up);
  QTest::keyClick(window, Qt::Key_Return);  // one selected: the preview's key, not Start
  EXPECT_FALSE(queue.isRunning());

  QTest::keyClick(window, Qt::Key_D);
  EXPECT_EQ(queue.format(), OutputFormat::hevc);
  QTest::keyClick(window, Qt::Key_R);
  EXPECT_EQ(queue.format(), OutputFormat::raw);

  QTest::keyClick(window, Qt::Key_Backspace);  // Delete on this keyboard
  EXPECT_EQ(queue.items().size(), 2);
  EXPECT_TRUE(view->selection().ids().isEmpty());

  QTest::keyClick(window, Qt::Key_Return);  // nothing selected: Start
  ASSERT_TRUE(testing::waitFor([&] { return engine->blockedJobs() == 1; }));
  EXPECT_TRUE(queue.isRunning());
  QTest::keyClick(window, Qt::Key_D);  // no format switch during a run
  EXPECT_EQ(queue.format(), OutputFormat::raw);
  QTest::keyClick(window, Qt::Key_Period, Qt::ControlModifier);
  ASSERT_TRUE(testing::waitFor([&] { return !queue.isRunning(); }));
  EXPECT_TRUE(allReady());
}

// What a user meets after switching to another window and back: Qt hands
// the focus to the first control that takes Tab. Space and Return must still
// be the queue's, and never arm Delete Originals or open the bit-rate menu.
TEST_F(ContentViewTest, SpaceAfterComingBackNeverArmsDeleteOriginalsOrOpensAPopUp) {
  drop({clip("A001.CRM"), clip("A002.CRM")});
  ASSERT_TRUE(testing::waitFor([&] { return queue.items().size() == 2 && allReady(); }));
  QWidget other;
  other.resize(200, 100);
  for (const OutputFormat format : {OutputFormat::raw, OutputFormat::hevc}) {
    SCOPED_TRACE(format == OutputFormat::raw ? "RAW" : "H.265");
    queue.setFormat(format);
    for (int round = 0; round < 2; ++round) {
      other.show();
      other.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testing::kWaitLimitMs));
      view->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), testing::kWaitLimitMs));
      ASSERT_TRUE(testing::waitFor([] { return QApplication::focusWidget() == nullptr; }));
      QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : view.get();
      EXPECT_EQ(QApplication::focusWidget(), nullptr);
      QTest::keyClick(target, Qt::Key_Space);
      EXPECT_FALSE(queue.trashOriginals());
      EXPECT_FALSE(view->settingsBar()->deleteOriginalsSwitch()->isChecked());
      EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }
  }
  // The switch still answers a click aimed at it.
  QCheckBox* trash = view->settingsBar()->deleteOriginalsSwitch();
  QTest::mouseClick(trash, Qt::LeftButton, {}, QPoint(8, trash->height() / 2));
  EXPECT_TRUE(queue.trashOriginals());
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

// Return ends the edit of a settings-bar field and goes no further: not Start
// with nothing selected, not the preview with one clip selected.
TEST_F(ContentViewTest, ReturnInASettingsBarFieldOnlyCommitsTheField) {
  drop({clip("A001.CRM"), clip("A002.CRM")});
  ASSERT_TRUE(testing::waitFor([&] { return queue.items().size() == 2 && allReady(); }));
  struct Case {
    const char* name;
    bool rateField;  // else the name field, beside the original
    bool selectOne;
    Qt::Key key;
  } cases[] = {
      {"rate, none selected", true, false, Qt::Key_Return},
      {"rate, one selected", true, true, Qt::Key_Return},
      {"rate, keypad Enter", true, false, Qt::Key_Enter},
      {"name, none selected", false, false, Qt::Key_Return},
      {"name, one selected", false, true, Qt::Key_Return},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.selectOne) {
      view->selection().set({queue.items().first().id}, queue.items().first().id,
                            queue.items().first().id);
    } else {
      view->selection().set({}, std::nullopt, std::nullopt);
    }
    QWidget* typing =
        startFieldEdit(c.rateField, c.rateField ? QStringLiteral("40") : QStringLiteral("%o_x"));
    ASSERT_NE(typing, nullptr);
    QTest::keyClick(typing, c.key);
    QTest::qWait(20);
    EXPECT_FALSE(queue.isRunning());
    EXPECT_EQ(engine->startedJobs(), 0);
    EXPECT_FALSE(view->previewedItem().has_value());
    EXPECT_EQ(QApplication::focusWidget(), nullptr);  // the keys are the queue's again
    if (c.rateField) {
      EXPECT_EQ(queue.develop().bitrate.customKbps, 40000);
    } else {
      EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o_x"));
    }
  }
}

// Tab, Shift+Tab, or a click on the queue ends a field's edit too: the bar has
// no other control that takes the focus, so without help the field would keep
// it and the typed value would never be stored.
TEST_F(ContentViewTest, AnEditEndedByTabOrAClickOnTheQueueIsStored) {
  drop({clip("A001.CRM"), clip("A002.CRM")});
  ASSERT_TRUE(testing::waitFor([&] { return queue.items().size() == 2 && allReady(); }));
  enum class End { tab, backtab, clickQueue, clickBar };
  struct Case {
    const char* name;
    bool rateField;  // else the name field, beside the original
    End end;
    const char* typed;
    qint64 storedKbps;
  } cases[] = {
      {"rate, Tab", true, End::tab, "40", 40000},
      {"rate, Shift+Tab", true, End::backtab, "41", 41000},
      {"rate, click on the list", true, End::clickQueue, "42", 42000},
      {"rate, click on the bar", true, End::clickBar, "43", 43000},
      {"rate above the range, Tab", true, End::tab, "900", 800000},
      {"name, Tab", false, End::tab, "%o_t", 0},
      {"name, click on the list", false, End::clickQueue, "%o_c", 0},
  };
  SettingsBar* bar = view->settingsBar();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* typing = startFieldEdit(c.rateField, QString::fromLatin1(c.typed));
    ASSERT_NE(typing, nullptr);
    switch (c.end) {
      case End::tab: QTest::keyClick(typing, Qt::Key_Tab); break;
      case End::backtab: QTest::keyClick(typing, Qt::Key_Backtab, Qt::ShiftModifier); break;
      case End::clickQueue: {
        QWidget* list = view->list();
        QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(list->width() / 2, list->height() - 8));
        break;
      }
      case End::clickBar: QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(2, 2)); break;
    }
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    EXPECT_FALSE(queue.isRunning());
    if (c.rateField) {
      EXPECT_EQ(queue.develop().bitrate.customKbps, c.storedKbps);
    } else {
      EXPECT_EQ(queue.nameFormat().templateText(), QString::fromLatin1(c.typed));
    }
    // The keys are the queue's again.
    view->selection().set({}, std::nullopt, std::nullopt);
    QTest::keyClick(view.get(), Qt::Key_Down);
    EXPECT_EQ(view->selection().ids().size(), 1);
    view->selection().set({}, std::nullopt, std::nullopt);
  }
}

// Typing a name format with many clips queued: the rows in view show what it
// gives as it is typed, without looking at the disk (a taken name gets its -2
// only when the edit ends); the queue, which plans every output again, takes
// the format once, when the edit ends.
TEST_F(ContentViewTest, ATypedNameFormatShowsInTheRowsInViewAndIsPlannedOnceAtTheEnd) {
  QList<QUrl> urls;
  for (int i = 0; i < 40; ++i)
    urls.append(clip(QStringLiteral("A%1.CRM").arg(i, 3, 10, QChar('0'))));
  drop(urls);
  ASSERT_TRUE(testing::waitFor([&] { return queue.items().size() == 40 && allReady(); }));
  clip(QStringLiteral("A000_k.CRM"));  // the first clip's new name is taken on disk
  QueueList* list = view->list();
  const auto outputName = [&](int row) {
    const auto& output = list->rows().at(row).output;
    return output ? output->fileName() : QString();
  };
  QSignalSpy written(&queue, &CompressionQueue::nameFormatChanged);

  ASSERT_NE(startFieldEdit(false, QStringLiteral("%o_k")), nullptr);
  const int planned = written.count();  // the location's switch may have planned
  EXPECT_EQ(outputName(0), QStringLiteral("A000_k.CRM"));
  EXPECT_EQ(outputName(1), QStringLiteral("A001_k.CRM"));
  EXPECT_EQ(outputName(39), QStringLiteral("A039_Light.CRM"));  // out of view
  list->scrollToRow(39);
  EXPECT_EQ(outputName(39), QStringLiteral("A039_k.CRM"));
  EXPECT_EQ(written.count(), planned);
  EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o_%L%F"));

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(written.count(), planned + 1);
  EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o_k"));
  EXPECT_EQ(outputName(0), QStringLiteral("A000_k-2.CRM"));
  EXPECT_EQ(outputName(39), QStringLiteral("A039_k.CRM"));
}

// Ends of an edit that the queue window's own rules do not see: another
// window taking the keyboard, and Start pressed without the pointer (by an
// accessibility tool). The field's value counts either way, and a run takes it.
TEST_F(ContentViewTest, AnEditEndedByAnotherWindowOrByStartIsTheRunsValue) {
  drop({clip("A001.CRM")});
  ASSERT_TRUE(testing::waitFor([&] { return allReady(); }));
  QWidget other;
  other.resize(200, 100);
  struct Case {
    const char* name;
    bool rateField;  // else the name field, beside the original
    bool start;      // else another window
    const char* typed;
  } cases[] = {
      {"name, another window", false, false, "%o_w"},
      {"rate, another window", true, false, "41"},
      {"name, Start", false, true, "%o_s"},
      {"rate, Start", true, true, "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(startFieldEdit(c.rateField, QString::fromLatin1(c.typed)), nullptr);
    if (c.start) {
      view->bottomBar()->runButton()->click();
      ASSERT_TRUE(engine->waitForBlockedJobs(1));
    } else {
      other.show();
      other.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testing::kWaitLimitMs));
    }
    if (c.rateField) {
      EXPECT_EQ(queue.develop().bitrate.customKbps, QString::fromLatin1(c.typed).toInt() * 1000);
    } else {
      EXPECT_EQ(queue.nameFormat().templateText(), QString::fromLatin1(c.typed));
    }
    if (c.start) {
      if (c.rateField) {
        ASSERT_FALSE(engine->developJobs().isEmpty());
        EXPECT_EQ(engine->developJobs().last().kbps, QString::fromLatin1(c.typed).toInt() * 1000);
      } else {
        ASSERT_FALSE(engine->transcodeJobs().isEmpty());
        EXPECT_EQ(engine->transcodeJobs().last().output.fileName(), QStringLiteral("A001_s.CRM"));
      }
      queue.stop();
      ASSERT_TRUE(testing::waitFor([&] { return !queue.isRunning() && allReady(); }));
    } else {
      other.hide();
      view->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
  }
}

// The settings bar gets the content width less 32, less 86 while the layout
// picker shows, whatever the picker measures: one row from the Part's widths.
TEST_F(ContentViewTest, TheBarsOneRowRuleReadsTheWidthTheWindowGivesIt) {
  struct Case {
    const char* name;
    bool english;
    OutputFormat format;
    int window;
    bool oneRow;
  } cases[] = {
      {"English RAW at 1268", true, OutputFormat::raw, 1268, true},
      {"English RAW at 1267", true, OutputFormat::raw, 1267, false},
      {"Chinese H.265 at 1290", false, OutputFormat::hevc, 1290, true},
      {"Chinese H.265 at 1288", false, OutputFormat::hevc, 1288, true},
      {"Chinese H.265 at 1287", false, OutputFormat::hevc, 1287, false},
  };
  drop({clip("A001.CRM")});
  ASSERT_TRUE(testing::waitFor([&] { return allReady(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppLanguage::shared().setChoice(c.english ? AppLanguage::Choice::english
                                              : AppLanguage::Choice::chinese);
    queue.setFormat(c.format);
    ContentView content(services);  // built in the language, as the window rebuilds it
    content.resize(c.window, 700);
    content.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&content, testing::kWaitLimitMs));
    ASSERT_TRUE(content.layoutPicker()->isVisible());
    EXPECT_EQ(content.settingsBar()->oneRowWidth() + 86 + 32 <= c.window, c.oneRow);
    EXPECT_EQ(content.settingsBar()->isOneRow(), c.oneRow);
  }
  AppLanguage::shared().setChoice(AppLanguage::Choice::english);
}

}  // namespace
}  // namespace kestrune
