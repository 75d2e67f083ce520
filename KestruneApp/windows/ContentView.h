// The main window's content, top to bottom: the settings bar, the queue (the
// drop hint while it is empty, else the list) and the bottom bar. It owns the
// selection, takes the queue keys and accepts dropped files and folders.
#pragma once

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <optional>

#include "KestruneApp/AppServices.h"
#include "KestruneApp/windows/QueueKeyHandler.h"
#include "KestruneCore/queue/QueueItem.h"

class QMimeData;
class QStackedWidget;
class QVBoxLayout;

namespace kestrune {

class BottomBar;
class InlineDevelopPreview;
class InlinePreview;
struct PreviewNavigation;
class QueueGrid;
class QueueList;
class SegmentedControl;
class SettingsBar;
class QueueListModel;
class QueueSelection;
class UnavailableView;

class ContentView : public QWidget {
  Q_OBJECT
 public:
  explicit ContentView(const AppServices& services, QWidget* parent = nullptr);
  ~ContentView() override;

  // The queue key handler: true when the key was consumed. Return that no
  // rule takes starts the run, as the window's default button would; a
  // held key repeats only the arrows.
  bool handleQueueKey(QueueKey key, bool isRepeat = false);

  // The local files of a drop, in order; anything else is left out.
  static QList<QUrl> droppedFiles(const QMimeData& data);

  QueueSelection& selection() const { return *selection_; }
  QueueList* list() const { return list_; }
  QueueGrid* grid() const { return grid_; }
  SegmentedControl* layoutPicker() const { return picker_; }
  int gridColumns() const { return gridColumns_; }
  BottomBar* bottomBar() const { return bottomBar_; }
  SettingsBar* settingsBar() const { return settingsBar_; }
  bool showsDropHint() const;
  // The inline preview while a clip is shown in place of the queue, else null.
  InlinePreview* inlinePreview() const;

  // The clip shown in the inline preview, if any: the first probed item
  // whose source is the one being previewed.
  std::optional<QueueItem> previewedItem() const;
  // The H.265 player while one is shown inline.
  InlineDevelopPreview* inlinePlayer() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The view in named steps, top to bottom, then what it follows.
  void buildTopRow(QVBoxLayout* column);
  void buildQueueArea(QVBoxLayout* column);
  void buildBottomBar(QVBoxLayout* column);
  void followChanges();
  // Shows a probed item in the inline preview, in place of the queue.
  void previewAction(const QueueItem& item);
  // Opens a probed item's own preview window.
  void openInWindowAction(const QueueItem& item);
  // Back to the queue; the selection is as it was.
  void closePreview();
  // Drops the H.265 player: silenced now, freed after the key or click that
  // closed it has returned.
  void closeInlinePlayer();
  // Position among the probed items and the steps to their neighbours.
  std::optional<PreviewNavigation> playerNavigation(const QueueItem& item);
  void reveal(const QList<QUrl>& files);
  void updateQueueArea();
  void updateBarWidth();
  QueueLayout layout() const;

  AppServices services_;
  QueueSelection* selection_;
  QueueListModel* model_ = nullptr;
  SettingsBar* settingsBar_ = nullptr;
  QStackedWidget* queueArea_ = nullptr;
  UnavailableView* hint_ = nullptr;
  QueueList* list_ = nullptr;
  QueueGrid* grid_ = nullptr;
  SegmentedControl* picker_ = nullptr;
  int gridColumns_ = 1;  // written by the grid, read by the arrow keys
  BottomBar* bottomBar_ = nullptr;
  std::optional<QUrl> previewing_;         // the clip asked for in the inline preview
  InlinePreview* inline_ = nullptr;        // the compression preview (RAW output)
  QPointer<InlineDevelopPreview> player_;  // the H.265 player (H.265 output)
};

}  // namespace kestrune
