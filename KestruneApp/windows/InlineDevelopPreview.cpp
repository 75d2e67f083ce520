#include "KestruneApp/windows/InlineDevelopPreview.h"

#include <QVBoxLayout>

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

InlineDevelopPreview::InlineDevelopPreview(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  adjustments_ = new QueueItemAdjustments(inputs_.queue, inputs_.item, this);
}

InlineDevelopPreview::~InlineDevelopPreview() {
  // The pool may still be developing for this model: whatever comes back
  // must find it silent.
  if (model_) model_->detach();
}

void InlineDevelopPreview::setItem(const QueueItem& item,
                                   std::optional<DevelopNavigation> navigation) {
  const bool sourceChanged = item.source != inputs_.item.source;
  inputs_.item = item;
  inputs_.navigation = navigation;
  adjustments_->setItem(item);
  if (view_) view_->setNavigation(navigation);
  if (sourceChanged && isVisible()) rebuild();
}

void InlineDevelopPreview::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  rebuild();
}

void InlineDevelopPreview::rebuild() {
  const QueueItem& item = inputs_.item;
  if (!item.info || !inputs_.engine) return;
  if (model_ && model_->clip() == item.source) return;

  DevelopPreviewModel* old = model_;
  auto* fresh =
      new DevelopPreviewModel(item.source, *item.info, inputs_.engine, old, this, inputs_.clock);
  if (old) {
    old->detach();
    old->deleteLater();
  }
  if (view_) {
    view_->hide();
    view_->deleteLater();
  }
  model_ = fresh;
  DevelopPreviewView::Actions actions;
  actions.onClose = inputs_.onClose;
  actions.closeIcon = inputs_.closeIcon;
  actions.openInWindow = inputs_.openInWindow;
  actions.onSwitchMode = inputs_.onSwitchMode;
  actions.onApply = inputs_.onApply ? inputs_.onApply : inputs_.onClose;
  view_ = new DevelopPreviewView(fresh, adjustments_, inputs_.embedded, inputs_.navigation,
                                 std::move(actions), inputs_.viewSettings, this);
  layout()->addWidget(view_);
  view_->show();
}

}  // namespace kestrune
