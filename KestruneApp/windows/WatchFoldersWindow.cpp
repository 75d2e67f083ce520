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

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/settings/RawEnum.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace {

QLabel* textLabel(qreal scale = 0.92, bool secondary = false)
{
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

ElidedLabel* lineLabel(qreal scale = 0.92, bool secondary = false)
{
  auto* label = new ElidedLabel;
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

std::optional<WatchFolder> folderOf(const WatchManager& watch, const QUuid& id)
{
  for (const WatchFolder& folder : watch.folders())
    if (folder.id == id) return folder;
  return std::nullopt;
}

}  // namespace

WatchFoldersWindow::WatchFoldersWindow(WatchManager& watch, CompressionQueue& queue, AppPreferences& preferences,
                                       QWidget* parent)
    : QWidget(parent), watch_(watch), queue_(queue), preferences_(preferences)
{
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
  header_ = textLabel(0.92, true);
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
  connect(&preferences_, &AppPreferences::launchAtLoginChanged, this, &WatchFoldersWindow::refreshRows);
  syncRows();
}

WatchFoldersWindow::~WatchFoldersWindow() = default;

QString WatchFoldersWindow::stateText(const WatchState& state, const WatchFolder& folder)
{
  switch (state.kind) {
    case WatchState::Kind::waitingQuiet:
      return kestrune::tr(QStringLiteral("watch.state_waiting"), state.value, folder.quietSeconds);
    case WatchState::Kind::converting:
      return kestrune::tr(QStringLiteral("watch.state_converting"), state.value);
    case WatchState::Kind::paused:
      return kestrune::tr(QStringLiteral("watch.state_paused"));
    case WatchState::Kind::watching:
      break;
  }
  return kestrune::tr(QStringLiteral("watch.state_watching"));
}

QString WatchFoldersWindow::headerText() const
{
  // "On" only while the login item is really kept: a folder enabled and the
  // launch-at-login preference on (the same condition that writes it).
  const bool kept = watch_.isActive() && preferences_.launchAtLogin();
  return kestrune::tr(kept ? QStringLiteral("watch.login_on") : QStringLiteral("watch.login_off"));
}

AddWatchFolderDialog* WatchFoldersWindow::openAddDialog()
{
  if (dialog_) {
    dialog_->raise();
    return dialog_;
  }
  // Every new folder starts from the current defaults, never from a cancelled draft.
  draft_ = WatchDraft{std::nullopt, std::nullopt, preferences_.defaultQuietSeconds(),
                      preferences_.defaultScanSeconds(), std::nullopt};
  QPointer<WatchFoldersWindow> self(this);
  auto* dialog = new AddWatchFolderDialog(draft_, queue_, [self](const WatchFolder& folder) {
    if (self) self->watch_.add(folder);
  }, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog_ = dialog;
  dialog->open();
  return dialog;
}

QList<WatchFolderRow*> WatchFoldersWindow::rows() const
{
  QList<WatchFolderRow*> result;
  for (const QUuid& id : order_) result.append(entries_.value(id).row);
  return result;
}

bool WatchFoldersWindow::showsEmptyView() const { return stack_->currentIndex() == 0; }

void WatchFoldersWindow::syncRows()
{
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

void WatchFoldersWindow::refreshRows()
{
  header_->setText(headerText());
  for (WatchFolderRow* row : rows()) row->refresh();
}

WatchFolderRow::WatchFolderRow(WatchManager& watch, const QUuid& id, QWidget* parent)
    : QWidget(parent), watch_(watch), id_(id)
{
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(16);

  enabled_ = new QCheckBox;
  enabled_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("watch.enabled_help"))));
  connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
    if (!refreshing_) watch_.setEnabled(on, id_);
  });
  layout->addWidget(enabled_, 0, Qt::AlignTop);

  auto* details = new QVBoxLayout;
  details->setSpacing(4);
  // The details take the width left by the switch, the state box and the
  // trash button; long names are shortened, never pushing those out.
  name_ = lineLabel(1.0);
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  path_ = lineLabel(0.92, true);
  output_ = lineLabel(0.92, true);
  details->addWidget(name_);
  details->addWidget(path_);
  details->addWidget(output_);

  auto* settingRow = new QHBoxLayout;
  settingRow->setSpacing(8);
  summary_ = textLabel();
  curve_ = new QComboBox;
  curve_->addItem(kestrune::tr(QStringLiteral("watch.output_default")), QString());
  for (DevelopOutput output : EnumCases<DevelopOutput>::values) curve_->addItem(displayName(output), rawValue(output));
  curve_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("watch.output_curve_help"))));
  connect(curve_, &QComboBox::activated, this, [this](int index) {
    watch_.setDevelopOutput(
        index == 0 ? std::nullopt : std::optional(EnumCases<DevelopOutput>::values[std::size_t(index - 1)]), id_);
  });
  settingRow->addWidget(summary_);
  settingRow->addWidget(curve_);
  settingRow->addStretch();
  details->addLayout(settingRow);

  auto* steppers = new QHBoxLayout;
  steppers->setSpacing(16);
  auto stepper = [&](CommitSpinBox*& box, QLabel*& label, int low, int high, int step, const QString& helpKey) {
    label = textLabel();
    box = new CommitSpinBox;
    box->setRange(low, high);
    box->setSingleStep(step);
    box->setToolTip(PlainText::toolTip(kestrune::tr(helpKey)));
    steppers->addWidget(label);
    steppers->addWidget(box);
  };
  stepper(quiet_, quietLabel_, AppPreferences::quietRange.lower, AppPreferences::quietRange.upper,
          AppPreferences::quietStep, QStringLiteral("prefs.quiet_seconds_help"));
  stepper(scan_, scanLabel_, AppPreferences::scanRange.lower, AppPreferences::scanRange.upper, 1,
          QStringLiteral("prefs.scan_seconds_help"));
  steppers->addStretch();
  // A committed value goes to the manager, which clamps and stores it; the
  // row then shows what it stored (7 becomes 5 even when nothing changed).
  connect(quiet_, &QSpinBox::valueChanged, this, [this](int value) {
    if (refreshing_) return;
    watch_.setQuietSeconds(value, id_);
    refresh();
  });
  connect(scan_, &QSpinBox::valueChanged, this, [this](int value) {
    if (refreshing_) return;
    watch_.setScanSeconds(value, id_);
    refresh();
  });
  details->addLayout(steppers);

  recent_ = lineLabel(0.92, true);
  failed_ = textLabel();
  QPalette red = failed_->palette();
  red.setColor(QPalette::WindowText, QColor(0xD0, 0x30, 0x30));
  failed_->setPalette(red);
  details->addWidget(recent_);
  details->addWidget(failed_);
  auto* detailsBox = new QWidget;
  detailsBox->setLayout(details);
  details->setContentsMargins(0, 0, 0, 0);
  detailsBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout->addWidget(detailsBox, 1);

  state_ = textLabel();
  state_->setFixedWidth(150);
  state_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  layout->addWidget(state_, 0, Qt::AlignTop);

  remove_ = new QPushButton;
  remove_->setIcon(symbol(QStringLiteral("trash")));
  remove_->setFlat(true);
  remove_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("watch.remove_help"))));
  connect(remove_, &QPushButton::clicked, this, [this] { watch_.remove(id_); });
  layout->addWidget(remove_, 0, Qt::AlignTop);
  refresh();
}

void WatchFolderRow::refresh()
{
  const std::optional<WatchFolder> found = folderOf(watch_, id_);
  if (!found) return;
  const WatchFolder& folder = *found;
  refreshing_ = true;
  enabled_->setChecked(folder.enabled);
  name_->setFullText(folder.folder.fileName().isEmpty() ? folder.folder.toLocalFile() : folder.folder.fileName());
  path_->setFullText(folder.folder.toLocalFile());
  output_->setFullText(kestrune::tr(QStringLiteral("watch.output_to"), folder.outputFolder.toLocalFile()));
  summary_->setText(folder.summary());
  curve_->setVisible(folder.format == OutputFormat::hevc);
  curve_->setCurrentIndex(folder.developOutput ? curve_->findData(rawValue(*folder.developOutput)) : 0);
  quiet_->showValue(int(folder.quietSeconds));
  scan_->showValue(int(folder.scanSeconds));
  quietLabel_->setText(kestrune::tr(QStringLiteral("watch.quiet_label"), folder.quietSeconds));
  scanLabel_->setText(kestrune::tr(QStringLiteral("watch.scan_label"), folder.effectiveScanSeconds()));

  const QUrl recent = watch_.recent().value(id_);
  recent_->setVisible(!recent.isEmpty());
  recent_->setFullText(recent.isEmpty() ? QString() : kestrune::tr(QStringLiteral("watch.recent"), recent.fileName()));
  const qsizetype failedCount = watch_.failed().value(id_).size();
  failed_->setVisible(failedCount > 0);
  failed_->setText(kestrune::tr(QStringLiteral("watch.failed_count"), failedCount));

  const WatchState state = watch_.states().value(id_, WatchState::watching());
  state_->setText(WatchFoldersWindow::stateText(state, folder));
  state_->setForegroundRole(folder.enabled ? QPalette::WindowText : QPalette::PlaceholderText);
  refreshing_ = false;
}

}  // namespace kestrune
