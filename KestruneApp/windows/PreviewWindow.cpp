#include "KestruneApp/windows/PreviewWindow.h"

#include <QStackedLayout>

#include "KestruneApp/AppServices.h"
#include "KestruneApp/models/ClipNavigation.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/preview/PreviewModel.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneApp/windows/InlineDevelopPreview.h"
#include "KestruneApp/windows/PreviewView.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

PreviewWindow::PreviewWindow(const QUrl& clip, const AppServices& services, QWidget* parent)
    : PreviewWindow(clip, services.queue, services.previewEngine, services.viewSettings,
                    services.language, parent) {}

PreviewWindow::PreviewWindow(const QUrl& clip, CompressionQueue* queue,
                             std::shared_ptr<PreviewEngine> engine, ViewSettings* viewSettings,
                             AppLanguage* language, QWidget* parent)
    : QWidget(parent, Qt::Window),
      clip_(clip),
      queue_(queue),
      engine_(std::move(engine)),
      viewSettings_(viewSettings),
      stack_(new QStackedLayout(this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  resize(defaultSize);
  // Without a queue or an engine the window has nothing to show.
  if (queue_ && engine_) {
    unavailable_ = new UnavailableView(symbol("questionmark.square.dashed"),
                                       kestrune::tr("preview.clip_no_longer_queue"), {}, this);
    stack_->addWidget(unavailable_);
    // The neighbours are the probed clips in queue order; the content is this
    // clip's own item, followed when it differs from the one last shown.
    connect(queue_, &CompressionQueue::itemsChanged, this,
            [this](CompressionQueue::ItemChanges made) {
              if (changesNavigation(made)) {
                updateNavigation();
              } else if (CompressionQueue::beyondProgress(made) && queuedItem() != shownItem_) {
                updateContent();
              }
            });
    connect(queue_, &CompressionQueue::isRunningChanged, this, &PreviewWindow::updateApply);
    connect(queue_, &CompressionQueue::formatChanged, this, &PreviewWindow::updateContent);
  }
  if (language) connect(language, &AppLanguage::choiceChanged, this, &PreviewWindow::startOver);
  setProperty(WindowRegistry::kPreviewClipProperty, clip_);
  rebuild();
  updateTitle();
}

PreviewWindow::~PreviewWindow() {
  delete view_;
  view_ = nullptr;
  if (model_) model_->detach();
}

std::function<QWidget*(const QUrl&)> PreviewWindow::factory(const AppServices& services) {
  // The record is read when a window is made, never copied: a copy would
  // keep the preview engine (and its helper process) alive past shutdown.
  return [services = &services](const QUrl& clip) -> QWidget* {
    return new PreviewWindow(clip, *services);
  };
}

void PreviewWindow::setClip(const QUrl& clip) {
  if (clip == clip_) return;
  clip_ = clip;
  // The registry finds this window by the clip it shows now.
  setProperty(WindowRegistry::kPreviewClipProperty, clip_);
  rebuild();
  updateTitle();
  Q_EMIT clipChanged(clip_);
}

void PreviewWindow::rebuild() {
  if (!queue_ || !engine_ || clip_.isEmpty()) return;
  if (model_ && model_->clip() == clip_) return;
  std::optional<QueueItem> item;
  for (const QueueItem& candidate : queue_->items()) {
    if (candidate.source == clip_) {
      item = candidate;
      break;
    }
  }
  if (item && item->info) {
    // The amount tried in this window carries from clip to clip; the main
    // window's amount changes only when it is applied.
    CompressionSetting setting = queue_->rawSetting();
    if (model_) setting.amount = model_->amount();
    PreviewModel* old = model_;
    model_ = new PreviewModel(item->source, *item->info, setting, engine_, old, this);
    if (!view_) {
      PreviewViewOptions options;
      options.embedded = false;
      options.onSwitchMode = switchMode();
      view_ = new PreviewView(model_, viewSettings_, std::move(options), this);
      stack_->addWidget(view_);
    } else {
      view_->setModel(model_);
    }
    if (old) {
      old->detach();
      old->deleteLater();
    }
  }
  updateNavigation();
  updateApply();
}

InlineDevelopPreview* PreviewWindow::player() const { return player_; }

std::function<void(OutputFormat)> PreviewWindow::switchMode() const {
  // Refused while the queue runs; the window then keeps what it shows.
  return [queue = queue_](OutputFormat format) {
    if (queue) (void)queue->switchFormat(format);
  };
}

void PreviewWindow::dropPlayer() {
  if (!player_) return;
  // It may be running the very key or click that dropped it.
  if (DevelopPreviewModel* m = player_->model()) m->detach();
  stack_->removeWidget(player_);
  player_->hide();
  player_->deleteLater();
  player_ = nullptr;
}

std::optional<QueueItem> PreviewWindow::queuedItem() const {
  if (!queue_) return std::nullopt;
  for (const QueueItem& candidate : queue_->items()) {
    if (candidate.source == clip_) return candidate;
  }
  return std::nullopt;
}

void PreviewWindow::updateContent() {
  if (!queue_ || !engine_) return;
  const std::optional<QueueItem> item = queuedItem();
  shownItem_ = item;
  if (queue_->playerVisible() && item && item->info) {
    if (!player_) {
      InlineDevelopPreview::Inputs inputs;
      inputs.queue = queue_;
      inputs.engine = engine_;
      inputs.item = *item;
      inputs.navigation = navigation();
      inputs.closeIcon = QStringLiteral("list.bullet");
      inputs.onSwitchMode = switchMode();
      inputs.embedded = false;
      inputs.onApply = [self = QPointer<PreviewWindow>(this)] {
        if (self) self->close();
      };
      inputs.viewSettings = viewSettings_;
      player_ = new InlineDevelopPreview(std::move(inputs), this);
      stack_->addWidget(player_);
    } else {
      player_->setItem(*item, navigation());
    }
    stack_->setCurrentWidget(player_);
    return;
  }
  dropPlayer();
  // A clip never shown (not queued, or not yet probed) gives the
  // unavailable view; otherwise the last model stays on screen.
  stack_->setCurrentWidget(model_ ? static_cast<QWidget*>(view_) : unavailable_);
}

void PreviewWindow::startOver() {
  // Everything shown was built in the old language. The old model is
  // detached first, so its render in flight lands nowhere.
  dropPlayer();
  if (model_) {
    model_->detach();
    model_->deleteLater();
    model_ = nullptr;
  }
  if (view_) {
    stack_->removeWidget(view_);
    view_->deleteLater();
    view_ = nullptr;
  }
  if (unavailable_) unavailable_->setTitle(kestrune::tr("preview.clip_no_longer_queue"));
  rebuild();
  updateTitle();
}

void PreviewWindow::updateTitle() {
  setWindowTitle(clip_.isEmpty() ? kestrune::tr("preview.preview")
                                 : PlainText::windowTitle(clip_.fileName()));
}

std::optional<PreviewNavigation> PreviewWindow::navigation() const {
  if (!queue_ || clip_.isEmpty()) return std::nullopt;
  QPointer<PreviewWindow> self(const_cast<PreviewWindow*>(this));
  return clipNavigation(*queue_, clip_, [self](const QUrl& clip) {
    if (self) self->setClip(clip);
  });
}

void PreviewWindow::updateNavigation() {
  if (view_) view_->setNavigation(navigation());
  updateContent();
}

void PreviewWindow::updateApply() {
  if (!view_ || !queue_) return;
  if (queue_->isRunning()) {
    view_->setApplyAmount({});
    return;
  }
  QPointer<PreviewWindow> self(this);
  view_->setApplyAmount([self](const CompressionAmount& amount) {
    if (!self || !self->queue_ || self->queue_->isRunning()) return;
    // Only the amount; the resolution stays the main window's.
    CompressionSetting setting = self->queue_->setting();
    setting.amount = amount;
    self->queue_->setSetting(setting);
    self->close();
  });
}

}  // namespace kestrune
