#include "KestruneApp/windows/WatchFoldersWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "KestruneApp/input/FocusRules.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneApp/widgets/WatchFolderRow.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/settings/RawEnum.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

WatchFoldersWindow::WatchFoldersWindow(WatchManager& watch, CompressionQueue& queue,
                                       AppPreferences& preferences, bool installed, QWidget* parent)
    : QWidget(parent),
      watch_(watch),
      queue_(queue),
      preferences_(preferences),
      installed_(installed) {
  setWindowTitle(PlainText::windowTitle(kestrune::tr(QStringLiteral("watch.window_title"))));
  resize(760, 420);
  setMinimumSize(640, 320);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget;
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(16, 16, 16, 16);
  headerLayout->setSpacing(8);
  header_ = WatchFolderRow::textLabel(0.92, true);
  addButton_ = new QPushButton(PlainText::actionText(kestrune::tr(QStringLiteral("watch.add"))));
  addButton_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("watch.add_help"))));
  connect(addButton_, &QPushButton::clicked, this, [this] { openAddDialog(); });
  headerLayout->addWidget(header_);
  headerLayout->addStretch();
  headerLayout->addWidget(addButton_);
  layout->addWidget(header);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);

  stack_ = new QStackedWidget;
  stack_->addWidget(new UnavailableView(symbol(QStringLiteral("folder.badge.gearshape")),
                                        kestrune::tr(QStringLiteral("watch.empty")),
                                        kestrune::tr(QStringLiteral("watch.empty_hint"))));
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget;
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(0);
  listLayout_->addStretch();
  scroll->setWidget(list_);
  stack_->addWidget(scroll);
  layout->addWidget(stack_, 1);

  connect(&watch_, &WatchManager::foldersChanged, this, &WatchFoldersWindow::syncRows);
  connect(&watch_, &WatchManager::statesChanged, this, &WatchFoldersWindow::refreshRows);
  connect(&watch_, &WatchManager::recentChanged, this, &WatchFoldersWindow::refreshRows);
  connect(&watch_, &WatchManager::failedChanged, this, &WatchFoldersWindow::refreshRows);
  connect(&preferences_, &AppPreferences::launchAtLoginChanged, this,
          &WatchFoldersWindow::refreshRows);
  syncRows();
  // Space and Return never reach the buttons and switches, and scrolling
  // the list changes no row it passes.
  FocusRules::apply(this);
}

WatchFoldersWindow::~WatchFoldersWindow() = default;

QString WatchFoldersWindow::stateText(const WatchState& state, const WatchFolder& folder) {
  return WatchFolderRow::stateText(state, folder);
}

QString WatchFoldersWindow::headerText() const {
  // A copy run from a build tree never writes a login item; it says so.
  if (!installed_) return kestrune::tr(QStringLiteral("watch.login_not_installed"));
  // "On" only while the login item is really kept: a folder enabled and the
  // launch-at-login preference on (the same condition that writes it).
  const bool kept = watch_.isActive() && preferences_.launchAtLogin();
  return kestrune::tr(kept ? QStringLiteral("watch.login_on") : QStringLiteral("watch.login_off"));
}

AddWatchFolderDialog* WatchFoldersWindow::openAddDialog() {
  if (dialog_) {
    dialog_->raise();
    return dialog_;
  }
  // Every new folder starts from the current defaults, never from a cancelled draft.
  draft_ = WatchDraft{std::nullopt, std::nullopt, preferences_.defaultQuietSeconds(),
                      preferences_.defaultScanSeconds(), std::nullopt};
  QPointer<WatchFoldersWindow> self(this);
  auto* dialog = new AddWatchFolderDialog(
      draft_, queue_,
      [self](const WatchFolder& folder) {
        if (self) self->watch_.add(folder);
      },
      this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog_ = dialog;
  dialog->open();
  return dialog;
}

QList<WatchFolderRow*> WatchFoldersWindow::rows() const {
  QList<WatchFolderRow*> result;
  for (const QUuid& id : order_) result.append(entries_.value(id).row);
  return result;
}

bool WatchFoldersWindow::showsEmptyView() const { return stack_->currentIndex() == 0; }

void WatchFoldersWindow::syncRows() {
  QList<QUuid> order;
  for (const WatchFolder& folder : watch_.folders()) order.append(folder.id);

  for (auto it = entries_.begin(); it != entries_.end();) {
    if (order.contains(it.key())) {
      ++it;
      continue;
    }
    listLayout_->removeWidget(it->row);
    listLayout_->removeWidget(it->divider);
    it->row->hide();
    it->divider->hide();
    it->row->deleteLater();
    it->divider->deleteLater();
    it = entries_.erase(it);
  }
  for (const QUuid& id : order) {
    if (entries_.contains(id)) {
      entries_[id].row->refresh();
      continue;
    }
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    entries_.insert(id, Entry{new WatchFolderRow(watch_, id), divider});
  }
  // Only a changed order moves rows; moving keeps the widgets (and focus).
  if (order != order_) {
    for (const QUuid& id : order) {
      listLayout_->removeWidget(entries_[id].row);
      listLayout_->removeWidget(entries_[id].divider);
    }
    int at = 0;
    for (const QUuid& id : order) {
      listLayout_->insertWidget(at++, entries_[id].row);
      listLayout_->insertWidget(at++, entries_[id].divider);
    }
    order_ = order;
  }
  stack_->setCurrentIndex(order.isEmpty() ? 0 : 1);
  header_->setText(headerText());
}

void WatchFoldersWindow::refreshRows() {
  header_->setText(headerText());
  for (WatchFolderRow* row : rows()) row->refresh();
}

}  // namespace kestrune
