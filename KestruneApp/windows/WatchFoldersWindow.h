// Every watch folder with its live state: switch, curve, quiet time, check
// interval, removal, and the add dialog. Changes go straight to the watch
// manager; the window keeps no copy of the folders.
#pragma once

#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>

#include "KestruneApp/widgets/WatchFolderRow.h"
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
  // `installed`: the program runs installed, the only copy that keeps a
  // login item.
  WatchFoldersWindow(WatchManager& watch, CompressionQueue& queue, AppPreferences& preferences,
                     bool installed, QWidget* parent = nullptr);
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
  const bool installed_;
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

}  // namespace kestrune
