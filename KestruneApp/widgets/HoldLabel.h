// A label that shows the original while it is pressed.
#pragma once

#include <QLabel>
#include <QPointF>

namespace kestrune {

// Pressing it shows the original; releasing it (or moving 10 pt away) goes
// back.
class HoldLabel : public QLabel {
  Q_OBJECT
 public:
  explicit HoldLabel(const QString& text, QWidget* parent = nullptr);
 Q_SIGNALS:
  void held(bool down);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool down_ = false;
  QPointF pressedAt_;
};

}  // namespace kestrune
