/*
 * Builds and updates one watch folder's row: switch, names and output, format summary and curve
 * picker, quiet and scan steppers, recent and failed lines, state box and remove button. Each
 * control writes to the WatchManager by folder id, and refresh reads the folder back into every
 * control. While refresh writes, refreshing_ is set, so the controls' change signals are not sent
 * back to the manager as user edits. The constructor builds the row left to right and calls
 * refresh last, because refresh needs every control to exist.
 */
#include "KestruneApp/widgets/WatchFolderRow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/settings/RawEnum.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace {

// Builds the elided one-line labels of the details column: scale shrinks the point size, and
// secondary dims the text.
ElidedLabel* lineLabel(qreal scale = 0.92, bool secondary = false) {
  auto* label = new ElidedLabel;
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// Searches the folders by id and returns a copy, or none once the manager no longer holds the
// folder.
std::optional<WatchFolder> folderOf(const WatchManager& watch, const QUuid& id) {
  for (const WatchFolder& folder : watch.folders())
    if (folder.id == id) return folder;
  return std::nullopt;
}

}  // namespace

QComboBox* WatchFolderRow::makeCurvePicker() {
  auto* curve = new QComboBox;
  // The first entry stands for the folder's default and carries an empty string. Each later entry
  // carries the output's raw value, which refresh finds with findData.
  curve->addItem(kestrune::tr(QStringLiteral("watch.output_default")), QString());
  for (DevelopOutput output : EnumCases<DevelopOutput>::values)
    curve->addItem(displayName(output), rawValue(output));
  curve->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("watch.output_curve_help"))));
  return curve;
}

QLabel* WatchFolderRow::textLabel(qreal scale, bool secondary) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QString WatchFolderRow::stateText(const WatchState& state, const WatchFolder& folder) {
  // The waiting text takes the state's value and the folder's quiet time, and the converting text
  // only the value. Watching is the fallback after the switch.
  switch (state.kind) {
    case WatchState::Kind::waitingQuiet:
      return kestrune::tr(QStringLiteral("watch.state_waiting"), state.value, folder.quietSeconds);
    case WatchState::Kind::converting:
      return kestrune::tr(QStringLiteral("watch.state_converting"), state.value);
    case WatchState::Kind::paused: return kestrune::tr(QStringLiteral("watch.state_paused"));
    case WatchState::Kind::watching: break;
  }
  return kestrune::tr(QStringLiteral("watch.state_watching"));
}

QString WatchFolderRow::shownStateText(const WatchState& state, const WatchFolder& folder) {
  QString text = stateText(state, folder);
  bool inBracket = false;
  // Spaces from an opening bracket, ASCII or full-width, to its close become no-break spaces, so
  // word wrap can break only before the bracket. In "Waiting for quiet (13 / 120 s)" the three
  // spaces inside stay joined.
  for (QChar& c : text) {
    if (c == u'(' || c == u'\uFF08') inBracket = true;
    if (c == u')' || c == u'\uFF09') inBracket = false;
    if (inBracket && c == u' ') c = QChar(0x00A0);
  }
  return text;
}

WatchFolderRow::WatchFolderRow(WatchManager& watch, const QUuid& id, QWidget* parent)
    : QWidget(parent), watch_(watch), id_(id) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(16);
  buildSwitch(layout);
  buildDetails(layout);
  buildState(layout);
  buildRemoveButton(layout);
  refresh();
}

void WatchFolderRow::buildSwitch(QHBoxLayout* layout) {
  enabled_ = new QCheckBox;
  enabled_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("watch.enabled_help"))));
  // refreshing_ keeps refresh's setChecked from being sent back to the manager.
  connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
    if (!refreshing_) watch_.setEnabled(on, id_);
  });
  layout->addWidget(enabled_, 0, Qt::AlignTop);
}

// The column of the folder's lines. It takes the width left by the switch,
// the state box and the trash button; long names are shortened, never
// pushing those out.
void WatchFolderRow::buildDetails(QHBoxLayout* layout) {
  auto* details = new QVBoxLayout;
  details->setSpacing(4);
  details->setContentsMargins(0, 0, 0, 0);
  name_ = lineLabel(1.0);
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  path_ = lineLabel(0.92, true);
  output_ = lineLabel(0.92, true);
  details->addWidget(name_);
  details->addWidget(path_);
  details->addWidget(output_);
  details->addLayout(buildSettingLine());
  details->addLayout(buildSteppers());
  recent_ = lineLabel(0.92, true);
  failed_ = textLabel();
  QPalette red = failed_->palette();
  // The failed-count line is drawn in red through its palette's WindowText.
  red.setColor(QPalette::WindowText, QColor(0xD0, 0x30, 0x30));
  failed_->setPalette(red);
  details->addWidget(recent_);
  details->addWidget(failed_);
  auto* detailsBox = new QWidget;
  detailsBox->setLayout(details);
  detailsBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Stretch factor 1 here, against 0 for the other widgets, gives this column all the width they
  // leave.
  layout->addWidget(detailsBox, 1);
}

// The folder's summary and, for H.265, its curve.
QHBoxLayout* WatchFolderRow::buildSettingLine() {
  auto* settingRow = new QHBoxLayout;
  settingRow->setSpacing(8);
  summary_ = textLabel();
  curve_ = makeCurvePicker();
  // activated fires only on a user's choice, so refresh's setCurrentIndex needs no refreshing_
  // guard. Index 0 is the default entry and maps to no output. Index i maps to values[i - 1]
  // because of that leading entry.
  connect(curve_, &QComboBox::activated, this, [this](int index) {
    watch_.setDevelopOutput(
        index == 0 ? std::nullopt
                   : std::optional(EnumCases<DevelopOutput>::values[std::size_t(index - 1)]),
        id_);
  });
  settingRow->addWidget(summary_);
  settingRow->addWidget(curve_);
  settingRow->addStretch();
  return settingRow;
}

// The quiet time and the check interval.
QHBoxLayout* WatchFolderRow::buildSteppers() {
  auto* steppers = new QHBoxLayout;
  steppers->setSpacing(16);
  auto stepper = [&](CommitSpinBox*& box, QLabel*& label, int low, int high, int step,
                     const QString& helpKey) {
    // Each stepper adds its label and then its spin box. refresh fills in the label's text.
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
  // The scan interval steps by 1, the quiet time by AppPreferences::quietStep.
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
  return steppers;
}

void WatchFolderRow::buildState(QHBoxLayout* layout) {
  state_ = textLabel();
  // A fixed width keeps the details column's share steady as the state text changes.
  state_->setFixedWidth(150);
  // A longer text ("Waiting for quiet (600 / 600 s)") goes on a second line
  // rather than being cut at the box's leading edge (shownStateText).
  state_->setWordWrap(true);
  state_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  layout->addWidget(state_, 0, Qt::AlignTop);
}

void WatchFolderRow::buildRemoveButton(QHBoxLayout* layout) {
  remove_ = new QPushButton;
  remove_->setIcon(symbol(QStringLiteral("trash")));
  remove_->setFlat(true);
  remove_->setToolTip(PlainText::toolTip(kestrune::tr(QStringLiteral("watch.remove_help"))));
  // After removal, refresh finds no folder and returns, leaving the controls as they were.
  connect(remove_, &QPushButton::clicked, this, [this] { watch_.remove(id_); });
  layout->addWidget(remove_, 0, Qt::AlignTop);
}

void WatchFolderRow::refresh() {
  const std::optional<WatchFolder> found = folderOf(watch_, id_);
  // A folder the manager no longer holds leaves the row untouched, and refreshing_ stays false.
  if (!found) return;
  const WatchFolder& folder = *found;
  refreshing_ = true;
  enabled_->setChecked(folder.enabled);
  // A URL with no file name, such as one ending in a slash, falls back to the full local path.
  name_->setFullText(folder.folder.fileName().isEmpty() ? folder.folder.toLocalFile()
                                                        : folder.folder.fileName());
  path_->setFullText(folder.folder.toLocalFile());
  output_->setFullText(
      kestrune::tr(QStringLiteral("watch.output_to"), folder.outputFolder.toLocalFile()));
  summary_->setText(folder.summary());
  curve_->setVisible(folder.format == OutputFormat::hevc);
  // Without a develop output the default entry is chosen; otherwise it is the entry whose data is
  // the output's raw value.
  curve_->setCurrentIndex(folder.developOutput ? curve_->findData(rawValue(*folder.developOutput))
                                               : 0);
  quiet_->showValue(int(folder.quietSeconds));
  scan_->showValue(int(folder.scanSeconds));
  quietLabel_->setText(kestrune::tr(QStringLiteral("watch.quiet_label"), folder.quietSeconds));
  // The scan label shows effectiveScanSeconds, while the stepper shows the stored scanSeconds.
  scanLabel_->setText(
      kestrune::tr(QStringLiteral("watch.scan_label"), folder.effectiveScanSeconds()));

  // An id missing from these maps gives an empty URL, an empty failed list and the watching state.
  // That hides the recent and failed lines and shows the watching text.
  const QUrl recent = watch_.recent().value(id_);
  recent_->setVisible(!recent.isEmpty());
  recent_->setFullText(recent.isEmpty()
                           ? QString()
                           : kestrune::tr(QStringLiteral("watch.recent"), recent.fileName()));
  const qsizetype failedCount = watch_.failed().value(id_).size();
  failed_->setVisible(failedCount > 0);
  failed_->setText(kestrune::tr(QStringLiteral("watch.failed_count"), failedCount));

  const WatchState state = watch_.states().value(id_, WatchState::watching());
  state_->setText(shownStateText(state, folder));
  // A disabled folder's state text is dimmed.
  state_->setForegroundRole(folder.enabled ? QPalette::WindowText : QPalette::PlaceholderText);
  refreshing_ = false;
}

}  // namespace kestrune
