#include "KestruneApp/widgets/SettingsBar.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

const bool kInstalled = (testing::installQtApplication(), true);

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
  QueueItem item = QueueItem::manual(QUrl::fromLocalFile(path));
  item.info = ClipInfo{64, 32, 100, 25.0, 1000, 900,
                       static_cast<quint64>(bpp * 64 * 32 * 100 / 8), ClipCodec::crm, 0};
  item.state = QueueItem::State::ready();
  return item;
}

class SettingsBarRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    english();
  }
  void TearDown() override { ProductConfig::override(std::nullopt); }
  static void english() { AppLanguage::shared().setChoice(AppLanguage::Choice::english); }
  static void chinese() { AppLanguage::shared().setChoice(AppLanguage::Choice::chinese); }

  CompressionQueue queue{std::make_shared<IdleEngine>()};
};

TEST_F(SettingsBarRulesTest, OneRowFromItsThresholdInBothLanguagesAndEveryLocation) {
  struct Base {
    bool english;
    OutputFormat format;
    double width;
  };
  const Base bases[] = {{true, OutputFormat::hevc, 1040},
                        {true, OutputFormat::raw, 1150},
                        {false, OutputFormat::hevc, 1170},
                        {false, OutputFormat::raw, 1020}};
  const std::pair<OutputMode, double> additions[] = {
      {OutputMode::subfolder, 0}, {OutputMode::sameFolder, 168}, {OutputMode::fixedFolder, 152}};
  for (const Base& base : bases) {
    for (const auto& [mode, addition] : additions) {
      const double threshold = base.width + addition;
      SCOPED_TRACE(::testing::Message() << base.english << " " << int(base.format) << " "
                                      << int(mode));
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
  EXPECT_EQ(SettingsBarRules::oneRowWidth(true, OutputFormat::raw, OutputMode::sameFolder), 1318);
}

TEST_F(SettingsBarRulesTest, OutputModeFollowsTheLocation) {
  EXPECT_EQ(outputMode(OutputLocation::subfolder()), OutputMode::subfolder);
  EXPECT_EQ(outputMode(OutputLocation::sameFolder()), OutputMode::sameFolder);
  EXPECT_EQ(outputMode(OutputLocation::fixedFolder(QUrl::fromLocalFile(QStringLiteral("/tmp")))),
            OutputMode::fixedFolder);
}

TEST_F(SettingsBarRulesTest, EmptyQueueExampleUsesTheEditionsOwnExtension) {
  EXPECT_EQ(SettingsBarRules::emptyQueueSource(ProductConfig::vantoc()),
            QUrl::fromLocalFile(QStringLiteral("/A001_C001.CRM")));
  EXPECT_EQ(SettingsBarRules::emptyQueueSource(ProductConfig::halvek()),
            QUrl::fromLocalFile(QStringLiteral("/A001_C001.R3D")));

  const QDateTime now(QDate(2026, 3, 9), QTime(10, 0));
  const auto source = SettingsBarRules::exampleSource(queue, ProductConfig::vantoc(), now);
  EXPECT_EQ(source.url, QUrl::fromLocalFile(QStringLiteral("/A001_C001.CRM")));
  EXPECT_EQ(source.date, now);
  EXPECT_EQ(SettingsBarRules::exampleName(queue, source), QStringLiteral("A001_C001_Light.CRM"));

  queue.setNameFormat(FileNameFormat(QStringLiteral("%o %Y-%M-%D")));
  queue.setLocation(OutputLocation::sameFolder());
  EXPECT_EQ(SettingsBarRules::exampleName(queue, source), QStringLiteral("A001_C001 2026-03-09.CRM"));
  EXPECT_EQ(SettingsBarRules::outputExplanation(queue, SettingsBarRules::exampleName(queue, source)),
            QStringLiteral("Output goes to the original's folder, named by the format on the "
                           "right. Example: A001_C001 2026-03-09.CRM"));
}

TEST_F(SettingsBarRulesTest, ExampleTakesTheFirstQueuedClipProbedOrNot) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString first = folder.filePath(QStringLiteral("B002_C007.CRM"));
  ASSERT_TRUE(testing::writeFile(first));
  QueueItem unprobed = QueueItem::manual(QUrl::fromLocalFile(first));
  queue.setItems_testonly({unprobed, probedItem(folder.filePath(QStringLiteral("Z.CRM")), 4.0)});

  const auto source = SettingsBarRules::exampleSource(queue, ProductConfig::vantoc(),
                                                      QDateTime(QDate(2000, 1, 1), QTime()));
  EXPECT_EQ(source.url, QUrl::fromLocalFile(first));
  EXPECT_EQ(source.date, queue.sourceDate(QUrl::fromLocalFile(first)));
  queue.setNameFormat(FileNameFormat(QStringLiteral("%o_%Y")));
  EXPECT_EQ(SettingsBarRules::exampleName(queue, source),
            QStringLiteral("B002_C007_%1.CRM").arg(source.date.toLocalTime().date().year()));
}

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
  chinese();
  EXPECT_TRUE(SettingsBarRules::formatExplanation(OutputFormat::raw, ProductKind::vantoc)
                  .endsWith(QStringLiteral("。按鍵：C 或 R 切到 RAW，D 或 H 切到 H.265")));
}

TEST_F(SettingsBarRulesTest, PresetExplanationByAmountAndUnit) {
  const auto amountText = [&](CompressionAmount amount, AmountUnit unit) {
    queue.setSetting({amount, OutputResolution::original});
    return SettingsBarRules::presetExplanation(queue, unit);
  };
  const auto manual = CompressionAmount::manual(BppTarget::fromTenths(20));
  EXPECT_EQ(amountText(manual, AmountUnit::bitsPerPixel), tr(QStringLiteral("queue.manual_help")));
  EXPECT_EQ(amountText(manual, AmountUnit::sigma), tr(QStringLiteral("queue.manual_help_sigma")));
  const auto lossless = CompressionAmount::preset(Preset::lossless);
  EXPECT_EQ(amountText(lossless, AmountUnit::bitsPerPixel), tr(QStringLiteral("queue.lossless_help")));
  EXPECT_EQ(amountText(lossless, AmountUnit::sigma), tr(QStringLiteral("queue.lossless_help_sigma")));

  const std::tuple<Preset, const char*, const char*> presets[] = {
      {Preset::light, "0.75", "0.4"}, {Preset::medium, "0.55", "0.8"}, {Preset::strong, "0.35", "1.2"}};
  for (const auto& [preset, fraction, sigma] : presets) {
    EXPECT_EQ(amountText(CompressionAmount::preset(preset), AmountUnit::bitsPerPixel),
              QStringLiteral("Compresses each clip to %1× its own bpp").arg(QLatin1String(fraction)));
    EXPECT_EQ(amountText(CompressionAmount::preset(preset), AmountUnit::sigma),
              tr(QStringLiteral("queue.preset_help_sigma"), QString::fromLatin1(sigma)));
  }
}

TEST_F(SettingsBarRulesTest, MixedSentenceOnlyWhenProbedClipsDiffer) {
  const QString base = QStringLiteral("Compresses each clip to 0.75× its own bpp");
  const QString mixed = base + tr(QStringLiteral("queue.preset_help_mixed"));
  const auto text = [&] { return SettingsBarRules::presetExplanation(queue, AmountUnit::bitsPerPixel); };

  EXPECT_EQ(text(), base);  // empty queue
  queue.setItems_testonly({QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/a.CRM")))});
  EXPECT_EQ(text(), base);  // nothing probed yet
  queue.setItems_testonly({probedItem(QStringLiteral("/a.CRM"), 4.0),
                           probedItem(QStringLiteral("/b.CRM"), 4.0)});
  EXPECT_EQ(text(), base);  // one common target
  queue.setItems_testonly({probedItem(QStringLiteral("/a.CRM"), 4.0),
                           probedItem(QStringLiteral("/b.CRM"), 6.0)});
  EXPECT_EQ(text(), mixed);
}

TEST_F(SettingsBarRulesTest, OutputExplanationByLocation) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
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
  chinese();
  queue.setLocation(OutputLocation::subfolder());
  EXPECT_EQ(SettingsBarRules::outputExplanation(queue, QString()),
            QStringLiteral("輸出寫到原檔所在資料夾底下的子資料夾「Compressed Light」，檔名與原檔相同"));
}

}  // namespace
}  // namespace kestrune
