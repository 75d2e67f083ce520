#include "KestruneApp/widgets/ElidedLabel.h"

#include <QEvent>
#include <algorithm>

#include "KestruneApp/platform/PlainText.h"

namespace kestrune {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  setToolTip(text.isEmpty() ? QString() : PlainText::toolTip(text));
  elide();
  updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
  return {fontMetrics().horizontalAdvance(QStringLiteral("M…M")), fontMetrics().height()};
}

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(PlainText::oneLine(full_)) + 2, fontMetrics().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) elide();
}

void ElidedLabel::elide() {
  const int width = std::max(contentsRect().width(), 1);
  const QString shown = fontMetrics().elidedText(PlainText::oneLine(full_), Qt::ElideMiddle, width);
  if (shown != text()) setText(shown);
}

}  // namespace kestrune
