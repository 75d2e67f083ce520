/*
 * Tests the settings bar in two layers. SettingsBarRulesTest calls the widget-free rules (row
 * thresholds, example source and name, help texts) on a queue whose engine fails every call.
 * SettingsBarTest builds a shown bar on that same queue and works its controls. Most bar tests
 * check both directions: a click writes the queue, and a change written to the queue directly
 * shows in the bar, which keeps no copy of the settings. The folder dialog is replaced by a
 * chooser that records where it starts and keeps its callback, so each test answers or cancels it
 * when it chooses.
 */
#include "KestruneApp/widgets/SettingsBar.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <cmath>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/BppSlider.h"
#include "KestruneApp/widgets/DevelopSettingsRow.h"
#include "KestruneApp/widgets/FileNameFormatHelp.h"
#include "KestruneApp/widgets/Popover.h"
#include "KestruneApp/widgets/SegmentedControl.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Both probe and transcode fail at once, so the queue can learn nothing about a clip through the
// engine; every probed item in these tests comes from probedItem and is set directly.
class IdleEngine final : public CompressionEngine {
 public:
  EngineResult<QString> version() const override { return QStringLiteral("idle"); }
  EngineResult<ClipInfo> probe(const QUrl&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("idle")));
  }
  EngineResult<TranscodeResult> transcode(const TranscodeJob&, CancellationToken&,
                                          const ProgressHandler&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("idle")));
  }
};

// A probed 64 × 32 clip of 100 frames at `bpp` bits per pixel.
QueueItem probedItem(const QString& path, double bpp) {
  // QueueItem::manual gives an unprobed item; filling info and marking it ready makes it count as
  // probed without any engine call.
  QueueItem item = QueueItem::manual(QUrl::fromLocalFile(path));
  // The size field is derived so the clip averages `bpp`: for 4.0 it is 4 × 64 × 32 × 100 / 8 =
  // 102400 bytes, which spread over 64 × 32 pixels and 100 frames gives back 4 bits per pixel.
  item.info = ClipInfo{
      64, 32, 100, 25.0, 1000, 900, static_cast<quint64>(bpp * 64 * 32 * 100 / 8), ClipCodec::crm,
      0};
  item.state = QueueItem::State::ready();
  return item;
}

class SettingsBarRulesTest : public ::testing::Test {
 protected:
  // Every test pins the edition whose empty-queue example ends in .CRM, and English, since
  // thresholds, extensions and help texts depend on both.
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    english();
  }
  void TearDown() override {
    // Passing nullopt drops the pinned edition again.
    ProductConfig::override(std::nullopt);
    english();  // later tests in this binary expect the default language
  }
  static void english() { AppLanguage::shared().setChoice(AppLanguage::Choice::english); }
  static void chinese() { AppLanguage::shared().setChoice(AppLanguage::Choice::chinese); }

  // Each test starts from a fresh queue with default settings: RAW, the Light preset, a subfolder
  // and the name format %o_%L%F, as the bar tests below confirm.
  CompressionQueue queue{std::make_shared<IdleEngine>()};
};

// Covers all twelve pairs of language, format and location: the threshold is the base for language
// and format plus the location's addition, one row holds from exactly the threshold upward, and
// half a pixel below already wraps.
TEST_F(SettingsBarRulesTest, OneRowFromItsThresholdInBothLanguagesAndEveryLocation) {
  struct Base {
    bool english;
    OutputFormat format;
    double width;
  };
  // Chinese needs more room than English for H.265 (1170 against 1040) but less for RAW (1020
  // against 1150), so the base has to come from language and format together.
  const Base bases[] = {{true, OutputFormat::hevc, 1040},
                        {true, OutputFormat::raw, 1150},
                        {false, OutputFormat::hevc, 1170},
                        {false, OutputFormat::raw, 1020}};
  // A subfolder adds nothing; beside-the-original adds 168 and a fixed folder 152, for the extra
  // controls each of them shows.
  const std::pair<OutputMode, double> additions[] = {
      {OutputMode::subfolder, 0}, {OutputMode::sameFolder, 168}, {OutputMode::fixedFolder, 152}};
  for (const Base& base : bases) {
    for (const auto& [mode, addition] : additions) {
      const double threshold = base.width + addition;
      SCOPED_TRACE(::testing::Message()
                   << base.english << " " << int(base.format) << " " << int(mode));
      EXPECT_EQ(SettingsBarRules::oneRowWidth(base.english, base.format, mode), threshold);
      EXPECT_TRUE(SettingsBarRules::usesOneRow(threshold, base.english, base.format, mode));
      EXPECT_TRUE(SettingsBarRules::usesOneRow(threshold + 500, base.english, base.format, mode));
      EXPECT_FALSE(SettingsBarRules::usesOneRow(threshold - 1, base.english, base.format, mode));
      EXPECT_FALSE(SettingsBarRules::usesOneRow(threshold - 0.5, base.english, base.format, mode));
    }
  }
  // English RAW at 1200: one row beside a subfolder, two beside the original.
  EXPECT_TRUE(SettingsBarRules::usesOneRow(1200, true, OutputFormat::raw, OutputMode::subfolder));
  EXPECT_FALSE(SettingsBarRules::usesOneRow(1200, true, OutputFormat::raw, OutputMode::sameFolder));
  // 1150 + 168 = 1318, which is above 1200, so RAW beside the original needs two rows there.
  EXPECT_EQ(SettingsBarRules::oneRowWidth(true, OutputFormat::raw, OutputMode::sameFolder), 1318);
}

// outputMode depends only on the kind of location; the fixed folder's URL plays no part.
TEST_F(SettingsBarRulesTest, OutputModeFollowsTheLocation) {
  EXPECT_EQ(outputMode(OutputLocation::subfolder()), OutputMode::subfolder);
  EXPECT_EQ(outputMode(OutputLocation::sameFolder()), OutputMode::sameFolder);
  EXPECT_EQ(outputMode(OutputLocation::fixedFolder(QUrl::fromLocalFile(QStringLiteral("/tmp")))),
            OutputMode::fixedFolder);
}

// The empty-queue example keeps the edition's extension: CRM for the pinned edition, R3D for the
// other one.
TEST_F(SettingsBarRulesTest, EmptyQueueExampleUsesTheEditionsOwnExtension) {
  EXPECT_EQ(SettingsBarRules::emptyQueueSource(ProductConfig::vantoc()),
            QUrl::fromLocalFile(QStringLiteral("/A001_C001.CRM")));
  EXPECT_EQ(SettingsBarRules::emptyQueueSource(ProductConfig::halvek()),
            QUrl::fromLocalFile(QStringLiteral("/A001_C001.R3D")));

  // A fixed `now` makes the date codes in the format give a known result.
  const QDateTime now(QDate(2026, 3, 9), QTime(10, 0));
  const auto source = SettingsBarRules::exampleSource(queue, ProductConfig::vantoc(), now);
  EXPECT_EQ(source.url, QUrl::fromLocalFile(QStringLiteral("/A001_C001.CRM")));
  EXPECT_EQ(source.date, now);
  // Under the default format the example is the clip's name followed by _Light, still with the
  // .CRM extension.
  EXPECT_EQ(SettingsBarRules::exampleName(queue, source), QStringLiteral("A001_C001_Light.CRM"));

  // Traced: %o gives A001_C001, then a space, then the year, month and day of `now`, with month
  // and day zero-padded to two digits.
  queue.setNameFormat(FileNameFormat(QStringLiteral("%o %Y-%M-%D")));
  queue.setLocation(OutputLocation::sameFolder());
  EXPECT_EQ(SettingsBarRules::exampleName(queue, source),
            QStringLiteral("A001_C001 2026-03-09.CRM"));
  // Beside the original, the output explanation quotes the example name at its end.
  EXPECT_EQ(
      SettingsBarRules::outputExplanation(queue, SettingsBarRules::exampleName(queue, source)),
      QStringLiteral("Output goes to the original's folder, named by the format on the "
                     "right. Example: A001_C001 2026-03-09.CRM"));
}

// The example comes from the first item in queue order even when it is unprobed and a probed item
// follows it; its date is the one the queue reports for that file, not `now`.
TEST_F(SettingsBarRulesTest, ExampleTakesTheFirstQueuedClipProbedOrNot) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString first = folder.filePath(QStringLiteral("B002_C007.CRM"));
  // A real file is written so the queue has an actual file behind the first item.
  ASSERT_TRUE(testing::writeFile(first));
  QueueItem unprobed = QueueItem::manual(QUrl::fromLocalFile(first));
  queue.setItems_testonly({unprobed, probedItem(folder.filePath(QStringLiteral("Z.CRM")), 4.0)});

  const auto source = SettingsBarRules::exampleSource(queue, ProductConfig::vantoc(),
                                                      QDateTime(QDate(2000, 1, 1), QTime()));
  EXPECT_EQ(source.url, QUrl::fromLocalFile(first));
  EXPECT_EQ(source.date, queue.sourceDate(QUrl::fromLocalFile(first)));
  queue.setNameFormat(FileNameFormat(QStringLiteral("%o_%Y")));
  // %Y reads the year in local time, so the expected name is built from the same local year
  // instead of a fixed number.
  EXPECT_EQ(SettingsBarRules::exampleName(queue, source),
            QStringLiteral("B002_C007_%1.CRM").arg(source.date.toLocalTime().date().year()));
}

// Each pair of format and edition has its own translated text, and all four end with the same key
// hint; the exact English RAW text pins one case word for word.
TEST_F(SettingsBarRulesTest, FormatExplanationBySettingAndEdition) {
  const QString keys = QStringLiteral(". Keys: C or R for RAW, D or H for H.265");
  struct Case {
    OutputFormat format;
    ProductKind edition;
    const char* key;
  };
  for (const Case& c : {Case{OutputFormat::raw, ProductKind::vantoc, "queue.format_help_crm"},
                        Case{OutputFormat::raw, ProductKind::halvek, "queue.format_help_raw"},
                        Case{OutputFormat::hevc, ProductKind::vantoc, "queue.format_help_hevc_crm"},
                        Case{OutputFormat::hevc, ProductKind::halvek, "queue.format_help_hevc"}}) {
    const QString text = SettingsBarRules::formatExplanation(c.format, c.edition);
    EXPECT_EQ(text, tr(QString::fromLatin1(c.key)) + keys) << c.key;
  }
  EXPECT_EQ(SettingsBarRules::formatExplanation(OutputFormat::raw, ProductKind::vantoc),
            QStringLiteral("RAW: compresses the clips and keeps them CRM files that every tool "
                           "still opens. Keys: C or R for RAW, D or H for H.265"));
  // In Chinese the key hint is translated as well, with full-width punctuation, rather than
  // appended in English.
  chinese();
  EXPECT_TRUE(SettingsBarRules::formatExplanation(OutputFormat::raw, ProductKind::vantoc)
                  .endsWith(QStringLiteral("。按鍵：C 或 R 切到 RAW，D 或 H 切到 H.265")));
}

// The text depends on the amount kind and the unit: manual and lossless each have one text per
// unit, and each preset fills in either a fraction of the clip's own bpp or a sigma value.
TEST_F(SettingsBarRulesTest, PresetExplanationByAmountAndUnit) {
  const auto amountText = [&](CompressionAmount amount, AmountUnit unit) {
    // The resolution stays original, so the amount is the only input that varies.
    queue.setSetting({amount, OutputResolution::original});
    return SettingsBarRules::presetExplanation(queue, unit);
  };
  const auto manual = CompressionAmount::manual(BppTarget::fromTenths(20));
  EXPECT_EQ(amountText(manual, AmountUnit::bitsPerPixel), tr(QStringLiteral("queue.manual_help")));
  EXPECT_EQ(amountText(manual, AmountUnit::sigma), tr(QStringLiteral("queue.manual_help_sigma")));
  const auto lossless = CompressionAmount::preset(Preset::lossless);
  EXPECT_EQ(amountText(lossless, AmountUnit::bitsPerPixel),
            tr(QStringLiteral("queue.lossless_help")));
  EXPECT_EQ(amountText(lossless, AmountUnit::sigma),
            tr(QStringLiteral("queue.lossless_help_sigma")));

  // Per preset, the bpp text quotes the fraction of each clip's own bpp (Light 0.75, Medium 0.55,
  // Strong 0.35) and the sigma text a sigma value (0.4, 0.8, 1.2).
  const std::tuple<Preset, const char*, const char*> presets[] = {{Preset::light, "0.75", "0.4"},
                                                                  {Preset::medium, "0.55", "0.8"},
                                                                  {Preset::strong, "0.35", "1.2"}};
  for (const auto& [preset, fraction, sigma] : presets) {
    EXPECT_EQ(
        amountText(CompressionAmount::preset(preset), AmountUnit::bitsPerPixel),
        QStringLiteral("Compresses each clip to %1× its own bpp").arg(QLatin1String(fraction)));
    EXPECT_EQ(amountText(CompressionAmount::preset(preset), AmountUnit::sigma),
              tr(QStringLiteral("queue.preset_help_sigma"), QString::fromLatin1(sigma)));
  }
}

// The mixed sentence is added only when probed clips lead to different targets; an empty queue,
// unprobed items and identical clips all keep the plain text.
TEST_F(SettingsBarRulesTest, MixedSentenceOnlyWhenProbedClipsDiffer) {
  const QString base = QStringLiteral("Compresses each clip to 0.75× its own bpp");
  const QString mixed = base + tr(QStringLiteral("queue.preset_help_mixed"));
  const auto text = [&] {
    return SettingsBarRules::presetExplanation(queue, AmountUnit::bitsPerPixel);
  };

  EXPECT_EQ(text(), base);  // empty queue
  queue.setItems_testonly({QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/a.CRM")))});
  EXPECT_EQ(text(), base);  // nothing probed yet
  queue.setItems_testonly(
      {probedItem(QStringLiteral("/a.CRM"), 4.0), probedItem(QStringLiteral("/b.CRM"), 4.0)});
  EXPECT_EQ(text(), base);  // one common target
  // At Light, 4.0 and 6.0 bpp give targets of 3.0 and 4.5; two different targets bring in the
  // mixed sentence.
  queue.setItems_testonly(
      {probedItem(QStringLiteral("/a.CRM"), 4.0), probedItem(QStringLiteral("/b.CRM"), 6.0)});
  EXPECT_EQ(text(), mixed);
}

// Subfolder texts name the subfolder after the preset and the base after the location (the
// original's folder or the chosen fixed folder); only the beside-the-original text carries the
// example name.
TEST_F(SettingsBarRulesTest, OutputExplanationByLocation) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The example name is empty here, and neither subfolder text uses it.
  EXPECT_EQ(SettingsBarRules::outputExplanation(queue, QString()),
            QStringLiteral("Output goes to the subfolder “Compressed Light” under the original's "
                           "folder, with the original's file name"));
  queue.setLocation(OutputLocation::fixedFolder(QUrl::fromLocalFile(folder.path())));
  EXPECT_EQ(SettingsBarRules::outputExplanation(queue, QString()),
            QStringLiteral("Output goes to the subfolder “Compressed Light” under %1, with the "
                           "original's file name")
                .arg(folder.path()));
  queue.setLocation(OutputLocation::sameFolder());
  EXPECT_EQ(SettingsBarRules::outputExplanation(queue, QStringLiteral("x.CRM")),
            QStringLiteral("Output goes to the original's folder, named by the format on the "
                           "right. Example: x.CRM"));
  // The subfolder's name stays in English inside the Chinese sentence.
  chinese();
  queue.setLocation(OutputLocation::subfolder());
  EXPECT_EQ(
      SettingsBarRules::outputExplanation(queue, QString()),
      QStringLiteral("輸出寫到原檔所在資料夾底下的子資料夾「Compressed Light」，檔名與原檔相同"));
}

// --- The bar itself -----------------------------------------------------------

class SettingsBarTest : public SettingsBarRulesTest {
 protected:
  // Each bar test gets a shown bar 1400 wide, above every threshold in the table (the largest is
  // 1338), so it starts in one row.
  void SetUp() override {
    SettingsBarRulesTest::SetUp();
    bar = std::make_unique<SettingsBar>(queue);
    // Instead of opening a dialog, the chooser records its start and keeps `done` in
    // pendingChoice, so the test can answer later, much as a window-modal dialog returns before
    // its answer.
    bar->setFolderChooser(
        [this](QWidget*, const QUrl& start, std::function<void(std::optional<QUrl>)> done) {
          chooserStarts.append(start);
          pendingChoice = std::move(done);
        });
    bar->resize(1400, 80);
    bar->show();  // resize events reach shown widgets only
  }
  void TearDown() override {
    bar.reset();
    SettingsBarRulesTest::TearDown();
  }
  // Lets the bar's refresh after an item change run.
  static void settle() { QCoreApplication::processEvents(); }
  // The callback is moved out and cleared before the call, so a `done` that makes the bar ask
  // again can store its new callback without it being wiped.
  void answerChooser(std::optional<QUrl> folder) {
    ASSERT_TRUE(pendingChoice);
    auto done = std::move(pendingChoice);
    pendingChoice = nullptr;
    done(folder);
  }
  // Segment indices follow OutputMode's order: subfolder 0, sameFolder 1, fixedFolder 2.
  void clickLocation(OutputMode mode) {
    bar->locationPicker()->button(static_cast<int>(mode))->click();
  }

  std::unique_ptr<SettingsBar> bar;
  QList<QUrl> chooserStarts;
  std::function<void(std::optional<QUrl>)> pendingChoice;
};

// A fresh bar mirrors the queue's defaults: RAW, Light (segment 1 of Lossless, Light, Medium,
// Strong), a subfolder, and only the controls that choice needs.
TEST_F(SettingsBarTest, StartsWithTheQueuesSettings) {
  EXPECT_EQ(bar->formatPicker()->selectedIndex(), 0);
  EXPECT_EQ(bar->formatPicker()->button(0)->text(), QStringLiteral("RAW"));
  EXPECT_EQ(bar->formatPicker()->button(1)->text(), QStringLiteral("H.265"));
  ASSERT_EQ(bar->amountPicker()->count(), 4);
  EXPECT_EQ(bar->amountPicker()->button(0)->text(), QStringLiteral("Lossless"));
  EXPECT_EQ(bar->amountPicker()->button(3)->text(), QStringLiteral("Strong"));
  EXPECT_EQ(bar->amountPicker()->selectedIndex(), 1);  // Light
  EXPECT_FALSE(bar->slider()->value().has_value());    // nothing selected: no knob
  EXPECT_TRUE(bar->amountText()->text().isEmpty());
  EXPECT_EQ(bar->locationPicker()->selectedIndex(), 0);
  EXPECT_EQ(bar->locationPicker()->button(1)->text(), QStringLiteral("Beside Original"));
  EXPECT_TRUE(bar->nameField()->isHidden());
  EXPECT_TRUE(bar->codesButton()->isHidden());
  EXPECT_TRUE(bar->folderButton()->isHidden());
  EXPECT_TRUE(bar->developRow()->isHidden());
  EXPECT_TRUE(bar->resolutionPicker()->isHidden());
  EXPECT_FALSE(bar->deleteOriginalsSwitch()->isChecked());
  EXPECT_EQ(bar->deleteOriginalsSwitch()->text(), QStringLiteral("Delete Originals"));

  // Every control explains itself.
  for (QWidget* control : std::initializer_list<QWidget*>{
           bar->formatPicker(), bar->amountPicker(), bar->slider(), bar->amountText(),
           bar->resolutionPicker(), bar->locationPicker(), bar->nameField(), bar->codesButton(),
           bar->deleteOriginalsSwitch()}) {
    EXPECT_FALSE(control->toolTip().isEmpty()) << control->metaObject()->className();
  }
  // The tool tips are the same help texts the rules compute, so they change with the queue's
  // settings.
  EXPECT_TRUE(bar->formatPicker()->toolTip().startsWith(QStringLiteral("RAW: compresses")));
  EXPECT_EQ(bar->amountPicker()->toolTip(),
            QStringLiteral("Compresses each clip to 0.75× its own bpp"));
}

// Runs all twelve pairs on the real widget: the bar takes its threshold from the rules, holds one
// row at oneRowNeed, and wraps one pixel below the threshold.
TEST_F(SettingsBarTest, WrapsAtItsThresholdInBothLanguagesAndEveryLocation) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const OutputLocation locations[] = {
      OutputLocation::subfolder(), OutputLocation::sameFolder(),
      OutputLocation::fixedFolder(QUrl::fromLocalFile(folder.path()))};
  for (const bool inEnglish : {true, false}) {
    inEnglish ? english() : chinese();
    for (const OutputFormat format : {OutputFormat::raw, OutputFormat::hevc}) {
      for (const OutputLocation& location : locations) {
        // The settings are written to the queue rather than clicked, so the bar must re-decide its
        // rows from queue changes alone.
        queue.setFormat(format);
        queue.setLocation(location);
        const double threshold =
            SettingsBarRules::oneRowWidth(inEnglish, format, outputMode(location));
        SCOPED_TRACE(::testing::Message() << inEnglish << " " << int(format) << " "
                                          << int(location.kind) << " at " << threshold);
        EXPECT_EQ(bar->oneRowWidth(), threshold);
        // The threshold, unless the controls in this font need more.
        EXPECT_GE(bar->oneRowNeed(), threshold);
        // oneRowNeed can be fractional while resize takes whole pixels, so rounding up keeps the
        // width at or above the need.
        bar->resize(static_cast<int>(std::ceil(bar->oneRowNeed())), 80);
        EXPECT_TRUE(bar->isOneRow());
        // The hinted height is 28 in one row and 64 in two.
        EXPECT_EQ(bar->sizeHint().height(), 28);
        bar->resize(static_cast<int>(threshold) - 1, 80);
        EXPECT_FALSE(bar->isOneRow());
        EXPECT_EQ(bar->sizeHint().height(), 64);
        // Two rows never need more width than a narrow window has.
        EXPECT_LE(bar->minimumSizeHint().width(), 980 - 32 - 86);
      }
    }
  }
}

// Doubling the font makes the controls outgrow the threshold: the bar must then still wrap at the
// threshold and come back to one row only at oneRowNeed.
TEST_F(SettingsBarTest, ControlsWiderThanTheThresholdWrapInsteadOfBeingCut) {
  queue.setFormat(OutputFormat::hevc);
  queue.setLocation(OutputLocation::sameFolder());
  QFont large = bar->font();
  large.setPointSizeF(large.pointSizeF() * 2);
  bar->setFont(large);
  // Delivers the events the font change posted before oneRowNeed is read.
  QCoreApplication::sendPostedEvents();
  ASSERT_GT(bar->oneRowNeed(), bar->oneRowWidth());
  bar->resize(static_cast<int>(bar->oneRowWidth()), 80);
  EXPECT_FALSE(bar->isOneRow());
  bar->resize(static_cast<int>(std::ceil(bar->oneRowNeed())), 80);
  EXPECT_TRUE(bar->isOneRow());
  // Asked for its size, the bar asks for room for its controls.
  EXPECT_GE(bar->sizeHint().width(), bar->oneRowNeed());
}

// The rows are re-decided when the location or the format changes, not only on a resize.
TEST_F(SettingsBarTest, ChangingTheLocationOrFormatRedecidesTheRows) {
  bar->resize(1200, 80);
  EXPECT_TRUE(bar->isOneRow());
  clickLocation(OutputMode::sameFolder);
  EXPECT_EQ(queue.location(), OutputLocation::sameFolder());
  EXPECT_FALSE(bar->isOneRow());  // 1150 + 168 = 1318
  clickLocation(OutputMode::subfolder);
  EXPECT_TRUE(bar->isOneRow());

  // At 1100, English RAW's 1150 does not fit, but H.265's 1040 does once the format button is
  // clicked.
  bar->resize(1100, 80);
  EXPECT_FALSE(bar->isOneRow());            // English RAW needs 1150
  bar->formatPicker()->button(1)->click();  // H.265 needs 1040
  EXPECT_EQ(queue.format(), OutputFormat::hevc);
  EXPECT_TRUE(bar->isOneRow());
}

// H.265 swaps the amount picker and slider for the develop row and the resolution picker; picking
// a resolution leaves the amount as it was.
TEST_F(SettingsBarTest, FormatShowsItsOwnControls) {
  bar->formatPicker()->button(1)->click();
  EXPECT_EQ(queue.format(), OutputFormat::hevc);
  EXPECT_FALSE(bar->developRow()->isHidden());
  EXPECT_FALSE(bar->resolutionPicker()->isHidden());
  EXPECT_TRUE(bar->amountPicker()->isHidden());
  EXPECT_TRUE(bar->slider()->isHidden());
  EXPECT_TRUE(bar->formatPicker()->toolTip().startsWith(QStringLiteral("H.265: ")));

  bar->resolutionPicker()->button(1)->click();
  EXPECT_EQ(queue.setting().resolution, OutputResolution::uhd4K);
  EXPECT_EQ(queue.setting().amount, CompressionAmount::preset(Preset::light));

  // A change made elsewhere (the format keys) shows at once.
  queue.setFormat(OutputFormat::raw);
  EXPECT_EQ(bar->formatPicker()->selectedIndex(), 0);
  EXPECT_FALSE(bar->amountPicker()->isHidden());
}

TEST_F(SettingsBarTest, SliderOnASelectedClipSetsAManualAmount) {
  const QueueItem a = probedItem(QStringLiteral("/a.CRM"), 4.0);
  const QueueItem b = probedItem(QStringLiteral("/b.CRM"), 2.0);
  queue.setItems_testonly({a, b});
  queue.setSetting({CompressionAmount::preset(Preset::light), OutputResolution::uhd4K});
  settle();
  // Nothing is selected yet, so the slider has no knob even though the clips are probed.
  EXPECT_FALSE(bar->slider()->value().has_value());

  bar->setSelection({a.id});
  ASSERT_TRUE(bar->slider()->value().has_value());
  EXPECT_DOUBLE_EQ(*bar->slider()->value(), 3.0);  // 0.75 × 4.0
  EXPECT_EQ(bar->amountText()->text(), QStringLiteral("3.0 bpp"));
  bar->setSelection({a.id, b.id});
  EXPECT_EQ(bar->amountText()->text(),
            QStringLiteral("≈%1 bpp").arg(fixedText((3.0 + 1.5) / 2, 1)));

  // A click on the track: manual, no preset selected, the text follows.
  BppSlider* slider = bar->slider();
  // The slider gets a known size so the click at x 108 lands at half its width; the expected value
  // comes from the slider's own geometry rather than a fixed number.
  slider->resize(216, 20);
  const auto g = slider->geometry();
  QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(108, 10));
  QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(108, 10));
  const double expected = g.valueAt(108);
  EXPECT_EQ(queue.setting().amount,
            CompressionAmount::manual(BppTarget(expected, AmountUnit::bitsPerPixel)));
  EXPECT_EQ(queue.setting().resolution, OutputResolution::uhd4K);
  // -1 means no preset segment is selected once the amount is manual.
  EXPECT_EQ(bar->amountPicker()->selectedIndex(), -1);
  EXPECT_DOUBLE_EQ(*bar->slider()->value(), expected);
  EXPECT_EQ(bar->amountText()->text(), queue.sliderText({a.id, b.id}));
  EXPECT_TRUE(bar->amountText()->text().endsWith(fixedText(expected, 1) + QStringLiteral(" bpp")));
  EXPECT_EQ(bar->amountPicker()->toolTip(), tr(QStringLiteral("queue.manual_help")));

  // A preset brings the preset back; the resolution stays.
  bar->amountPicker()->button(2)->click();
  EXPECT_EQ(queue.setting(), (CompressionSetting{CompressionAmount::preset(Preset::medium),
                                                 OutputResolution::uhd4K}));
  EXPECT_EQ(bar->amountPicker()->selectedIndex(), 2);
}

// Beside the original, the name field and codes button appear with the default format, and the
// example name feeds both the field's and the location picker's tool tips.
TEST_F(SettingsBarTest, NameFieldCodesAndExampleBesideTheOriginal) {
  clickLocation(OutputMode::sameFolder);
  ASSERT_FALSE(bar->nameField()->isHidden());
  EXPECT_FALSE(bar->codesButton()->isHidden());
  EXPECT_EQ(bar->nameField()->text(), QStringLiteral("%o_%L%F"));
  EXPECT_TRUE(bar->nameField()->toolTip().contains(QStringLiteral("A001_C001_Light.CRM")));
  EXPECT_TRUE(bar->locationPicker()->toolTip().contains(QStringLiteral("A001_C001_Light.CRM")));

  // Everything is selected first, so the typed text replaces the whole format.
  bar->nameField()->setFocus();
  bar->nameField()->selectAll();
  QTest::keyClicks(bar->nameField(), QStringLiteral("%o-x"));
  // The texts follow the typing; the queue takes the format when the edit ends.
  EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o_%L%F"));
  EXPECT_TRUE(bar->nameField()->toolTip().contains(QStringLiteral("A001_C001-x.CRM")));
  EXPECT_TRUE(bar->locationPicker()->toolTip().contains(QStringLiteral("A001_C001-x.CRM")));
  EXPECT_EQ(bar->nameField()->cursorPosition(), 4);
  // The focus checks run only if the window became active, since keyboard focus needs an active
  // window.
  const bool active = QTest::qWaitForWindowActive(bar.get(), testing::kWaitLimitMs);
  if (active) {
    EXPECT_TRUE(bar->nameField()->hasFocus());
  }
  QTest::keyClick(bar->nameField(), Qt::Key_Return);  // hands the keys back to the queue
  if (active) {
    EXPECT_FALSE(bar->nameField()->hasFocus());
  }
  EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o-x"));

  // A code clicked in the popover is written straight to the queue and the field, and the
  // popover's example follows it.
  bar->toggleFormatHelp();
  FileNameFormatHelp* help = bar->formatHelp();
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(bar->formatHelpPopover()->isVisible());
  EXPECT_EQ(help->resultLabel()->text(), QStringLiteral("A001_C001-x.CRM"));
  help->codeButtons().at(0)->click();  // %o
  EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o-x%o"));
  EXPECT_EQ(bar->nameField()->text(), QStringLiteral("%o-x%o"));
  EXPECT_EQ(help->resultLabel()->text(), QStringLiteral("A001_C001-xA001_C001.CRM"));

  bar->toggleFormatHelp();
  EXPECT_FALSE(bar->formatHelpPopover()->isVisible());

  // Leaving the location hides the field and closes the popover.
  bar->toggleFormatHelp();
  // The popover is opened again here so that leaving the location has something to close.
  clickLocation(OutputMode::subfolder);
  EXPECT_TRUE(bar->nameField()->isHidden());
  EXPECT_FALSE(bar->formatHelpPopover()->isVisible());
}

// Every way a typed name format's edit ends writes it to the queue once (each
// write plans every output again); typing alone writes nothing.
TEST_F(SettingsBarTest, ATypedNameFormatReachesTheQueueOnceWhenTheEditEnds) {
  clickLocation(OutputMode::sameFolder);
  struct Case {
    const char* name;
    std::function<void(SettingsBar&)> end;
  } cases[] = {
      {"Return", [](SettingsBar& b) { QTest::keyClick(b.nameField(), Qt::Key_Return); }},
      {"the field left (Tab, a click elsewhere, another window)",
       [](SettingsBar& b) {
         // One focus-out event stands in for every way the field can lose focus.
         QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
         QApplication::sendEvent(b.nameField(), &out);
       }},
      {"the codes opened", [](SettingsBar& b) { b.toggleFormatHelp(); }},
      // A watch folder's run: the bar is disabled, which takes the focus.
      {"a run begun elsewhere", [this](SettingsBar&) { queue.startWatched(); }},
      {"the window closed", [](SettingsBar& b) { b.hide(); }},
  };
  // Each round types a different format, so one case's write can't be mistaken for the previous
  // case's.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watched-run case leaves the queue running; every case waits for it to end so the bar is
    // enabled before typing begins.
    ASSERT_TRUE(testing::waitFor([&] { return !queue.isRunning(); }));
    bar->show();
    bar->activateWindow();
    // The field's focus, and so the focus-out that ends an edit, needs the window to be active
    // again after the previous case hid it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(bar.get()));
    bar->nameField()->setFocus();
    const QString typed = QStringLiteral("%o_") + QString::number(++round);
    // The spies are made after the setup, so they count only this case's signals.
    QSignalSpy written(&queue, &CompressionQueue::nameFormatChanged);
    QSignalSpy drafts(bar.get(), &SettingsBar::nameDraftChanged);
    bar->nameField()->selectAll();
    QTest::keyClicks(bar->nameField(), typed);
    EXPECT_EQ(written.count(), 0);
    // The draft signal fires once for each typed character.
    EXPECT_EQ(drafts.count(), typed.size());
    ASSERT_TRUE(bar->nameDraft().has_value());
    EXPECT_EQ(bar->nameDraft()->templateText(), typed);

    c.end(*bar);
    EXPECT_EQ(written.count(), 1);
    EXPECT_EQ(queue.nameFormat().templateText(), typed);
    EXPECT_FALSE(bar->nameDraft().has_value());
    EXPECT_EQ(drafts.count(), typed.size() + 1);  // the draft's end
    EXPECT_EQ(bar->nameField()->text(), typed);
    if (bar->formatHelp()) {
      EXPECT_EQ(bar->formatHelp()->format().templateText(), typed);
    }
    // The draft is gone after the edit ended, so a second commit has nothing to write.
    bar->commitNameFormat();  // nothing left to write
    EXPECT_EQ(written.count(), 1);
    // The codes case leaves the popover open; closing it keeps the next case from starting with
    // it.
    if (bar->formatHelpPopover()) bar->formatHelpPopover()->close();
  }
  // The last case may have started a run; it must end before teardown destroys the bar and the
  // queue.
  ASSERT_TRUE(testing::waitFor([&] { return !queue.isRunning(); }));
}

// A change of the items while the format is typed leaves the typing alone.
TEST_F(SettingsBarTest, TheQueueChangingDuringTypingKeepsWhatIsTyped) {
  clickLocation(OutputMode::sameFolder);
  bar->nameField()->selectAll();
  QTest::keyClicks(bar->nameField(), QStringLiteral("%o_t"));
  queue.setItems_testonly({probedItem(QStringLiteral("/clips/B002_C003.CRM"), 4)});
  settle();
  EXPECT_EQ(bar->nameField()->text(), QStringLiteral("%o_t"));
  // B002_C003 under %o_t gives B002_C003_t.CRM.
  EXPECT_TRUE(bar->nameField()->toolTip().contains(QStringLiteral("B002_C003_t.CRM")));
  QTest::keyClick(bar->nameField(), Qt::Key_Return);
  EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o_t"));
}

// Picking Fixed Folder only asks: the queue and the picker keep the previous location until a
// folder is confirmed.
TEST_F(SettingsBarTest, ChosenFolderAsksAndCancellingRestoresThePreviousChoice) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("Out")));
  ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("A rather long folder name for the button")));
  struct Dir {
    QString p;
    QString path() const { return p; }
  };
  const Dir first{root.filePath(QStringLiteral("Out"))};
  const Dir second{root.filePath(QStringLiteral("A rather long folder name for the button"))};
  clickLocation(OutputMode::sameFolder);

  clickLocation(OutputMode::fixedFolder);
  ASSERT_EQ(chooserStarts.size(), 1);
  EXPECT_EQ(queue.location(), OutputLocation::sameFolder());  // nothing until confirmed
  answerChooser(std::nullopt);
  EXPECT_EQ(queue.location(), OutputLocation::sameFolder());
  // Cancelling also puts the picker back on the previous segment.
  EXPECT_EQ(bar->locationPicker()->selectedIndex(), static_cast<int>(OutputMode::sameFolder));

  clickLocation(OutputMode::fixedFolder);
  answerChooser(QUrl::fromLocalFile(first.path()));
  EXPECT_EQ(queue.location(), OutputLocation::fixedFolder(QUrl::fromLocalFile(first.path())));
  EXPECT_EQ(bar->locationPicker()->selectedIndex(), static_cast<int>(OutputMode::fixedFolder));
  ASSERT_FALSE(bar->folderButton()->isHidden());
  EXPECT_EQ(bar->folderButton()->text(), QFileInfo(first.path()).fileName());
  EXPECT_TRUE(bar->folderButton()->toolTip().contains(first.path()));
  // The name field belongs to the beside-the-original choice only.
  EXPECT_TRUE(bar->nameField()->isHidden());

  // The folder button asks again, starting from the folder; cancelling keeps it.
  bar->folderButton()->click();
  // There are three starts: the cancelled first ask, the confirmed second ask, and this button
  // click.
  ASSERT_EQ(chooserStarts.size(), 3);
  EXPECT_EQ(chooserStarts.last(), QUrl::fromLocalFile(first.path()));
  answerChooser(std::nullopt);
  EXPECT_EQ(queue.location(), OutputLocation::fixedFolder(QUrl::fromLocalFile(first.path())));
  bar->folderButton()->click();
  answerChooser(QUrl::fromLocalFile(second.path()));
  EXPECT_EQ(queue.location(), OutputLocation::fixedFolder(QUrl::fromLocalFile(second.path())));
  // A long name is shortened in the middle; the tool tip has the whole path.
  EXPECT_TRUE(bar->folderButton()->text().contains(QChar(0x2026)));
  EXPECT_TRUE(bar->folderButton()->text().startsWith(QStringLiteral("A ")));
  EXPECT_TRUE(bar->folderButton()->toolTip().contains(second.path()));
}

// Folder names go into a button text and into tool tips read as rich text; both must show the
// name's characters as they are.
TEST_F(SettingsBarTest, FolderNamesAreShownAsPlainText) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString hostile = root.filePath(QStringLiteral("<b>x&y"));
  ASSERT_TRUE(QDir().mkpath(hostile));
  queue.setLocation(OutputLocation::fixedFolder(QUrl::fromLocalFile(hostile)));
  // The & is doubled because a button text treats a single & as a mnemonic marker.
  EXPECT_EQ(bar->folderButton()->text(), QStringLiteral("<b>x&&y"));
  EXPECT_FALSE(bar->folderButton()->toolTip().contains(QStringLiteral("<b>x")));
  // In the tool tip, <, > and & appear as entities, so the name is not read as markup.
  EXPECT_TRUE(bar->folderButton()->toolTip().contains(QStringLiteral("&lt;b&gt;x&amp;y")));
  EXPECT_FALSE(bar->locationPicker()->toolTip().contains(QStringLiteral("<b>x")));
}

// Checks both directions: a click on the switch writes the queue, and a queue change shows back in
// the switch.
TEST_F(SettingsBarTest, DeleteOriginalsWritesTheQueue) {
  bar->deleteOriginalsSwitch()->click();
  EXPECT_TRUE(queue.trashOriginals());
  queue.setTrashOriginals(false);
  EXPECT_FALSE(bar->deleteOriginalsSwitch()->isChecked());
}

TEST_F(SettingsBarTest, TheWholeBarIsDisabledWhileTheQueueRuns) {
  // This test uses its own queue and bar on an engine that holds a job until released, so the run
  // lasts as long as the test needs.
  auto engine = std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue running(engine);
  SettingsBar runningBar(running);
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString clip = folder.filePath(QStringLiteral("A.CRM"));
  ASSERT_TRUE(testing::writeFile(clip));
  QueueItem item = probedItem(clip, 4.0);
  running.setItems_testonly({item});
  running.start();
  // Waiting until the engine holds the job makes sure the run has really begun before the bar is
  // checked.
  ASSERT_TRUE(testing::waitFor([&] { return engine->blockedJobs() == 1; }));
  EXPECT_FALSE(runningBar.isEnabled());
  // A click on the disabled bar's Strong segment leaves the amount unchanged.
  runningBar.amountPicker()->button(3)->click();
  EXPECT_EQ(running.setting().amount, CompressionAmount::preset(Preset::light));

  engine->release();
  ASSERT_TRUE(testing::waitFor([&] { return !running.isRunning(); }));
  EXPECT_TRUE(runningBar.isEnabled());
  // Once the run ends, the same click writes Strong.
  runningBar.amountPicker()->button(3)->click();
  EXPECT_EQ(running.setting().amount, CompressionAmount::preset(Preset::strong));
}

// A bar built after the language switch shows Chinese location and switch labels, while preset and
// format names stay in English.
TEST_F(SettingsBarTest, ChineseTexts) {
  chinese();
  SettingsBar zh(queue);
  EXPECT_EQ(zh.locationPicker()->button(0)->text(), QStringLiteral("子資料夾"));
  EXPECT_EQ(zh.deleteOriginalsSwitch()->text(), QStringLiteral("刪除原檔"));
  EXPECT_EQ(zh.amountPicker()->button(1)->text(), QStringLiteral("Light"));
  EXPECT_EQ(zh.formatPicker()->button(1)->text(), QStringLiteral("H.265"));
}

}  // namespace
}  // namespace kestrune
