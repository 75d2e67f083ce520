// The player's transport: play backward, play/pause and play forward, with
// the speed display ("▶︎ 2×（24 fps）"). Holds no state: it follows the
// player model and calls its playback operations.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QToolButton;

namespace kestrune {

class DevelopPreviewModel;

class TransportControls : public QWidget {
  Q_OBJECT
 public:
  explicit TransportControls(DevelopPreviewModel* model, QWidget* parent = nullptr);

  // The speed display for a rate and a measured drawing rate.
  static QString rateText(int rate, std::optional<double> renderedFPS);

  QToolButton* backwardButton() const { return backward_; }
  QToolButton* playPauseButton() const { return playPause_; }
  QToolButton* forwardButton() const { return forward_; }
  QLabel* rateLabel() const { return rate_; }

  // Follows the model now (it also does so on the model's changes).
  void sync();

 private:
  QPointer<DevelopPreviewModel> model_;
  QToolButton* backward_;
  QToolButton* playPause_;
  QToolButton* forward_;
  QLabel* rate_;
  int shownRate_ = -1000;
};

}  // namespace kestrune
