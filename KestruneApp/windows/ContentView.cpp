#include "KestruneApp/windows/ContentView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QMimeData>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <utility>

#include "KestruneApp/input/KeyMonitor.h"
#include "KestruneApp/models/ClipNavigation.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/platform/FileManager.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/watch/WatchContext.h"
#include "KestruneApp/widgets/BottomBar.h"
#include "KestruneApp/widgets/QueueGrid.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneApp/widgets/SegmentedControl.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneApp/windows/InlineDevelopPreview.h"
#include "KestruneApp/windows/InlinePreview.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette p = line->palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::Mid));
  line->setPalette(p);
  return line;
}

}  // namespace

ContentView::ContentView(const AppServices& services, QWidget* parent)
    : QWidget(parent), services_(services), selection_(new QueueSelection(this)) {
  setAcceptDrops(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (!services_.queue) return;  // the window shows the missing-engine view instead
  buildTopRow(column);
  column->addWidget(divider(this));
  buildQueueArea(column);
  column->addWidget(divider(this));
  buildBottomBar(column);
  followChanges();
  updateQueueArea();
  KeyMonitor::installQueueKeys(
      this, [this](const QueueKeyEvent& key) { return handleQueueKey(key.key, key.isRepeat); });
}

// The settings bar and, beside it at its natural size, the layout picker.
void ContentView::buildTopRow(QVBoxLayout* column) {
  auto* top = new QWidget(this);
  auto* topRow = new QHBoxLayout(top);
  topRow->setContentsMargins(16, 16, 16, 16);
  topRow->setSpacing(16);
  settingsBar_ = new SettingsBar(*services_.queue, top);
  connect(selection_, &QueueSelection::changed, settingsBar_,
          [this] { settingsBar_->setSelection(selection_->ids()); });
  topRow->addWidget(settingsBar_, 1, Qt::AlignTop);  // the bar takes the width the picker leaves
  picker_ = new SegmentedControl(top);
  picker_->addSegment(QString(), symbol(QStringLiteral("list.bullet")), kestrune::tr("queue.list"));
  picker_->addSegment(QString(), symbol(QStringLiteral("square.grid.2x2")),
                      kestrune::tr("queue.thumbnails"));
  picker_->setToolTip(kestrune::tr("queue.layout_help"));
  picker_->setAccessibleName(kestrune::tr("queue.layout"));
  topRow->addWidget(picker_, 0, Qt::AlignTop);
  connect(picker_, &SegmentedControl::segmentClicked, this, [this](int index) {
    if (services_.viewSettings)
      services_.viewSettings->setLayout(index == 1 ? QueueLayout::grid : QueueLayout::list);
  });
  column->addWidget(top);
}

// The drop hint, the list and the grid over one model; previews join later.
void ContentView::buildQueueArea(QVBoxLayout* column) {
  CompressionQueue& queue = *services_.queue;
  model_ = new QueueListModel(queue, this);
  queueArea_ = new QStackedWidget(this);
  const bool crm = ProductConfig::current().kind == ProductKind::vantoc;
  hint_ = new UnavailableView(
      symbol(QStringLiteral("square.and.arrow.down")), kestrune::tr("queue.drop_clips_here"),
      kestrune::tr(crm ? QStringLiteral("queue.drop_hint_crm") : QStringLiteral("queue.drop_hint")),
      queueArea_);
  list_ = new QueueList(queue, *model_, *selection_, queueArea_);
  QueueList::Actions actions;
  if (services_.previewEngine) {
    actions.preview = [this](const QueueItem& it) { previewAction(it); };
    actions.openInWindow = [this](const QueueItem& it) { openInWindowAction(it); };
  }
  actions.reveal = [this](const QList<QUrl>& files) { reveal(files); };
  list_->setThumbnails(services_.thumbnails);
  grid_ = new QueueGrid(queue, *model_, *selection_, services_.thumbnails, queueArea_);
  grid_->setActions(actions);
  connect(grid_, &QueueGrid::columnsChanged, this, [this](int columns) { gridColumns_ = columns; });
  list_->setActions(std::move(actions));
  // The rows in view show the name format while it is typed.
  connect(settingsBar_, &SettingsBar::nameDraftChanged, list_,
          [this] { list_->setNameDraft(settingsBar_->nameDraft()); });
  queueArea_->addWidget(hint_);
  queueArea_->addWidget(list_);
  queueArea_->addWidget(grid_);
  column->addWidget(queueArea_, 1);
}

void ContentView::buildBottomBar(QVBoxLayout* column) {
  WatchContext* watchContext = services_.watchContext;
  bottomBar_ = new BottomBar(
      *services_.queue,
      watchContext ? std::function<void(const QString&)>(
                         [watchContext](const QString& id) { watchContext->show(id); })
                   : std::function<void(const QString&)>(),
      this);
  column->addWidget(bottomBar_);
}

// What decides the queue area: the layout, the clips and the format.
void ContentView::followChanges() {
  CompressionQueue& queue = *services_.queue;
  if (services_.viewSettings) {
    connect(services_.viewSettings, &ViewSettings::layoutChanged, this,
            &ContentView::updateQueueArea);
  }
  // Clips in or out decide between the hint and the queue; a clip probed or
  // gone, whether the inline preview can show it. Once per queue operation,
  // however many rows it touched; progress alone changes neither.
  connect(&queue, &CompressionQueue::itemsChanged, this,
          [this](CompressionQueue::ItemChanges made) {
            if (CompressionQueue::beyondProgress(made)) updateQueueArea();
          });
  connect(&queue, &CompressionQueue::formatChanged, this, &ContentView::updateQueueArea);
  if (services_.viewSettings)
    connect(services_.viewSettings, &ViewSettings::layoutChanged, this, [this] {
      // The player's back button shows the layout it returns to.
      if (player_) {
        closeInlinePlayer();
        updateQueueArea();
      }
    });
}

ContentView::~ContentView() = default;

bool ContentView::showsDropHint() const {
  return queueArea_ && queueArea_->currentWidget() == hint_;
}

QueueLayout ContentView::layout() const {
  return services_.viewSettings ? services_.viewSettings->layout() : QueueLayout::list;
}

InlinePreview* ContentView::inlinePreview() const {
  return inline_ && queueArea_->currentWidget() == inline_ ? inline_ : nullptr;
}

InlineDevelopPreview* ContentView::inlinePlayer() const { return player_; }

std::optional<QueueItem> ContentView::previewedItem() const {
  if (!services_.queue || !previewing_ || !services_.previewEngine) return std::nullopt;
  for (const QueueItem& it : services_.queue->items())
    if (it.info && it.source == *previewing_) return it;
  return std::nullopt;
}

std::optional<PreviewNavigation> ContentView::playerNavigation(const QueueItem& item) {
  QPointer<ContentView> self(this);
  return clipNavigation(*services_.queue, item.source, [self](const QUrl& clip) {
    if (!self) return;
    self->previewing_ = clip;
    self->updateQueueArea();
  });
}

void ContentView::closeInlinePlayer() {
  if (!player_) return;
  // The player may be running the very key or click that closes it.
  if (DevelopPreviewModel* m = player_->model()) m->detach();
  queueArea_->removeWidget(player_);
  player_->hide();
  player_->deleteLater();
  player_ = nullptr;
}

void ContentView::updateQueueArea() {
  // The previewed clip: the first probed item with that source.
  const auto previewed = previewedItem();
  const bool player = previewed && services_.queue->playerVisible();
  if (previewed && !player) {
    closeInlinePlayer();
    if (!inline_) {
      inline_ = new InlinePreview(services_, queueArea_);
      queueArea_->addWidget(inline_);
      connect(inline_, &InlinePreview::closeRequested, this, &ContentView::closePreview);
      connect(inline_, &InlinePreview::navigateRequested, this, [this](const QUrl& clip) {
        previewing_ = clip;
        updateQueueArea();
      });
    }
    inline_->showClip(previewed->source);
    queueArea_->setCurrentWidget(inline_);
  } else {
    if (inline_) {
      // The host goes with its model; a render still in flight lands nowhere.
      inline_->deleteLater();
      inline_ = nullptr;
    }
    if (player) {
      CompressionQueue& queue = *services_.queue;
      if (!player_) {
        InlineDevelopPreview::Inputs inputs;
        inputs.queue = &queue;
        inputs.engine = services_.previewEngine;
        inputs.item = *previewed;
        inputs.navigation = playerNavigation(*previewed);
        inputs.onClose = [self = QPointer<ContentView>(this)] {
          if (self) self->closePreview();
        };
        inputs.closeIcon = backSymbol(services_.viewSettings);
        if (services_.windows) {
          // The clip shown when clicked: the player steps through clips.
          inputs.openInWindow = [self = QPointer<ContentView>(this)] {
            if (!self) return;
            if (const auto shown = self->previewedItem()) self->openInWindowAction(*shown);
          };
        }
        inputs.onSwitchMode = [&queue](OutputFormat format) { (void)queue.switchFormat(format); };
        inputs.embedded = true;
        inputs.viewSettings = services_.viewSettings;
        player_ = new InlineDevelopPreview(std::move(inputs), queueArea_);
        queueArea_->addWidget(player_);
      } else {
        player_->setItem(*previewed, playerNavigation(*previewed));
      }
      queueArea_->setCurrentWidget(player_);
    } else {
      closeInlinePlayer();
      QWidget* queueView = layout() == QueueLayout::grid ? static_cast<QWidget*>(grid_) : list_;
      queueArea_->setCurrentWidget(model_->rowCount() == 0 ? static_cast<QWidget*>(hint_)
                                                           : queueView);
    }
  }
  bottomBar_->setShowsActions(!previewed.has_value());
  // The picker shows while there is a queue to lay out and no clip in its place.
  picker_->setVisible(model_->rowCount() > 0 && !previewed.has_value());
  updateBarWidth();
  picker_->setSelectedIndex(layout() == QueueLayout::grid ? 1 : 0);
}

bool ContentView::handleQueueKey(QueueKey key, bool isRepeat) {
  if (!services_.queue) return false;
  // An inline preview takes its own keys; Return then belongs to it (the
  // player's Apply), never to Start.
  if (previewedItem()) return false;
  // Holding Return or Delete starts, previews or removes once: the repeats
  // go nowhere.
  if (isRepeat && !repeatsWhenHeld(key)) return true;
  CompressionQueue& queue = *services_.queue;
  QueueKeyState state{selection_->ids(), selection_->anchor(), selection_->cursor(), layout(),
                      gridColumns_};
  QueueKeyContext context;
  context.items.reserve(queue.items().size());
  for (const QueueItem& it : queue.items()) {
    context.items.append(it.id);
    if (it.info) context.previewable.insert(it.id);
  }
  context.hasPreviewEngine = services_.previewEngine != nullptr;
  context.previewOpen = inlinePreview() != nullptr;
  context.switchFormat = [&queue](OutputFormat f) { return queue.switchFormat(f); };
  context.remove = [&queue](const QSet<QUuid>& ids) { queue.remove(ids); };
  context.preview = [this, &queue](const QUuid& id) {
    for (const QueueItem& it : queue.items())
      if (it.id == id) return previewAction(it);
  };
  const QueueLayout layoutBefore = state.layout;
  bool consumed = kestrune::handleQueueKey(key, state, context);
  selection_->set(state.selection, state.anchor, state.cursor);
  if (state.layout != layoutBefore && services_.viewSettings)
    services_.viewSettings->setLayout(state.layout);
  if (consumed && state.cursor) {
    const int row = model_->rowOf(*state.cursor);
    if (row >= 0 && state.layout == QueueLayout::grid) grid_->scrollToIndex(row);
    if (row >= 0 && state.layout == QueueLayout::list) list_->scrollToRow(row);
  }
  // Return that no rule took is the window's default action: Start.
  if (!consumed && key == QueueKey::enter) consumed = bottomBar_->startIfEnabled();
  return consumed;
}

void ContentView::previewAction(const QueueItem& item) {
  if (!item.info || !services_.previewEngine) return;
  previewing_ = item.source;
  updateQueueArea();
}

void ContentView::openInWindowAction(const QueueItem& item) {
  if (!item.info || !services_.previewEngine || !services_.windows) return;
  services_.windows->showPreview(item.source);
}

void ContentView::closePreview() {
  previewing_.reset();
  updateQueueArea();
  if (list_ && queueArea_->currentWidget() == list_) list_->setFocus(Qt::OtherFocusReason);
}

void ContentView::reveal(const QList<QUrl>& files) {
  QPointer<BottomBar> bar = bottomBar_;
  for (const QUrl& file : files) {
    FileManager::showItem(file, [bar] {
      if (bar) bar->showNotice(kestrune::tr("error.no_file_manager"));
    });
  }
}

QList<QUrl> ContentView::droppedFiles(const QMimeData& data) {
  QList<QUrl> files;
  for (const QUrl& url : data.urls())
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) files.append(url);
  return files;
}

void ContentView::updateBarWidth() {
  SettingsBar* bar = settingsBar();
  if (!bar || !picker_) return;
  // The content width less 16 on each side, less a fixed allowance for the
  // layout picker while it shows; not what the picker happens to measure.
  const double topRowWidth = width() - 32;
  bar->setAvailableWidth(picker_->isVisibleTo(this) ? topRowWidth - 86 : topRowWidth);
}

void ContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateBarWidth();
}

void ContentView::dragEnterEvent(QDragEnterEvent* event) {
  if (services_.queue && !droppedFiles(*event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ContentView::dragMoveEvent(QDragMoveEvent* event) {
  if (services_.queue && !droppedFiles(*event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void ContentView::dropEvent(QDropEvent* event) {
  const QList<QUrl> files = droppedFiles(*event->mimeData());
  if (!services_.queue || files.isEmpty()) return;
  services_.queue->add(files);
  event->acceptProposedAction();
}

}  // namespace kestrune
