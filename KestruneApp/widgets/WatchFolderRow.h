// One watch folder's row in the watch window.
#pragma once

#include <QUuid>
#include <QWidget>

#include "KestruneApp/widgets/CommitSpinBox.h"
#include "KestruneApp/widgets/ElidedLabel.h"
#include "KestruneCore/watch/WatchManager.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpinBox;

namespace kestrune {

// One folder's row. Its controls pass new values to the manager and show
// what the manager stored.
class WatchFolderRow : public QWidget {
  Q_OBJECT

 public:
  WatchFolderRow(WatchManager& watch, const QUuid& id, QWidget* parent = nullptr);
  // The state line of a folder.
  static QString stateText(const WatchState& state, const WatchFolder& folder);
  // As the row shows it: a second line, where it needs one, begins at the
  // bracket, so that "(13 / 120 s)" stays whole.
  static QString shownStateText(const WatchState& state, const WatchFolder& folder);
  // A plain-text label in the rows' type, smaller by `scale`.
  static QLabel* textLabel(qreal scale = 0.92, bool secondary = false);
  // The curve pop-up: the default, then each develop output.
  static QComboBox* makeCurvePicker();

  const QUuid& id() const { return id_; }
  void refresh();

  QCheckBox* enabledSwitch() const { return enabled_; }
  QComboBox* curvePicker() const { return curve_; }
  QSpinBox* quietStepper() const { return quiet_; }
  QSpinBox* scanStepper() const { return scan_; }
  QLabel* quietLabel() const { return quietLabel_; }
  QLabel* scanLabel() const { return scanLabel_; }
  QLabel* stateLabel() const { return state_; }
  ElidedLabel* nameLabel() const { return name_; }
  ElidedLabel* pathLabel() const { return path_; }
  QLabel* recentLabel() const { return recent_; }
  QLabel* failedLabel() const { return failed_; }
  QPushButton* removeButton() const { return remove_; }

 private:
  // The row in named steps, left to right.
  void buildSwitch(QHBoxLayout* layout);
  void buildDetails(QHBoxLayout* layout);
  QHBoxLayout* buildSettingLine();
  QHBoxLayout* buildSteppers();
  void buildState(QHBoxLayout* layout);
  void buildRemoveButton(QHBoxLayout* layout);

  WatchManager& watch_;
  QUuid id_;
  QCheckBox* enabled_ = nullptr;
  ElidedLabel* name_ = nullptr;
  ElidedLabel* path_ = nullptr;
  ElidedLabel* output_ = nullptr;
  QLabel* summary_ = nullptr;
  QComboBox* curve_ = nullptr;
  CommitSpinBox* quiet_ = nullptr;
  QLabel* quietLabel_ = nullptr;
  CommitSpinBox* scan_ = nullptr;
  QLabel* scanLabel_ = nullptr;
  ElidedLabel* recent_ = nullptr;
  QLabel* failed_ = nullptr;
  QLabel* state_ = nullptr;
  QPushButton* remove_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace kestrune
