#include "KestruneApp/windows/ContentView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QMimeData>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "KestruneApp/input/KeyMonitor.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/platform/FileManager.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/BottomBar.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/Localization.h"

// The settings bar is built on its own branch; until it is merged the top
// row stays empty (the build defines this once the bar's header exists).
#ifdef KESTRUNE_HAS_SETTINGS_BAR
#include "KestruneApp/widgets/SettingsBar.h"
#endif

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
  CompressionQueue& queue = *services_.queue;

  auto* top = new QWidget(this);
  auto* topRow = new QHBoxLayout(top);
  topRow->setContentsMargins(16, 16, 16, 16);
  topRow->setSpacing(16);
#ifdef KESTRUNE_HAS_SETTINGS_BAR
  auto* bar = new SettingsBar(queue, services_, top);
  connect(selection_, &QueueSelection::changed, bar, [this, bar] { bar->setSelection(selection_->ids()); });
  settingsBar_ = bar;
#else
  settingsBar_ = new QWidget(top);
  settingsBar_->setMinimumHeight(28);
#endif
  topRow->addWidget(settingsBar_, 1, Qt::AlignTop);  // the bar takes the whole width
  column->addWidget(top);
  column->addWidget(divider(this));

  model_ = new QueueListModel(queue, this);
  queueArea_ = new QStackedWidget(this);
  const bool crm = ProductConfig::current().kind == ProductKind::vantoc;
  hint_ = new UnavailableView(symbol(QStringLiteral("square.and.arrow.down")), kestrune::tr("queue.drop_clips_here"),
                              kestrune::tr(crm ? QStringLiteral("queue.drop_hint_crm")
                                               : QStringLiteral("queue.drop_hint")),
                              queueArea_);
  list_ = new QueueList(queue, *model_, *selection_, queueArea_);
  QueueList::Actions actions;
  if (services_.previewEngine) actions.preview = [this](const QueueItem& it) { previewAction(it); };
  actions.reveal = [this](const QList<QUrl>& files) { reveal(files); };
  list_->setActions(std::move(actions));
  queueArea_->addWidget(hint_);
  queueArea_->addWidget(list_);
  column->addWidget(queueArea_, 1);
  column->addWidget(divider(this));

  bottomBar_ = new BottomBar(queue, this);
  column->addWidget(bottomBar_);

  connect(model_, &QAbstractItemModel::rowsInserted, this, &ContentView::updateQueueArea);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, &ContentView::updateQueueArea);
  connect(model_, &QAbstractItemModel::modelReset, this, &ContentView::updateQueueArea);
  updateQueueArea();

  KeyMonitor::installQueueKeys(this, [this](QueueKey key) { return handleQueueKey(key); });
}

ContentView::~ContentView() = default;

bool ContentView::showsDropHint() const { return queueArea_ && queueArea_->currentWidget() == hint_; }

void ContentView::updateQueueArea() {
  queueArea_->setCurrentWidget(model_->rowCount() == 0 ? static_cast<QWidget*>(hint_) : list_);
}

bool ContentView::handleQueueKey(QueueKey key) {
  if (!services_.queue) return false;
  CompressionQueue& queue = *services_.queue;
  QueueKeyState state{selection_->ids(), selection_->anchor(), selection_->cursor(),
                      services_.viewSettings ? services_.viewSettings->layout() : QueueLayout::list, 1};
  QueueKeyContext context;
  context.items.reserve(queue.items().size());
  for (const QueueItem& it : queue.items()) {
    context.items.append(it.id);
    if (it.info) context.previewable.insert(it.id);
  }
  context.hasPreviewEngine = services_.previewEngine != nullptr;
  context.switchFormat = [&queue](OutputFormat f) { return queue.switchFormat(f); };
  context.remove = [&queue](const QSet<QUuid>& ids) { queue.remove(ids); };
  context.preview = [this, &queue](const QUuid& id) {
    for (const QueueItem& it : queue.items())
      if (it.id == id) return previewAction(it);
  };
  const QueueLayout layoutBefore = state.layout;
  bool consumed = kestrune::handleQueueKey(key, state, context);
  selection_->set(state.selection, state.anchor, state.cursor);
  if (state.layout != layoutBefore && services_.viewSettings) services_.viewSettings->setLayout(state.layout);
  if (consumed && state.cursor) {
    const int row = model_->rowOf(*state.cursor);
    if (row >= 0) list_->scrollToRow(row);
  }
  // Return that no rule took is the window's default action: Start.
  if (!consumed && key == QueueKey::enter) consumed = bottomBar_->startIfEnabled();
  return consumed;
}

void ContentView::previewAction(const QueueItem& item) {
  if (!item.info) return;
  // The inline preview comes with the preview windows; until then nothing opens.
}

void ContentView::reveal(const QList<QUrl>& files) {
  for (const QUrl& file : files) FileManager::showItem(file);
}

QList<QUrl> ContentView::droppedFiles(const QMimeData& data) {
  QList<QUrl> files;
  for (const QUrl& url : data.urls())
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) files.append(url);
  return files;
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
