/*
 * Implements a row of joined checkable tool buttons held in an exclusive QButtonGroup whose ids
 * are the segment indices. A user click reaches the group's idClicked. That handler always emits
 * segmentClicked, but emits selectedIndexChanged only when checkedId differs from lastSelected_.
 * setSelectedIndex uses the same comparison, so lastSelected_ is the last selection announced by
 * either path. Each addSegment restyles every button, because a new segment changes which one is
 * last and so which corners are rounded.
 */
#include "KestruneApp/widgets/SegmentedControl.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

namespace kestrune {

SegmentedControl::SegmentedControl(QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  group_->setExclusive(true);
  // In an exclusive group, clicking the checked button leaves it checked. A repeated click
  // therefore emits segmentClicked but no selection change.
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    Q_EMIT segmentClicked(id);
    const int now = selectedIndex();
    if (now != lastSelected_) {
      lastSelected_ = now;
      Q_EMIT selectedIndexChanged(now);
    }
  });
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int SegmentedControl::addSegment(const QString& text, const QIcon& icon, const QString& toolTip) {
  auto* button = new QToolButton(this);
  button->setText(text);
  button->setIcon(icon);
  button->setToolTip(toolTip);
  button->setCheckable(true);
  button->setAutoRaise(false);
  // Space and Return belong to the queue, not to a focused segment.
  button->setFocusPolicy(Qt::NoFocus);
  // No icon gives text only; an icon with empty text gives icon only; both give text beside the
  // icon.
  button->setToolButtonStyle(icon.isNull()    ? Qt::ToolButtonTextOnly
                             : text.isEmpty() ? Qt::ToolButtonIconOnly
                                              : Qt::ToolButtonTextBesideIcon);
  // The index is taken before appending, so group ids run 0, 1, 2 in step with positions in
  // buttons_.
  const int index = count();
  group_->addButton(button, index);
  buttons_.append(button);
  layout()->addWidget(button);
  // Restyled on every add: the previous last segment loses its rounded right corners.
  updateSegmentShapes();
  return index;
}

QToolButton* SegmentedControl::button(int index) const {
  // Out of range, including -1, yields null, which the segment setters below check before use.
  return index >= 0 && index < count() ? buttons_[index] : nullptr;
}

int SegmentedControl::selectedIndex() const { return group_->checkedId(); }

void SegmentedControl::setSelectedIndex(int index) {
  if (index >= 0 && index < count()) {
    // Checking a button in an exclusive group unchecks the previous one. No idClicked follows, so
    // no segmentClicked is emitted.
    buttons_[index]->setChecked(true);
  } else if (QAbstractButton* checked = group_->checkedButton()) {
    // An exclusive group refuses to uncheck its last button.
    group_->setExclusive(false);
    checked->setChecked(false);
    group_->setExclusive(true);
  }
  // The comparison emits once per real change. Setting the index that is already selected emits
  // nothing.
  const int now = selectedIndex();
  if (now != lastSelected_) {
    lastSelected_ = now;
    Q_EMIT selectedIndexChanged(now);
  }
}

void SegmentedControl::setSegmentEnabled(int index, bool enabled) {
  if (QToolButton* b = button(index)) b->setEnabled(enabled);
}

void SegmentedControl::setSegmentText(int index, const QString& text) {
  if (QToolButton* b = button(index)) b->setText(text);
}

void SegmentedControl::setSegmentToolTip(int index, const QString& toolTip) {
  if (QToolButton* b = button(index)) b->setToolTip(toolTip);
}

void SegmentedControl::updateSegmentShapes() {
  // A light tint of the accent colour: text and symbols keep their own
  // colour and stay readable on it.
  const QColor accent = palette().color(QPalette::Highlight);
  const QColor base = palette().color(QPalette::Base);
  // The selected colour is 60% base and 40% accent per channel; a white base with a pure blue
  // accent gives (0.6, 0.6, 1.0).
  const QColor selectedColor = QColor::fromRgbF(base.redF() * 0.6 + accent.redF() * 0.4,
                                                base.greenF() * 0.6 + accent.greenF() * 0.4,
                                                base.blueF() * 0.6 + accent.blueF() * 0.4);
  // Joined segments: square inner edges, rounded outer ones.
  for (int i = 0; i < count(); ++i) {
    QString radius;
    // A lone segment is rounded all round. The first and last are rounded on their outer side, and
    // middle segments get no radius, so %1 stays empty for them.
    if (count() == 1) {
      radius = QStringLiteral("border-radius: 4px;");
    } else if (i == 0) {
      radius = QStringLiteral("border-top-left-radius: 4px; border-bottom-left-radius: 4px;");
    } else if (i == count() - 1) {
      radius = QStringLiteral("border-top-right-radius: 4px; border-bottom-right-radius: 4px;");
    }
    buttons_[i]->setProperty("segment", i);
    buttons_[i]->setStyleSheet(
        QStringLiteral("QToolButton { border: 1px solid palette(mid); padding: 2px 8px; "
                       "background: palette(button); %1 %2 }"
                       "QToolButton:checked { background: %3; }"
                       "QToolButton:disabled { color: palette(mid); }")
            .arg(radius, i > 0 ? QStringLiteral("border-left: none;") : QString(),
                 selectedColor.name()));
  }
}

}  // namespace kestrune
