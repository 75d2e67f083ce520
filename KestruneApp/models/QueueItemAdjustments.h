// The player's adjustments bound to one queue item.
#pragma once

#include <QPointer>
#include <optional>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneCore/queue/QueueItem.h"

namespace kestrune {

class CompressionQueue;

// The adjustments of one queue item, found again by id on every read.
class QueueItemAdjustments final : public AdjustmentsBinding {
  Q_OBJECT
 public:
  QueueItemAdjustments(CompressionQueue* queue, QueueItem item, QObject* parent = nullptr);

  void setItem(QueueItem item);
  const QueueItem& item() const { return item_; }

  // The queue's item with this id, else the item as it was given.
  ClipAdjustments get() const override;
  void set(const ClipAdjustments& adjustments) override;
  // Bound to the item's id and source now; at reply time it applies to that
  // item as it is then, and drops the change when the item is gone, now
  // holds another clip, or is converting or done.
  Writer pickTarget() override;
  std::optional<QString> readOnlyCaption() const override;

  // The caption for an item's state: running and done items are read-only.
  static std::optional<QString> captionFor(const QueueItem::State& state);

 private:
  const QueueItem* current() const;
  void queueChanged();

  QPointer<CompressionQueue> queue_;
  QueueItem item_;
  ClipAdjustments shownValue_;
  std::optional<QString> shownCaption_;
};

}  // namespace kestrune
