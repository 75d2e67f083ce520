#include "KestruneApp/widgets/CommitSpinBox.h"

namespace kestrune {

CommitSpinBox::CommitSpinBox(QWidget* parent) : QSpinBox(parent) { setKeyboardTracking(false); }

bool CommitSpinBox::isEditing() const {
  return hasFocus() && cleanText() != textFromValue(value());
}

void CommitSpinBox::showValue(int value) {
  if (this->value() == value || isEditing()) return;
  setValue(value);
}

}  // namespace kestrune
