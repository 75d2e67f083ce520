// The status column of a queue row: "Reading…" / "Pending", a progress bar
// with percent and rate, the green result with its size change, or the red
// failure with a Retry button. Rows are painted (the list may hold thousands
// of clips), so the cell is a set of texts plus a painter and a hit test.
#pragma once

#include <QRect>
#include <QString>

#include "KestruneCore/queue/QueueItem.h"

class QPainter;
class QWidget;

namespace kestrune {

class StatusCell {
 public:
  // "%3.0f%% · %.0f fps": the percent padded to three characters.
  static QString progressText(const TranscodeProgress& progress);
  // The same without padding, for the grid's captions.
  static QString compactProgressText(const TranscodeProgress& progress);
  // "−25.0%" with a true minus sign, "+3.2%", or an em dash when the input is empty.
  static QString changeText(quint64 inputBytes, quint64 outputBytes);
  // "2.3 MB（−25.0%）", with the Trash note when the original went there.
  static QString resultText(const TranscodeResult& result, bool originalTrashed);
  // The cell's main text in each state (the message when failed).
  static QString text(const QueueItem& item);
  // The help text: the output's path when done, the whole message when failed.
  static QString toolTip(const QueueItem& item);

  // Where the Retry button sits in a cell (failed items only; empty otherwise).
  static QRect retryRect(const QRect& cell, const QueueItem& item, const QWidget* widget);
  // Draws the cell. `retryPressed` shows the button pressed down.
  static void paint(QPainter& painter, const QRect& cell, const QueueItem& item,
                    const QWidget* widget, bool retryHovered = false);

  static constexpr int kBarWidth = 80;
};

}  // namespace kestrune
