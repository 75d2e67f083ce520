#include "KestruneApp/windows/PreviewView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "KestruneApp/input/KeyMonitor.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/HoldLabel.h"
#include "KestruneApp/widgets/SegmentedControl.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

QToolButton* textButton(const QString& text, const QString& symbolName, const QString& toolTip,
                        QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setIcon(symbol(symbolName));
  button->setToolTip(toolTip);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Space and Return belong to the preview, not to a focused button.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QFrame* line(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::HLine);
  frame->setFrameShadow(QFrame::Sunken);
  return frame;
}

}  // namespace

PreviewView::PreviewView(PreviewModel* model, ViewSettings* viewSettings,
                         PreviewViewOptions options, QWidget* parent)
    : QWidget(parent), viewSettings_(viewSettings), options_(std::move(options)) {
  setFocusPolicy(Qt::StrongFocus);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* controls = new QVBoxLayout;
  controls->setContentsMargins(16, 16, 16, 16);
  controls->setSpacing(8);
  controls->addLayout(buildTitleRow());
  controls->addLayout(buildFrameRow());
  root->addLayout(controls);
  root->addWidget(line(this));
  canvas_ = new PreviewCanvas(model, options_.embedded, this);
  root->addWidget(canvas_, 1);
  root->addWidget(line(this));
  footer_ = new PreviewFooter(model, options_.embedded, this);
  footer_->setApplyAmount(options_.applyAmount);
  root->addWidget(footer_);
  followKeys();
  setNavigation(options_.navigation);
  setModel(model);
}

// Back, clip navigation, name, the amounts (in a window of its own), view
// and zoom, the switch to the player, Original and New Window.
QHBoxLayout* PreviewView::buildTitleRow() {
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  if (options_.onClose) row->addWidget(buildBackButton());
  navigation_ = new PreviewNavigationControls(this);
  row->addWidget(navigation_);
  clipName_ = new ClipNameLabel(this);
  row->addWidget(clipName_, 1);
  buildPickers(row);
  if (options_.onSwitchMode) {
    player_ = textButton(kestrune::tr("preview.show_player"), "play.rectangle",
                         kestrune::tr("preview.show_player_help"), this);
    connect(player_, &QToolButton::clicked, this, [this] {
      if (auto switchMode = options_.onSwitchMode) switchMode(OutputFormat::hevc);
    });
    row->addWidget(player_);
  }
  row->addStretch(1);
  original_ = new HoldLabel(kestrune::tr("preview.original"), this);
  original_->setToolTip(kestrune::tr("preview.hold_original_help"));
  connect(original_, &HoldLabel::held, this, [this](bool down) {
    if (model_) model_->setShowsOriginal(down);
  });
  row->addWidget(original_);
  if (options_.openInWindow) {
    newWindow_ = textButton(kestrune::tr("preview.new_window"), "rectangle.on.rectangle",
                            kestrune::tr("preview.new_window_help"), this);
    connect(newWindow_, &QToolButton::clicked, this, [this] {
      if (auto open = options_.openInWindow) open();
    });
    row->addWidget(newWindow_);
  }
  return row;
}

QToolButton* PreviewView::buildBackButton() {
  back_ = textButton(kestrune::tr("preview.back"), options_.closeIcon,
                     kestrune::tr("preview.back_help"), this);
  connect(back_, &QToolButton::clicked, this, [this] { later(options_.onClose); });
  return back_;
}

// The amounts to try (in a window of its own), the view and the zoom.
void PreviewView::buildPickers(QHBoxLayout* row) {
  if (!options_.embedded) {
    amountPicker_ = new SegmentedControl(this);
    amountPicker_->setAccessibleName(kestrune::tr("preview.compression"));
    connect(amountPicker_, &SegmentedControl::segmentClicked, this, [this](int index) {
      if (model_ && index >= 0 && index < offered_.size()) model_->setAmount(offered_[index]);
    });
    row->addWidget(amountPicker_);
  }
  modePicker_ = new SegmentedControl(this);
  modePicker_->setAccessibleName(kestrune::tr("preview.view"));
  modePicker_->addSegment(kestrune::tr("preview.split"));
  modePicker_->addSegment(kestrune::tr("preview.difference"));
  connect(modePicker_, &SegmentedControl::segmentClicked, this, [this](int index) {
    if (model_) model_->setMode(index == 1 ? PreviewModel::Mode::sigma : PreviewModel::Mode::split);
  });
  row->addWidget(modePicker_);
  zoomPicker_ = new ZoomPicker(this);
  connect(zoomPicker_, &ZoomPicker::zoomChosen, this, [this](const PreviewZoom& zoom) {
    if (model_) model_->setZoom(zoom);
  });
  row->addWidget(zoomPicker_);
}

// "Frame", the frame slider and the frame number or timecode.
QHBoxLayout* PreviewView::buildFrameRow() {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* frameTitle = new QLabel(kestrune::tr("preview.frame"), this);
  frameTitle->setForegroundRole(QPalette::PlaceholderText);
  row->addWidget(frameTitle);
  frameSlider_ = new QSlider(Qt::Horizontal, this);
  frameSlider_->setFocusPolicy(Qt::NoFocus);
  connect(frameSlider_, &QSlider::valueChanged, this, [this](int value) {
    if (model_ && model_->frame() != value) model_->setFrame(value);
  });
  row->addWidget(frameSlider_, 1);
  frameLabel_ = new FrameLabel(this);
  row->addWidget(frameLabel_);
  return row;
}

// The preview keys, Space held for the original, and the timecode preference.
void PreviewView::followKeys() {
  // The original stays while Space is down, whatever X11's repeat pairs say.
  spaceHold_ = new HeldKey(this, options_.clock);
  connect(spaceHold_, &HeldKey::ended, this, [this] {
    if (model_) model_->setShowsOriginal(false);
  });
  keys_ = KeyMonitor::installPreviewKeys(
      this, [this](const PreviewKeyEvent& key) { return handleKey(key); });
  if (viewSettings_) {
    connect(viewSettings_, &ViewSettings::showsTimecodeChanged, this, &PreviewView::syncFrame);
  }
}

PreviewView::~PreviewView() = default;

void PreviewView::setModel(PreviewModel* model) {
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  model_ = model;
  canvas_->setModel(model);
  footer_->setModel(model);
  if (model_) {
    auto on = [this](auto signal, auto slot) {
      connections_.append(connect(model_, signal, this, slot));
    };
    on(&PreviewModel::amountChanged, &PreviewView::syncAmount);
    on(&PreviewModel::modeChanged, &PreviewView::syncMode);
    on(&PreviewModel::zoomChanged, &PreviewView::syncZoom);
    on(&PreviewModel::viewSizeChanged, &PreviewView::syncZoom);
    on(&PreviewModel::frameChanged, &PreviewView::syncFrame);
    on(&PreviewModel::frameCountChanged, &PreviewView::syncFrame);
    on(&PreviewModel::startTimecodeChanged, &PreviewView::syncFrame);
    // What must be rendered changed: the model decides whether to render now.
    connections_.append(
        connect(model_, &PreviewModel::requestChanged, model_, &PreviewModel::refresh));
  }
  syncAll();
  if (model_ && isVisible()) model_->refresh();
}

void PreviewView::later(const std::function<void()>& action) {
  // From the event loop: the action may replace this view's model or free
  // the view itself, which must not happen inside its own key or click
  // handling.
  if (action) QTimer::singleShot(0, this, action);
}

void PreviewView::setCloseIcon(const QString& symbolName) {
  options_.closeIcon = symbolName;
  if (back_) back_->setIcon(symbol(symbolName));
}

void PreviewView::setNavigation(std::optional<PreviewNavigation> navigation) {
  options_.navigation = std::move(navigation);
  navigation_->setVisible(options_.navigation.has_value());
  if (options_.navigation) navigation_->setNavigation(*options_.navigation);
}

void PreviewView::setApplyAmount(PreviewFooter::ApplyAmount apply) {
  options_.applyAmount = apply;
  footer_->setApplyAmount(std::move(apply));
}

void PreviewView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!hasFocus() && !(focusWidget() && isAncestorOf(focusWidget())))
    setFocus(Qt::OtherFocusReason);
  if (model_) model_->refresh();
}

void PreviewView::releaseSpace() {
  // A release may be half of a repeat pair: the hold decides when it stands.
  if (spaceHold_->isDown()) {
    spaceHold_->release();
  } else if (model_) {
    model_->setShowsOriginal(false);
  }
}

void PreviewView::keyPressEvent(QKeyEvent* event) {
  // The monitor takes the first press of Space; its auto-repeats come here,
  // and must not reach anything else.
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    spaceHold_->press();
    if (model_) model_->setShowsOriginal(true);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PreviewView::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    if (!event->isAutoRepeat()) releaseSpace();
    event->accept();
    return;
  }
  QWidget::keyReleaseEvent(event);
}

bool PreviewView::handleKey(const PreviewKeyEvent& event) {
  switch (event.key) {
    case PreviewKey::zoomIn:
      if (model_) model_->zoomIn();
      return true;
    case PreviewKey::zoomOut:
      if (model_) model_->zoomOut();
      return true;
    case PreviewKey::fit:
      if (model_) model_->setZoom(PreviewZoom::fit());
      return true;
    case PreviewKey::previousClip:
      if (options_.navigation) later(options_.navigation->previous);
      return true;
    case PreviewKey::nextClip:
      if (options_.navigation) later(options_.navigation->next);
      return true;
    case PreviewKey::playBackward:
    case PreviewKey::pause:
    case PreviewKey::playForward:
    case PreviewKey::togglePlay:
    case PreviewKey::showCompressor: return false;
    case PreviewKey::showPlayer:
      if (!options_.onSwitchMode) return false;
      {
        auto switchMode = options_.onSwitchMode;
        switchMode(OutputFormat::hevc);
      }
      return true;
    case PreviewKey::stepBackward:
      if (model_) model_->step(-1);
      return true;
    case PreviewKey::stepForward:
      if (model_) model_->step(1);
      return true;
    case PreviewKey::toggleTimecode: toggleTimecode(); return true;
    case PreviewKey::spaceDown:
      spaceHold_->press();
      if (model_) model_->setShowsOriginal(true);
      return true;
    case PreviewKey::spaceUp: releaseSpace(); return true;
    case PreviewKey::apply: {
      QPushButton* apply = footer_->applyButton();
      if (!apply || !apply->isEnabled()) return false;
      apply->click();
      return true;
    }
    case PreviewKey::close:
      if (!back_ || !back_->isEnabled()) return false;
      back_->click();
      return true;
  }
  return false;
}

QList<CompressionAmount> PreviewView::amounts(const CompressionAmount& current) {
  QList<CompressionAmount> list;
  for (Preset p : EnumCases<Preset>::values) list.append(CompressionAmount::preset(p));
  if (current.isManual()) list.append(current);
  return list;
}

QString PreviewView::amountName(const CompressionAmount& amount) {
  if (auto preset = amount.presetValue()) return displayName(*preset);
  const BppTarget target = *amount.manualTarget();
  const bool sigma = ProductConfig::current().amountUnit == AmountUnit::sigma;
  return QString::asprintf("%.1f", double(target.tenths) / 10.0) +
         (sigma ? QStringLiteral(" σ") : QStringLiteral(" bpp"));
}

bool PreviewView::showsTimecode() const {
  return viewSettings_ ? viewSettings_->showsTimecode() : localShowsTimecode_;
}

void PreviewView::toggleTimecode() {
  if (viewSettings_) {
    viewSettings_->setShowsTimecode(!viewSettings_->showsTimecode());
  } else {
    localShowsTimecode_ = !localShowsTimecode_;
    syncFrame();
  }
}

void PreviewView::syncAll() {
  clipName_->setClip(model_ ? model_->clip() : QUrl());
  syncAmount();
  syncMode();
  syncZoom();
  syncFrame();
}

void PreviewView::syncAmount() {
  if (!amountPicker_ || !model_) return;
  const QList<CompressionAmount> now = amounts(model_->amount());
  if (now != offered_) {
    // Rebuilt only when the manual entry comes or goes or changes.
    offered_ = now;
    while (amountPicker_->count() < offered_.size()) amountPicker_->addSegment({});
    for (int i = 0; i < amountPicker_->count(); ++i) {
      const bool used = i < offered_.size();
      amountPicker_->button(i)->setVisible(used);
      if (used) amountPicker_->setSegmentText(i, amountName(offered_[i]));
    }
  }
  amountPicker_->setSelectedIndex(static_cast<int>(offered_.indexOf(model_->amount())));
}

void PreviewView::syncMode() {
  if (!model_) return;
  modePicker_->setSelectedIndex(model_->mode() == PreviewModel::Mode::sigma ? 1 : 0);
}

void PreviewView::syncZoom() {
  if (!model_) return;
  zoomPicker_->setFitPercent(model_->viewport().percent);
  zoomPicker_->setZoom(model_->zoom());
}

void PreviewView::syncFrame() {
  if (!model_) return;
  {
    const QSignalBlocker block(frameSlider_);
    const qint64 top = std::max<qint64>(model_->frameCount() - 1, 1);
    frameSlider_->setRange(0, static_cast<int>(std::min<qint64>(top, INT_MAX)));
    frameSlider_->setValue(static_cast<int>(std::min<qint64>(model_->frame(), INT_MAX)));
  }
  frameLabel_->setState(model_->frame(), model_->frameCount(), model_->timecode(), showsTimecode());
}

}  // namespace kestrune
