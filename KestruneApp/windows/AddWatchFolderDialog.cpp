#include "KestruneApp/windows/AddWatchFolderDialog.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QUuid>
#include <QVBoxLayout>

#include "KestruneApp/input/FocusRules.h"
#include "KestruneApp/platform/FileChoosers.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/widgets/WatchFolderRow.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/settings/RawEnum.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace {

QLabel* pathLabel() {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setMinimumWidth(80);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

// One line, shortened in the middle, as plain text.
void setPath(QLabel* label, const std::optional<QUrl>& url) {
  const QString text = url ? url->toLocalFile() : kestrune::tr(QStringLiteral("watch.not_chosen"));
  label->setToolTip(url ? PlainText::toolTip(text) : QString());
  const int width = std::max(label->width(), 200);
  label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, width));
  label->setForegroundRole(url ? QPalette::WindowText : QPalette::PlaceholderText);
}

QLabel* watchDialogTitle() {
  auto* title = new QLabel;
  title->setTextFormat(Qt::PlainText);
  title->setText(kestrune::tr(QStringLiteral("watch.add_title")));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title->setFont(titleFont);
  return title;
}

}  // namespace

AddWatchFolderDialog::AddWatchFolderDialog(WatchDraft& draft, CompressionQueue& queue, OnAdd onAdd,
                                           QWidget* parent)
    : QDialog(parent), draft_(draft), queue_(queue), onAdd_(std::move(onAdd)) {
  setWindowModality(Qt::WindowModal);
  setWindowTitle(PlainText::windowTitle(kestrune::tr(QStringLiteral("watch.add_title"))));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  layout->addWidget(watchDialogTitle());

  form_ = new QFormLayout;
  addFolderRow(QStringLiteral("watch.field_folder"), QStringLiteral("watch.field_folder_help"),
               folderPath_, false);
  addFolderRow(QStringLiteral("watch.field_output"), QStringLiteral("watch.field_output_help"),
               outputPath_, true);
  addSummaryRow();
  addCurveRow();
  addStepperRows();
  layout->addLayout(form_);
  layout->addLayout(makeButtonRow());
  setFixedWidth(560);

  // The setting line and the curve row follow the main window while open.
  connect(&queue_, &CompressionQueue::formatChanged, this, &AddWatchFolderDialog::refresh);
  connect(&queue_, &CompressionQueue::settingChanged, this, &AddWatchFolderDialog::refresh);
  connect(&queue_, &CompressionQueue::developChanged, this, &AddWatchFolderDialog::refresh);
  refresh();
  // Return is the Add button's whatever has the focus; buttons take none.
  FocusRules::apply(this);
}

// The path of one of the two folders, with its Choose button.
void AddWatchFolderDialog::addFolderRow(const QString& labelKey, const QString& helpKey,
                                        QLabel*& path, bool forOutput) {
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  path = pathLabel();
  auto* choose =
      new QPushButton(PlainText::actionText(kestrune::tr(QStringLiteral("watch.choose"))));
  choose->setAutoDefault(false);
  connect(choose, &QPushButton::clicked, this, [this, forOutput] { chooseFolder(forOutput); });
  rowLayout->addWidget(path, 1);
  rowLayout->addWidget(choose);
  auto* label = new QLabel(kestrune::tr(labelKey));
  label->setToolTip(PlainText::toolTip(kestrune::tr(helpKey)));
  row->setToolTip(PlainText::toolTip(kestrune::tr(helpKey)));
  form_->addRow(label, row);
}

// The queue's settings the new folder copies.
void AddWatchFolderDialog::addSummaryRow() {
  summary_ = new QLabel;
  summary_->setTextFormat(Qt::PlainText);
  summary_->setForegroundRole(QPalette::PlaceholderText);
  form_->addRow(kestrune::tr(QStringLiteral("watch.field_setting")), summary_);
}

void AddWatchFolderDialog::addCurveRow() {
  curve_ = WatchFolderRow::makeCurvePicker();
  connect(curve_, &QComboBox::activated, this, [this](int index) {
    draft_.developOutput =
        index == 0 ? std::nullopt
                   : std::optional(EnumCases<DevelopOutput>::values[std::size_t(index - 1)]);
  });
  curveRow_ = curve_;
  form_->addRow(kestrune::tr(QStringLiteral("watch.output_curve")), curve_);
}

// The quiet time and the check interval, each a value line and a stepper.
void AddWatchFolderDialog::addStepperRows() {
  addStepperRow(quiet_, quietValue_, AppPreferences::quietRange.lower,
                AppPreferences::quietRange.upper, AppPreferences::quietStep,
                QStringLiteral("prefs.quiet_seconds"), QStringLiteral("prefs.quiet_seconds_help"));
  addStepperRow(scan_, scanValue_, AppPreferences::scanRange.lower, AppPreferences::scanRange.upper,
                1, QStringLiteral("prefs.scan_seconds"), QStringLiteral("prefs.scan_seconds_help"));
  connect(quiet_, &QSpinBox::valueChanged, this, [this](int value) {
    if (refreshing_) return;
    draft_.quietSeconds = AppPreferences::clampQuiet(value);
    refresh();
  });
  connect(scan_, &QSpinBox::valueChanged, this, [this](int value) {
    if (refreshing_) return;
    draft_.scanSeconds = AppPreferences::clampScan(value);
    refresh();
  });
}

void AddWatchFolderDialog::addStepperRow(CommitSpinBox*& box, QLabel*& value, int low, int high,
                                         int step, const QString& labelKey,
                                         const QString& helpKey) {
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  value = new QLabel;
  value->setTextFormat(Qt::PlainText);
  box = new CommitSpinBox;
  box->setRange(low, high);
  box->setSingleStep(step);
  box->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  box->setToolTip(PlainText::toolTip(kestrune::tr(helpKey)));
  rowLayout->addWidget(value, 1);
  rowLayout->addWidget(box);
  form_->addRow(kestrune::tr(labelKey), row);
}

// Cancel and Add, at the right.
QLayout* AddWatchFolderDialog::makeButtonRow() {
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel =
      new QPushButton(PlainText::actionText(kestrune::tr(QStringLiteral("watch.cancel"))));
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  addButton_ =
      new QPushButton(PlainText::actionText(kestrune::tr(QStringLiteral("watch.add_confirm"))));
  addButton_->setDefault(true);
  connect(addButton_, &QPushButton::clicked, this, &AddWatchFolderDialog::add);
  buttons->addWidget(cancel);
  buttons->addWidget(addButton_);
  return buttons;
}

QString AddWatchFolderDialog::summary() const {
  WatchFolder folder;
  folder.format = queue_.format();
  folder.setting = queue_.setting();
  folder.develop = queue_.develop();
  return folder.summary();
}

std::optional<WatchFolder> AddWatchFolderDialog::makeFolder() const {
  if (!draft_.folder || !draft_.outputFolder) return std::nullopt;
  WatchFolder folder;
  folder.id = QUuid::createUuid();
  folder.folder = *draft_.folder;
  folder.outputFolder = *draft_.outputFolder;
  folder.enabled = true;
  folder.format = queue_.format();
  folder.setting = queue_.setting();
  folder.develop = queue_.develop();
  folder.developOutput = draft_.developOutput;  // kept even when the format is RAW
  folder.quietSeconds = draft_.quietSeconds;
  folder.scanSeconds = draft_.scanSeconds;
  return folder;
}

void AddWatchFolderDialog::add() {
  const std::optional<WatchFolder> folder = makeFolder();
  if (!folder) return;
  if (onAdd_) onAdd_(*folder);
  accept();
}

QFileDialog* AddWatchFolderDialog::chooseFolder(bool forOutput) {
  if (picker_) picker_->close();
  auto* picker = new QFileDialog(this);
  picker->setAttribute(Qt::WA_DeleteOnClose);
  picker->setWindowModality(Qt::WindowModal);
  picker->setFileMode(QFileDialog::Directory);
  // The watched folder holds camera originals: nothing is made or changed
  // there; the output may get a new folder.
  FileChoosers::setUp(picker, forOutput ? FileChoosers::Role::output : FileChoosers::Role::source);
  picker->setOption(QFileDialog::ShowDirsOnly, true);
  picker->setWindowTitle(kestrune::tr(forOutput ? QStringLiteral("watch.choose_output")
                                                : QStringLiteral("watch.choose_folder")));
  picker->setLabelText(QFileDialog::Accept,
                       kestrune::tr(forOutput ? QStringLiteral("watch.output_button")
                                              : QStringLiteral("watch.watch_button")));
  if (forOutput && draft_.folder) picker->setDirectoryUrl(*draft_.folder);
  // Qt's own dialog reports its choice through fileSelected, not urlSelected.
  QPointer<AddWatchFolderDialog> self(this);
  connect(picker, &QFileDialog::fileSelected, this, [self, forOutput](const QString& path) {
    if (!self || path.isEmpty()) return;
    const QUrl url = QUrl::fromLocalFile(path);
    forOutput ? self->setOutputFolder(url) : self->setFolder(url);
  });
  picker_ = picker;
  picker->open();
  return picker;
}

void AddWatchFolderDialog::setFolder(const QUrl& url) {
  draft_.folder = url;
  refresh();
}

void AddWatchFolderDialog::setOutputFolder(const QUrl& url) {
  draft_.outputFolder = url;
  refresh();
}

void AddWatchFolderDialog::refresh() {
  refreshing_ = true;
  setPath(folderPath_, draft_.folder);
  setPath(outputPath_, draft_.outputFolder);
  summary_->setText(summary());
  const bool hevc = queue_.format() == OutputFormat::hevc;
  curve_->setVisible(hevc);
  if (QWidget* label = form_->labelForField(curve_)) label->setVisible(hevc);
  curve_->setCurrentIndex(draft_.developOutput ? curve_->findData(rawValue(*draft_.developOutput))
                                               : 0);
  quiet_->showValue(int(draft_.quietSeconds));
  scan_->showValue(int(draft_.scanSeconds));
  quietValue_->setText(kestrune::tr(QStringLiteral("prefs.seconds"), draft_.quietSeconds));
  scanValue_->setText(kestrune::tr(QStringLiteral("prefs.seconds"),
                                   std::min(draft_.scanSeconds, draft_.quietSeconds)));
  addButton_->setEnabled(draft_.folder && draft_.outputFolder);
  refreshing_ = false;
}

}  // namespace kestrune
