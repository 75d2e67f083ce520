/*
 * Draws the state overlay of one queue item onto a tile picture and answers the hit tests that go
 * with it. paint, retryRect and toolTip all derive the banner from TileBanner::rect with the
 * widget's font, or a default QFont when there is no widget. The painted Retry button therefore
 * matches the rectangle used for clicks and help. ring and caption choose what shows from the
 * item's state: progress first, then result, then message.
 */
#include "KestruneApp/widgets/TileStatus.h"

#include <QFontMetrics>
#include <QPainter>
#include <QWidget>

#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/StatusCell.h"
#include "KestruneApp/widgets/TileBanner.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

constexpr int kSpacing = 4;
constexpr int kGlyph = 14;

QRect bannerRect(const QRect& picture, const QWidget* widget) {
  return TileBanner::rect(picture, widget ? widget->font() : QFont());
}

// The Retry size is the translated label's advance in the banner font plus 12 pixels of side room,
// and the line height plus 2.
QSize retrySize(const QWidget* widget) {
  const QFontMetrics metrics(TileBanner::font(widget ? widget->font() : QFont()));
  return {metrics.horizontalAdvance(kestrune::tr(QStringLiteral("queue.retry"))) + 12,
          metrics.height() + 2};
}

}  // namespace

std::optional<ProgressRing> TileStatus::ring(const QueueItem& item) {
  // A running item gives an open ring at its fraction and a done item a closed ring at 1. Every
  // other state gives none, so no ring is drawn.
  if (const auto progress = item.state.progress()) return ProgressRing{progress->fraction, false};
  if (item.state.is(QueueItem::State::Kind::done)) return ProgressRing{1, true};
  return std::nullopt;
}

// The grid's texts are the list's status texts, unpadded and without the Trash note.
QString TileStatus::caption(const QueueItem& item) {
  if (const auto progress = item.state.progress()) {
    return StatusCell::compactProgressText(*progress);
  }
  if (const auto result = item.state.result()) return StatusCell::resultText(*result, false);
  if (const auto message = item.state.message()) return *message;
  return {};
}

QRect TileStatus::retryRect(const QRect& picture, const QueueItem& item, const QWidget* widget) {
  if (!item.state.is(QueueItem::State::Kind::failed)) return {};
  // Applies the same insets as TileBanner::paintBackground, then right-aligns the button in that
  // content area and centres it vertically.
  const QRect banner = bannerRect(picture, widget);
  const QRect content = banner.adjusted(TileBanner::kPaddingX, TileBanner::kPaddingY,
                                        -TileBanner::kPaddingX, -TileBanner::kPaddingY);
  const QSize size = retrySize(widget);
  return QRect(content.right() + 1 - size.width(), content.center().y() - size.height() / 2,
               size.width(), size.height());
}

QString TileStatus::toolTip(const QPoint& point, const QRect& picture, const QueueItem& item,
                            const QWidget* widget) {
  const auto message = item.state.message();
  if (!message) return {};
  // Help shows only inside the banner and off the Retry button, so the picture above the banner
  // and Retry itself give none.
  if (!bannerRect(picture, widget).contains(point) ||
      retryRect(picture, item, widget).contains(point)) {
    return {};
  }
  return *message;
}

void TileStatus::paint(QPainter& painter, const QRect& picture, const QueueItem& item,
                       const QWidget* widget, bool retryHovered) {
  const QFont base = widget ? widget->font() : QFont();
  // The ring goes first, so the banner drawn after it lies on top where they overlap.
  if (const auto progressRing = ring(item)) progressRing->paint(painter, QRectF(picture).center());
  const QString text = caption(item);
  // A failed item always gets a banner, even with an empty message, so Retry still shows.
  if (text.isEmpty() && !item.state.is(QueueItem::State::Kind::failed)) return;
  const QRect banner = bannerRect(picture, widget);
  QRect content = TileBanner::paintBackground(painter, banner);
  if (!item.state.is(QueueItem::State::Kind::failed)) {
    TileBanner::paintText(painter, content, text, base);
    return;
  }
  const QRect glyph(content.left(), content.center().y() - kGlyph / 2, kGlyph, kGlyph);
  tintedSymbol(QStringLiteral("xmark.circle.fill"), QColor(0xff, 0x3b, 0x30))
      .paint(&painter, glyph);
  const QRect retry = retryRect(picture, item, widget);
  // The message fills the gap between glyph and Retry with kSpacing on each side. With
  // content.left 8 and retry.left 150 it spans x 26 to 145, which is 120 pixels wide.
  const QRect message(glyph.right() + 1 + kSpacing, content.top(),
                      retry.left() - kSpacing - glyph.right() - 1 - kSpacing, content.height());
  // simplified() turns line breaks into single spaces, so a multi-line message fits the one-line
  // caption.
  TileBanner::paintText(painter, message, text.simplified(), base);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor(255, 255, 255, 180));
  // Hovering only brightens the fill, from alpha 35 to 70.
  painter.setBrush(QColor(255, 255, 255, retryHovered ? 70 : 35));
  // The half-pixel inset puts the one-pixel antialiased outline on pixel centres inside retry.
  painter.drawRoundedRect(QRectF(retry).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  painter.setFont(TileBanner::font(base));
  painter.setPen(Qt::white);
  painter.drawText(retry, Qt::AlignCenter, kestrune::tr(QStringLiteral("queue.retry")));
  painter.restore();
}

}  // namespace kestrune
