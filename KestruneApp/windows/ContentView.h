// The main window's content, top to bottom: the settings bar, the queue (the
// drop hint while it is empty, else the list) and the bottom bar. It owns the
// selection, takes the queue keys and accepts dropped files and folders.
#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

#include "KestruneApp/AppServices.h"
#include "KestruneApp/windows/QueueKeyHandler.h"
#include "KestruneCore/queue/QueueItem.h"

class QMimeData;
class QStackedWidget;

namespace kestrune {

class BottomBar;
class QueueList;
class QueueListModel;
class QueueSelection;
class UnavailableView;

class ContentView : public QWidget {
  Q_OBJECT
 public:
  explicit ContentView(const AppServices& services, QWidget* parent = nullptr);
  ~ContentView() override;

  // The queue key handler: true when the key was consumed. Return that no
  // rule takes starts the run, as the window's default button would.
  bool handleQueueKey(QueueKey key);

  // The local files of a drop, in order; anything else is left out.
  static QList<QUrl> droppedFiles(const QMimeData& data);

  QueueSelection& selection() const { return *selection_; }
  QueueList* list() const { return list_; }
  BottomBar* bottomBar() const { return bottomBar_; }
  bool showsDropHint() const;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // Opens the inline preview of a probed item (the inline preview is not
  // built yet: nothing happens).
  void previewAction(const QueueItem& item);
  void reveal(const QList<QUrl>& files);
  void updateQueueArea();

  AppServices services_;
  QueueSelection* selection_;
  QueueListModel* model_ = nullptr;
  QWidget* settingsBar_ = nullptr;
  QStackedWidget* queueArea_ = nullptr;
  UnavailableView* hint_ = nullptr;
  QueueList* list_ = nullptr;
  BottomBar* bottomBar_ = nullptr;
};

}  // namespace kestrune
