#include "KestruneApp/widgets/DevelopSettingsRow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <algorithm>

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {

namespace {
const QString kUnit = QStringLiteral("Mb/s");

// A rate field that lets any whole number be typed and clamps it when the
// edit ends: 900 becomes 800 and 5 becomes 8, instead of the third digit
// being refused (which left 90) or every out-of-range entry becoming 8.
class RateField : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;

 protected:
  QValidator::State validate(QString& input, int& pos) const override {
    const QValidator::State state = QSpinBox::validate(input, pos);
    if (state != QValidator::Invalid) return state;
    const QString digits = input.trimmed();
    if (digits.size() > 9) return state;
    for (const QChar c : digits) {
      if (!c.isDigit()) return state;
    }
    return QValidator::Intermediate;
  }

  void fixup(QString& input) const override {
    bool ok = false;
    const qint64 typed = input.trimmed().toLongLong(&ok);
    // An emptied field keeps its rate.
    const qint64 rate = ok ? std::clamp<qint64>(typed, minimum(), maximum()) : value();
    input = QString::number(rate);
  }
};
}  // namespace

DevelopSettingsRow::BitrateMode DevelopSettingsRow::bitrateMode(const HEVCBitrate& bitrate) {
  switch (bitrate.kind) {
    case HEVCBitrate::Kind::standard: return BitrateMode::standard;
    case HEVCBitrate::Kind::high: return BitrateMode::high;
    case HEVCBitrate::Kind::custom: return BitrateMode::custom;
  }
  return BitrateMode::standard;
}

void DevelopSettingsRow::setBitrateMode(CompressionQueue& queue, BitrateMode mode) {
  DevelopSetting develop = queue.develop();
  switch (mode) {
    case BitrateMode::standard: develop.bitrate = HEVCBitrate::standard(); break;
    case BitrateMode::high: develop.bitrate = HEVCBitrate::high(); break;
    case BitrateMode::custom:
      if (develop.bitrate.kind == HEVCBitrate::Kind::custom) return;
      // Whole Mb/s, as the field shows it, so the export uses what is shown.
      develop.bitrate = HEVCBitrate::customFromMbps(exampleKbps(queue) / 1000);
      break;
  }
  queue.setDevelop(develop);
}

qint64 DevelopSettingsRow::exampleKbps(const CompressionQueue& queue) {
  std::optional<ClipInfo> info;
  for (const QueueItem& item : queue.items()) {
    if (item.info) {
      info = item.info;
      break;
    }
  }
  return queue.kbps(info);
}

qint64 DevelopSettingsRow::customMbps(const CompressionQueue& queue) {
  const HEVCBitrate& bitrate = queue.develop().bitrate;
  return (bitrate.kind == HEVCBitrate::Kind::custom ? bitrate.customKbps : exampleKbps(queue)) /
         1000;
}

void DevelopSettingsRow::setCustomMbps(CompressionQueue& queue, qint64 mbps) {
  DevelopSetting develop = queue.develop();
  develop.bitrate = HEVCBitrate::customFromMbps(mbps);
  queue.setDevelop(develop);
}

QString DevelopSettingsRow::exampleText(qint64 kbps) {
  return fixedText(static_cast<double>(kbps) / 1000.0, 0) + QLatin1Char(' ') + kUnit;
}

DevelopSettingsRow::DevelopSettingsRow(CompressionQueue& queue, QWidget* parent)
    : QWidget(parent), queue_(queue) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  buildChoice(layout);
  buildCustomRate(layout);
  buildConstantBitrate(layout);
  followQueue();
  refresh();
}

// The rate pop-up and the rate it gives the first probed clip.
void DevelopSettingsRow::buildChoice(QHBoxLayout* layout) {
  picker_ = new QComboBox(this);
  picker_->addItem(kestrune::tr(QStringLiteral("queue.standard")));
  picker_->addItem(kestrune::tr(QStringLiteral("queue.high")));
  picker_->addItem(kestrune::tr(QStringLiteral("queue.custom")));
  picker_->setAccessibleName(kestrune::tr(QStringLiteral("queue.bitrate")));
  picker_->setToolTip(kestrune::tr(QStringLiteral("queue.bitrate_help")));
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // The pop-up and the switch take no keyboard focus, here as in every
  // window under FocusRules: Space and Return stay the queue's. Only the
  // custom field takes keys, once clicked.
  picker_->setFocusPolicy(Qt::NoFocus);
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    setBitrateMode(queue_, static_cast<BitrateMode>(index));
    refresh();  // a refused change shows the queue's value again
  });
  layout->addWidget(picker_);

  example_ = new QLabel(this);
  example_->setTextFormat(Qt::PlainText);
  example_->setMinimumWidth(72);
  example_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  example_->setToolTip(kestrune::tr(QStringLiteral("queue.example_bitrate_help")));
  layout->addWidget(example_);
}

// The custom rate's field and its unit.
void DevelopSettingsRow::buildCustomRate(QHBoxLayout* layout) {
  customGroup_ = new QWidget(this);
  auto* customLayout = new QHBoxLayout(customGroup_);
  customLayout->setContentsMargins(0, 0, 0, 0);
  customLayout->setSpacing(4);
  customField_ = new RateField(customGroup_);
  customField_->setRange(static_cast<int>(HEVCBitrate::customMinimumMbps),
                         static_cast<int>(HEVCBitrate::customMaximumMbps));
  // Out-of-range entries become the nearest rate, not the previous one:
  // typing 5 gives 8, which is what an export would use.
  customField_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  // The rate is written once, when the edit ends, not at every digit.
  customField_->setKeyboardTracking(false);
  customField_->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
  customField_->setAccessibleName(kUnit);
  customField_->setToolTip(kestrune::tr(QStringLiteral("queue.custom_bitrate_help")));
  customField_->setMinimumWidth(
      customField_->fontMetrics().horizontalAdvance(QStringLiteral("8888")) + 28);
  connect(customField_, &QSpinBox::valueChanged, this, [this](int mbps) {
    if (queue_.develop().bitrate.kind == HEVCBitrate::Kind::custom &&
        queue_.develop().bitrate.customKbps == qint64(mbps) * 1000) {
      return;
    }
    setCustomMbps(queue_, mbps);
  });
  // Return commits the rate and gives the keys back to the queue.
  connect(customField_, &QSpinBox::editingFinished, this, [this] {
    if (customField_->hasFocus()) customField_->clearFocus();
  });
  customLayout->addWidget(customField_);
  customLayout->addWidget(new QLabel(kUnit, customGroup_));
  layout->addWidget(customGroup_);
}

void DevelopSettingsRow::buildConstantBitrate(QHBoxLayout* layout) {
  cbr_ = new QCheckBox(kestrune::tr(QStringLiteral("queue.cbr")), this);
  cbr_->setToolTip(kestrune::tr(QStringLiteral("queue.cbr_help")));
  cbr_->setFocusPolicy(Qt::NoFocus);
  connect(cbr_, &QCheckBox::toggled, this, [this](bool on) {
    DevelopSetting develop = queue_.develop();
    develop.constantBitrate = on;
    queue_.setDevelop(develop);
  });
  layout->addWidget(cbr_);
}

void DevelopSettingsRow::followQueue() {
  connect(&queue_, &CompressionQueue::developChanged, this, &DevelopSettingsRow::refresh);
  connect(&queue_, &CompressionQueue::settingChanged, this, &DevelopSettingsRow::refresh);
  // The example rate follows the first probed clip: clips in, out, moved or
  // probed. Once per queue operation.
  connect(&queue_, &CompressionQueue::itemsChanged, this,
          [this](CompressionQueue::ItemChanges made) {
            using C = CompressionQueue::ItemChange;
            if (made.testAnyFlags(C::inserted | C::removed | C::moved | C::info)) refresh();
          });
}

void DevelopSettingsRow::refresh() {
  const BitrateMode mode = bitrateMode(queue_.develop().bitrate);
  {
    const QSignalBlocker blocker(picker_);
    picker_->setCurrentIndex(static_cast<int>(mode));
  }
  const bool custom = mode == BitrateMode::custom;
  example_->setVisible(!custom);
  customGroup_->setVisible(custom);
  example_->setText(exampleText(exampleKbps(queue_)));
  if (custom) {
    const QSignalBlocker blocker(customField_);
    // Left alone while it already shows the rate, so typing is not disturbed.
    if (customField_->value() != customMbps(queue_)) {
      customField_->setValue(static_cast<int>(std::clamp<qint64>(
          customMbps(queue_), HEVCBitrate::customMinimumMbps, HEVCBitrate::customMaximumMbps)));
    }
  }
  {
    const QSignalBlocker blocker(cbr_);
    cbr_->setChecked(queue_.develop().constantBitrate);
  }
}

}  // namespace kestrune
