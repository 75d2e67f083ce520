// The H.265 develop player's view: a control bar (back, clip navigation,
// name, zoom, the switch to the compressor, View Assist, new window; then
// transport, frame slider and frame label), the canvas with the developed
// frame, its badge, panning and white-balance picking, and the adjustments
// panel at the right. It maps the preview keys to player actions and
// publishes the model's current request so the render loop develops it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "KestruneApp/input/KeyMaps.h"
#include "KestruneApp/widgets/DevelopCanvas.h"
#include "KestruneApp/widgets/PreviewBar.h"
#include "KestruneCore/settings/DevelopSetting.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QSlider;
class QToolButton;

namespace kestrune {

class AdjustmentsBinding;
class AdjustmentsPanel;
class DevelopPreviewModel;
class HeldKey;
class KeyMonitor;
class TransportControls;
class UnavailableView;
class ViewSettings;

// The clip navigation the player shares with the compression preview.
using DevelopNavigation = PreviewNavigation;

class DevelopPreviewView : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> onClose;
    QString closeIcon = QStringLiteral("list.bullet");
    std::function<void()> openInWindow;
    std::function<void(OutputFormat)> onSwitchMode;
    std::function<void()> onApply;
  };

  // `viewSettings` (may be null) holds the timecode preference.
  DevelopPreviewView(DevelopPreviewModel* model, AdjustmentsBinding* adjustments, bool embedded,
                     std::optional<DevelopNavigation> navigation, Actions actions,
                     ViewSettings* viewSettings, QWidget* parent = nullptr);
  ~DevelopPreviewView() override;

  DevelopPreviewModel* model() const { return model_; }
  void setNavigation(std::optional<DevelopNavigation> navigation);

  // A preview key; true when the view used it.
  bool handleKey(PreviewKey key);

  // The badge: the output curve's name, with View Assist when it applies.
  QString badgeText() const;
  bool showsTimecode() const;

  // Parts, for tests.
  DevelopCanvas* canvas() const { return canvas_; }
  AdjustmentsPanel* panel() const { return panel_; }
  TransportControls* transport() const { return transport_; }
  QSlider* frameSlider() const { return slider_; }
  QLabel* frameLabel() const { return frameLabel_; }
  QLabel* positionLabel() const { return position_; }
  QToolButton* backButton() const { return back_; }
  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QToolButton* compressorButton() const { return compressor_; }
  QToolButton* newWindowButton() const { return newWindow_; }
  QCheckBox* viewAssistToggle() const { return viewAssist_; }
  QComboBox* zoomPicker() const { return zoom_; }
  QLabel* clipName() const { return clipName_; }
  HeldKey* spaceHold() const { return spaceHold_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The view in named steps, top to bottom.
  QWidget* buildControls();
  QHBoxLayout* buildTitleRow(QWidget* controls);
  QToolButton* buildBackButton(QWidget* controls);
  QWidget* buildNavigation(QWidget* controls);
  QHBoxLayout* buildTransportRow(QWidget* controls);
  QHBoxLayout* buildBody(bool embedded);
  void follow();

  void publish(bool force);
  void sync();
  bool isLogCurve() const;
  void setShowsTimecode(bool shows);

  QPointer<DevelopPreviewModel> model_;
  QPointer<AdjustmentsBinding> adjustments_;
  std::optional<DevelopNavigation> navigation_;
  Actions actions_;
  QPointer<ViewSettings> viewSettings_;
  bool localShowsTimecode_ = false;
  bool published_ = false;
  bool syncing_ = false;

  QToolButton* back_ = nullptr;
  QWidget* navigationBox_ = nullptr;
  QToolButton* previous_ = nullptr;
  QToolButton* next_ = nullptr;
  QLabel* position_ = nullptr;
  QLabel* clipName_ = nullptr;
  QComboBox* zoom_ = nullptr;
  QToolButton* compressor_ = nullptr;
  QCheckBox* viewAssist_ = nullptr;
  QToolButton* newWindow_ = nullptr;
  TransportControls* transport_ = nullptr;
  QSlider* slider_ = nullptr;
  QLabel* frameLabel_ = nullptr;
  DevelopCanvas* canvas_ = nullptr;
  AdjustmentsPanel* panel_ = nullptr;
  KeyMonitor* keys_ = nullptr;
  HeldKey* spaceHold_ = nullptr;
};

}  // namespace kestrune
