/*
 * Lays out, labels, hit-tests and paints one queue row from the plain values in QueueRow. The
 * static cells() turns a row width and the renames and compact flags into column positions, and
 * cellRect, buttonRect, hitTest, toolTip and paint all work from that same layout, so they always
 * agree on where a column sits. Painting goes through a private QueueRowPainter that holds the
 * painter, palette, device pixel ratio and font metrics for one paint call. QueueStyle supplies
 * the shared translucent colours and a cache of tinted symbol pixmaps.
 */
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
// Takes the colour by value, so the caller's colour is left unchanged.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}
}  // namespace

// These three shades are the window text colour at 60 %, 35 % and 12 % opacity.
QColor secondary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.6); }
QColor tertiary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.35); }
QColor quaternary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.12); }
QColor green() { return QColor(0x2e, 0xa0, 0x43); }
QColor red() { return QColor(0xd9, 0x30, 0x25); }
QColor selection(const QPalette& p) { return withAlpha(p.color(QPalette::Highlight), 0.22); }

QPixmap symbolPixmap(const QString& name, const QColor& color, const QSize& size, qreal dpr) {
  // A function-local static, so every queue view shares it. The key holds the name, the ARGB hex
  // colour, the pixel size and the ratio, so a change in any of them draws a fresh pixmap.
  static QHash<QString, QPixmap> cache;
  const QString key = QStringLiteral("%1|%2|%3x%4@%5")
                          .arg(name, color.name(QColor::HexArgb))
                          .arg(size.width())
                          .arg(size.height())
                          .arg(dpr);
  auto it = cache.constFind(key);
  if (it != cache.constEnd()) return *it;
  QPixmap pixmap = tintedSymbol(name, color).pixmap(size, dpr);
  // Rather than evicting single entries, the whole cache is dropped once it holds more than 256
  // pixmaps, so it stays bounded.
  if (cache.size() > 256) cache.clear();
  cache.insert(key, pixmap);
  return pixmap;
}

}  // namespace QueueStyle

namespace {

using Column = QueueRow::Column;
using Kind = QueueItem::State::Kind;
// fact and paintOutputName compare a cell's text with this dash to choose the dimmed tertiary
// colour.
const QString kDash = QStringLiteral("\u2014");
constexpr int kButton = 28;
// Action icons are drawn at kSymbol + 2, which is 16 points square.
constexpr int kSymbol = 14;

struct ColumnWidth {
  Column column;
  int width;  // 0: flexible
};

}  // namespace

// Fixed columns keep their widths and the flexible ones (name, output name, status) split what is
// left equally. For example, a width of 1200 with no renames and not compact has 624 fixed across
// 11 columns, so spare = 1200 − 16 − 624 − 80 = 480, and name and status get 240 each.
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
  // If the row is too narrow, the share is clamped to 0, so flexible columns collapse while fixed
  // columns keep their widths. Integer division drops any remainder.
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

// Returns an empty rect for a column the current layout leaves out, such as size while compact or
// outputName without renames. fact and buttonRect rely on that emptiness.
QRect QueueRow::cellRect(Column column, const QRect& row) const {
  for (const Cell& c : cells(row.width(), renames, compact))
    if (c.column == column) return QRect(row.left() + c.x, row.top(), c.width, row.height());
  return {};
}

QString QueueRow::nameText(const QueueItem& item) {
  return filepath::lastPathComponent(item.source);
}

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
  // Slot 0 puts the eye at the column's left edge. For an actions column starting at L, right()+1
  // is L+84, so the slots start at L, L+28 and L+56.
  const int slot = part == Part::eye ? 0 : part == Part::folder ? 1 : part == Part::trash ? 2 : -1;
  if (slot < 0 || actions.isEmpty()) return {};
  // Right-aligned: three 28-point buttons fill the 84-point column.
  return QRect(actions.right() + 1 - (3 - slot) * kButton, actions.center().y() - kButton / 2,
               kButton, kButton);
}

bool QueueRow::enabled(Part part) const {
  switch (part) {
    case Part::eye: return canPreview;
    // Removal is refused only while the item is running. The folder button is always enabled.
    case Part::trash: return !item.state.is(Kind::running);
    default: return true;
  }
}

QueueRow::Part QueueRow::hitTest(const QPoint& point, const QRect& row,
                                 const QWidget* widget) const {
  // Buttons can be hit only while the tools are shown. enabled() is not consulted, so a disabled
  // button still reports its part.
  if (showsTools) {
    for (Part p : {Part::eye, Part::folder, Part::trash})
      if (buttonRect(p, row).contains(point)) return p;
  }
  if (StatusCell::retryRect(cellRect(Column::status, row), item, widget).contains(point))
    return Part::retry;
  return Part::row;
}

QString QueueRow::toolTip(const QPoint& point, const QRect& row, const QWidget* widget) const {
  // Button and retry help come first. Only a plain row point falls through to the per-cell help
  // below.
  switch (hitTest(point, row, widget)) {
    case Part::eye: return PlainText::toolTip(kestrune::tr("queue.preview_button"));
    case Part::folder: return PlainText::toolTip(kestrune::tr("queue.show_finder"));
    case Part::trash: return PlainText::toolTip(kestrune::tr("queue.remove_button_help"));
    case Part::retry: return PlainText::toolTip(kestrune::tr("queue.retry"));
    case Part::row: break;
  }
  auto inside = [&](Column c) { return cellRect(c, row).contains(point); };
  if (inside(Column::name)) {
    // 18 is the 14-point watch badge plus the 4-point gap that paintName leaves before the name.
    if (item.watch && point.x() < cellRect(Column::name, row).left() + 18)
      return PlainText::toolTip(kestrune::tr("watch.badge_help"));
    return PlainText::toolTip(filepath::path(item.source));
  }
  if (inside(Column::outputName) && output) return PlainText::toolTip(filepath::path(*output));
  if (inside(Column::status)) {
    const QString tip = StatusCell::toolTip(item);
    // An empty status tip gives an empty string, so no tooltip appears.
    return tip.isEmpty() ? QString() : PlainText::toolTip(tip);
  }
  if (inside(Column::thumbnail) && thumbnail.adjusted)
    return PlainText::toolTip(kestrune::tr("queue.adjusted_help"));
  return {};
}

namespace {

// The steps of painting one row, with what they all share.
class QueueRowPainter {
 public:
  // The font metrics come from the painter's font at construction, and the palette falls back to
  // the application palette when there is no widget.
  QueueRowPainter(const QueueRow& row, QPainter& painter, const QRect& rect, const QWidget* widget,
                  std::optional<QueueRow::Part> hovered, double toolsShown)
      : row_(row),
        painter_(painter),
        rect_(rect),
        widget_(widget),
        hovered_(hovered),
        toolsShown_(toolsShown),
        palette_(widget ? widget->palette() : QApplication::palette()),
        primary_(palette_.color(QPalette::Text)),
        dpr_(painter.device()->devicePixelRatioF()),
        fm_(painter.fontMetrics()) {}

  void paintLifted();
  void paintBackground();
  void paintCell(const QueueRow::Cell& cell);

 private:
  using Part = QueueRow::Part;

  void text(const QRect& r, const QString& s, const QColor& color,
            Qt::TextElideMode elide = Qt::ElideRight);
  void fact(Column column, const QString& s);
  void paintHandle(const QRect& r);
  void paintName(const QRect& r);
  void paintOutputName(const QRect& r);
  void paintActions();

  const QueueRow& row_;
  QPainter& painter_;
  const QRect rect_;
  const QWidget* widget_;
  const std::optional<Part> hovered_;
  const double toolsShown_;
  const QPalette palette_;
  const QColor primary_;
  const qreal dpr_;
  const QFontMetrics fm_;
};

// Lifted while dragged: slightly larger, with a soft shadow below.
void QueueRowPainter::paintLifted() {
  // Scaling about the centre, by translating there, scaling and translating back, grows the row by
  // 2 % without shifting it. The transform stays in force for the background and cells, until
  // paint restores the painter.
  const QPointF c = QRectF(rect_).center();
  painter_.translate(c);
  painter_.scale(1.02, 1.02);
  painter_.translate(-c);
  // Five rects, for i = 10, 8, 6, 4 and 2, each moved 4 down and grown by i/2 on every side. Alpha
  // is 89.25 / 5 × (11 − i) / 10, so 1 for the outermost ring and 16 for the innermost, which
  // gives a darker core.
  for (int i = 10; i > 0; i -= 2) {
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(QColor(0, 0, 0, static_cast<int>(0.35 * 255 / 5 * (11 - i) / 10.0)));
    painter_.drawRoundedRect(
        QRectF(rect_).translated(0, 4).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0), 6 + i / 2.0,
        6 + i / 2.0);
  }
}

// The selection, the opaque card while dragged, else the separator below.
void QueueRowPainter::paintBackground() {
  painter_.setPen(Qt::NoPen);
  if (row_.selected) {
    painter_.setBrush(QueueStyle::selection(palette_));
    painter_.drawRoundedRect(QRectF(rect_), 6, 6);
  }
  // The opaque card would hide the selection drawn above, so the selection is drawn again on top
  // of it.
  if (row_.isDragging) {
    painter_.setBrush(palette_.color(QPalette::Base));
    painter_.drawRoundedRect(QRectF(rect_), 6, 6);
    if (row_.selected) {
      painter_.setBrush(QueueStyle::selection(palette_));
      painter_.drawRoundedRect(QRectF(rect_), 6, 6);
    }
  } else {
    painter_.setPen(QPen(QueueStyle::quaternary(palette_), 1));
    // The half-pixel offset centres the 1-pixel line on a pixel row, so antialiasing keeps it
    // sharp. The line is inset by the padding on both ends.
    painter_.drawLine(QPointF(rect_.left() + QueueRow::kPadding, rect_.bottom() + 0.5),
                      QPointF(rect_.right() - QueueRow::kPadding, rect_.bottom() + 0.5));
  }
}

void QueueRowPainter::text(const QRect& r, const QString& s, const QColor& color,
                           Qt::TextElideMode elide) {
  painter_.setPen(color);
  // Text is elided to the cell width, so it never spills into the next column.
  painter_.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    fm_.elidedText(s, elide, r.width()));
}

// A fact, or the em dash in the tertiary style while it is missing.
void QueueRowPainter::fact(Column column, const QString& s) {
  const QRect r = row_.cellRect(column, rect_);
  if (r.isEmpty()) return;
  text(r, s, s == kDash ? QueueStyle::tertiary(palette_) : primary_);
}

void QueueRowPainter::paintCell(const QueueRow::Cell& cell) {
  const QRect r(rect_.left() + cell.x, rect_.top(), cell.width, rect_.height());
  const QueueItem& item = row_.item;
  switch (cell.column) {
    case Column::handle: paintHandle(r); break;
    case Column::thumbnail:
      // The thumbnail is always 64 × 36, centred vertically in its 64-wide column.
      ThumbnailView::paint(painter_, QRectF(r.left(), r.center().y() - 18, 64, 36), row_.thumbnail,
                           palette_);
      break;
    case Column::name: paintName(r); break;
    case Column::outputName: paintOutputName(r); break;
    case Column::format: text(r, QueueRow::formatText(item), primary_); break;
    case Column::size: fact(Column::size, QueueRow::sizeText(item)); break;
    case Column::frames: fact(Column::frames, QueueRow::framesText(item)); break;
    case Column::fileSize: fact(Column::fileSize, QueueRow::fileSizeText(item)); break;
    case Column::bpp: fact(Column::bpp, QueueRow::bppText(item)); break;
    // The target column shows the dash when the row has no target text.
    case Column::target: fact(Column::target, row_.targetText.value_or(kDash)); break;
    case Column::status:
      StatusCell::paint(painter_, r, item, widget_, hovered_ == Part::retry);
      break;
    case Column::actions: paintActions(); break;
  }
}

// The drag handle, brightening as the hover tools fade in.
void QueueRowPainter::paintHandle(const QRect& r) {
  const QRect icon(r.left() + 2, r.center().y() - 8, 16, 16);
  // The dim handle is always drawn. The brighter one is laid over it at the fade level, so the two
  // cross-fade.
  painter_.drawPixmap(
      icon, QueueStyle::symbolPixmap("line.3.horizontal", QueueStyle::quaternary(palette_),
                                     icon.size(), dpr_));
  if (toolsShown_ > 0) {
    painter_.setOpacity(toolsShown_);
    painter_.drawPixmap(
        icon, QueueStyle::symbolPixmap("line.3.horizontal", QueueStyle::secondary(palette_),
                                       icon.size(), dpr_));
    // Opacity is put back at once so that the later cells draw at full strength.
    painter_.setOpacity(1);
  }
}

// The source's name, after the watch badge for items a watch folder added.
void QueueRowPainter::paintName(const QRect& r) {
  QRect area = r;
  if (row_.item.watch) {
    const QRect icon(area.left(), area.center().y() - 7, 14, 14);
    painter_.drawPixmap(
        icon, QueueStyle::symbolPixmap("folder.badge.gearshape", QueueStyle::secondary(palette_),
                                       icon.size(), dpr_));
    // Moves the text 4 points past the badge's right edge.
    area.setLeft(icon.right() + 1 + 4);
  }
  // Middle elision keeps both the start and the end of the file name.
  text(area, QueueRow::nameText(row_.item), primary_, Qt::ElideMiddle);
}

void QueueRowPainter::paintOutputName(const QRect& r) {
  const QString s = QueueRow::outputNameText(row_.output);
  text(r, s, s == kDash ? QueueStyle::tertiary(palette_) : primary_, Qt::ElideMiddle);
}

// Eye, folder and trash, faded in with the hover tools.
void QueueRowPainter::paintActions() {
  if (toolsShown_ <= 0) return;
  painter_.setOpacity(toolsShown_);
  for (auto [part, symbol] : {std::pair{Part::eye, "eye"}, std::pair{Part::folder, "folder"},
                              std::pair{Part::trash, "trash"}}) {
    const QRect b = row_.buttonRect(part, rect_);
    const bool on = row_.enabled(part);
    // Only an enabled button shows the hover backing.
    if (on && hovered_ == part) {
      painter_.setPen(Qt::NoPen);
      painter_.setBrush(QueueStyle::quaternary(palette_));
      painter_.drawRoundedRect(QRectF(b).adjusted(2, 2, -2, -2), 5, 5);
    }
    QRect icon(0, 0, kSymbol + 2, kSymbol + 2);
    icon.moveCenter(b.center());
    // A disabled button is drawn dimmed but remains hittable.
    const QColor color = on ? primary_ : QueueStyle::tertiary(palette_);
    painter_.drawPixmap(
        icon, QueueStyle::symbolPixmap(QString::fromLatin1(symbol), color, icon.size(), dpr_));
  }
  painter_.setOpacity(1);
}

}  // namespace

void QueueRow::paint(QPainter& painter, const QRect& row, const QWidget* widget,
                     std::optional<Part> hovered, std::optional<double> tools) const {
  // An explicit fade level wins over showsTools. Either way it is kept within 0…1.
  const double toolsShown = std::clamp(tools.value_or(showsTools ? 1.0 : 0.0), 0.0, 1.0);
  QueueRowPainter steps(*this, painter, row, widget, hovered, toolsShown);
  // save and restore undo the lift transform, the render hint, the brush and the pen, so the
  // caller's painter state is left as it was.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The shadow is painted before the background so that the opaque card covers its centre.
  if (isDragging) steps.paintLifted();
  steps.paintBackground();
  // Only the cells the painter may still draw on (one name, while it is typed).
  const std::optional<QRect> exposed =
      painter.hasClipping() ? std::optional(painter.clipBoundingRect().toAlignedRect())
                            : std::nullopt;
  for (const Cell& cell : cells(row.width(), renames, compact)) {
    const QRect area(row.left() + cell.x, row.top(), cell.width, row.height());
    // With no clipping every cell is painted. Otherwise only cells that meet the clip's bounding
    // rect are drawn.
    if (!exposed || exposed->intersects(area)) steps.paintCell(cell);
  }
  painter.restore();
}

}  // namespace kestrune
