// The caption style along the bottom edge of a grid tile's picture: white
// text in the callout font on black at 60 %, the full width of the picture.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>

class QPainter;

namespace kestrune {

struct TileBanner {
  static constexpr int kPaddingX = 8;
  static constexpr int kPaddingY = 6;

  static QFont font(const QFont& base);
  // The banner's rectangle at the bottom of `picture` for one line of text.
  static QRect rect(const QRect& picture, const QFont& base);
  // Draws the background and returns the rectangle left for the content.
  static QRect paintBackground(QPainter& painter, const QRect& banner);
  // A caption of plain text, elided on the right to one line.
  static void paintText(QPainter& painter, const QRect& content, const QString& text,
                        const QFont& base);
};

}  // namespace kestrune
