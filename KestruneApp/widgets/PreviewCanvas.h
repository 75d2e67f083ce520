// The picture area of the compression preview and the row below it.
//
// PreviewCanvas draws the model's pictures: original and compressed side by
// side under a draggable divider, or the compressed frame in grey under the
// σ overlay, or the original alone while it is held. Pictures are drawn
// without smoothing (zoomed pixels stay sharp blocks) and without animation.
// A drag pans the picture, or moves the divider when it starts on it. The
// canvas tells the model its size in device pixels.
//
// PreviewFooter shows the frame sizes before and after, the σ legend in the
// difference view, and (in a preview window) the button that applies the
// amount.
#pragma once

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "KestruneApp/preview/PreviewModel.h"

class QLabel;
class QPushButton;
class QTimer;

namespace kestrune {

// The colour behind a preview's picture and its panels: a shade under the
// window's own, so the palette's texts stay readable on it.
QColor underPageColor(const QPalette& palette);

class UnavailableView;

class PreviewCanvas : public QWidget {
  Q_OBJECT
 public:
  PreviewCanvas(PreviewModel* model, bool embedded, QWidget* parent = nullptr);

  void setModel(PreviewModel* model);
  PreviewModel* model() const { return model_; }

  // What the canvas shows at the moment, in the order it decides it.
  struct Shown {
    enum class Content { error, picture, spinner };
    enum class Picture { none, before, after, afterGray };
    Content content = Content::spinner;
    Picture picture = Picture::none;
    bool split = false;    // original left of the divider, the picture right of it
    bool overlay = false;  // the σ overlay over the picture
    QString badge;
    bool badgeSpinner = false;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  Shown shown() const;

  // Where the picture lies, in the canvas's coordinates (empty without one).
  QRectF pictureRect() const;
  // The divider's x in the canvas's coordinates.
  double dividerX() const;

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const QImage* shownImage() const;
  void reportSize();
  void modelChanged();
  void updateSpinnerTimer();
  bool onDivider(const QPointF& point) const;
  // The picture in a format the screen takes without a conversion per draw.
  const QImage& drawable(const QImage& image);

  void paintPicture(QPainter& painter, const Shown& shown);
  void paintDivider(QPainter& painter, const QRectF& picture);
  void paintBadge(QPainter& painter, const Shown& shown);
  void paintSpinner(QPainter& painter, const QPointF& centre, double radius);

  QPointer<PreviewModel> model_;
  QList<QMetaObject::Connection> connections_;
  bool embedded_ = false;
  UnavailableView* error_;
  QTimer* spinnerTimer_;
  int spinnerPhase_ = 0;

  enum class Drag { none, pan, divider };
  Drag drag_ = Drag::none;
  QPointF lastDrag_;
  double dragStartX_ = 0;
  double dragStartSplit_ = 0;

  QHash<qint64, QImage> drawables_;
};

// The σ colour scale: "0.5σ", the gradient of the overlay's stops, "2σ".
class SigmaLegend : public QWidget {
  Q_OBJECT
 public:
  explicit SigmaLegend(QWidget* parent = nullptr);
  QString lowText() const;
  QString highText() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class PreviewFooter : public QWidget {
  Q_OBJECT
 public:
  using ApplyAmount = std::function<void(const CompressionAmount&)>;

  PreviewFooter(PreviewModel* model, bool embedded, QWidget* parent = nullptr);

  void setModel(PreviewModel* model);
  // Empty: the button is disabled and its tool tip says why.
  void setApplyAmount(ApplyAmount apply);

  // "3 MB → 2.3 MB（−25.0%）", or one space before the first result.
  static QString frameSizeText(quint64 sourceBytes, quint64 outputBytes);
  // "−30.0%", "+0.0%": the sign always, a true minus.
  static QString changeText(quint64 sourceBytes, quint64 outputBytes);

  QLabel* sizesLabel() const { return sizes_; }
  SigmaLegend* legend() const { return legend_; }
  QLabel* reasonLabel() const { return reason_; }
  QPushButton* applyButton() const { return apply_; }

 private:
  void update();

  QPointer<PreviewModel> model_;
  QList<QMetaObject::Connection> connections_;
  ApplyAmount applyAmount_;
  QLabel* sizes_;
  SigmaLegend* legend_;
  QLabel* reason_;
  QPushButton* apply_ = nullptr;
};

}  // namespace kestrune
