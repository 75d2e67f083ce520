// A small floating panel under the control that opened it. Esc or a click
// outside closes it (a Qt::Popup window).
#pragma once

#include <QFrame>

namespace kestrune {

class Popover : public QFrame {
  Q_OBJECT
 public:
  explicit Popover(QWidget* parent = nullptr);

  // Places `content` in the popover (the popover takes it over).
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  // Shows the popover below `anchor`, kept on the anchor's screen.
  void showBelow(QWidget* anchor);

 Q_SIGNALS:
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* content_ = nullptr;
};

}  // namespace kestrune
