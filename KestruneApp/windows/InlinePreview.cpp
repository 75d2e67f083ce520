#include "KestruneApp/windows/InlinePreview.h"

#include <QVBoxLayout>

#include "KestruneApp/AppServices.h"
#include "KestruneApp/models/ClipNavigation.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/preview/PreviewModel.h"
#include "KestruneApp/windows/PreviewView.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {

InlinePreview::InlinePreview(const AppServices& services, QWidget* parent)
    : InlinePreview(services.queue, services.previewEngine, services.viewSettings, services.windows,
                    parent) {}

InlinePreview::InlinePreview(CompressionQueue* queue, std::shared_ptr<PreviewEngine> engine,
                             ViewSettings* viewSettings, WindowRegistry* windows, QWidget* parent)
    : QWidget(parent),
      queue_(queue),
      engine_(std::move(engine)),
      viewSettings_(viewSettings),
      windows_(windows) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (queue_) {
    connect(queue_, &CompressionQueue::settingChanged, this, &InlinePreview::followSetting);
    // The neighbours are the probed clips in queue order.
    connect(queue_, &CompressionQueue::itemsChanged, this,
            [this](CompressionQueue::ItemChanges made) {
              if (changesNavigation(made)) updateNavigation();
            });
  }
  if (viewSettings_) {
    connect(viewSettings_, &ViewSettings::layoutChanged, this, [this] {
      if (view_) view_->setCloseIcon(backSymbol(viewSettings_));
    });
  }
}

InlinePreview::~InlinePreview() {
  // The view goes first, then the model; a render in flight finds neither.
  delete view_;
  view_ = nullptr;
  if (model_) model_->detach();
}

QUrl InlinePreview::clip() const { return model_ ? model_->clip() : QUrl(); }

void InlinePreview::showClip(const QUrl& clip) {
  rebuild(clip);
  updateNavigation();
}

void InlinePreview::rebuild(const QUrl& clip) {
  if (!queue_ || !engine_) return;
  if (model_ && model_->clip() == clip) return;
  std::optional<QueueItem> item;
  for (const QueueItem& candidate : queue_->items()) {
    if (candidate.source == clip) {
      item = candidate;
      break;
    }
  }
  if (!item || !item->info) return;  // not yet probed: what is shown stays

  PreviewModel* old = model_;
  model_ = new PreviewModel(item->source, *item->info, queue_->rawSetting(), engine_, old, this);
  if (!view_) {
    PreviewViewOptions options;
    options.embedded = true;
    options.onClose = [this] { Q_EMIT closeRequested(); };
    options.closeIcon = backSymbol(viewSettings_);
    options.openInWindow = [this] {
      if (!model_) return;
      const QUrl clip = model_->clip();
      if (windows_) windows_->showPreview(clip);
      Q_EMIT openInWindowRequested(clip);
    };
    options.onSwitchMode = [this](OutputFormat format) {
      if (queue_) (void)queue_->switchFormat(format);
      Q_EMIT switchModeRequested(format);
    };
    view_ = new PreviewView(model_, viewSettings_, std::move(options), this);
    layout()->addWidget(view_);
  } else {
    view_->setModel(model_);
  }
  if (old) {
    // Detached first, so nothing of the old clip reaches the screen; freed
    // from the event loop, since this may run inside its signal.
    old->detach();
    old->deleteLater();
  }
}

void InlinePreview::followSetting() {
  if (!model_ || !queue_) return;
  // Only the amount and the resolution; each write is a no-op when equal.
  const CompressionSetting raw = queue_->rawSetting();
  model_->setAmount(raw.amount);
  model_->setResolution(raw.resolution);
}

std::optional<PreviewNavigation> InlinePreview::navigation() const {
  if (!queue_ || !model_) return std::nullopt;
  QPointer<InlinePreview> self(const_cast<InlinePreview*>(this));
  return clipNavigation(*queue_, model_->clip(), [self](const QUrl& clip) {
    if (self) Q_EMIT self->navigateRequested(clip);
  });
}

void InlinePreview::updateNavigation() {
  if (view_) view_->setNavigation(navigation());
}

}  // namespace kestrune
