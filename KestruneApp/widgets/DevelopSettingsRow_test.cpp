#include "KestruneApp/widgets/DevelopSettingsRow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QTest>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using Mode = DevelopSettingsRow::BitrateMode;

QueueItem probedItem(const QString& path, quint32 width, quint32 height, double fps) {
  QueueItem item = QueueItem::manual(QUrl::fromLocalFile(path));
  item.info = ClipInfo{width, height, 10, fps, 1000, 900, 800, ClipCodec::crm, 0};
  item.state = QueueItem::State::ready();
  return item;
}

class DevelopSettingsRowTest : public ::testing::Test {
 protected:
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  DevelopSettingsRow row{queue};

  void choose(Mode mode) {
    // What a click on the pop-up's item does.
    row.bitratePicker()->setCurrentIndex(static_cast<int>(mode));
    Q_EMIT row.bitratePicker()->activated(static_cast<int>(mode));
  }
  void type(const QString& text) {
    QSpinBox* field = row.customField();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }
};

TEST_F(DevelopSettingsRowTest, WithoutAProbedClipTheExampleIsTheReferenceClipsRate) {
  const qint64 reference = HEVCBitrate::standard().kbps(6060, 3410, 23.976);
  EXPECT_EQ(DevelopSettingsRow::exampleKbps(queue), reference);
  EXPECT_EQ(row.exampleLabel()->text(), DevelopSettingsRow::exampleText(reference));
  EXPECT_FALSE(row.exampleLabel()->text().isEmpty());
  EXPECT_FALSE(row.exampleLabel()->isHidden());
  EXPECT_TRUE(row.customGroup()->isHidden());
  EXPECT_EQ(DevelopSettingsRow::exampleText(100000), QStringLiteral("100 Mb/s"));
}

TEST_F(DevelopSettingsRowTest, ExampleFollowsTheFirstProbedClipAndTheChoice) {
  QueueItem probing = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/p.CRM")));
  queue.setItems_testonly({probing, probedItem(QStringLiteral("/a.CRM"), 3840, 2160, 25),
                           probedItem(QStringLiteral("/b.CRM"), 1920, 1080, 25)});
  EXPECT_EQ(row.exampleLabel()->text(), QStringLiteral("100 Mb/s"));
  choose(Mode::high);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::high());
  EXPECT_EQ(row.exampleLabel()->text(), QStringLiteral("200 Mb/s"));
  queue.setItems_testonly({probedItem(QStringLiteral("/b.CRM"), 1920, 1080, 25)});
  EXPECT_EQ(row.exampleLabel()->text(), QStringLiteral("50 Mb/s"));
}

TEST_F(DevelopSettingsRowTest, CustomStartsFromTheExampleAndKeepsItsOwnValue) {
  queue.setItems_testonly({probedItem(QStringLiteral("/a.CRM"), 3840, 2160, 25)});
  choose(Mode::custom);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(100000));
  EXPECT_EQ(row.customField()->value(), 100);
  EXPECT_FALSE(row.customGroup()->isHidden());
  EXPECT_TRUE(row.exampleLabel()->isHidden());

  DevelopSettingsRow::setCustomMbps(queue, 150);
  EXPECT_EQ(row.customField()->value(), 150);
  choose(Mode::custom);  // already custom: kept
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(150000));

  choose(Mode::standard);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::standard());
  choose(Mode::custom);  // the earlier custom rate is gone
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(100000));

  // An example that is not whole Mb/s starts the field at what it shows.
  queue.setItems_testonly({probedItem(QStringLiteral("/c.CRM"), 1920, 1080, 23.976)});
  choose(Mode::standard);
  ASSERT_NE(DevelopSettingsRow::exampleKbps(queue) % 1000, 0);
  choose(Mode::custom);
  EXPECT_EQ(queue.develop().bitrate.customKbps, qint64(row.customField()->value()) * 1000);
}

TEST_F(DevelopSettingsRowTest, TheFieldShowsWhatIsExportedAndSaved) {
  choose(Mode::custom);
  struct Case {
    const char* typed;
    int shown;
  };
  // Any whole number may be typed; it is clamped once, when the edit ends.
  for (const Case& c : {Case{"120", 120}, Case{"5", 8}, Case{"0", 8}, Case{"800", 800},
                        Case{"8", 8}, Case{"64", 64}, Case{"900", 800}, Case{"40", 40},
                        Case{"801", 800}, Case{"12345", 800}, Case{"0900", 800}}) {
    type(QString::fromLatin1(c.typed));
    EXPECT_EQ(row.customField()->value(), c.shown) << c.typed;
    EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(qint64(c.shown) * 1000)) << c.typed;
    // The export uses the same rate.
    EXPECT_EQ(queue.develop().bitrate.kbps(3840, 2160, 25), qint64(c.shown) * 1000) << c.typed;
  }
  // Out-of-range rates from elsewhere are kept inside the field's range.
  DevelopSettingsRow::setCustomMbps(queue, 5000);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(800000));
  EXPECT_EQ(row.customField()->value(), 800);
  DevelopSettingsRow::setCustomMbps(queue, std::numeric_limits<qint64>::max());
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(800000));
  DevelopSettingsRow::setCustomMbps(queue, -3);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(8000));
  EXPECT_EQ(row.customField()->minimum(), 8);
  EXPECT_EQ(row.customField()->maximum(), 800);
}

TEST_F(DevelopSettingsRowTest, ReturnHandsTheKeysBackToTheWindow) {
  choose(Mode::custom);
  row.show();
  row.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&row, testing::kWaitLimitMs));
  QSpinBox* field = row.customField();
  field->setFocus();
  ASSERT_TRUE(field->hasFocus());
  field->selectAll();
  QTest::keyClicks(field, QStringLiteral("42"));
  EXPECT_TRUE(field->hasFocus());  // typing keeps it
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(42000));
  EXPECT_FALSE(field->hasFocus());
}

TEST_F(DevelopSettingsRowTest, TheRateIsWrittenWhenTheEditEndsNotPerDigit) {
  choose(Mode::custom);
  row.show();
  row.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&row, testing::kWaitLimitMs));
  type(QStringLiteral("40"));
  const HEVCBitrate before = queue.develop().bitrate;
  QSpinBox* field = row.customField();
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, QStringLiteral("900"));
  EXPECT_EQ(field->text(), QStringLiteral("900"));  // the third digit is taken
  EXPECT_EQ(queue.develop().bitrate, before);       // nothing written yet
  // Leaving the field ends the edit as Return does.
  field->clearFocus();
  EXPECT_EQ(field->value(), 800);
  EXPECT_EQ(field->text(), QStringLiteral("800"));
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(800000));
  // An emptied field keeps its rate.
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(field->value(), 800);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::custom(800000));
}

TEST_F(DevelopSettingsRowTest, ThePopUpAndTheSwitchNeverTakeTheKeyboard) {
  EXPECT_EQ(row.bitratePicker()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(row.constantBitrateSwitch()->focusPolicy(), Qt::NoFocus);
}

TEST_F(DevelopSettingsRowTest, ConstantBitRateAndTheChoiceAreIndependent) {
  row.constantBitrateSwitch()->click();
  EXPECT_TRUE(queue.develop().constantBitrate);
  EXPECT_EQ(queue.develop().bitrate, HEVCBitrate::standard());
  choose(Mode::high);
  EXPECT_TRUE(queue.develop().constantBitrate);
  row.constantBitrateSwitch()->click();
  EXPECT_EQ(queue.develop(), (DevelopSetting{HEVCBitrate::high(), false}));

  // Changes made elsewhere (settings loaded at start-up) show at once.
  queue.setDevelop({HEVCBitrate::custom(240000), true});
  EXPECT_EQ(row.bitratePicker()->currentIndex(), static_cast<int>(Mode::custom));
  EXPECT_EQ(row.customField()->value(), 240);
  EXPECT_TRUE(row.constantBitrateSwitch()->isChecked());
}

TEST_F(DevelopSettingsRowTest, TextsAndHelp) {
  EXPECT_EQ(row.bitratePicker()->itemText(0), QStringLiteral("Standard"));
  EXPECT_EQ(row.bitratePicker()->count(), 3);
  EXPECT_FALSE(row.bitratePicker()->toolTip().isEmpty());
  EXPECT_FALSE(row.exampleLabel()->toolTip().isEmpty());
  EXPECT_FALSE(row.customField()->toolTip().isEmpty());
  EXPECT_FALSE(row.constantBitrateSwitch()->toolTip().isEmpty());
  testing::useLanguage(AppLanguage::Choice::chinese);
  DevelopSettingsRow chinese(queue);
  EXPECT_EQ(chinese.bitratePicker()->itemText(0), QStringLiteral("標準碼率"));
  EXPECT_EQ(chinese.constantBitrateSwitch()->text(), QStringLiteral("固定碼率"));
  testing::useLanguage(AppLanguage::Choice::english);
}

}  // namespace
}  // namespace kestrune
