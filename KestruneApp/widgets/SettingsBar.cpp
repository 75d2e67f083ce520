/*
 * Builds the queue's settings bar from two groups. The format group holds the format, preset,
 * slider, develop row and resolution; the output group holds the location, name template field,
 * codes help, folder button and trash checkbox. User actions write into CompressionQueue, and each
 * queue signal leads back to refresh(), which reads the queue and sets every control's selection,
 * visibility and tooltip; item changes are merged into one refresh per event-loop turn. Typing in
 * the name field is held in nameDraft_ until editing ends and then written to the queue.
 * refreshRows moves outputGroup_ between row1_ and row2_ whenever the usable width crosses
 * oneRowNeed, and SettingsBarRules holds the width, example-name and help-text rules.
 */
#include "KestruneApp/widgets/SettingsBar.h"

#include <algorithm>

#include <QCheckBox>
#include <cmath>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "KestruneApp/platform/FileChoosers.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/BppSlider.h"
#include "KestruneApp/widgets/DevelopSettingsRow.h"
#include "KestruneApp/widgets/FileNameFormatHelp.h"
#include "KestruneApp/widgets/Popover.h"
#include "KestruneApp/widgets/SegmentedControl.h"
#include "KestruneApp/windows/ModalLoops.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {

OutputMode outputMode(const OutputLocation& location) {
  switch (location.kind) {
    case OutputLocation::Kind::subfolder: return OutputMode::subfolder;
    case OutputLocation::Kind::sameFolder: return OutputMode::sameFolder;
    case OutputLocation::Kind::fixedFolder: return OutputMode::fixedFolder;
  }
  // Reached only for a kind outside the three listed; it falls back to subfolder.
  return OutputMode::subfolder;
}

namespace SettingsBarRules {

double oneRowWidth(bool english, OutputFormat format, OutputMode mode) {
  const bool hevc = format == OutputFormat::hevc;
  // Widths are fixed per language and format. Beside the originals adds 168 and a chosen folder
  // adds 152, for the controls refresh shows in those modes. For example, English RAW beside the
  // originals needs 1150 + 168 = 1318.
  const double base = english ? (hevc ? 1040 : 1150) : (hevc ? 1170 : 1020);
  switch (mode) {
    case OutputMode::subfolder: return base;
    case OutputMode::sameFolder: return base + 168;
    case OutputMode::fixedFolder: return base + 152;
  }
  return base;
}

bool usesOneRow(double availableWidth, bool english, OutputFormat format, OutputMode mode) {
  // The bound is inclusive: exactly 1318 still fits one row in that example.
  return availableWidth >= oneRowWidth(english, format, mode);
}

QUrl emptyQueueSource(const ProductConfig& edition) {
  // The R3D example stays for an edition that reads R3D clips.
  const QStringList& extensions = edition.fileExtensions;
  QString extension = QStringLiteral("r3d");
  // The R3D extension stays if the edition lists it, and also when the list is empty. Otherwise
  // the first listed extension is used, upper-cased; a list of only "crm" gives /A001_C001.CRM.
  if (!extensions.contains(extension) && !extensions.isEmpty()) extension = extensions.first();
  return QUrl::fromLocalFile(QStringLiteral("/A001_C001.") + extension.toUpper());
}

ExampleSource exampleSource(CompressionQueue& queue, const ProductConfig& edition,
                            const QDateTime& now) {
  // An empty queue pairs the made-up path with the current time. Otherwise the first item's source
  // is used with the date the queue keeps for it.
  if (queue.items().isEmpty()) return {emptyQueueSource(edition), now};
  const QUrl url = queue.items().first().source;
  return {url, queue.sourceDate(url)};
}

QString exampleName(const CompressionQueue& queue, const ExampleSource& source) {
  // Uses the template stored in the queue; the three-argument form lets a draft be previewed
  // instead.
  return exampleName(queue, source, queue.nameFormat());
}

QString exampleName(const CompressionQueue& queue, const ExampleSource& source,
                    const FileNameFormat& format) {
  return format.fileName(source.url, queue.outputProfile(), 1, source.date);
}

QString formatExplanation(OutputFormat format, ProductKind edition) {
  // The vantoc edition gets the CRM wording. The sentence about keys is appended whichever format
  // is chosen.
  const bool crm = edition == ProductKind::vantoc;
  const QString sentence = format == OutputFormat::raw
                               ? tr(crm ? QStringLiteral("queue.format_help_crm")
                                        : QStringLiteral("queue.format_help_raw"))
                               : tr(crm ? QStringLiteral("queue.format_help_hevc_crm")
                                        : QStringLiteral("queue.format_help_hevc"));
  return sentence + tr(QStringLiteral("queue.format_help_keys"));
}

QString presetExplanation(const CompressionQueue& queue, AmountUnit unit) {
  const bool sigmaUnit = unit == AmountUnit::sigma;
  const CompressionAmount& amount = queue.setting().amount;
  const auto preset = amount.presetValue();
  // No preset means a manual amount, described per unit.
  if (!preset) {
    return tr(sigmaUnit ? QStringLiteral("queue.manual_help_sigma")
                        : QStringLiteral("queue.manual_help"));
  }
  if (*preset == Preset::lossless) {
    return tr(sigmaUnit ? QStringLiteral("queue.lossless_help_sigma")
                        : QStringLiteral("queue.lossless_help"));
  }
  if (sigmaUnit) {
    // Sigma editions show the preset's sigma with one decimal, and others its fraction with two. A
    // missing value shows as 0.
    return tr(QStringLiteral("queue.preset_help_sigma"), fixedText(sigma(*preset).value_or(0), 1));
  }
  QString text =
      tr(QStringLiteral("queue.preset_help"), fixedText(fraction(*preset).value_or(0), 2));
  // The mixed note is added only when probed items exist and have no common target.
  if (queue.hasProbedItems() && !queue.commonTarget())
    text += tr(QStringLiteral("queue.preset_help_mixed"));
  return text;
}

QString outputExplanation(const CompressionQueue& queue, const QString& exampleName) {
  // The named-subfolder sentence is built once and used by both the subfolder and the
  // chosen-folder texts.
  const QString named =
      tr(QStringLiteral("queue.subfolder_named"), queue.outputProfile().folderName);
  const OutputLocation& location = queue.location();
  switch (location.kind) {
    case OutputLocation::Kind::subfolder:
      return tr(QStringLiteral("queue.location_help_subfolder"), named);
    case OutputLocation::Kind::sameFolder:
      return tr(QStringLiteral("queue.location_help_same"), exampleName);
    case OutputLocation::Kind::fixedFolder:
      return tr(QStringLiteral("queue.location_help_fixed"), filepath::path(location.folder),
                named);
  }
  return {};
}

}  // namespace SettingsBarRules

namespace {

// Two rows stack to 2 × 28 + 8 = 64 pixels, the height sizeHint reports when wrapped.
constexpr int kRowHeight = 28;
constexpr int kRowSpacing = 8;
constexpr int kItemSpacing = 16;
constexpr int kClusterSpacing = 4;
constexpr int kFolderNameWidth = 112;

QHBoxLayout* rowLayout(QWidget* row, int spacing) {
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->setAlignment(Qt::AlignVCenter);
  return layout;
}

// The folder dialog: folders only, new ones can be made (nothing else
// changed), accepted with "Choose". Window modal and opened without a nested
// event loop.
void runFolderDialog(QWidget* parent, const QUrl& start,
                     std::function<void(std::optional<QUrl>)> done) {
  // The dialog deletes itself on close. The finished handler still reads its selection before that
  // happens.
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setFileMode(QFileDialog::Directory);
  FileChoosers::setUp(dialog, FileChoosers::Role::output);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  const QString choose = kestrune::tr(QStringLiteral("develop.choose"));
  dialog->setWindowTitle(choose);
  dialog->setLabelText(QFileDialog::Accept, choose);
  // An invalid start leaves the dialog at its own default directory.
  if (start.isValid()) dialog->setDirectoryUrl(start);
  QObject::connect(
      dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        const QList<QUrl> urls = dialog->selectedUrls();
        // done is called once per finish. It gets a URL only when the dialog is accepted with a
        // local first selection, and nullopt in every other case.
        if (result == QDialog::Accepted && !urls.isEmpty() && urls.first().isLocalFile()) {
          done(urls.first());
        } else {
          done(std::nullopt);
        }
      });
  // open returns at once; the result arrives through finished.
  dialog->open();
}

}  // namespace

SettingsBar::SettingsBar(CompressionQueue& queue, QWidget* parent)
    : QWidget(parent),
      queue_(queue),
      edition_(ProductConfig::current()),
      chooser_(runFolderDialog) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kRowSpacing);
  // The rows follow the width; the width never follows the rows.
  column->setSizeConstraint(QLayout::SetNoConstraint);
  row1_ = new QWidget(this);
  row2_ = new QWidget(this);
  for (QWidget* row : {row1_, row2_}) {
    row->setFixedHeight(kRowHeight);
    rowLayout(row, kItemSpacing);
    column->addWidget(row);
  }

  buildFormatGroup();
  buildOutputGroup();
  // Both groups start in the first row ahead of its stretch, and the second row stays hidden until
  // refreshRows wraps.
  static_cast<QHBoxLayout*>(row1_->layout())->addWidget(formatGroup_);
  static_cast<QHBoxLayout*>(row1_->layout())->addWidget(outputGroup_);
  static_cast<QHBoxLayout*>(row1_->layout())->addStretch(1);
  static_cast<QHBoxLayout*>(row2_->layout())->addStretch(1);
  row2_->hide();

  connect(&queue_, &CompressionQueue::formatChanged, this, &SettingsBar::refresh);
  connect(&queue_, &CompressionQueue::settingChanged, this, &SettingsBar::refresh);
  connect(&queue_, &CompressionQueue::developChanged, this, &SettingsBar::refresh);
  connect(&queue_, &CompressionQueue::locationChanged, this, &SettingsBar::refresh);
  connect(&queue_, &CompressionQueue::nameFormatChanged, this, &SettingsBar::refresh);
  connect(&queue_, &CompressionQueue::trashOriginalsChanged, this, &SettingsBar::refresh);
  connect(&queue_, &CompressionQueue::isRunningChanged, this, &SettingsBar::refresh);
  // The example name, curve and rate follow the first clips; the slider all
  // clips' facts. Progress and states change none of them. Probes end one
  // operation each, often several a turn: one refresh per turn.
  connect(&queue_, &CompressionQueue::itemsChanged, this,
          [this](CompressionQueue::ItemChanges made) {
            using C = CompressionQueue::ItemChange;
            // Only these flags schedule a refresh, so progress and state ticks cost nothing here.
            if (made.testAnyFlags(C::inserted | C::removed | C::moved | C::info | C::adjustments |
                                  C::other))
              scheduleItemsRefresh();
          });
  // The initial refresh brings every control in line with the queue before the bar is first shown.
  refresh();
}

SettingsBar::~SettingsBar() = default;

void SettingsBar::buildFormatGroup() {
  formatGroup_ = new QWidget(this);
  auto* layout = rowLayout(formatGroup_, kItemSpacing);

  // Without HEVC support the format picker is never built; refresh checks for it before use.
  if (edition_.supportsHEVC) {
    formatPicker_ = new SegmentedControl(formatGroup_);
    formatPicker_->addSegment(QStringLiteral("RAW"));
    formatPicker_->addSegment(QStringLiteral("H.265"));
    formatPicker_->setAccessibleName(kestrune::tr(QStringLiteral("queue.output_format")));
    connect(formatPicker_, &SegmentedControl::segmentClicked, this, [this](int index) {
      // Index 1 means H.265 and any other index RAW. The direct refresh brings the picker back in
      // line even if the queue emits nothing.
      queue_.setFormat(index == 1 ? OutputFormat::hevc : OutputFormat::raw);
      refresh();
    });
    layout->addWidget(formatPicker_);
  }

  amountPicker_ = new SegmentedControl(formatGroup_);
  // Segment i stands for EnumCases<Preset>::values[i], and refreshAmount maps back with
  // static_cast<int>. The enum's integer values must therefore match their order in that list.
  for (Preset preset : EnumCases<Preset>::values) amountPicker_->addSegment(displayName(preset));
  amountPicker_->setAccessibleName(kestrune::tr(QStringLiteral("preview.compression")));
  connect(amountPicker_, &SegmentedControl::segmentClicked, this, [this](int index) {
    CompressionSetting setting = queue_.setting();
    setting.amount = CompressionAmount::preset(EnumCases<Preset>::values[index]);
    queue_.setSetting(setting);
    refresh();
  });
  layout->addWidget(amountPicker_);

  slider_ = new BppSlider(edition_.amountUnit, formatGroup_);
  slider_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The slider writes a manual amount and relies on the queue's settingChanged to refresh.
  connect(slider_, &BppSlider::valueChosen, this, [this](double value) {
    CompressionSetting setting = queue_.setting();
    setting.amount = CompressionAmount::manual(BppTarget(value, edition_.amountUnit));
    queue_.setSetting(setting);
  });
  layout->addWidget(slider_, 1);

  amountText_ = new QLabel(formatGroup_);
  amountText_->setTextFormat(Qt::PlainText);
  amountText_->setFixedWidth(
      std::max(64, amountText_->fontMetrics().horizontalAdvance(QStringLiteral("≈8.0 bpp")) + 4));
  amountText_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  layout->addWidget(amountText_);

  developRow_ = new DevelopSettingsRow(queue_, formatGroup_);
  layout->addWidget(developRow_);

  resolutionPicker_ = new SegmentedControl(formatGroup_);
  resolutionPicker_->addSegment(kestrune::tr(QStringLiteral("queue.original")));
  resolutionPicker_->addSegment(QStringLiteral("4K UHD"));
  resolutionPicker_->setAccessibleName(kestrune::tr(QStringLiteral("queue.resolution")));
  resolutionPicker_->setToolTip(kestrune::tr(QStringLiteral("queue.resolution_help")));
  connect(resolutionPicker_, &SegmentedControl::segmentClicked, this, [this](int index) {
    CompressionSetting setting = queue_.setting();
    // Index 1 means 4K UHD; anything else is the original resolution.
    setting.resolution = index == 1 ? OutputResolution::uhd4K : OutputResolution::original;
    queue_.setSetting(setting);
    refresh();
  });
  layout->addWidget(resolutionPicker_);
}

void SettingsBar::buildOutputGroup() {
  outputGroup_ = new QWidget(this);
  auto* layout = rowLayout(outputGroup_, kItemSpacing);

  auto* cluster = new QWidget(outputGroup_);
  auto* clusterLayout = rowLayout(cluster, kClusterSpacing);

  locationPicker_ = new SegmentedControl(cluster);
  locationPicker_->addSegment(kestrune::tr(QStringLiteral("queue.subfolder")));
  locationPicker_->addSegment(kestrune::tr(QStringLiteral("queue.beside_original")));
  locationPicker_->addSegment(kestrune::tr(QStringLiteral("queue.chosen_folder")));
  locationPicker_->setAccessibleName(kestrune::tr(QStringLiteral("queue.output_location")));
  // The clicked segment index goes to chooseLocation as 0, 1 or 2.
  connect(locationPicker_, &SegmentedControl::segmentClicked, this, &SettingsBar::chooseLocation);
  clusterLayout->addWidget(locationPicker_);

  nameField_ = new QLineEdit(cluster);
  nameField_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  nameField_->setFixedWidth(136);
  nameField_->setPlaceholderText(kestrune::tr(QStringLiteral("queue.file_name_format")));
  nameField_->setAccessibleName(kestrune::tr(QStringLiteral("queue.file_name_format")));
  // Typing follows in the field's own texts and the rows in view; the queue,
  // which plans every output anew, is written when the edit ends.
  connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    nameDraft_ = FileNameFormat(text);
    // The example is built from the draft, so the queue stays as it was until the commit.
    refreshName(SettingsBarRules::exampleName(queue_, exampleSource(), *nameDraft_));
    Q_EMIT nameDraftChanged();
  });
  // Return, Tab, a click elsewhere or the window left.
  connect(nameField_, &QLineEdit::editingFinished, this, &SettingsBar::commitNameFormat);
  // Return also gives the keys back to the queue.
  connect(nameField_, &QLineEdit::returnPressed, nameField_, &QWidget::clearFocus);
  // When edits are ended through ModalLoops, an uncommitted draft is dropped and refresh shows the
  // queue's template again.
  ModalLoops::onEditsEnd(this, [this] { revertNameFormat(); });
  clusterLayout->addWidget(nameField_);

  codesButton_ = new QToolButton(cluster);
  codesButton_->setIcon(symbol(QStringLiteral("questionmark.circle")));
  codesButton_->setAutoRaise(true);
  codesButton_->setFocusPolicy(Qt::NoFocus);
  codesButton_->setToolTip(kestrune::tr(QStringLiteral("queue.name_format_codes")));
  codesButton_->setAccessibleName(kestrune::tr(QStringLiteral("queue.name_format_codes")));
  connect(codesButton_, &QToolButton::clicked, this, &SettingsBar::toggleFormatHelp);
  clusterLayout->addWidget(codesButton_);

  folderButton_ = new QToolButton(cluster);
  folderButton_->setIcon(symbol(QStringLiteral("folder")));
  folderButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  folderButton_->setAutoRaise(true);
  folderButton_->setFocusPolicy(Qt::NoFocus);
  connect(folderButton_, &QToolButton::clicked, this, &SettingsBar::chooseFolder);
  clusterLayout->addWidget(folderButton_);

  layout->addWidget(cluster);

  deleteOriginals_ =
      new QCheckBox(kestrune::tr(QStringLiteral("queue.delete_originals")), outputGroup_);
  deleteOriginals_->setToolTip(kestrune::tr(QStringLiteral("queue.trash_help")));
  // Never the keyboard's: only a click aimed at it may arm the trash.
  deleteOriginals_->setFocusPolicy(Qt::NoFocus);
  // Only user toggles reach the queue: refresh sets this box under a signal blocker.
  connect(deleteOriginals_, &QCheckBox::toggled, this,
          [this](bool on) { queue_.setTrashOriginals(on); });
  layout->addWidget(deleteOriginals_);
}

void SettingsBar::setSelection(const QSet<QUuid>& selection) {
  // An unchanged selection does nothing. Only the amount controls depend on it, so only they are
  // refreshed.
  if (selection == selection_) return;
  selection_ = selection;
  refreshAmount();
}

double SettingsBar::oneRowWidth() const {
  return SettingsBarRules::oneRowWidth(AppLanguage::isEnglish(), queue_.format(),
                                       outputMode(queue_.location()));
}

void SettingsBar::setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

SettingsBarRules::ExampleSource SettingsBar::exampleSource() const {
  return SettingsBarRules::exampleSource(queue_, edition_, QDateTime::currentDateTime());
}

void SettingsBar::chooseLocation(int segment) {
  switch (segment) {
    case 0: queue_.setLocation(OutputLocation::subfolder()); break;
    case 1: queue_.setLocation(OutputLocation::sameFolder()); break;
    // A chosen folder changes the location only after the dialog returns one.
    case 2: chooseFolder(); break;
  }
  // The click has already checked the segment, so refresh puts the picker back on the location
  // that stands.
  refresh();
}

void SettingsBar::chooseFolder() {
  // A missing chooser, or a dialog already open, makes this a no-op, so a second dialog is never
  // opened.
  if (!chooser_ || choosingFolder_) return;
  choosingFolder_ = true;
  // The dialog starts at the current chosen folder, or at home for the other modes.
  const QUrl start = queue_.location().kind == OutputLocation::Kind::fixedFolder
                         ? queue_.location().folder
                         : QUrl::fromLocalFile(QDir::homePath());
  // The QPointer lets the callback do nothing if the bar was destroyed while the dialog was open.
  QPointer<SettingsBar> self(this);
  chooser_(this, start, [self](std::optional<QUrl> folder) {
    if (!self) return;
    self->choosingFolder_ = false;
    // A run started meanwhile keeps its own copy of the location.
    if (folder && folder->isValid()) {
      self->queue_.setLocation(OutputLocation::fixedFolder(*folder));
    }
    // Cancelled: the picker shows the location that stands.
    self->refresh();
  });
  refresh();
}

Popover* SettingsBar::formatHelpPopover() const { return popover_; }

FileNameFormatHelp* SettingsBar::formatHelp() const {
  // The cast relies on the content set in toggleFormatHelp being a FileNameFormatHelp.
  return popover_ ? static_cast<FileNameFormatHelp*>(popover_->content()) : nullptr;
}

void SettingsBar::commitNameFormat() {
  if (!nameDraft_) return;
  // The draft is cleared before the queue is written, so the refresh caused by nameFormatChanged
  // reads the queue's template, not the draft.
  const FileNameFormat typed = *std::exchange(nameDraft_, std::nullopt);
  Q_EMIT nameDraftChanged();
  queue_.setNameFormat(typed);
}

void SettingsBar::revertNameFormat() {
  if (!nameDraft_) return;
  // Dropping the draft and refreshing puts the queue's template back in the field.
  nameDraft_.reset();
  Q_EMIT nameDraftChanged();
  refresh();
}

void SettingsBar::toggleFormatHelp() {
  if (popover_ && popover_->isVisible()) {
    popover_->close();
    return;
  }
  // The codes are appended to the format as the field shows it.
  commitNameFormat();
  if (!popover_) {
    // The popover is created on first use and reused afterwards.
    popover_ = new Popover(this);
    // The press that closes the popover on its button must not reopen it.
    popover_->setAttribute(Qt::WA_NoMouseReplay);
    auto* help = new FileNameFormatHelp;
    connect(help, &FileNameFormatHelp::formatEdited, this,
            [this](const FileNameFormat& format) { queue_.setNameFormat(format); });
    popover_->setContent(help);
  }
  // The refresh fills the help with the current template, profile and example before it appears.
  refresh();
  popover_->showBelow(codesButton_);
}

void SettingsBar::scheduleItemsRefresh() {
  // However many item changes arrive in one turn, only the first schedules a refresh.
  if (itemsRefreshPending_) return;
  itemsRefreshPending_ = true;
  // A zero-delay timer runs after the pending events. Using this as its context drops it if the
  // bar is destroyed.
  QTimer::singleShot(0, this, [this] {
    itemsRefreshPending_ = false;
    refresh();
  });
}

void SettingsBar::refresh() {
  const bool raw = queue_.format() == OutputFormat::raw;
  const OutputMode mode = outputMode(queue_.location());
  const auto source = exampleSource();
  // A copy: disabling the bar for a run ends the typing, which drops the draft.
  const FileNameFormat nameFormat = nameDraft_ ? *nameDraft_ : queue_.nameFormat();
  const QString example = SettingsBarRules::exampleName(queue_, source, nameFormat);

  // The whole bar is disabled while the queue runs.
  setEnabled(!queue_.isRunning());

  if (formatPicker_) {
    formatPicker_->setSelectedIndex(raw ? 0 : 1);
    formatPicker_->setToolTip(SettingsBarRules::formatExplanation(queue_.format(), edition_.kind));
  }
  // RAW shows the amount controls, and H.265 the develop row and resolution picker instead.
  amountPicker_->setVisible(raw);
  slider_->setVisible(raw);
  amountText_->setVisible(raw);
  developRow_->setVisible(!raw);
  resolutionPicker_->setVisible(!raw);
  resolutionPicker_->setSelectedIndex(queue_.setting().resolution == OutputResolution::uhd4K ? 1
                                                                                             : 0);
  refreshAmount();

  // The mode's integer value is used as the segment index. Subfolder, sameFolder and fixedFolder
  // must therefore stay 0, 1 and 2, matching the segments added in buildOutputGroup.
  locationPicker_->setSelectedIndex(static_cast<int>(mode));
  nameField_->setVisible(mode == OutputMode::sameFolder);
  codesButton_->setVisible(mode == OutputMode::sameFolder);
  refreshName(example);

  folderButton_->setVisible(mode == OutputMode::fixedFolder);
  if (mode == OutputMode::fixedFolder) {
    const QUrl& folder = queue_.location().folder;
    const QString name = filepath::lastPathComponent(folder);
    const QString shown =
        folderButton_->fontMetrics().elidedText(name, Qt::ElideMiddle, kFolderNameWidth);
    folderButton_->setText(PlainText::actionText(shown));
    folderButton_->setToolTip(PlainText::toolTip(
        kestrune::tr(QStringLiteral("queue.folder_help"), filepath::path(folder))));
  }

  {
    // Without the blocker, setChecked would emit toggled and write the value back into the queue.
    const QSignalBlocker blocker(deleteOriginals_);
    deleteOriginals_->setChecked(queue_.trashOriginals());
  }

  if (FileNameFormatHelp* help = formatHelp()) {
    help->setFormat(nameFormat);
    help->setProfile(queue_.outputProfile());
    help->setExample(source.url, source.date);
    // Resized only while visible, since the help's text may have grown or shrunk.
    if (popover_->isVisible()) popover_->adjustSize();
  }
  // The popover belongs to the name field: it goes when the field goes.
  if (popover_ && popover_->isVisible() && mode != OutputMode::sameFolder) popover_->close();

  // Rows come last because the visibility changes above alter the groups' widths.
  refreshRows();
}

void SettingsBar::refreshName(const QString& example) {
  locationPicker_->setToolTip(
      PlainText::toolTip(SettingsBarRules::outputExplanation(queue_, example)));
  // Left alone while it already holds the template, so typing keeps its cursor.
  const QString text = nameDraft_ ? nameDraft_->templateText() : queue_.nameFormat().templateText();
  if (nameField_->text() != text) nameField_->setText(text);
  nameField_->setToolTip(
      PlainText::toolTip(kestrune::tr(QStringLiteral("queue.name_format_help"), example)));
}

void SettingsBar::refreshAmount() {
  // With H.265 the amount controls are hidden, so nothing is updated.
  if (queue_.format() != OutputFormat::raw) return;
  const std::optional<Preset> preset = queue_.setting().amount.presetValue();
  // A manual amount clears the preset picker to -1.
  amountPicker_->setSelectedIndex(preset ? static_cast<int>(*preset) : -1);
  const QString explanation = SettingsBarRules::presetExplanation(queue_, edition_.amountUnit);
  amountPicker_->setToolTip(explanation);
  amountText_->setToolTip(explanation);
  // The maximum is kept in tenths: 80 tenths gives a slider maximum of 8.0.
  slider_->setMaximum(static_cast<double>(queue_.manualMaximum().tenths) / 10.0);
  // The slider value and its text reflect the current selection of items.
  slider_->setValue(queue_.sliderValue(selection_));
  amountText_->setText(queue_.sliderText(selection_));
}

double SettingsBar::oneRowNeed() const {
  // The design's width, unless this font makes the controls wider still:
  // then the bar wraps before anything is cut off.
  const int controls = formatGroup_->minimumSizeHint().width() + kItemSpacing +
                       outputGroup_->minimumSizeHint().width();
  // For example, a design width of 1150 with controls needing 1200 gives 1200.
  return std::max(oneRowWidth(), static_cast<double>(controls));
}

void SettingsBar::setAvailableWidth(std::optional<double> width) {
  if (width == availableWidth_) return;
  availableWidth_ = width;
  refreshRows();
}

void SettingsBar::refreshRows() {
  // An available width given from outside takes precedence over the bar's own width.
  const bool oneRow = availableWidth_.value_or(width()) >= oneRowNeed();
  // The layout changes only when the threshold is crossed, so repeated resizes on one side do
  // nothing.
  if (oneRow == oneRow_) return;
  oneRow_ = oneRow;
  auto* first = static_cast<QHBoxLayout*>(row1_->layout());
  auto* second = static_cast<QHBoxLayout*>(row2_->layout());
  if (oneRow) {
    second->removeWidget(outputGroup_);
    // In one row the output group goes back to index 1, after the format group and before the
    // stretch.
    first->insertWidget(1, outputGroup_);
  } else {
    first->removeWidget(outputGroup_);
    // Wrapped, it opens the second row, ahead of that row's stretch.
    second->insertWidget(0, outputGroup_);
  }
  row2_->setVisible(!oneRow);
  // The height hint changes between 28 and 64, so the parent layout must ask again.
  updateGeometry();
}

QSize SettingsBar::sizeHint() const {
  const int height = oneRow_ ? kRowHeight : 2 * kRowHeight + kRowSpacing;
  const int controls =
      formatGroup_->sizeHint().width() + kItemSpacing + outputGroup_->sizeHint().width();
  // Rounded up so the fractional design width is never cut short.
  return {std::max(static_cast<int>(std::ceil(oneRowWidth())), controls), height};
}

QSize SettingsBar::minimumSizeHint() const {
  // Never wider than two rows need, whatever the rows are now, so the bar
  // cannot hold the window wide.
  const int height = oneRow_ ? kRowHeight : 2 * kRowHeight + kRowSpacing;
  const int width =
      std::max(formatGroup_->minimumSizeHint().width(), outputGroup_->minimumSizeHint().width());
  return {width, height};
}

bool SettingsBar::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A control changed its size (a longer text, another font).
  if (event->type() == QEvent::LayoutRequest) refreshRows();
  return handled;
}

void SettingsBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new width may cross the one-row threshold.
  refreshRows();
}

void SettingsBar::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The window closed or rebuilt: what was typed is kept.
  commitNameFormat();
}

}  // namespace kestrune
