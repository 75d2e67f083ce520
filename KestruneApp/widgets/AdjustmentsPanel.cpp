/*
 * A fixed-width scrolling panel of develop controls for one clip. build creates every widget once;
 * sync reads the preview model (as-shot values, codec, loading error, eyedropper state) and the
 * binding's ClipAdjustments, then sets each control's visibility, value and enabled state with
 * syncing_ set so the controls' own signals do not write back. User actions go through edit, which
 * copies the binding's adjustments, changes one field and sets them back; the binding's changed
 * signal then calls sync again. A read-only caption from the binding disables every control, and
 * with no model or no binding sync does nothing.
 */
#include "KestruneApp/widgets/AdjustmentsPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "KestruneApp/platform/FileChoosers.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/AdjustmentRow.h"
#include "KestruneApp/widgets/SegmentedControl.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

// Used for the white balance warning's icon and text.
const QColor kOrange(255, 149, 0);

QLabel* secondaryLabel(QWidget* parent, const QString& text = {}) {
  auto* label = PlainText::setLabel(new QLabel(parent), text);
  label->setWordWrap(true);
  // The placeholder role gives secondary labels the dimmer text colour.
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QLabel* captionLabel(QWidget* parent, const QString& text = {}) {
  auto* label = secondaryLabel(parent, text);
  QFont f = label->font();
  // Captions are 85 percent of the label's own point size.
  f.setPointSizeF(f.pointSizeF() * 0.85);
  label->setFont(f);
  return label;
}

QProgressBar* spinner(QWidget* parent, int size) {
  auto* bar = new QProgressBar(parent);
  // A 0 to 0 range makes the bar an indeterminate busy indicator; size 16 gives a 48 by 10 bar.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(size * 3, size / 2 + 2);
  return bar;
}

QWidget* labeledRow(QWidget* parent, const QString& label, QWidget* control) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(PlainText::setLabel(new QLabel(row), label));
  h->addStretch(1);
  // The control is moved into the row and given the same 96-pixel width as every other labelled
  // row.
  control->setParent(row);
  control->setFixedWidth(96);
  // Space and Return stay with the player's keys.
  control->setFocusPolicy(Qt::NoFocus);
  h->addWidget(control);
  return row;
}

}  // namespace

AdjustmentsPanel::AdjustmentsPanel(DevelopPreviewModel* model, AdjustmentsBinding* binding,
                                   std::function<void()> onApply, QWidget* parent)
    : QScrollArea(parent), model_(model), binding_(binding), onApply_(std::move(onApply)) {
  setFixedWidth(kWidth);
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  build();
  // Model and binding may each be null, in which case their signal is not connected.
  if (model_) connect(model_, &DevelopPreviewModel::changed, this, &AdjustmentsPanel::sync);
  if (binding_) connect(binding_, &AdjustmentsBinding::changed, this, &AdjustmentsPanel::sync);
  // The first sync sets everything before the panel is shown.
  sync();
}

// The box's layout is a vertical column with the header first, so callers add their controls under
// it through layout(); trailing is moved into the header and header, if given, receives it.
QWidget* AdjustmentsPanel::group(QWidget* parent, const QString& title, QWidget* trailing,
                                 QWidget** header) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* head = new QWidget(box);
  auto* h = new QHBoxLayout(head);
  h->setContentsMargins(0, 0, 0, 0);
  auto* titleLabel = PlainText::setLabel(new QLabel(head), title);
  QFont f = titleLabel->font();
  f.setBold(true);
  titleLabel->setFont(f);
  h->addWidget(titleLabel);
  h->addStretch(1);
  if (trailing) {
    trailing->setParent(head);
    h->addWidget(trailing);
  }
  column->addWidget(head);
  if (header) *header = head;
  return box;
}

void AdjustmentsPanel::build() {
  QVBoxLayout* body = buildFrame();
  buildOutputGroup(body);
  buildWhiteBalanceGroup(body);
  buildRec709Group(body);
  buildColourGroup(body);
  // Must run after the white balance and colour groups, which create the four rows it connects.
  bindSliderRows();
  buildLUTGroup(body);
  buildFooter(body);
  // Set last, once the content is complete; with a resizable widget the content follows the
  // viewport's width.
  setWidget(content_);
}

// The loading line and spinner above the body, and the body's captions;
// returns the body's column.
QVBoxLayout* AdjustmentsPanel::buildFrame() {
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);

  loadingLabel_ = secondaryLabel(content_);
  loadingSpinner_ = spinner(content_, 16);
  column->addWidget(loadingLabel_);
  column->addWidget(loadingSpinner_);

  body_ = new QWidget(content_);
  auto* body = new QVBoxLayout(body_);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(16);
  column->addWidget(body_);
  column->addStretch(1);

  readOnlyCaption_ = captionLabel(body_);
  body->addWidget(readOnlyCaption_);
  estimateNote_ = captionLabel(body_, kestrune::tr("develop.estimate_note_crm"));
  body->addWidget(estimateNote_);
  return body;
}

void AdjustmentsPanel::buildOutputGroup(QVBoxLayout* body) {
  // Made without a parent and moved into the group once the group exists.
  outputPicker_ = new SegmentedControl;
  outputGroup_ = group(body_, kestrune::tr("develop.output"), nullptr, nullptr);
  outputPicker_->setParent(outputGroup_);
  outputGroup_->layout()->addWidget(outputPicker_);
  body->addWidget(outputGroup_);
  connect(outputPicker_, &SegmentedControl::segmentClicked, this, [this](int index) {
    if (syncing_ || !model_) return;
    // Segment indexes follow choices(codec) in order, the same list sync uses to create the
    // segments.
    const auto offered = choices(model_->info().codec);
    if (index < 0 || index >= offered.size()) return;
    edit([&](ClipAdjustments& a) { a.output = offered[index]; });
  });
}

// White balance and exposure, with the eyedropper.
void AdjustmentsPanel::buildWhiteBalanceGroup(QVBoxLayout* body) {
  QWidget* trailing = buildEyedropper();
  whiteBalanceGroup_ =
      group(body_, kestrune::tr("develop.white_balance_exposure"), trailing, nullptr);
  auto* wb = static_cast<QVBoxLayout*>(whiteBalanceGroup_->layout());
  // sync's setChecked also fires toggled; syncing_ keeps that from reaching the model.
  connect(eyedropper_, &QToolButton::toggled, this, [this](bool on) {
    if (!syncing_ && model_) model_->setPickingWhiteBalance(on);
  });
  buildWarningLine(wb);
  buildIsoRow(wb);
  buildWhiteBalanceRows(wb);
  body->addWidget(whiteBalanceGroup_);
}

// The measuring spinner and the eyedropper, for the group's header.
QWidget* AdjustmentsPanel::buildEyedropper() {
  auto* trailing = new QWidget;
  auto* th = new QHBoxLayout(trailing);
  th->setContentsMargins(0, 0, 0, 0);
  eyedropper_ = new QToolButton(trailing);
  eyedropper_->setCheckable(true);
  eyedropper_->setIcon(symbol("eyedropper"));
  eyedropper_->setFocusPolicy(Qt::NoFocus);
  eyedropper_->setToolTip(PlainText::toolTip(kestrune::tr("develop.white_balance_picker_help")));
  measuringSpinner_ = spinner(trailing, 10);
  th->addWidget(measuringSpinner_);
  th->addWidget(eyedropper_);
  return trailing;
}

void AdjustmentsPanel::buildWarningLine(QVBoxLayout* wb) {
  warningLine_ = new QWidget(whiteBalanceGroup_);
  auto* wl = new QHBoxLayout(warningLine_);
  wl->setContentsMargins(0, 0, 0, 0);
  auto* warnIcon = new QLabel(warningLine_);
  warnIcon->setPixmap(tintedSymbol("exclamationmark.triangle.fill", kOrange).pixmap(14, 14));
  warningText_ = captionLabel(warningLine_);
  QPalette orange = warningText_->palette();
  orange.setColor(QPalette::WindowText, kOrange);
  orange.setColor(QPalette::PlaceholderText, kOrange);
  warningText_->setPalette(orange);
  wl->addWidget(warnIcon, 0, Qt::AlignTop);
  wl->addWidget(warningText_, 1);
  wb->addWidget(warningLine_);
}

void AdjustmentsPanel::buildIsoRow(QVBoxLayout* wb) {
  isoPicker_ = new QComboBox;
  isoRow_ = labeledRow(whiteBalanceGroup_, QStringLiteral("ISO"), isoPicker_);
  wb->addWidget(isoRow_);
  // Items match isoValues_ one for one, since sync rebuilds both together.
  connect(isoPicker_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && index < isoValues_.size())
      edit([&](ClipAdjustments& a) { a.iso = isoValues_[index]; });
  });
}

void AdjustmentsPanel::buildWhiteBalanceRows(QVBoxLayout* wb) {
  // Steps: 50 K for temperature, 1 for tint, 0.1 EV for exposure.
  temperature_ =
      new AdjustmentRow(kestrune::tr("develop.temperature"), ClipAdjustments::kelvinRange, 50,
                        "%.0f", "K", whiteBalanceGroup_);
  tint_ = new AdjustmentRow(kestrune::tr("develop.tint"), ClipAdjustments::tintRange, 1, "%.0f", "",
                            whiteBalanceGroup_);
  exposure_ = new AdjustmentRow(kestrune::tr("develop.exposure"), ClipAdjustments::exposureRange,
                                0.1, "%+.1f", "EV", whiteBalanceGroup_);
  wb->addWidget(temperature_);
  wb->addWidget(tint_);
  wb->addWidget(exposure_);
}

void AdjustmentsPanel::buildRec709Group(QVBoxLayout* body) {
  rec709Group_ = group(body_, QStringLiteral("Rec.709"), nullptr, nullptr);
  toneMap_ = new QComboBox;
  // Items are added in EnumCases order, and the activated handlers map an index back through the
  // same list.
  for (ToneMap t : EnumCases<ToneMap>::values) toneMap_->addItem(displayName(t));
  rollOff_ = new QComboBox;
  for (RollOff r : EnumCases<RollOff>::values) rollOff_->addItem(displayName(r));
  rec709Group_->layout()->addWidget(labeledRow(rec709Group_, QStringLiteral("Tone Map"), toneMap_));
  rec709Group_->layout()->addWidget(labeledRow(rec709Group_, QStringLiteral("Roll Off"), rollOff_));
  body->addWidget(rec709Group_);
  connect(toneMap_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && index < int(EnumCases<ToneMap>::values.size()))
      edit([&](ClipAdjustments& a) { a.toneMap = EnumCases<ToneMap>::values[index]; });
  });
  connect(rollOff_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && index < int(EnumCases<RollOff>::values.size()))
      edit([&](ClipAdjustments& a) { a.rollOff = EnumCases<RollOff>::values[index]; });
  });
}

// Colour and noise.
void AdjustmentsPanel::buildColourGroup(QVBoxLayout* body) {
  colourGroup_ = group(body_, kestrune::tr("develop.colour_noise"), nullptr, nullptr);
  saturation_ = new AdjustmentRow(kestrune::tr("develop.saturation"),
                                  ClipAdjustments::saturationRange, 0.01, "%.2f", "", colourGroup_);
  chromaNR_ = new QCheckBox(PlainText::actionText(kestrune::tr("develop.chroma_noise_reduction")),
                            colourGroup_);
  chromaNR_->setToolTip(PlainText::toolTip(kestrune::tr("develop.chroma_nr_help")));
  chromaNR_->setFocusPolicy(Qt::NoFocus);
  lens_ = new QCheckBox(PlainText::actionText(kestrune::tr("develop.lens_distortion_correction")),
                        colourGroup_);
  lens_->setFocusPolicy(Qt::NoFocus);
  colourGroup_->layout()->addWidget(saturation_);
  colourGroup_->layout()->addWidget(chromaNR_);
  colourGroup_->layout()->addWidget(lens_);
  body->addWidget(colourGroup_);
  connect(chromaNR_, &QCheckBox::clicked, this,
          [this](bool on) { edit([&](ClipAdjustments& a) { a.chromaNR = on; }); });
  connect(lens_, &QCheckBox::clicked, this,
          [this](bool on) { edit([&](ClipAdjustments& a) { a.lensCorrection = on; }); });
}

// The four slider rows: an edit sets the field, a reset makes it absent.
void AdjustmentsPanel::bindSliderRows() {
  // A pointer to an optional member lets one binding serve all four rows; reset empties the
  // optional, which sync then shows as the as-shot value.
  const auto bindRow = [this](AdjustmentRow* row, std::optional<double> ClipAdjustments::*field) {
    connect(row, &AdjustmentRow::edited, this,
            [this, field](double v) { edit([&](ClipAdjustments& a) { a.*field = v; }); });
    connect(row, &AdjustmentRow::resetRequested, this,
            [this, field] { edit([&](ClipAdjustments& a) { (a.*field).reset(); }); });
  };
  bindRow(temperature_, &ClipAdjustments::kelvin);
  bindRow(tint_, &ClipAdjustments::tint);
  bindRow(exposure_, &ClipAdjustments::exposure);
  bindRow(saturation_, &ClipAdjustments::saturation);
}

void AdjustmentsPanel::buildLUTGroup(QVBoxLayout* body) {
  lutGroup_ = group(body_, QStringLiteral("LUT"), nullptr, nullptr);
  auto* lutRow = new QWidget(lutGroup_);
  auto* lh = new QHBoxLayout(lutRow);
  lh->setContentsMargins(0, 0, 0, 0);
  lh->setSpacing(8);
  lutButton_ = new QPushButton(lutRow);
  lutButton_->setFocusPolicy(Qt::NoFocus);
  lutName_ = new QLabel(lutRow);
  lutName_->setTextFormat(Qt::PlainText);
  lutName_->setMaximumWidth(120);
  lutRemove_ = new QToolButton(lutRow);
  lutRemove_->setIcon(symbol("xmark.circle"));
  lutRemove_->setAutoRaise(true);
  lutRemove_->setFocusPolicy(Qt::NoFocus);
  lutRemove_->setToolTip(PlainText::toolTip(kestrune::tr("develop.remove_lut")));
  lh->addWidget(lutButton_);
  lh->addWidget(lutName_, 1);
  lh->addWidget(lutRemove_);
  lutGroup_->layout()->addWidget(lutRow);
  lutGroup_->layout()->addWidget(captionLabel(lutGroup_, kestrune::tr("develop.lut_help")));
  body->addWidget(lutGroup_);
  connect(lutButton_, &QPushButton::clicked, this, &AdjustmentsPanel::chooseLUT);
  // Removing empties the optional, so no LUT is applied.
  connect(lutRemove_, &QToolButton::clicked, this,
          [this] { edit([](ClipAdjustments& a) { a.lut.reset(); }); });
}

// The divider, then Reset to Camera and (with an apply action) Apply.
void AdjustmentsPanel::buildFooter(QVBoxLayout* body) {
  divider_ = new QFrame(body_);
  divider_->setFrameShape(QFrame::HLine);
  divider_->setFrameShadow(QFrame::Sunken);
  body->addWidget(divider_);

  auto* footer = new QWidget(body_);
  auto* fh = new QHBoxLayout(footer);
  fh->setContentsMargins(0, 0, 0, 0);
  fh->setSpacing(8);
  reset_ = new QPushButton(PlainText::actionText(kestrune::tr("develop.reset_camera")), footer);
  reset_->setFocusPolicy(Qt::NoFocus);
  reset_->setToolTip(PlainText::toolTip(kestrune::tr("develop.reset_to_camera_help")));
  fh->addWidget(reset_);
  fh->addStretch(1);
  connect(reset_, &QPushButton::clicked, this,
          [this] { edit([](ClipAdjustments& a) { a = ClipAdjustments::asShot(); }); });
  // Without an apply callback there is no Apply button and apply_ stays null.
  if (onApply_) buildApplyButton(footer, fh);
  body->addWidget(footer);
}

void AdjustmentsPanel::buildApplyButton(QWidget* footer, QHBoxLayout* fh) {
  apply_ = new QPushButton(PlainText::actionText(kestrune::tr("develop.apply")), footer);
  apply_->setDefault(true);
  apply_->setFocusPolicy(Qt::NoFocus);
  apply_->setToolTip(PlainText::toolTip(kestrune::tr("develop.apply_help")));
  fh->addWidget(apply_);
  // Return presses it too: the player's key monitor, which leaves a Return
  // that ends a field's edit to the field.
  connect(apply_, &QPushButton::clicked, this, [this] {
    if (onApply_) onApply_();
  });
}

void AdjustmentsPanel::edit(const std::function<void(ClipAdjustments&)>& change) {
  // Edits are dropped during sync, without a binding and while read-only. The binding is given the
  // whole changed copy, so one set call carries each edit.
  if (syncing_ || !binding_ || binding_->readOnlyCaption()) return;
  ClipAdjustments a = binding_->get();
  change(a);
  binding_->set(a);
}

void AdjustmentsPanel::chooseLUT() {
  if (!binding_ || binding_->readOnlyCaption()) return;
  // Deleted on close and opened with open(), so this returns at once and the choice arrives
  // through fileSelected.
  auto* dialog = new QFileDialog(window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  FileChoosers::setUp(dialog, FileChoosers::Role::source);
  dialog->setNameFilter(QStringLiteral(".cube (*.cube)"));
  dialog->setLabelText(QFileDialog::Accept, kestrune::tr("develop.choose"));
  dialog->setWindowModality(Qt::WindowModal);
  QPointer<AdjustmentsPanel> self(this);
  connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& file) {
    // The lambda checks the panel still exists before editing, and an empty selection changes
    // nothing.
    if (!self || file.isEmpty()) return;
    self->edit([&](ClipAdjustments& a) { a.lut = QUrl::fromLocalFile(file); });
  });
  dialog->open();
}

void AdjustmentsPanel::sync() {
  if (!model_ || !binding_) return;
  syncing_ = true;
  const auto& shot = model_->asShot();
  const ClipCodec codec = model_->info().codec;
  const ClipAdjustments a = binding_->get();
  const auto locked = binding_->readOnlyCaption();
  const bool editable = !locked.has_value();

  // Before the as-shot values arrive, an error shows only the message and its absence only the
  // spinner; the body shows only once as-shot values exist.
  loadingLabel_->setVisible(!shot && model_->errorMessage());
  if (model_->errorMessage()) loadingLabel_->setText(*model_->errorMessage());
  loadingSpinner_->setVisible(!shot && !model_->errorMessage());
  body_->setVisible(shot.has_value());
  // This early return must clear syncing_ itself, or later user edits would be ignored.
  if (!shot) {
    syncing_ = false;
    return;
  }

  readOnlyCaption_->setVisible(locked.has_value());
  if (locked) readOnlyCaption_->setText(*locked);
  estimateNote_->setVisible(codec == ClipCodec::crm);

  const auto offered = choices(codec);
  const DevelopOutput output = a.output.value_or(defaultOutput(codec));
  // The output picker shows only when the codec offers two or more outputs.
  outputGroup_->setVisible(offered.size() >= 2);
  if (offered.size() >= 2) {
    // The codec is fixed for the model's life: the segments are made once.
    if (outputPicker_->count() == 0)
      for (DevelopOutput o : offered) outputPicker_->addSegment(displayName(o));
    // With no stored output the codec's default is selected; indexOf gives -1 if the output is not
    // offered.
    outputPicker_->setSelectedIndex(int(offered.indexOf(output)));
    outputPicker_->setToolTip(PlainText::toolTip(kestrune::tr(
        codec == ClipCodec::nraw ? "develop.output_help_nraw" : "develop.output_help_r3d")));
    for (int i = 0; i < outputPicker_->count(); ++i) outputPicker_->setSegmentEnabled(i, editable);
  }

  eyedropper_->setChecked(model_->isPickingWhiteBalance());
  eyedropper_->setEnabled(editable);
  // While white balance is being measured, the spinner takes the eyedropper's place.
  eyedropper_->setVisible(!model_->isMeasuringWhiteBalance());
  measuringSpinner_->setVisible(model_->isMeasuringWhiteBalance());
  warningLine_->setVisible(model_->whiteBalanceMessage().has_value());
  if (model_->whiteBalanceMessage()) warningText_->setText(*model_->whiteBalanceMessage());

  isoRow_->setVisible(codec != ClipCodec::crm);
  if (codec != ClipCodec::crm) {
    QList<qint64> values;
    // An as-shot ISO outside the standard list is put first so it stays selectable: an as-shot 640
    // not in the list gives 640 followed by the list.
    const bool listed =
        std::find(ClipAdjustments::isoChoices.begin(), ClipAdjustments::isoChoices.end(),
                  shot->iso) != ClipAdjustments::isoChoices.end();
    if (!listed) values << shot->iso;
    for (int iso : ClipAdjustments::isoChoices) values << iso;
    // The items are rebuilt only when the list changes, not on every sync.
    if (values != isoValues_) {
      isoValues_ = values;
      isoPicker_->clear();
      for (qint64 v : values) isoPicker_->addItem(QString::number(v));
    }
    isoPicker_->setCurrentIndex(int(isoValues_.indexOf(a.iso.value_or(shot->iso))));
    isoRow_->setToolTip(PlainText::toolTip(kestrune::tr("develop.iso_as_shot_help", shot->iso)));
    isoPicker_->setEnabled(editable);
  }

  // An empty field shows the camera's value, marked as-shot; saturation falls back to 1.0.
  temperature_->setValue(a.kelvin.value_or(shot->kelvin), !a.kelvin);
  tint_->setValue(a.tint.value_or(shot->tint), !a.tint);
  exposure_->setValue(a.exposure.value_or(shot->exposure), !a.exposure);
  saturation_->setValue(a.saturation.value_or(1.0), !a.saturation);
  for (AdjustmentRow* row : {temperature_, tint_, exposure_, saturation_})
    row->setEditable(editable);

  rec709Group_->setVisible(codec != ClipCodec::crm && a.output == DevelopOutput::rec709);
  toneMap_->setCurrentIndex(int(a.toneMap.value_or(ToneMap::medium)));
  rollOff_->setCurrentIndex(int(a.rollOff.value_or(RollOff::soft)));
  toneMap_->setEnabled(editable);
  rollOff_->setEnabled(editable);

  chromaNR_->setVisible(codec != ClipCodec::crm);
  chromaNR_->setChecked(a.chromaNR.value_or(false));
  chromaNR_->setEnabled(editable);
  // Lens correction 0 hides the box; with no stored choice it is checked only when the as-shot
  // value is 1.
  lens_->setVisible(shot->lensCorrection != 0);
  lens_->setChecked(a.lensCorrection.value_or(shot->lensCorrection == 1));
  lens_->setEnabled(editable);

  lutGroup_->setVisible(codec != ClipCodec::crm);
  lutButton_->setText(
      PlainText::actionText(kestrune::tr(a.lut ? "develop.replace" : "develop.choose_cube")));
  lutButton_->setEnabled(editable);
  lutName_->setVisible(a.lut.has_value());
  lutRemove_->setVisible(a.lut.has_value());
  lutRemove_->setEnabled(editable);
  if (a.lut) {
    // The local path is used when there is one, otherwise the URL text; the name is cut in the
    // middle to fit 120 pixels, with the full path in the tool tip.
    const QString path = a.lut->toLocalFile().isEmpty() ? a.lut->toString() : a.lut->toLocalFile();
    const QString name = QFileInfo(path).fileName();
    lutName_->setText(lutName_->fontMetrics().elidedText(name, Qt::ElideMiddle, 120));
    lutName_->setToolTip(PlainText::toolTip(path));
  }

  // Reset to Camera works only when editing is allowed and some field differs from the as-shot
  // adjustments.
  reset_->setEnabled(editable && !a.isAsShot());
  syncing_ = false;
}

}  // namespace kestrune
