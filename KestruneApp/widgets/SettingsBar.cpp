#include "KestruneApp/widgets/SettingsBar.h"

#include <algorithm>

#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {

OutputMode outputMode(const OutputLocation& location) {
  switch (location.kind) {
    case OutputLocation::Kind::subfolder: return OutputMode::subfolder;
    case OutputLocation::Kind::sameFolder: return OutputMode::sameFolder;
    case OutputLocation::Kind::fixedFolder: return OutputMode::fixedFolder;
  }
  return OutputMode::subfolder;
}

namespace SettingsBarRules {

double oneRowWidth(bool english, OutputFormat format, OutputMode mode) {
  const bool hevc = format == OutputFormat::hevc;
  const double base = english ? (hevc ? 1040 : 1150) : (hevc ? 1170 : 1020);
  switch (mode) {
    case OutputMode::subfolder: return base;
    case OutputMode::sameFolder: return base + 168;
    case OutputMode::fixedFolder: return base + 152;
  }
  return base;
}

bool usesOneRow(double availableWidth, bool english, OutputFormat format, OutputMode mode) {
  return availableWidth >= oneRowWidth(english, format, mode);
}

QUrl emptyQueueSource(const ProductConfig& edition) {
  // The R3D example stays for an edition that reads R3D clips.
  const QStringList& extensions = edition.fileExtensions;
  QString extension = QStringLiteral("r3d");
  if (!extensions.contains(extension) && !extensions.isEmpty()) extension = extensions.first();
  return QUrl::fromLocalFile(QStringLiteral("/A001_C001.") + extension.toUpper());
}

ExampleSource exampleSource(CompressionQueue& queue, const ProductConfig& edition,
                            const QDateTime& now) {
  if (queue.items().isEmpty()) return {emptyQueueSource(edition), now};
  const QUrl url = queue.items().first().source;
  return {url, queue.sourceDate(url)};
}

QString exampleName(const CompressionQueue& queue, const ExampleSource& source) {
  return queue.nameFormat().fileName(source.url, queue.outputProfile(), 1, source.date);
}

QString formatExplanation(OutputFormat format, ProductKind edition) {
  const bool crm = edition == ProductKind::vantoc;
  const QString sentence =
      format == OutputFormat::raw
          ? tr(crm ? QStringLiteral("queue.format_help_crm") : QStringLiteral("queue.format_help_raw"))
          : tr(crm ? QStringLiteral("queue.format_help_hevc_crm")
                   : QStringLiteral("queue.format_help_hevc"));
  return sentence + tr(QStringLiteral("queue.format_help_keys"));
}

QString presetExplanation(const CompressionQueue& queue, AmountUnit unit) {
  const bool sigmaUnit = unit == AmountUnit::sigma;
  const CompressionAmount& amount = queue.setting().amount;
  const auto preset = amount.presetValue();
  if (!preset) {
    return tr(sigmaUnit ? QStringLiteral("queue.manual_help_sigma")
                        : QStringLiteral("queue.manual_help"));
  }
  if (*preset == Preset::lossless) {
    return tr(sigmaUnit ? QStringLiteral("queue.lossless_help_sigma")
                        : QStringLiteral("queue.lossless_help"));
  }
  if (sigmaUnit) {
    return tr(QStringLiteral("queue.preset_help_sigma"), fixedText(sigma(*preset).value_or(0), 1));
  }
  QString text = tr(QStringLiteral("queue.preset_help"), fixedText(fraction(*preset).value_or(0), 2));
  const bool anyProbed = std::any_of(queue.items().cbegin(), queue.items().cend(),
                                     [](const QueueItem& item) { return item.info.has_value(); });
  if (anyProbed && !queue.commonTarget()) text += tr(QStringLiteral("queue.preset_help_mixed"));
  return text;
}

QString outputExplanation(const CompressionQueue& queue, const QString& exampleName) {
  const QString named = tr(QStringLiteral("queue.subfolder_named"), queue.outputProfile().folderName);
  const OutputLocation& location = queue.location();
  switch (location.kind) {
    case OutputLocation::Kind::subfolder:
      return tr(QStringLiteral("queue.location_help_subfolder"), named);
    case OutputLocation::Kind::sameFolder:
      return tr(QStringLiteral("queue.location_help_same"), exampleName);
    case OutputLocation::Kind::fixedFolder:
      return tr(QStringLiteral("queue.location_help_fixed"), filepath::path(location.folder), named);
  }
  return {};
}

}  // namespace SettingsBarRules

}  // namespace kestrune
