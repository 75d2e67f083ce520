/*
 * Builds the player's transport row and keeps it in step with a DevelopPreviewModel. The buttons
 * call the model's play, pause and setPlaybackRate. The model's changed signal drives sync, which
 * rewrites the rate label and swaps the play/pause icon and help. rateText depends only on its
 * arguments, so the label text can be tested alone.
 */
#include "KestruneApp/widgets/TransportControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <cmath>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

QString TransportControls::rateText(int rate, std::optional<double> renderedFPS) {
  if (rate == 0) return kestrune::tr("preview.frame");
  QString text = rate > 0 ? QStringLiteral("\u25B6\uFE0E") : QStringLiteral("\u25C0\uFE0E");
  // Casting before std::abs keeps the absolute value defined even for the smallest int.
  text += QLatin1Char(' ') + QString::number(std::abs(static_cast<long long>(rate))) +
          QStringLiteral("\u00D7");
  // The drawing rate is appended only when it is positive and finite: rate 2 with 23.6 gives "▶︎
  // 2×（24 fps）", while zero, NaN or none leave "▶︎ 2×". The 1e9 cap keeps the cast to long long in
  // range.
  if (renderedFPS && *renderedFPS > 0 && std::isfinite(*renderedFPS)) {
    const double fps = std::min(std::round(*renderedFPS), 1e9);
    text += QStringLiteral("\uFF08") + QString::number(static_cast<long long>(fps)) +
            QStringLiteral(" fps\uFF09");
  }
  return text;
}

namespace {

QToolButton* transportButton(QWidget* parent, const QString& symbolName) {
  auto* b = new QToolButton(parent);
  b->setIcon(symbol(symbolName));
  // With NoFocus, a click does not take keyboard focus away from the rest of the window.
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoRaise(false);
  b->setIconSize(QSize(14, 14));
  return b;
}

}  // namespace

TransportControls::TransportControls(DevelopPreviewModel* model, QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  backward_ = transportButton(this, "backward.fill");
  backward_->setToolTip(PlainText::toolTip(kestrune::tr("develop.play_backward_help")));
  playPause_ = transportButton(this, "play.fill");
  forward_ = transportButton(this, "forward.fill");
  forward_->setToolTip(PlainText::toolTip(kestrune::tr("develop.play_forward_help")));
  rate_ = new QLabel(this);
  rate_->setTextFormat(Qt::PlainText);
  // A fixed width keeps the row from shifting as the label's text changes length.
  rate_->setFixedWidth(96);
  rate_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  rate_->setToolTip(PlainText::toolTip(kestrune::tr("develop.rate_help")));
  rate_->setForegroundRole(QPalette::PlaceholderText);
  row->addWidget(backward_);
  row->addWidget(playPause_);
  row->addWidget(forward_);
  row->addWidget(rate_);

  // model_ is a QPointer, so these handlers do nothing once the model has been destroyed.
  connect(backward_, &QToolButton::clicked, this, [this] {
    if (model_) model_->play(-1);
  });
  connect(forward_, &QToolButton::clicked, this, [this] {
    if (model_) model_->play(1);
  });
  // Play resumes forward at 1×, whatever direction played last.
  connect(playPause_, &QToolButton::clicked, this, [this] {
    if (!model_) return;
    if (model_->playbackRate() != 0)
      model_->pause();
    else
      model_->setPlaybackRate(1);
  });
  if (model_) connect(model_, &DevelopPreviewModel::changed, this, &TransportControls::sync);
  sync();
}

void TransportControls::sync() {
  const int rate = model_ ? model_->playbackRate() : 0;
  const auto fps = model_ ? model_->renderedFPS() : std::nullopt;
  rate_->setText(rateText(rate, fps));
  // The icon and help change only when playback starts or stops. The initial -1000 in shownRate_
  // makes the first sync set them.
  if ((rate != 0) != (shownRate_ != 0) || shownRate_ == -1000) {
    playPause_->setIcon(symbol(rate != 0 ? "pause.fill" : "play.fill"));
    playPause_->setToolTip(
        PlainText::toolTip(kestrune::tr(rate != 0 ? "develop.pause_help" : "develop.play_help")));
  }
  shownRate_ = rate;
}

}  // namespace kestrune
