// The circular progress of a grid tile: a faint track, the arc from the top
// clockwise, and a check mark once done. Painted, like the tiles it sits on.
#pragma once

#include <QPointF>

class QPainter;

namespace kestrune {

struct ProgressRing {
  static constexpr double kSize = 40;
  static constexpr double kLineWidth = 4;

  double fraction = 0;
  bool isDone = false;

  // The share of the circle the arc covers: fraction clamped to 0…1 (not a
  // number counts as 0).
  double arcFraction() const;

  void paint(QPainter& painter, const QPointF& center) const;

  friend bool operator==(const ProgressRing&, const ProgressRing&) = default;
};

}  // namespace kestrune
