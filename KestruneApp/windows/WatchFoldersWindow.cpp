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

// A path on one line, shortened in its middle; the whole path as tool tip.
void setElided(QLabel* label, const QString& text, int width = 380)
{
  label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, width));
  label->setToolTip(PlainText::toolTip(text));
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

  connect(&watch_, &WatchManager::foldersChanged, this, &WatchFoldersWindow::rebuildRows);
  connect(&watch_, &WatchManager::statesChanged, this, &WatchFoldersWindow::refreshRows);
  connect(&watch_, &WatchManager::recentChanged, this, &WatchFoldersWindow::refreshRows);
  connect(&watch_, &WatchManager::failedChanged, this, &WatchFoldersWindow::refreshRows);
  rebuildRows();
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
  return kestrune::tr(watch_.isActive() ? QStringLiteral("watch.login_on") : QStringLiteral("watch.login_off"));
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

QList<WatchFolderRow*> WatchFoldersWindow::rows() const { return list_->findChildren<WatchFolderRow*>(); }

bool WatchFoldersWindow::showsEmptyView() const { return stack_->currentIndex() == 0; }

void WatchFoldersWindow::rebuildRows()
{
  // Rows are rebuilt from the manager's order whenever the list changes.
  while (listLayout_->count() > 1) {
    QLayoutItem* item = listLayout_->takeAt(0);
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  int at = 0;
  for (const WatchFolder& folder : watch_.folders()) {
    listLayout_->insertWidget(at++, new WatchFolderRow(watch_, folder.id));
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    listLayout_->insertWidget(at++, divider);
  }
  stack_->setCurrentIndex(watch_.folders().isEmpty() ? 0 : 1);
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
  name_ = textLabel(1.0);
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  path_ = textLabel(0.92, true);
  output_ = textLabel(0.92, true);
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
  auto stepper = [&](QSpinBox*& box, QLabel*& label, int low, int high, int step, const QString& helpKey) {
    label = textLabel();
    box = new QSpinBox;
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
  // The manager clamps and stores; the row shows what it stored.
  connect(quiet_, &QSpinBox::valueChanged, this, [this](int value) {
    if (!refreshing_) watch_.setQuietSeconds(value, id_);
  });
  connect(scan_, &QSpinBox::valueChanged, this, [this](int value) {
    if (!refreshing_) watch_.setScanSeconds(value, id_);
  });
  details->addLayout(steppers);

  recent_ = textLabel(0.92, true);
  failed_ = textLabel();
  QPalette red = failed_->palette();
  red.setColor(QPalette::WindowText, QColor(0xD0, 0x30, 0x30));
  failed_->setPalette(red);
  details->addWidget(recent_);
  details->addWidget(failed_);
  layout->addLayout(details, 1);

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
  name_->setText(folder.folder.fileName().isEmpty() ? folder.folder.toLocalFile() : folder.folder.fileName());
  setElided(path_, folder.folder.toLocalFile());
  setElided(output_, kestrune::tr(QStringLiteral("watch.output_to"), folder.outputFolder.toLocalFile()));
  summary_->setText(folder.summary());
  curve_->setVisible(folder.format == OutputFormat::hevc);
  curve_->setCurrentIndex(folder.developOutput ? curve_->findData(rawValue(*folder.developOutput)) : 0);
  quiet_->setValue(int(folder.quietSeconds));
  scan_->setValue(int(folder.scanSeconds));
  quietLabel_->setText(kestrune::tr(QStringLiteral("watch.quiet_label"), folder.quietSeconds));
  scanLabel_->setText(kestrune::tr(QStringLiteral("watch.scan_label"), folder.effectiveScanSeconds()));

  const QUrl recent = watch_.recent().value(id_);
  recent_->setVisible(!recent.isEmpty());
  if (!recent.isEmpty()) setElided(recent_, kestrune::tr(QStringLiteral("watch.recent"), recent.fileName()));
  const qsizetype failedCount = watch_.failed().value(id_).size();
  failed_->setVisible(failedCount > 0);
  failed_->setText(kestrune::tr(QStringLiteral("watch.failed_count"), failedCount));

  const WatchState state = watch_.states().value(id_, WatchState::watching());
  state_->setText(WatchFoldersWindow::stateText(state, folder));
  state_->setForegroundRole(folder.enabled ? QPalette::WindowText : QPalette::PlaceholderText);
  refreshing_ = false;
}

}  // namespace kestrune
