#include "KestruneApp/windows/DevelopPreviewView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "KestruneApp/input/HeldKey.h"
#include "KestruneApp/input/KeyMonitor.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/widgets/DevelopCanvas.h"
#include "KestruneApp/widgets/PreviewCanvas.h"
#include "KestruneApp/widgets/TransportControls.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

QToolButton* barButton(QWidget* parent, const QString& text, const QString& symbolName,
                       const QString& help) {
  auto* b = new QToolButton(parent);
  b->setText(PlainText::actionText(text));
  b->setIcon(symbol(symbolName));
  b->setToolButtonStyle(text.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoRaise(true);
  if (!help.isEmpty()) b->setToolTip(PlainText::toolTip(help));
  return b;
}

}  // namespace

// --- Canvas -------------------------------------------------------------------

DevelopPreviewView::DevelopPreviewView(DevelopPreviewModel* model, AdjustmentsBinding* adjustments,
                                       bool embedded, std::optional<DevelopNavigation> navigation,
                                       Actions actions, ViewSettings* viewSettings, QWidget* parent)
    : QWidget(parent),
      model_(model),
      adjustments_(adjustments),
      navigation_(std::move(navigation)),
      actions_(std::move(actions)),
      viewSettings_(viewSettings) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(buildControls());
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  outer->addWidget(divider);
  outer->addLayout(buildBody(embedded), 1);
  follow();
}

QWidget* DevelopPreviewView::buildControls() {
  auto* controls = new QWidget(this);
  auto* column = new QVBoxLayout(controls);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);
  column->addLayout(buildTitleRow(controls));
  column->addLayout(buildTransportRow(controls));
  return controls;
}

// Back, clip navigation, name, zoom, the switch to the compressor, View
// Assist and New Window.
QHBoxLayout* DevelopPreviewView::buildTitleRow(QWidget* controls) {
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  if (actions_.onClose) row->addWidget(buildBackButton(controls));
  row->addWidget(buildNavigation(controls));

  auto* clipName = new ClipNameLabel(controls);
  clipName->setClip(model_ ? model_->clip() : QUrl());
  clipName_ = clipName;
  row->addWidget(clipName_, 1);

  auto* zoom = new ZoomPicker(controls);
  zoom->setFocusPolicy(Qt::NoFocus);
  zoom_ = zoom;
  row->addWidget(zoom_);
  connect(zoom, &ZoomPicker::zoomChosen, this, [this](const PreviewZoom& chosen) {
    if (model_) model_->setZoom(chosen);
  });

  if (actions_.onSwitchMode) {
    compressor_ = barButton(controls, kestrune::tr("preview.show_compare"), "rectangle.split.2x1",
                            kestrune::tr("preview.show_compare_help"));
    connect(compressor_, &QToolButton::clicked, this, [this] {
      if (actions_.onSwitchMode) actions_.onSwitchMode(OutputFormat::raw);
    });
    row->addWidget(compressor_);
  }
  viewAssist_ = new QCheckBox(PlainText::actionText(kestrune::tr("develop.view_assist")), controls);
  viewAssist_->setFocusPolicy(Qt::NoFocus);
  viewAssist_->setToolTip(PlainText::toolTip(kestrune::tr("develop.view709_help")));
  connect(viewAssist_, &QCheckBox::clicked, this, [this](bool on) {
    if (model_) model_->setView709(on);
  });
  row->addWidget(viewAssist_);
  row->addStretch(1);
  if (actions_.openInWindow) {
    newWindow_ = barButton(controls, kestrune::tr("preview.new_window"), "rectangle.on.rectangle",
                           kestrune::tr("preview.open_in_new_window"));
    connect(newWindow_, &QToolButton::clicked, this, [this] {
      if (actions_.openInWindow) actions_.openInWindow();
    });
    row->addWidget(newWindow_);
  }
  return row;
}

QToolButton* DevelopPreviewView::buildBackButton(QWidget* controls) {
  back_ = barButton(controls, kestrune::tr("preview.back"), actions_.closeIcon,
                    kestrune::tr("preview.back_help"));
  connect(back_, &QToolButton::clicked, this, [this] {
    if (actions_.onClose) actions_.onClose();
  });
  return back_;
}

// ‹ › and the clip's place among the queue's clips.
QWidget* DevelopPreviewView::buildNavigation(QWidget* controls) {
  navigationBox_ = new QWidget(controls);
  auto* nav = new QHBoxLayout(navigationBox_);
  nav->setContentsMargins(0, 0, 0, 0);
  nav->setSpacing(4);
  previous_ = barButton(navigationBox_, {}, "chevron.left", kestrune::tr("preview.previous_clip"));
  next_ = barButton(navigationBox_, {}, "chevron.right", kestrune::tr("preview.next_clip"));
  position_ = new QLabel(navigationBox_);
  position_->setTextFormat(Qt::PlainText);
  position_->setForegroundRole(QPalette::PlaceholderText);
  nav->addWidget(previous_);
  nav->addWidget(next_);
  nav->addWidget(position_);
  connect(previous_, &QToolButton::clicked, this, [this] { handleKey(PreviewKey::previousClip); });
  connect(next_, &QToolButton::clicked, this, [this] { handleKey(PreviewKey::nextClip); });
  return navigationBox_;
}

// Transport, frame slider and frame label.
QHBoxLayout* DevelopPreviewView::buildTransportRow(QWidget* controls) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  transport_ = new TransportControls(model_, controls);
  slider_ = new QSlider(Qt::Horizontal, controls);
  slider_->setFocusPolicy(Qt::NoFocus);
  frameLabel_ = new FrameLabel(controls);
  row->addWidget(transport_);
  row->addWidget(slider_, 1);
  row->addWidget(frameLabel_);
  connect(slider_, &QSlider::sliderPressed, this, [this] {
    if (model_) model_->pause();
  });
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    if (syncing_ || !model_) return;
    if (value != model_->frame()) model_->setFrame(value);
  });
  return row;
}

// The canvas, and the adjustments panel at its right.
QHBoxLayout* DevelopPreviewView::buildBody(bool embedded) {
  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  canvas_ = new DevelopCanvas(model_, adjustments_, embedded, this);
  auto* side = new QFrame(this);
  side->setFrameShape(QFrame::VLine);
  side->setFrameShadow(QFrame::Sunken);
  panel_ = new AdjustmentsPanel(model_, adjustments_, actions_.onApply, this);
  body->addWidget(canvas_, 1);
  body->addWidget(side);
  body->addWidget(panel_);
  return body;
}

// The preview keys, the model, the adjustments and the timecode preference.
void DevelopPreviewView::follow() {
  spaceHold_ = new HeldKey(this);
  keys_ = KeyMonitor::installPreviewKeys(
      this, [this](const PreviewKeyEvent& event) { return handleKey(event.key); });

  if (model_)
    connect(model_, &DevelopPreviewModel::changed, this, [this] {
      sync();
      publish(false);
    });
  if (adjustments_)
    connect(adjustments_, &AdjustmentsBinding::changed, this, [this] {
      sync();
      publish(false);
    });
  if (viewSettings_)
    connect(viewSettings_, &ViewSettings::showsTimecodeChanged, this, &DevelopPreviewView::sync);
  sync();
}

DevelopPreviewView::~DevelopPreviewView() = default;

void DevelopPreviewView::setNavigation(std::optional<DevelopNavigation> navigation) {
  navigation_ = std::move(navigation);
  sync();
}

void DevelopPreviewView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  publish(!published_);
}

void DevelopPreviewView::publish(bool force) {
  if (!model_ || !adjustments_ || model_->isDetached()) return;
  const auto request = model_->request(adjustments_->get());
  // Equality ignores the prefetch hint, so playback's own requests are not
  // replaced by an equal one without it.
  if (!force && published_ && model_->wanted() == request) return;
  published_ = true;
  model_->setWanted(request);
  model_->refresh();
}

bool DevelopPreviewView::isLogCurve() const {
  if (!model_ || !adjustments_) return false;
  return isLog(adjustments_->get().outputFor(model_->info().codec));
}

QString DevelopPreviewView::badgeText() const {
  if (!model_ || !adjustments_) return {};
  const QString name = displayName(adjustments_->get().outputFor(model_->info().codec));
  if (isLogCurve() && model_->view709()) return kestrune::tr("develop.view_assist_badge", name);
  return name;
}

bool DevelopPreviewView::showsTimecode() const {
  return viewSettings_ ? viewSettings_->showsTimecode() : localShowsTimecode_;
}

void DevelopPreviewView::setShowsTimecode(bool shows) {
  if (viewSettings_)
    viewSettings_->setShowsTimecode(shows);
  else
    localShowsTimecode_ = shows;
  sync();
}

void DevelopPreviewView::sync() {
  if (!model_) return;
  syncing_ = true;
  navigationBox_->setVisible(navigation_.has_value());
  if (navigation_) {
    previous_->setEnabled(bool(navigation_->previous));
    next_->setEnabled(bool(navigation_->next));
    position_->setText(QString::number(navigation_->position) + QStringLiteral("\uFF0F") +
                       QString::number(navigation_->count));
  }
  auto* zoom = static_cast<ZoomPicker*>(zoom_);
  zoom->setFitPercent(model_->viewport().percent);
  zoom->setZoom(model_->zoom());

  viewAssist_->setVisible(isLogCurve());
  viewAssist_->setChecked(model_->view709());

  const qint64 frames = model_->info().frames;
  slider_->setRange(0, frames < 3 ? 1 : int(std::min<qint64>(frames - 1, INT_MAX)));
  if (!slider_->isSliderDown()) slider_->setValue(int(model_->frame()));
  static_cast<FrameLabel*>(frameLabel_)
      ->setState(model_->frame(), frames, model_->timecode(), showsTimecode());
  canvas_->badge()->setText(badgeText());
  canvas_->sync();
  syncing_ = false;
}

bool DevelopPreviewView::handleKey(PreviewKey key) {
  if (key == PreviewKey::close) {
    if (!back_ || !back_->isEnabled()) return false;
    back_->click();  // its host deletes the player later
    return true;
  }
  if (!model_) return false;
  switch (key) {
    case PreviewKey::zoomIn: model_->zoomIn(); return true;
    case PreviewKey::zoomOut: model_->zoomOut(); return true;
    case PreviewKey::fit: model_->setZoom(PreviewZoom::fit()); return true;
    case PreviewKey::previousClip:
      if (navigation_ && navigation_->previous) {
        auto previous = navigation_->previous;  // may replace this view's navigation
        previous();
      }
      return true;
    case PreviewKey::nextClip:
      if (navigation_ && navigation_->next) {
        auto next = navigation_->next;
        next();
      }
      return true;
    case PreviewKey::playBackward: model_->play(-1); return true;
    case PreviewKey::pause: model_->pause(); return true;
    case PreviewKey::playForward: model_->play(1); return true;
    case PreviewKey::spaceDown:
      // The press of an X11 repeat pair is no new press.
      if (!spaceHold_->press()) return true;
      [[fallthrough]];
    case PreviewKey::togglePlay:
      if (model_->playbackRate() != 0)
        model_->pause();
      else
        model_->setPlaybackRate(1);
      return true;
    case PreviewKey::spaceUp: spaceHold_->release(); return true;
    case PreviewKey::showPlayer: return false;
    case PreviewKey::showCompressor:
      if (!actions_.onSwitchMode) return false;
      actions_.onSwitchMode(OutputFormat::raw);
      return true;
    case PreviewKey::stepBackward: model_->step(-1); return true;
    case PreviewKey::stepForward: model_->step(1); return true;
    case PreviewKey::toggleTimecode: setShowsTimecode(!showsTimecode()); return true;
    case PreviewKey::apply: {
      QPushButton* apply = panel_ ? panel_->applyButton() : nullptr;
      if (!apply || !apply->isEnabled()) return false;
      apply->click();  // may close the player; its host deletes it later
      return true;
    }
    case PreviewKey::close: return false;  // above
  }
  return false;
}

}  // namespace kestrune
