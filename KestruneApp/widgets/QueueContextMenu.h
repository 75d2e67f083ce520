// The context menu of one or more queue items (shared by the list and the
// grid) and the target text of an item: what it will be turned into.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "KestruneCore/queue/CompressionQueue.h"

class QMenu;
class QPoint;
class QWidget;

namespace kestrune {

class QueueSelection;

namespace QueueContextMenu {

struct Actions {
  std::function<void(const QueueItem&)> openInWindow;  // absent: no such entry
  std::function<void(const QList<QUrl>&)> reveal;      // shows the files in the file manager
  std::function<void()> afterRemove;                   // the caller updates its selection
};

// Fills `menu` with the entries for `items` (non-empty, in queue order).
void fill(QMenu& menu, const QList<QueueItem>& items, CompressionQueue& queue,
          const Actions& actions);

// Opens the menu at `globalPos` for a right-click on `clicked`: the whole
// selection (in queue order) when the clicked item is selected, else that
// item alone. Removing takes the removed ids out of `selection`.
void popup(QWidget* parent, const QPoint& globalPos, const QueueItem& clicked,
           const QList<QueueItem>& queued, QueueSelection& selection, CompressionQueue& queue,
           std::function<void(const QueueItem&)> openInWindow,
           std::function<void(const QList<QUrl>&)> reveal);

// The files "Show in File Manager" reveals: each item's output when it has
// one, else its source.
QList<QUrl> revealedFiles(const QList<QueueItem>& items);

}  // namespace QueueContextMenu

// "Rec.709 100 Mb/s", "3.2 bpp", "Lossless"; none without clip info. A watch
// folder's item follows its folder's format and amount.
std::optional<QString> targetText(const CompressionQueue& queue, const QueueItem& item);

}  // namespace kestrune
