// The develop player's side panel: the per-clip adjustments of the shown
// clip (output curve, white balance with the eyedropper, exposure, ISO, tone
// map and roll-off, saturation, noise and lens switches, LUT), Reset to
// Camera and Apply. It keeps no copy: every edit goes through the binding at
// once (onto the queue item). Which controls exist depends on the clip's
// codec; an item whose output is being or was written shows its adjustments
// read-only, with the reason as a caption.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <functional>

class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kestrune {

class AdjustmentRow;
class AdjustmentsBinding;
class DevelopPreviewModel;
class SegmentedControl;

class AdjustmentsPanel : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int kWidth = 272;

  // Without `onApply` there is no Apply button.
  AdjustmentsPanel(DevelopPreviewModel* model, AdjustmentsBinding* binding,
                   std::function<void()> onApply, QWidget* parent = nullptr);

  // Follows the model and the adjustments now (also done on their changes).
  void sync();

  // The parts, for tests and the player.
  QLabel* loadingLabel() const { return loadingLabel_; }
  QProgressBar* loadingSpinner() const { return loadingSpinner_; }
  QLabel* readOnlyCaption() const { return readOnlyCaption_; }
  QLabel* estimateNote() const { return estimateNote_; }
  QWidget* outputGroup() const { return outputGroup_; }
  SegmentedControl* outputPicker() const { return outputPicker_; }
  QWidget* whiteBalanceGroup() const { return whiteBalanceGroup_; }
  QToolButton* eyedropper() const { return eyedropper_; }
  QProgressBar* measuringSpinner() const { return measuringSpinner_; }
  QWidget* warningLine() const { return warningLine_; }
  QLabel* warningText() const { return warningText_; }
  QWidget* isoRow() const { return isoRow_; }
  QComboBox* isoPicker() const { return isoPicker_; }
  AdjustmentRow* temperatureRow() const { return temperature_; }
  AdjustmentRow* tintRow() const { return tint_; }
  AdjustmentRow* exposureRow() const { return exposure_; }
  QWidget* rec709Group() const { return rec709Group_; }
  QComboBox* toneMapPicker() const { return toneMap_; }
  QComboBox* rollOffPicker() const { return rollOff_; }
  QWidget* colourGroup() const { return colourGroup_; }
  AdjustmentRow* saturationRow() const { return saturation_; }
  QCheckBox* chromaNRSwitch() const { return chromaNR_; }
  QCheckBox* lensSwitch() const { return lens_; }
  QWidget* lutGroup() const { return lutGroup_; }
  QPushButton* lutButton() const { return lutButton_; }
  QLabel* lutName() const { return lutName_; }
  QToolButton* lutRemove() const { return lutRemove_; }
  QPushButton* resetButton() const { return reset_; }
  QPushButton* applyButton() const { return apply_; }

 private:
  void build();
  QVBoxLayout* buildFrame();
  void buildOutputGroup(QVBoxLayout* body);
  void buildWhiteBalanceGroup(QVBoxLayout* body);
  QWidget* buildEyedropper();
  void buildWarningLine(QVBoxLayout* wb);
  void buildIsoRow(QVBoxLayout* wb);
  void buildWhiteBalanceRows(QVBoxLayout* wb);
  void buildRec709Group(QVBoxLayout* body);
  void buildColourGroup(QVBoxLayout* body);
  void bindSliderRows();
  void buildLUTGroup(QVBoxLayout* body);
  void buildFooter(QVBoxLayout* body);
  void buildApplyButton(QWidget* footer, QHBoxLayout* fh);
  QWidget* group(QWidget* parent, const QString& title, QWidget* trailing, QWidget** header);
  void edit(const std::function<void(class ClipAdjustments&)>& change);
  void chooseLUT();

  QPointer<DevelopPreviewModel> model_;
  QPointer<AdjustmentsBinding> binding_;
  std::function<void()> onApply_;
  bool syncing_ = false;

  QWidget* content_ = nullptr;
  QLabel* loadingLabel_ = nullptr;
  QProgressBar* loadingSpinner_ = nullptr;
  QWidget* body_ = nullptr;
  QLabel* readOnlyCaption_ = nullptr;
  QLabel* estimateNote_ = nullptr;
  QWidget* outputGroup_ = nullptr;
  SegmentedControl* outputPicker_ = nullptr;
  QWidget* whiteBalanceGroup_ = nullptr;
  QToolButton* eyedropper_ = nullptr;
  QProgressBar* measuringSpinner_ = nullptr;
  QWidget* warningLine_ = nullptr;
  QLabel* warningText_ = nullptr;
  QWidget* isoRow_ = nullptr;
  QComboBox* isoPicker_ = nullptr;
  QList<qint64> isoValues_;
  AdjustmentRow* temperature_ = nullptr;
  AdjustmentRow* tint_ = nullptr;
  AdjustmentRow* exposure_ = nullptr;
  QWidget* rec709Group_ = nullptr;
  QComboBox* toneMap_ = nullptr;
  QComboBox* rollOff_ = nullptr;
  QWidget* colourGroup_ = nullptr;
  AdjustmentRow* saturation_ = nullptr;
  QCheckBox* chromaNR_ = nullptr;
  QCheckBox* lens_ = nullptr;
  QWidget* lutGroup_ = nullptr;
  QPushButton* lutButton_ = nullptr;
  QLabel* lutName_ = nullptr;
  QToolButton* lutRemove_ = nullptr;
  QFrame* divider_ = nullptr;
  QPushButton* reset_ = nullptr;
  QPushButton* apply_ = nullptr;
};

}  // namespace kestrune
