// The develop player's picture area.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;

namespace kestrune {

class AdjustmentsBinding;
class DevelopPreviewModel;
class UnavailableView;

// The picture area: the developed frame drawn without smoothing, the badge,
// a spinner or the failure, panning by drag and the white-balance pick.
class DevelopCanvas : public QWidget {
  Q_OBJECT
 public:
  DevelopCanvas(DevelopPreviewModel* model, AdjustmentsBinding* adjustments, bool embedded,
                QWidget* parent = nullptr);

  void sync();
  // Where the picture is drawn, in the canvas's coordinates.
  QRectF pictureRect() const;
  // The frame point (fractions of the whole frame) under a canvas point.
  std::optional<QPointF> framePoint(QPointF canvasPoint) const;
  QLabel* badge() const { return badge_; }
  UnavailableView* failure() const { return failure_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void updateCursor(QPointF position);
  void placeOverlays();

  QPointer<DevelopPreviewModel> model_;
  QPointer<AdjustmentsBinding> adjustments_;
  QWidget* badgeBox_;
  QLabel* badge_;
  QWidget* badgeSpinner_;
  QWidget* spinner_;
  UnavailableView* failure_;
  std::optional<QPointF> pressAt_;
  QPointF lastDrag_;
  bool dragging_ = false;
};

}  // namespace kestrune
