#include "KestruneApp/widgets/QueueRow.h"

#include <QApplication>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <limits>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/text/Format.h"
#include "KestruneApp/widgets/StatusCell.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace QueueStyle {

namespace {
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}
}  // namespace

QColor secondary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.6); }
QColor tertiary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.35); }
QColor quaternary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.12); }
QColor green() { return QColor(0x2e, 0xa0, 0x43); }
QColor red() { return QColor(0xd9, 0x30, 0x25); }
QColor selection(const QPalette& p) { return withAlpha(p.color(QPalette::Highlight), 0.22); }

QPixmap symbolPixmap(const QString& name, const QColor& color, const QSize& size, qreal dpr) {
  static QHash<QString, QPixmap> cache;
  const QString key = QStringLiteral("%1|%2|%3x%4@%5")
                          .arg(name, color.name(QColor::HexArgb))
                          .arg(size.width())
                          .arg(size.height())
                          .arg(dpr);
  auto it = cache.constFind(key);
  if (it != cache.constEnd()) return *it;
  QPixmap pixmap = tintedSymbol(name, color).pixmap(size, dpr);
  if (cache.size() > 256) cache.clear();
  cache.insert(key, pixmap);
  return pixmap;
}

}  // namespace QueueStyle

namespace {

using Column = QueueRow::Column;
using Kind = QueueItem::State::Kind;
const QString kDash = QStringLiteral("\u2014");
constexpr int kButton = 28;
constexpr int kSymbol = 14;

struct ColumnWidth {
  Column column;
  int width;  // 0: flexible
};

}  // namespace

QList<QueueRow::Cell> QueueRow::cells(int width, bool renames, bool compact) {
  QList<ColumnWidth> widths{{Column::handle, 20}, {Column::thumbnail, 64}, {Column::name, 0}};
  if (renames) widths.append({Column::outputName, 0});
  widths.append({Column::format, 64});
  if (!compact) widths.append({{Column::size, 100}, {Column::frames, 56}});
  widths.append({Column::fileSize, 76});
  if (!compact) widths.append({Column::bpp, 48});
  widths.append({{Column::target, 112}, {Column::status, 0}, {Column::actions, 84}});

  int fixed = 0, flexible = 0;
  for (const ColumnWidth& s : widths) s.width ? fixed += s.width : ++flexible;
  const int spare = width - 2 * kPadding - fixed - kSpacing * (static_cast<int>(widths.size()) - 1);
  const int share = flexible ? std::max(0, spare / flexible) : 0;
  QList<Cell> out;
  int x = kPadding;
  for (const ColumnWidth& s : widths) {
    const int w = s.width ? s.width : share;
    out.append({s.column, x, w});
    x += w + kSpacing;
  }
  return out;
}

QRect QueueRow::cellRect(Column column, const QRect& row) const {
  for (const Cell& c : cells(row.width(), renames, compact))
    if (c.column == column) return QRect(row.left() + c.x, row.top(), c.width, row.height());
  return {};
}

QString QueueRow::nameText(const QueueItem& item) { return filepath::lastPathComponent(item.source); }

QString QueueRow::outputNameText(const std::optional<QUrl>& output) {
  return output ? filepath::lastPathComponent(*output) : kDash;
}

QString QueueRow::formatText(const QueueItem& item) {
  return item.info ? displayName(item.info->codec) : kDash;
}

QString QueueRow::sizeText(const QueueItem& item) {
  if (!item.info) return kDash;
  return QStringLiteral("%1 \u00D7 %2").arg(item.info->width).arg(item.info->height);
}

QString QueueRow::framesText(const QueueItem& item) {
  return item.info ? QString::number(item.info->frames) : kDash;
}

QString QueueRow::fileSizeText(const QueueItem& item) {
  return item.info ? Format::byteCount(item.info->fileBytes) : kDash;
}

QString QueueRow::bppText(const QueueItem& item) {
  return item.info ? QString::asprintf("%.2f", item.info->bitsPerPixel()) : kDash;
}

QRect QueueRow::buttonRect(Part part, const QRect& row) const {
  const QRect actions = cellRect(Column::actions, row);
  const int slot = part == Part::eye ? 0 : part == Part::folder ? 1 : part == Part::trash ? 2 : -1;
  if (slot < 0 || actions.isEmpty()) return {};
  // Right-aligned: three 28-point buttons fill the 84-point column.
  return QRect(actions.right() + 1 - (3 - slot) * kButton, actions.center().y() - kButton / 2, kButton,
               kButton);
}

bool QueueRow::enabled(Part part) const {
  switch (part) {
    case Part::eye: return canPreview;
    case Part::trash: return !item.state.is(Kind::running);
    default: return true;
  }
}

QueueRow::Part QueueRow::hitTest(const QPoint& point, const QRect& row, const QWidget* widget) const {
  if (showsTools) {
    for (Part p : {Part::eye, Part::folder, Part::trash})
      if (buttonRect(p, row).contains(point)) return p;
  }
  if (StatusCell::retryRect(cellRect(Column::status, row), item, widget).contains(point))
    return Part::retry;
  return Part::row;
}

QString QueueRow::toolTip(const QPoint& point, const QRect& row, const QWidget* widget) const {
  switch (hitTest(point, row, widget)) {
    case Part::eye: return PlainText::toolTip(kestrune::tr("queue.preview_button"));
    case Part::folder: return PlainText::toolTip(kestrune::tr("queue.show_finder"));
    case Part::trash: return PlainText::toolTip(kestrune::tr("queue.remove_button_help"));
    case Part::retry: return PlainText::toolTip(kestrune::tr("queue.retry"));
    case Part::row: break;
  }
  auto inside = [&](Column c) { return cellRect(c, row).contains(point); };
  if (inside(Column::name)) {
    if (item.watch && point.x() < cellRect(Column::name, row).left() + 18)
      return PlainText::toolTip(kestrune::tr("watch.badge_help"));
    return PlainText::toolTip(filepath::path(item.source));
  }
  if (inside(Column::outputName) && output) return PlainText::toolTip(filepath::path(*output));
  if (inside(Column::status)) {
    const QString tip = StatusCell::toolTip(item);
    return tip.isEmpty() ? QString() : PlainText::toolTip(tip);
  }
  if (inside(Column::thumbnail) && thumbnail.adjusted)
    return PlainText::toolTip(kestrune::tr("queue.adjusted_help"));
  return {};
}

void QueueRow::paint(QPainter& painter, const QRect& row, const QWidget* widget,
                     std::optional<Part> hovered, std::optional<double> tools) const {
  const double toolsShown = std::clamp(tools.value_or(showsTools ? 1.0 : 0.0), 0.0, 1.0);
  const QPalette palette = widget ? widget->palette() : QApplication::palette();
  const QColor primary = palette.color(QPalette::Text);
  const qreal dpr = painter.device()->devicePixelRatioF();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);

  if (isDragging) {
    // Lifted: slightly larger, with a soft shadow below.
    const QPointF c = QRectF(row).center();
    painter.translate(c);
    painter.scale(1.02, 1.02);
    painter.translate(-c);
    for (int i = 10; i > 0; i -= 2) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0, 0, 0, static_cast<int>(0.35 * 255 / 5 * (11 - i) / 10.0)));
      painter.drawRoundedRect(QRectF(row).translated(0, 4).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0),
                              6 + i / 2.0, 6 + i / 2.0);
    }
  }
  painter.setPen(Qt::NoPen);
  if (selected) {
    painter.setBrush(QueueStyle::selection(palette));
    painter.drawRoundedRect(QRectF(row), 6, 6);
  }
  if (isDragging) {
    painter.setBrush(palette.color(QPalette::Base));
    painter.drawRoundedRect(QRectF(row), 6, 6);
    if (selected) {
      painter.setBrush(QueueStyle::selection(palette));
      painter.drawRoundedRect(QRectF(row), 6, 6);
    }
  } else {
    painter.setPen(QPen(QueueStyle::quaternary(palette), 1));
    painter.drawLine(QPointF(row.left() + kPadding, row.bottom() + 0.5),
                     QPointF(row.right() - kPadding, row.bottom() + 0.5));
  }

  const QFontMetrics fm = painter.fontMetrics();
  auto text = [&](const QRect& r, const QString& s, const QColor& color,
                  Qt::TextElideMode elide = Qt::ElideRight) {
    painter.setPen(color);
    painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fm.elidedText(s, elide, r.width()));
  };
  // A fact, or the em dash in the tertiary style while it is missing.
  auto fact = [&](Column column, const QString& s) {
    const QRect r = cellRect(column, row);
    if (r.isEmpty()) return;
    text(r, s, s == kDash ? QueueStyle::tertiary(palette) : primary);
  };

  for (const Cell& cell : cells(row.width(), renames, compact)) {
    const QRect r(row.left() + cell.x, row.top(), cell.width, row.height());
    switch (cell.column) {
      case Column::handle: {
        const QRect icon(r.left() + 2, r.center().y() - 8, 16, 16);
        painter.drawPixmap(icon, QueueStyle::symbolPixmap("line.3.horizontal", QueueStyle::quaternary(palette),
                                                          icon.size(), dpr));
        if (toolsShown > 0) {
          painter.setOpacity(toolsShown);
          painter.drawPixmap(icon, QueueStyle::symbolPixmap("line.3.horizontal", QueueStyle::secondary(palette),
                                                            icon.size(), dpr));
          painter.setOpacity(1);
        }
        break;
      }
      case Column::thumbnail:
        ThumbnailView::paint(painter, QRectF(r.left(), r.center().y() - 18, 64, 36), thumbnail, palette);
        break;
      case Column::name: {
        QRect area = r;
        if (item.watch) {
          const QRect icon(area.left(), area.center().y() - 7, 14, 14);
          painter.drawPixmap(icon, QueueStyle::symbolPixmap("folder.badge.gearshape",
                                                            QueueStyle::secondary(palette), icon.size(), dpr));
          area.setLeft(icon.right() + 1 + 4);
        }
        text(area, nameText(item), primary, Qt::ElideMiddle);
        break;
      }
      case Column::outputName: {
        const QString s = outputNameText(output);
        text(r, s, s == kDash ? QueueStyle::tertiary(palette) : primary, Qt::ElideMiddle);
        break;
      }
      case Column::format: text(r, formatText(item), primary); break;
      case Column::size: fact(Column::size, sizeText(item)); break;
      case Column::frames: fact(Column::frames, framesText(item)); break;
      case Column::fileSize: fact(Column::fileSize, fileSizeText(item)); break;
      case Column::bpp: fact(Column::bpp, bppText(item)); break;
      case Column::target: fact(Column::target, targetText.value_or(kDash)); break;
      case Column::status:
        StatusCell::paint(painter, r, item, widget, hovered == Part::retry);
        break;
      case Column::actions:
        if (toolsShown <= 0) break;
        painter.setOpacity(toolsShown);
        for (auto [part, symbol] : {std::pair{Part::eye, "eye"}, std::pair{Part::folder, "folder"},
                                    std::pair{Part::trash, "trash"}}) {
          const QRect b = buttonRect(part, row);
          const bool on = enabled(part);
          if (on && hovered == part) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QueueStyle::quaternary(palette));
            painter.drawRoundedRect(QRectF(b).adjusted(2, 2, -2, -2), 5, 5);
          }
          QRect icon(0, 0, kSymbol + 2, kSymbol + 2);
          icon.moveCenter(b.center());
          const QColor color = on ? primary : QueueStyle::tertiary(palette);
          painter.drawPixmap(icon, QueueStyle::symbolPixmap(QString::fromLatin1(symbol), color, icon.size(), dpr));
        }
        painter.setOpacity(1);
        break;
    }
  }
  painter.restore();
}

}  // namespace kestrune
