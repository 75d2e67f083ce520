// The queue's read-only views for the bottom bar and the amount slider.
#include "KestruneCore/queue/BatchProgress.h"

#include <algorithm>
#include <cmath>

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {

// Returns nothing while no run is going or its start time is unknown. Frames done are the run's
// finished frames plus each running item's fraction of its frames. Ready items add all their
// frames to what remains, and an item without clip info counts as zero frames.
std::optional<BatchProgress> CompressionQueue::batchProgress() const {
  if (!isRunning_ || !runStartedAt_) return std::nullopt;
  double done = static_cast<double>(runCompletedFrames_);
  double remaining = 0;
  qint64 pending = 0;
  for (const QueueItem& item : items_) {
    const double frames = item.info ? static_cast<double>(item.info->frames) : 0.0;
    if (const auto progress = item.state.progress()) {
      ++pending;
      done += progress->fraction * frames;
      remaining += (1.0 - progress->fraction) * frames;
    } else if (item.state.is(QueueItem::State::Kind::ready)) {
      ++pending;
      remaining += frames;
    }
  }
  const double elapsed = static_cast<double>(runStartedAt_->msecsTo(clock_.now())) / 1000.0;
  BatchProgress progress;
  // For example, 250 frames done in 10 s is 25 frames a second, so 1250 frames remaining give 50
  // s. With nothing done yet, no estimate is given.
  if (done > 0 && elapsed > 0) progress.remainingSeconds = remaining / (done / elapsed);
  progress.fraction = remaining + done > 0 ? done / (remaining + done) : 0.0;
  // Pending counts only running and ready items, so probing items are left out. The index is
  // capped so it never passes the total once nothing is pending.
  progress.totalCount = static_cast<int>(runCompletedCount_ + pending);
  progress.currentIndex =
      static_cast<int>(std::min<qint64>(runCompletedCount_ + 1, progress.totalCount));
  return progress;
}

// Sums the sizes of every item that has a result, whether or not it finished in the current run.
std::pair<quint64, quint64> CompressionQueue::completedBytes() const {
  quint64 input = 0;
  quint64 output = 0;
  for (const QueueItem& item : items_) {
    if (const auto result = item.state.result()) {
      input += result->inputBytes;
      output += result->outputBytes;
    }
  }
  return {input, output};
}

QList<double> CompressionQueue::sourceBpps() const {
  QList<double> values;
  for (const QueueItem& item : items_) {
    if (item.info) values.append(item.info->bitsPerPixel());
  }
  return values;
}

std::optional<BppTarget> CompressionQueue::commonTarget() const {
  return setting_.amount.commonTarget(sourceBpps(), ProductConfig::current().amountUnit);
}

BppTarget CompressionQueue::manualMaximum() const {
  return BppTarget::highestUseful(sourceBpps(), ProductConfig::current().amountUnit);
}

// Gives one value per selected item that has clip info, in slider units, taken from the target's
// tenths.
QList<double> CompressionQueue::selectedTargets(const QSet<QUuid>& selected) const {
  const AmountUnit unit = ProductConfig::current().amountUnit;
  QList<double> targets;
  for (const QueueItem& item : items_) {
    if (!selected.contains(item.id) || !item.info) continue;
    const double source = item.info->bitsPerPixel();
    const ResolvedTarget resolved = setting_.amount.resolve(source, unit);
    // Lossless, or a target that would not make the clip smaller, shows the
    // clip's own value.
    const BppTarget target =
        resolved.kind == ResolvedTarget::Kind::lossless ? BppTarget(source, unit) : resolved.target;
    targets.append(static_cast<double>(target.tenths) / 10.0);
  }
  return targets;
}

std::optional<double> CompressionQueue::sliderValue(const QSet<QUuid>& selected) const {
  if (const auto manual = setting_.amount.manualTarget()) {
    return static_cast<double>(manual->tenths) / 10.0;
  }
  const double maximum = static_cast<double>(manualMaximum().tenths) / 10.0;
  const Preset preset = *setting_.amount.presetValue();
  // Under the sigma unit, the slider shows the preset's own value. Lossless, or a preset without a
  // sigma, shows the highest useful value instead.
  if (ProductConfig::current().amountUnit == AmountUnit::sigma) {
    return preset == Preset::lossless ? maximum : sigma(preset).value_or(maximum);
  }
  const QList<double> targets = selectedTargets(selected);
  if (targets.isEmpty()) return std::nullopt;
  double sum = 0;
  for (double t : targets) sum += t;
  // This is the mean of the selected targets, held no higher than the highest useful value; for
  // example, 3.0 and 4.0 give 3.5.
  return std::min(maximum, sum / static_cast<double>(targets.size()));
}

QString CompressionQueue::sliderText(const QSet<QUuid>& selected) const {
  const auto value = sliderValue(selected);
  if (!value) return {};
  if (setting_.amount.presetValue() == Preset::lossless) return QStringLiteral("Lossless");
  QString text = fixedText(*value, 1) + displaySuffix(ProductConfig::current().amountUnit);
  const QList<double> targets = selectedTargets(selected);
  // If any target lies 0.05 or more from the first, which is one displayed tenth after rounding,
  // the text is marked approximate with a leading ≈.
  const bool mixed = std::any_of(targets.cbegin(), targets.cend(),
                                 [&](double t) { return std::abs(t - targets.first()) >= 0.05; });
  if (mixed) text.prepend(QStringLiteral("≈"));
  return text;
}

}  // namespace kestrune
