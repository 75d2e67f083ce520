/*
 * Lays out a centred placeholder of icon, title and wrapped detail, each of which can be replaced
 * after construction. The constructor builds the labels and layout, then calls the same setters
 * used later. Their visibility rules therefore hold from the start: a null icon or an empty detail
 * hides its label.
 */
#include "KestruneApp/widgets/UnavailableView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "KestruneApp/platform/PlainText.h"

namespace kestrune {

UnavailableView::UnavailableView(const QIcon& icon, const QString& title, const QString& detail,
                                 QWidget* parent)
    : QWidget(parent),
      icon_(new QLabel(this)),
      title_(new QLabel(this)),
      detail_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  // The stretches above and below centre the column vertically.
  layout->addStretch(1);
  for (QLabel* label : {icon_, title_, detail_}) label->setAlignment(Qt::AlignHCenter);
  layout->addWidget(icon_);
  layout->addWidget(title_);
  // A wrapped label needs a known width to claim its height: a fixed column
  // between two stretches (an alignment flag in the layout would lose lines).
  auto* detailRow = new QHBoxLayout;
  detailRow->addStretch(1);
  detailRow->addWidget(detail_);
  detailRow->addStretch(1);
  layout->addLayout(detailRow);
  layout->addStretch(1);
  QFont titleFont = title_->font();
  // The title is scaled from the label's own font, so it follows the default size.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title_->setFont(titleFont);
  detail_->setWordWrap(true);
  detail_->setFixedWidth(480);
  detail_->setForegroundRole(QPalette::PlaceholderText);
  setIcon(icon);
  setTitle(title);
  setDetail(detail);
}

void UnavailableView::setIcon(const QIcon& icon) {
  // A null icon clears and hides the label, so it takes no room above the title.
  icon_->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(48, 48));
  icon_->setVisible(!icon.isNull());
}

void UnavailableView::setTitle(const QString& title) { PlainText::setLabel(title_, title); }

void UnavailableView::setDetail(const QString& detail) {
  PlainText::setLabel(detail_, detail);
  detail_->setVisible(!detail.isEmpty());
}

QString UnavailableView::title() const { return title_->text(); }
QString UnavailableView::detail() const { return detail_->text(); }

}  // namespace kestrune
