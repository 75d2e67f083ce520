// The main window's top row: output format, amount or bit rate, output
// location and Delete Originals. Every control reads the queue and writes a
// change into it at once; the bar keeps no copy of the settings.
#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include "KestruneCore/queue/OutputPlanner.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {

class CompressionQueue;

// The location picker's value, one per kind of OutputLocation.
enum class OutputMode { subfolder, sameFolder, fixedFolder };
OutputMode outputMode(const OutputLocation& location);

// The bar's decisions and computed texts, apart from any widget.
namespace SettingsBarRules {

// The narrowest width at which the bar fits in one row: a base by language
// and format, plus what the location's own controls need.
double oneRowWidth(bool english, OutputFormat format, OutputMode mode);
bool usesOneRow(double availableWidth, bool english, OutputFormat format, OutputMode mode);

// The clip the name examples are built from while the queue is empty: a
// camera name with the edition's own extension ("/A001_C001.CRM" for the CRM
// edition), so the example's extension is one the user will really get.
QUrl emptyQueueSource(const ProductConfig& edition);

struct ExampleSource {
  QUrl url;
  QDateTime date;
};
// The first queued clip (probed or not) with its date, else the empty-queue
// source at `now`.
ExampleSource exampleSource(CompressionQueue& queue, const ProductConfig& edition,
                            const QDateTime& now);
// The file name the queue's name format gives for the example (counter 1).
QString exampleName(const CompressionQueue& queue, const ExampleSource& source);

// The help texts that explain the current choice.
QString formatExplanation(OutputFormat format, ProductKind edition);
QString presetExplanation(const CompressionQueue& queue, AmountUnit unit);
QString outputExplanation(const CompressionQueue& queue, const QString& exampleName);

}  // namespace SettingsBarRules

}  // namespace kestrune
