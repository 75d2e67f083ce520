// The small pieces both preview views put in their control bars: the
// previous/next clip navigation, the clip's file name, the zoom picker and
// the frame number or timecode. They show values and start no work.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

#include "KestruneApp/models/ClipNavigation.h"
#include "KestruneCore/clip/Timecode.h"
#include "KestruneCore/preview/PreviewViewport.h"

class QToolButton;

namespace kestrune {

// ‹ › and "3／5".
class PreviewNavigationControls : public QWidget {
  Q_OBJECT
 public:
  explicit PreviewNavigationControls(QWidget* parent = nullptr);

  void setNavigation(const PreviewNavigation& navigation);
  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QString positionText() const;

 private:
  PreviewNavigation navigation_;
  QToolButton* previous_;
  QToolButton* next_;
  QLabel* position_;
};

// The clip's file name as plain text, cut in the middle when it does not
// fit; the full path in the tool tip.
class ClipNameLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ClipNameLabel(QWidget* parent = nullptr);

  void setClip(const QUrl& clip);
  const QString& fileName() const { return fileName_; }
  // The name as it fits the label's width now.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString fileName_;
};

// "Fit (38%)", 25%, 50%, 100%, 200%, 400%.
class ZoomPicker : public QComboBox {
  Q_OBJECT
 public:
  explicit ZoomPicker(QWidget* parent = nullptr);

  // Shows the entry of `zoom` as selected; emits nothing.
  void setZoom(const PreviewZoom& zoom);
  PreviewZoom zoom() const { return zoom_; }
  // The percentage fit stands for now; renames the first entry.
  void setFitPercent(double percent);

  static QString fitText(double fitPercent);

 Q_SIGNALS:
  // The user chose an entry.
  void zoomChosen(const kestrune::PreviewZoom& zoom);

 private:
  PreviewZoom zoom_ = PreviewZoom::fit();
  double fitPercent_ = -1;
};

// "12／240", or the timecode when asked for and known.
class FrameLabel : public QLabel {
  Q_OBJECT
 public:
  explicit FrameLabel(QWidget* parent = nullptr);

  void setState(qint64 frame, qint64 count, const std::optional<Timecode>& timecode,
                bool showsTimecode);

  static QString textFor(qint64 frame, qint64 count, const std::optional<Timecode>& timecode,
                         bool showsTimecode);
  static QString toolTipFor(const std::optional<Timecode>& timecode);
};

}  // namespace kestrune
