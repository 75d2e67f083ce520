// A spin box whose value is taken when the edit ends (Return, Tab, focus
// out) or on a step of the arrows, never per keystroke: typing 120 must not
// store 1, then 12, then 120, each rounded and written back under the cursor.
#pragma once

#include <QSpinBox>

namespace kestrune {

class CommitSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  explicit CommitSpinBox(QWidget* parent = nullptr);

  // The user is typing a value not yet committed.
  bool isEditing() const;
  // Shows a stored value, unless it is already shown or the user is typing
  // (the typed text wins until it is committed).
  void showValue(int value);
};

}  // namespace kestrune
