// The state overlay of a grid tile's picture: the progress ring with percent
// and rate while running, the ring done with the result while finished, the
// failure with Retry when failed, nothing while probing or pending. Painted,
// with a hit test for Retry and the failure's full text as help.
#pragma once

#include <QRect>
#include <QString>
#include <optional>

#include "KestruneApp/widgets/ProgressRing.h"
#include "KestruneCore/queue/QueueItem.h"

class QPainter;
class QWidget;

namespace kestrune {

class TileStatus {
 public:
  // What shows over the picture for an item.
  static std::optional<ProgressRing> ring(const QueueItem& item);
  // The caption text (the message when failed), empty when there is none:
  // "42% · 24 fps" while running, "75 MB（−25.0%）" when done (never the
  // Trash note).
  static QString caption(const QueueItem& item);
  // The Retry button inside the failure caption; empty unless failed.
  static QRect retryRect(const QRect& picture, const QueueItem& item, const QWidget* widget);
  // The full message under the failure caption, else empty.
  static QString toolTip(const QPoint& point, const QRect& picture, const QueueItem& item,
                         const QWidget* widget);

  static void paint(QPainter& painter, const QRect& picture, const QueueItem& item,
                    const QWidget* widget, bool retryHovered = false);
};

}  // namespace kestrune
