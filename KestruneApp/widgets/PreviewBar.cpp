#include "KestruneApp/widgets/PreviewBar.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <cmath>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {
namespace {

const QString kSolidus = QStringLiteral("\uFF0F");  // full-width "／"

QFont digitsFont(const QWidget* widget) {
  // Monospaced digits: the fixed system font keeps the numbers from jumping.
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(widget->font().pointSizeF());
  return font;
}

QToolButton* symbolButton(const QString& symbolName, const QString& toolTip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(symbol(symbolName));
  button->setToolTip(toolTip);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

// --- Navigation ---------------------------------------------------------------

PreviewNavigationControls::PreviewNavigationControls(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  previous_ = symbolButton("chevron.left", kestrune::tr("preview.previous_clip"), this);
  next_ = symbolButton("chevron.right", kestrune::tr("preview.next_clip"), this);
  position_ = new QLabel(this);
  position_->setTextFormat(Qt::PlainText);
  position_->setFont(digitsFont(this));
  position_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(previous_);
  layout->addWidget(next_);
  layout->addWidget(position_);
  // The actions are read at click time, so a later setNavigation wins, and
  // run from the event loop, since they may free these buttons.
  connect(previous_, &QToolButton::clicked, this, [this] {
    if (auto action = navigation_.previous) QTimer::singleShot(0, this, action);
  });
  connect(next_, &QToolButton::clicked, this, [this] {
    if (auto action = navigation_.next) QTimer::singleShot(0, this, action);
  });
  setNavigation({});
}

void PreviewNavigationControls::setNavigation(const PreviewNavigation& navigation) {
  navigation_ = navigation;
  previous_->setEnabled(bool(navigation_.previous));
  next_->setEnabled(bool(navigation_.next));
  position_->setText(positionText());
}

QString PreviewNavigationControls::positionText() const {
  return QString::number(navigation_.position) + kSolidus + QString::number(navigation_.count);
}

// --- Clip name ------------------------------------------------------------------

ClipNameLabel::ClipNameLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(digitsFont(this));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ClipNameLabel::setClip(const QUrl& clip) {
  fileName_ = clip.fileName();
  const QString path = clip.isLocalFile() ? clip.toLocalFile() : clip.toString();
  setToolTip(PlainText::toolTip(path));
  setAccessibleName(kestrune::tr("preview.clip", fileName_));
  setText(fileName_);
  updateGeometry();
}

QSize ClipNameLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(fileName_) + 2, QLabel::sizeHint().height()};
}

QSize ClipNameLabel::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  return {std::min(sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("M…M")) + 2),
          QLabel::minimumSizeHint().height()};
}

QString ClipNameLabel::shownText() const {
  const QFontMetrics metrics(font());
  return metrics.elidedText(fileName_, Qt::ElideMiddle, std::max(contentsRect().width(), 1));
}

void ClipNameLabel::paintEvent(QPaintEvent*) {
  // Drawn as plain text, cut in the middle; the label's own text stays whole.
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// --- Zoom ---------------------------------------------------------------------------

ZoomPicker::ZoomPicker(QWidget* parent) : QComboBox(parent) {
  setFocusPolicy(Qt::NoFocus);
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  setAccessibleName(kestrune::tr("preview.zoom"));
  setToolTip(kestrune::tr("preview.zoom_help"));
  addItem(fitText(0));
  for (int level : PreviewZoom::levels) addItem(QString::number(level) + QLatin1Char('%'));
  setFitPercent(0);
  connect(this, &QComboBox::activated, this, [this](int index) {
    const PreviewZoom chosen =
        index <= 0 ? PreviewZoom::fit() : PreviewZoom::percent(PreviewZoom::levels[index - 1]);
    zoom_ = chosen;
    Q_EMIT zoomChosen(chosen);
  });
}

void ZoomPicker::setZoom(const PreviewZoom& zoom) {
  zoom_ = zoom;
  int index = -1;
  if (zoom.isFit()) {
    index = 0;
  } else {
    for (size_t i = 0; i < PreviewZoom::levels.size(); ++i) {
      if (PreviewZoom::levels[i] == zoom.percentValue()) index = static_cast<int>(i) + 1;
    }
  }
  const QSignalBlocker block(this);
  setCurrentIndex(index);
}

void ZoomPicker::setFitPercent(double percent) {
  if (percent == fitPercent_) return;
  fitPercent_ = percent;
  setItemText(0, fitText(percent));
}

QString ZoomPicker::fitText(double fitPercent) {
  const double rounded = std::isfinite(fitPercent) ? std::round(fitPercent) : 0;
  return kestrune::tr("preview.fit", roundedInt64(rounded));
}

// --- Frame --------------------------------------------------------------------------

FrameLabel::FrameLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(digitsFont(this));
  setForegroundRole(QPalette::PlaceholderText);
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setMinimumWidth(80);
}

void FrameLabel::setState(qint64 frame, qint64 count, const std::optional<Timecode>& timecode,
                          bool showsTimecode) {
  setText(textFor(frame, count, timecode, showsTimecode));
  setToolTip(toolTipFor(timecode));
}

QString FrameLabel::textFor(qint64 frame, qint64 count, const std::optional<Timecode>& timecode,
                            bool showsTimecode) {
  if (showsTimecode && timecode) return timecode->text();
  return QString::number(frame + 1) + kSolidus + QString::number(count);
}

QString FrameLabel::toolTipFor(const std::optional<Timecode>& timecode) {
  if (!timecode) return kestrune::tr("preview.frame_label_help_no_timecode");
  return PlainText::toolTip(kestrune::tr("preview.frame_label_help", timecode->text()));
}

}  // namespace kestrune
