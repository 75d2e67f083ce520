// The compression preview of one clip: two control rows (back, previous/next
// clip, name, amount, split or difference, zoom, player, hold-for-original,
// new window; then the frame slider and label), the canvas and the footer.
// It reads and writes the host's PreviewModel and handles its own keys with a
// key monitor. Changing what the model must render (frame, amount, zoom,
// centre, size) refreshes it; switching the view mode never does.
//
// Back, previous and next run their actions from the event loop, so a host
// may replace the model or free the view in them.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "KestruneApp/input/HeldKey.h"
#include "KestruneApp/input/KeyMaps.h"
#include "KestruneApp/preview/PreviewModel.h"
#include "KestruneApp/widgets/HoldLabel.h"
#include "KestruneApp/widgets/PreviewBar.h"
#include "KestruneApp/widgets/PreviewCanvas.h"
#include "KestruneCore/settings/DevelopSetting.h"

class QHBoxLayout;
class QSlider;
class QToolButton;

namespace kestrune {

class KeyMonitor;
class SegmentedControl;
class ViewSettings;

struct PreviewViewOptions {
  bool embedded = false;
  // Absent in the main window, and in a preview window during a run.
  PreviewFooter::ApplyAmount applyAmount;
  std::optional<PreviewNavigation> navigation;
  std::function<void()> onClose;  // Back (Esc); absent: no Back button
  QString closeIcon = QStringLiteral("list.bullet");
  std::function<void()> openInWindow;              // absent: no New Window button
  std::function<void(OutputFormat)> onSwitchMode;  // absent: no Player button, P passes
  HeldKey::Clock clock;  // the held Space's grace period; tests drive their own
};

class PreviewView : public QWidget {
  Q_OBJECT
 public:
  // `viewSettings` holds "showsTimecode"; without it T toggles for this view only.
  PreviewView(PreviewModel* model, ViewSettings* viewSettings, PreviewViewOptions options,
              QWidget* parent = nullptr);
  ~PreviewView() override;

  void setModel(PreviewModel* model);
  PreviewModel* model() const { return model_; }
  void setNavigation(std::optional<PreviewNavigation> navigation);
  void setApplyAmount(PreviewFooter::ApplyAmount apply);
  void setCloseIcon(const QString& symbolName);

  // One preview command; true when it was used (the key goes no further).
  bool handleKey(const PreviewKeyEvent& key);

  // The amounts the picker offers: the four presets, then a manual amount.
  static QList<CompressionAmount> amounts(const CompressionAmount& current);
  static QString amountName(const CompressionAmount& amount);

  bool showsTimecode() const;

  // The parts, for tests.
  PreviewCanvas* canvas() const { return canvas_; }
  PreviewFooter* footer() const { return footer_; }
  SegmentedControl* amountPicker() const { return amountPicker_; }
  SegmentedControl* modePicker() const { return modePicker_; }
  ZoomPicker* zoomPicker() const { return zoomPicker_; }
  QSlider* frameSlider() const { return frameSlider_; }
  FrameLabel* frameLabel() const { return frameLabel_; }
  ClipNameLabel* clipNameLabel() const { return clipName_; }
  PreviewNavigationControls* navigationControls() const { return navigation_; }
  QToolButton* backButton() const { return back_; }
  QToolButton* playerButton() const { return player_; }
  QToolButton* newWindowButton() const { return newWindow_; }
  HoldLabel* originalLabel() const { return original_; }
  HeldKey* spaceHold() const { return spaceHold_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  // The view in named steps, top to bottom.
  QHBoxLayout* buildTitleRow();
  QToolButton* buildBackButton();
  void buildPickers(QHBoxLayout* row);
  QHBoxLayout* buildFrameRow();
  void followKeys();

  void syncAll();
  void syncAmount();
  void syncMode();
  void syncZoom();
  void syncFrame();
  void toggleTimecode();
  void releaseSpace();
  void later(const std::function<void()>& action);

  QPointer<PreviewModel> model_;
  QList<QMetaObject::Connection> connections_;
  QPointer<ViewSettings> viewSettings_;
  PreviewViewOptions options_;
  bool localShowsTimecode_ = false;
  QList<CompressionAmount> offered_;

  QToolButton* back_ = nullptr;
  PreviewNavigationControls* navigation_ = nullptr;
  ClipNameLabel* clipName_ = nullptr;
  SegmentedControl* amountPicker_ = nullptr;
  SegmentedControl* modePicker_ = nullptr;
  ZoomPicker* zoomPicker_ = nullptr;
  QToolButton* player_ = nullptr;
  HoldLabel* original_ = nullptr;
  QToolButton* newWindow_ = nullptr;
  QSlider* frameSlider_ = nullptr;
  FrameLabel* frameLabel_ = nullptr;
  PreviewCanvas* canvas_ = nullptr;
  PreviewFooter* footer_ = nullptr;
  KeyMonitor* keys_ = nullptr;
  HeldKey* spaceHold_ = nullptr;
};

}  // namespace kestrune
