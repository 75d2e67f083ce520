#include "KestruneApp/models/QueueItemAdjustments.h"

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

QueueItemAdjustments::QueueItemAdjustments(CompressionQueue* queue, QueueItem item, QObject* parent)
    : AdjustmentsBinding(parent), queue_(queue), item_(std::move(item)) {
  shownValue_ = get();
  shownCaption_ = readOnlyCaption();
  if (queue_) {
    // Its own item's adjustments and state, or its leaving the queue; what
    // is shown is compared, so other items' changes cost one lookup.
    connect(queue_, &CompressionQueue::itemsChanged, this,
            [this](CompressionQueue::ItemChanges made) {
              if (CompressionQueue::beyondProgress(made)) queueChanged();
            });
  }
}

void QueueItemAdjustments::setItem(QueueItem item) {
  item_ = std::move(item);
  queueChanged();
}

const QueueItem* QueueItemAdjustments::current() const {
  if (!queue_) return nullptr;
  for (const QueueItem& i : queue_->items())
    if (i.id == item_.id) return &i;
  return nullptr;
}

ClipAdjustments QueueItemAdjustments::get() const {
  const QueueItem* i = current();
  return i ? i->adjustments : item_.adjustments;
}

void QueueItemAdjustments::set(const ClipAdjustments& adjustments) {
  if (!queue_) return;
  // The output of a running or finished item was made with what it holds.
  if (const QueueItem* i = current(); i && captionFor(i->state)) return;
  queue_->setAdjustments(adjustments, item_.id);
}

AdjustmentsBinding::Writer QueueItemAdjustments::pickTarget() {
  return [queue = queue_, id = item_.id,
          source = item_.source](const std::function<void(ClipAdjustments&)>& change) {
    if (!queue) return;
    for (const QueueItem& i : queue->items()) {
      if (i.id != id) continue;
      if (i.source != source || captionFor(i.state)) return;
      ClipAdjustments a = i.adjustments;
      change(a);
      queue->setAdjustments(a, id);
      return;
    }
  };
}

std::optional<QString> QueueItemAdjustments::captionFor(const QueueItem::State& state) {
  switch (state.kind()) {
    case QueueItem::State::Kind::running: return kestrune::tr("develop.locked_running");
    case QueueItem::State::Kind::done: return kestrune::tr("develop.locked_done");
    default: return std::nullopt;
  }
}

std::optional<QString> QueueItemAdjustments::readOnlyCaption() const {
  const QueueItem* i = current();
  return captionFor(i ? i->state : item_.state);
}

void QueueItemAdjustments::queueChanged() {
  const ClipAdjustments value = get();
  const auto caption = readOnlyCaption();
  if (value == shownValue_ && caption == shownCaption_) return;
  shownValue_ = value;
  shownCaption_ = caption;
  Q_EMIT changed();
}

}  // namespace kestrune
