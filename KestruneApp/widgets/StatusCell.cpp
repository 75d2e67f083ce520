/*
 * Turns a queue item's state into the status column's text, help text and painting, and finds
 * where the Retry button sits for hit tests. text and toolTip pick a string for each state kind,
 * and progressText, changeText and resultText format the running and done cases. paint draws each
 * state with those same helpers. It places the Retry button through retryRect, so the painted
 * button and the clickable rect always match. Both take the button's size from retrySize, which
 * measures the label in the 0.85-scaled font that paint also sets before drawing the button.
 */
#include "KestruneApp/widgets/StatusCell.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionProgressBar>
#include <QWidget>
#include <limits>

#include "KestruneApp/text/Format.h"
#include "KestruneApp/widgets/QueueRow.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

using Kind = QueueItem::State::Kind;
// Side of the state icon in pixels; text and the Retry button start this far plus kSpacing from
// the cell's left.
constexpr int kIconSize = 16;
constexpr int kSpacing = 4;

// Painting without a widget falls back to the application's style.
QStyle* styleOf(const QWidget* widget) { return widget ? widget->style() : QApplication::style(); }

// The button's size is the label's advance plus 16 px by its line height plus 6 px, in a font at
// 85% of the widget's, matching the font paint uses for it.
QSize retrySize(const QWidget* widget) {
  QFont font = widget ? widget->font() : QApplication::font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  const QFontMetrics fm(font);
  return {fm.horizontalAdvance(kestrune::tr("queue.retry")) + 16, fm.height() + 6};
}

}  // namespace

QString StatusCell::progressText(const TranscodeProgress& p) {
  // The padding keeps the column steadier: fraction 0.05 at 30 fps gives "  5% · 30 fps".
  return QString::asprintf("%3.0f%% · %.0f fps", p.fraction * 100.0, p.framesPerSecond);
}

QString StatusCell::compactProgressText(const TranscodeProgress& p) {
  return QString::asprintf("%.0f%% · %.0f fps", p.fraction * 100.0, p.framesPerSecond);
}

QString StatusCell::changeText(quint64 inputBytes, quint64 outputBytes) {
  // An empty input would divide by zero.
  if (inputBytes == 0) return QStringLiteral("\u2014");
  // Input 1000, output 750: (0.75 − 1) × 100 = −25.0; output 1032 gives +3.2.
  const double change =
      (static_cast<double>(outputBytes) / static_cast<double>(inputBytes) - 1.0) * 100.0;
  // The %+ flag adds a plus sign to growth; swapping the ASCII hyphen for a true minus turns
  // "-25.0%" into "−25.0%".
  return QString::asprintf("%+.1f%%", change).replace(u'-', u'\u2212');
}

QString StatusCell::resultText(const TranscodeResult& result, bool originalTrashed) {
  // A size past what the formatter takes is shown as its largest.
  const quint64 size =
      qMin<quint64>(result.outputBytes, quint64(std::numeric_limits<qint64>::max()));
  // Only the shown size is clamped; changeText still gets the unclamped byte counts.
  QString text = Format::byteCount(size) + u'\uFF08' +
                 changeText(result.inputBytes, result.outputBytes) + u'\uFF09';
  if (originalTrashed) text += kestrune::tr("queue.original_moved_trash");
  return text;
}

QString StatusCell::text(const QueueItem& item) {
  switch (item.state.kind()) {
    case Kind::probing: return kestrune::tr("queue.reading");
    case Kind::ready: return kestrune::tr("queue.pending");
    // Each state kind is expected to carry its own payload: progress when running, a result when
    // done, a message when failed.
    case Kind::running: return progressText(*item.state.progress());
    case Kind::done: return resultText(*item.state.result(), item.originalTrashed);
    case Kind::failed: return *item.state.message();
  }
  // Reached only for a kind outside the enumerators.
  return {};
}

QString StatusCell::toolTip(const QueueItem& item) {
  switch (item.state.kind()) {
    // A done item with no output path has no help text.
    case Kind::done: return item.output ? filepath::path(*item.output) : QString();
    case Kind::failed: return *item.state.message();
    default: return {};
  }
}

QRect StatusCell::retryRect(const QRect& cell, const QueueItem& item, const QWidget* widget) {
  // Other states get an empty rect, so hit tests on it never succeed.
  if (!item.state.is(Kind::failed)) return {};
  const QSize size = retrySize(widget);
  QRect r(QPoint(cell.left() + kIconSize + kSpacing, 0), size);
  // Centred on the cell: a cell from y 0 to 39 has centre 19, so a 20 px button's top is 9.
  r.moveTop(cell.center().y() - size.height() / 2);
  return r;
}

void StatusCell::paint(QPainter& painter, const QRect& cell, const QueueItem& item,
                       const QWidget* widget, bool retryHovered) {
  const QPalette palette = widget ? widget->palette() : QApplication::palette();
  // Metrics come from the painter's font at entry and serve every elided line, including those
  // drawn after the font changes.
  const QFontMetrics fm = painter.fontMetrics();
  painter.save();
  // The clip keeps long text and the button inside the cell; save and restore undo the clip, pen
  // and font.
  painter.setClipRect(cell);
  auto drawLine = [&](QRect area, const QString& text, const QColor& color) {
    painter.setPen(color);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fm.elidedText(text, Qt::ElideRight, area.width()));
  };
  auto iconRect = [&] {
    QRect r(cell.left(), 0, kIconSize, kIconSize);
    r.moveTop(cell.center().y() - kIconSize / 2);
    return r;
  };
  // Pixmaps are rendered at the device's pixel ratio so icons stay sharp on dense screens.
  const qreal dpr = painter.device()->devicePixelRatioF();
  switch (item.state.kind()) {
    case Kind::probing:
    case Kind::ready: drawLine(cell, text(item), QueueStyle::secondary(palette)); break;
    case Kind::running: {
      const TranscodeProgress p = *item.state.progress();
      QStyleOptionProgressBar bar;
      // A 12 px bar centred on the cell's middle row.
      bar.rect = QRect(cell.left(), cell.center().y() - 6, kBarWidth, 12);
      bar.minimum = 0;
      bar.maximum = 1000;
      // The 0–1000 range gives tenth-of-a-percent steps: fraction 0.4567 becomes 456; the clamp
      // keeps stray fractions inside the bar.
      bar.progress = static_cast<int>(std::clamp(p.fraction, 0.0, 1.0) * 1000.0);
      bar.textVisible = false;
      bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
      bar.palette = palette;
      styleOf(widget)->drawControl(QStyle::CE_ProgressBar, &bar, &painter, widget);
      // The percent text starts 8 px right of the bar.
      drawLine(cell.adjusted(kBarWidth + 8, 0, 0, 0), progressText(p),
               palette.color(QPalette::Text));
      break;
    }
    case Kind::done: {
      painter.drawPixmap(iconRect(),
                         QueueStyle::symbolPixmap("checkmark.circle.fill", QueueStyle::green(),
                                                  {kIconSize, kIconSize}, dpr));
      drawLine(cell.adjusted(kIconSize + kSpacing, 0, 0, 0), text(item),
               palette.color(QPalette::Text));
      break;
    }
    case Kind::failed: {
      painter.drawPixmap(iconRect(),
                         QueueStyle::symbolPixmap("xmark.circle.fill", QueueStyle::red(),
                                                  {kIconSize, kIconSize}, dpr));
      // The same rect hit tests use, so clicks land where the button is drawn.
      const QRect button = retryRect(cell, item, widget);
      QStyleOptionButton option;
      option.rect = button;
      option.text = kestrune::tr("queue.retry");
      option.state = QStyle::State_Enabled | QStyle::State_Raised;
      if (retryHovered) option.state |= QStyle::State_MouseOver;
      option.palette = palette;
      // The same 0.85 factor retrySize measures with, so the label fits the button.
      QFont small = painter.font();
      small.setPointSizeF(small.pointSizeF() * 0.85);
      painter.setFont(small);
      styleOf(widget)->drawControl(QStyle::CE_PushButton, &option, &painter, widget);
      // The font is reset to the widget's font, not the painter's font at entry.
      painter.setFont(widget ? widget->font() : QApplication::font());
      // right() + 1 is the first column past the button, so the message starts kSpacing after it
      // and runs to the cell's right edge.
      drawLine(QRect(button.right() + 1 + kSpacing, cell.top(),
                     cell.right() - button.right() - kSpacing, cell.height()),
               // One line: the whole message is the help text.
               QString(*item.state.message()).replace(u'\n', u' '), palette.color(QPalette::Text));
      break;
    }
  }
  painter.restore();
}

}  // namespace kestrune
