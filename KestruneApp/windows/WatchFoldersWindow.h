// Every watch folder with its live state: switch, curve, quiet time, check
// interval, removal, and the add dialog. Changes go straight to the watch
// manager; the window keeps no copy of the folders.
#pragma once

#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>

#include "KestruneApp/widgets/CommitSpinBox.h"
#include "KestruneApp/widgets/ElidedLabel.h"
#include "KestruneApp/windows/AddWatchFolderDialog.h"
#include "KestruneCore/watch/WatchManager.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QSpinBox;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace kestrune {

class AppPreferences;
class CompressionQueue;
class WatchFolderRow;

class WatchFoldersWindow : public QWidget {
  Q_OBJECT

 public:
  WatchFoldersWindow(WatchManager& watch, CompressionQueue& queue, AppPreferences& preferences,
                     QWidget* parent = nullptr);
  ~WatchFoldersWindow() override;

  static QString stateText(const WatchState& state, const WatchFolder& folder);

  QString headerText() const;
  // Resets the draft to the current defaults and opens the add dialog.
  AddWatchFolderDialog* openAddDialog();
  AddWatchFolderDialog* addDialog() const { return dialog_; }
  const WatchDraft& draft() const { return draft_; }
  QList<WatchFolderRow*> rows() const;
  bool showsEmptyView() const;
  QPushButton* addButton() const { return addButton_; }

 private:
  // Rows follow the manager's list by folder id: kept rows are updated in
  // place (a box being edited keeps its focus and text), new ones are made,
  // rows of removed folders go.
  void syncRows();
  void refreshRows();

  WatchManager& watch_;
  CompressionQueue& queue_;
  AppPreferences& preferences_;
  WatchDraft draft_;
  QPointer<AddWatchFolderDialog> dialog_;
  QLabel* header_ = nullptr;
  QPushButton* addButton_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  struct Entry {
    WatchFolderRow* row = nullptr;
    QFrame* divider = nullptr;
  };
  QHash<QUuid, Entry> entries_;
  QList<QUuid> order_;
};

// One folder's row. Its controls pass new values to the manager and show
// what the manager stored.
class WatchFolderRow : public QWidget {
  Q_OBJECT

 public:
  WatchFolderRow(WatchManager& watch, const QUuid& id, QWidget* parent = nullptr);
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
