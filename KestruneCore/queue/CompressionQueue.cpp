// The queue's fields, output profiles, per-clip adjustments, the targets the
// amount slider shows, and adding and probing clips. Runs and their progress
// are in CompressionQueueRun.cpp.
#include "KestruneCore/queue/CompressionQueue.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "KestruneCore/engine/BackgroundTask.h"
#include "KestruneCore/clip/ClipScanner.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {
namespace {

using filepath::pathKey;

bool isActive(const QueueItem& item) {
  using K = QueueItem::State::Kind;
  return item.state.is(K::running) || item.state.is(K::probing) || item.state.is(K::ready);
}

bool isFinished(const QueueItem& item) {
  using K = QueueItem::State::Kind;
  return item.state.is(K::done) || item.state.is(K::failed);
}

// Changes that batchProgress(), completedBytes() or the ready count can see.
bool touchesBatch(CompressionQueue::ItemChanges changes) {
  using C = CompressionQueue::ItemChange;
  return changes.testAnyFlags(C::state | C::progress | C::info | C::other | C::inserted |
                              C::removed);
}

// Marks the members of one longest strictly increasing subsequence.
QList<bool> longestIncreasing(const QList<qsizetype>& values) {
  const qsizetype n = values.size();
  QList<qsizetype> tails;  // index of the smallest tail of each length
  QList<qsizetype> previous(n, -1);
  for (qsizetype i = 0; i < n; ++i) {
    auto it = std::lower_bound(tails.begin(), tails.end(), values.at(i),
                               [&](qsizetype t, qsizetype v) { return values.at(t) < v; });
    const auto length = it - tails.begin();
    if (length > 0) previous[i] = tails.at(length - 1);
    if (it == tails.end())
      tails.append(i);
    else
      *it = i;
  }
  QList<bool> member(n, false);
  for (qsizetype i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = previous.at(i))
    member[i] = true;
  return member;
}

// What the background scan of `add` brings back.
struct ScanOutcome {
  QList<QUrl> clips;
  qsizetype skipped = 0;
};

}  // namespace

CompressionQueue::Clock CompressionQueue::Clock::system() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [] { return QDateTime::currentDateTime(); }};
}

CompressionQueue::CompressionQueue(std::shared_ptr<const CompressionEngine> engine, QObject* parent)
    : QObject(parent),
      engine_(std::move(engine)),
      clock_(Clock::system()),
      entryExists_(filepath::entryExists) {}

CompressionQueue::~CompressionQueue() {
  // Nobody would record the outcome of a job that outlives the queue, so
  // the engine is asked to stop and remove its temporary file.
  if (cancellation_) cancellation_->cancel();
}

void CompressionQueue::setClock(Clock clock) { clock_ = std::move(clock); }

// --- Fields ----------------------------------------------------------------

CompressionQueue::ItemChanges CompressionQueue::changes(const QueueItem& before,
                                                        const QueueItem& after) {
  using K = QueueItem::State::Kind;
  ItemChanges out;
  if (!(before.state == after.state)) {
    const bool progressOnly = before.state.is(K::running) && after.state.is(K::running);
    out |= progressOnly ? ItemChange::progress : ItemChange::state;
  }
  if (before.output != after.output || before.originalTrashed != after.originalTrashed)
    out |= ItemChange::state;
  if (before.info != after.info) out |= ItemChange::info;
  if (!(before.adjustments == after.adjustments)) out |= ItemChange::adjustments;
  if (before.id != after.id || before.source != after.source || before.watch != after.watch)
    out |= ItemChange::other;
  return out;
}

CompressionQueue::ItemChanges CompressionQueue::insertItems(qsizetype at,
                                                            const QList<QueueItem>& items) {
  if (items.isEmpty()) return {};
  for (const QueueItem& item : items) tally(item, 1);
  if (at == items_.size() && rowsValid_) {
    for (qsizetype i = 0; i < items.size(); ++i) {
      if (!rows_.contains(items.at(i).id)) rows_.insert(items.at(i).id, at + i);
    }
  } else {
    rowsValid_ = false;
  }
  items_ = items_.first(at) + items + items_.sliced(at);
  Q_EMIT itemsInserted(at, at + items.size() - 1);
  return ItemChange::inserted;
}

CompressionQueue::ItemChanges CompressionQueue::removeItemsWhere(
    const std::function<bool(const QueueItem&)>& drop) {
  // One pass and one signal, however many runs: rows apart (every other
  // clip finished) would otherwise cost a pass of every observer per run.
  // The rows that stay close up in place, in order.
  QList<Rows> runs;
  qsizetype kept = 0;
  for (qsizetype row = 0; row < items_.size(); ++row) {
    if (!drop(items_.at(row))) {
      if (kept != row) items_[kept] = std::move(items_[row]);
      ++kept;
      continue;
    }
    tally(items_.at(row), -1);
    if (!runs.isEmpty() && runs.last().last == row - 1) {
      runs.last().last = row;
    } else {
      runs.append(Rows{row, row});
    }
  }
  if (runs.isEmpty()) return {};
  items_.resize(kept);
  rowsValid_ = false;
  std::reverse(runs.begin(), runs.end());
  Q_EMIT itemsRemoved(runs);
  return ItemChange::removed;
}

CompressionQueue::ItemChanges CompressionQueue::moveItem(qsizetype from, qsizetype to) {
  if (from == to) return {};
  items_.move(from, to);
  rowsValid_ = false;
  Q_EMIT itemMoved(from, to);
  return ItemChange::moved;
}

CompressionQueue::ItemChanges CompressionQueue::replaceItem(qsizetype i, QueueItem item) {
  const ItemChanges changed = changes(items_.at(i), item);
  if (!changed) return changed;
  if (changed.testAnyFlags(ItemChange::state | ItemChange::info | ItemChange::other)) {
    tally(items_.at(i), -1);
    tally(item, 1);
  }
  if (changed.testFlag(ItemChange::other)) rowsValid_ = false;  // perhaps another id
  items_[i] = std::move(item);
  Q_EMIT itemChanged(items_.at(i).id, i, changed);
  return changed;
}

void CompressionQueue::itemsDone(ItemChanges made) {
  if (!made) return;
  if (touchesBatch(made)) Q_EMIT batchProgressChanged();
  Q_EMIT itemsChanged(made);
}

void CompressionQueue::setItems(QList<QueueItem> next) {
  if (next == items_) return;
  ItemChanges made;

  // 1. Removals.
  QSet<QUuid> nextIds;
  nextIds.reserve(next.size());
  for (const QueueItem& item : next) nextIds.insert(item.id);
  made |= removeItemsWhere([&](const QueueItem& item) { return !nextIds.contains(item.id); });

  // 2. Moves. The longest run of survivors already in the new order stays
  //    put; every other one moves once, to just after its predecessor in the
  //    new order.
  QHash<QUuid, qsizetype> had;
  had.reserve(items_.size());
  for (qsizetype i = 0; i < items_.size(); ++i) had.insert(items_.at(i).id, i);
  QList<QUuid> kept;
  QList<qsizetype> positions;
  for (const QueueItem& item : next) {
    if (const auto it = had.constFind(item.id); it != had.cend()) {
      kept.append(item.id);
      positions.append(*it);
    }
  }
  const QList<bool> stays = longestIncreasing(positions);
  for (qsizetype k = 0; k < kept.size(); ++k) {
    if (stays.at(k)) continue;
    const qsizetype from = indexOf(kept.at(k));
    const qsizetype at = k == 0 ? 0 : indexOf(kept.at(k - 1)) + 1;  // counted before it leaves
    if (at == from || at == from + 1) continue;
    made |= moveItem(from, at > from ? at - 1 : at);
  }

  // 3. Insertions at their final rows, neighbours together.
  for (qsizetype row = 0; row < next.size();) {
    if (had.contains(next.at(row).id)) {
      ++row;
      continue;
    }
    qsizetype last = row;
    while (last + 1 < next.size() && !had.contains(next.at(last + 1).id)) ++last;
    made |= insertItems(row, next.mid(row, last - row + 1));
    row = last + 1;
  }

  // 4. Changed values, row by row.
  for (qsizetype row = 0; row < next.size(); ++row) made |= replaceItem(row, next.at(row));
  itemsDone(made);
}

void CompressionQueue::setNotice(std::optional<QString> notice) {
  if (notice == notice_) return;
  notice_ = std::move(notice);
  Q_EMIT noticeChanged();
}

void CompressionQueue::setFormat(OutputFormat format) {
  if (format == format_) return;
  format_ = format;
  Q_EMIT formatChanged();
}

void CompressionQueue::setSetting(const CompressionSetting& setting) {
  if (setting == setting_) return;
  setting_ = setting;
  Q_EMIT settingChanged();
}

void CompressionQueue::setDevelop(const DevelopSetting& develop) {
  if (develop == develop_) return;
  develop_ = develop;
  Q_EMIT developChanged();
}

void CompressionQueue::setLocation(const OutputLocation& location) {
  if (location == location_) return;
  location_ = location;
  Q_EMIT locationChanged();
}

void CompressionQueue::setNameFormat(const FileNameFormat& nameFormat) {
  if (nameFormat == nameFormat_) return;
  nameFormat_ = nameFormat;
  Q_EMIT nameFormatChanged();
}

void CompressionQueue::setTrashOriginals(bool trash) {
  if (trash == trashOriginals_) return;
  trashOriginals_ = trash;
  Q_EMIT trashOriginalsChanged();
}

void CompressionQueue::setOnItemFinished(ItemFinished handler) {
  // A function has no equality, so every assignment is a change.
  onItemFinished_ = std::move(handler);
  Q_EMIT onItemFinishedChanged();
}

bool CompressionQueue::switchFormat(OutputFormat format) {
  if (isRunning_) return false;
  setFormat(format);
  return true;
}

qsizetype CompressionQueue::indexOf(const QUuid& id) const {
  if (!rowsValid_) {
    rows_.clear();
    rows_.reserve(items_.size());
    // From the end, so that an id's first row is the one kept.
    for (qsizetype i = items_.size() - 1; i >= 0; --i) rows_.insert(items_.at(i).id, i);
    rowsValid_ = true;
  }
  return rows_.value(id, -1);
}

bool CompressionQueue::updateItem(const QUuid& id, const std::function<void(QueueItem&)>& change) {
  const qsizetype i = indexOf(id);
  if (i < 0) return false;
  QueueItem item = items_.at(i);
  change(item);
  itemsDone(replaceItem(i, std::move(item)));
  return true;
}

void CompressionQueue::notifyFinished(const QUuid& id) {
  const qsizetype i = indexOf(id);
  if (i < 0 || !onItemFinished_) return;
  // A copy of both: the handler may change the queue or replace itself.
  const ItemFinished handler = onItemFinished_;
  const QueueItem item = items_[i];
  handler(item);
}

// --- Output profiles and adjustments ---------------------------------------

CompressionSetting CompressionQueue::rawSetting() const {
  return CompressionSetting{setting_.amount, OutputResolution::original};
}

ClipCodec CompressionQueue::codecOfPath(const QUrl& url) {
  const QString extension = filepath::pathExtension(url).toLower();
  if (extension == u"nev") return ClipCodec::nraw;
  if (extension == u"crm") return ClipCodec::crm;
  return ClipCodec::r3dNE;
}

ClipCodec CompressionQueue::codec(const QueueItem& item) {
  return item.info ? item.info->codec : codecOfPath(item.source);
}

qint64 CompressionQueue::kbps(const std::optional<ClipInfo>& info) const {
  const quint32 width = info ? info->width : 6060;
  const quint32 height = info ? info->height : 3410;
  const double fps = info ? info->fps : 23.976;
  const DevelopSize size = developSize(setting_.resolution, width, height);
  return develop_.bitrate.kbps(size.width, size.height, fps);
}

OutputProfile CompressionQueue::outputProfile(const QueueItem& item) const {
  if (item.watch) return item.watch->outputProfile(codec(item), item.info);
  if (format_ == OutputFormat::raw) return OutputProfile::raw(rawSetting());
  return OutputProfile::hevc(item.adjustments.outputFor(codec(item)), setting_.resolution,
                             kbps(item.info), develop_.constantBitrate);
}

OutputProfile CompressionQueue::outputProfile() const {
  if (format_ == OutputFormat::raw) return OutputProfile::raw(rawSetting());
  // The example shows the curve the first clip would get; with no clip, the
  // default curve of the edition's own clips (Rec709 for CRM).
  DevelopOutput curve;
  if (!items_.isEmpty()) {
    curve = items_.first().adjustments.outputFor(codec(items_.first()));
  } else {
    const QStringList extensions = ProductConfig::current().fileExtensions;
    const QString extension = extensions.isEmpty() ? QString() : extensions.first();
    curve = defaultOutput(codecOfPath(QUrl::fromLocalFile(QStringLiteral("/clip.") + extension)));
  }
  std::optional<ClipInfo> info;
  for (const QueueItem& item : items_) {
    if (item.info) {
      info = item.info;
      break;
    }
  }
  return OutputProfile::hevc(curve, setting_.resolution, kbps(info), develop_.constantBitrate);
}

void CompressionQueue::setAdjustments(const ClipAdjustments& adjustments, const QUuid& id) {
  updateItem(id, [&](QueueItem& item) { item.adjustments = adjustments; });
}

void CompressionQueue::applyAdjustmentsToAll(const QUuid& from) {
  const qsizetype source = indexOf(from);
  if (source < 0) return;
  const ClipCodec sourceCodec = codec(items_[source]);
  const ClipAdjustments adjustments = items_[source].adjustments;
  ItemChanges made;
  for (qsizetype i = 0; i < items_.size(); ++i) {
    QueueItem item = items_.at(i);
    item.adjustments = adjustments.adapted(sourceCodec, codec(item));
    made |= replaceItem(i, std::move(item));
  }
  itemsDone(made);
}

void CompressionQueue::copyAdjustments(const QUuid& from) {
  const qsizetype source = indexOf(from);
  if (source < 0) return;
  copiedCodec_ = codec(items_[source]);
  copiedAdjustments_ = items_[source].adjustments.adapted(copiedCodec_, copiedCodec_);
}

void CompressionQueue::pasteAdjustments(const QSet<QUuid>& to) {
  if (!copiedAdjustments_) return;
  ItemChanges made;
  for (qsizetype i = 0; i < items_.size(); ++i) {
    if (!to.contains(items_.at(i).id)) continue;
    QueueItem item = items_.at(i);
    item.adjustments = copiedAdjustments_->adapted(copiedCodec_, codec(item));
    made |= replaceItem(i, std::move(item));
  }
  itemsDone(made);
}

// --- Targets for the amount slider ------------------------------------------

void CompressionQueue::tally(const QueueItem& item, int delta) {
  using K = QueueItem::State::Kind;
  // Unsigned sums wrap alike going up and down, so taking out is exact.
  const auto add = [delta](auto& total, auto amount) {
    using T = std::remove_reference_t<decltype(total)>;
    total = delta > 0 ? total + static_cast<T>(amount) : total - static_cast<T>(amount);
  };
  add(tally_.kinds[static_cast<std::size_t>(item.state.kind())], 1);
  if (item.state.triedAgain()) add(tally_.triedAgain, 1);
  if (const auto result = item.state.result()) {
    add(tally_.inputBytes, result->inputBytes);
    add(tally_.outputBytes, result->outputBytes);
  }
  const quint64 frames = item.info ? item.info->frames : 0;
  if (item.state.is(K::ready)) add(tally_.readyFrames, frames);
  if (item.state.is(K::running)) {
    qsizetype& sharing = running_[item.id];
    add(sharing, 1);
    if (sharing == 0) running_.remove(item.id);
  }
  if (!item.info) return;
  const double bpp = item.info->bitsPerPixel();
  const auto it = probedBpps_.try_emplace(bpp, 0).first;
  it->second += delta;
  if (it->second == 0) probedBpps_.erase(it);
}

std::optional<BppTarget> CompressionQueue::commonTarget() const {
  // A clip's target grows with its own value, so all share one exactly when
  // the lowest and the highest do, and none is at or under it when the
  // lowest is not.
  QList<double> ends;
  if (!probedBpps_.empty()) {
    ends.append(probedBpps_.begin()->first);
    if (probedBpps_.size() > 1) ends.append(probedBpps_.rbegin()->first);
  }
  return setting_.amount.commonTarget(ends, ProductConfig::current().amountUnit);
}

BppTarget CompressionQueue::manualMaximum() const {
  QList<double> highest;
  if (!probedBpps_.empty()) highest.append(probedBpps_.rbegin()->first);
  return BppTarget::highestUseful(highest, ProductConfig::current().amountUnit);
}

QList<double> CompressionQueue::selectedTargets(const QSet<QUuid>& selected) const {
  const AmountUnit unit = ProductConfig::current().amountUnit;
  QList<double> targets;
  if (selected.isEmpty()) return targets;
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
  if (ProductConfig::current().amountUnit == AmountUnit::sigma) {
    return preset == Preset::lossless ? maximum : sigma(preset).value_or(maximum);
  }
  const QList<double> targets = selectedTargets(selected);
  if (targets.isEmpty()) return std::nullopt;
  double sum = 0;
  for (double t : targets) sum += t;
  return std::min(maximum, sum / static_cast<double>(targets.size()));
}

QString CompressionQueue::sliderText(const QSet<QUuid>& selected) const {
  const auto value = sliderValue(selected);
  if (!value) return {};
  if (setting_.amount.presetValue() == Preset::lossless) return QStringLiteral("Lossless");
  QString text = fixedText(*value, 1) + displaySuffix(ProductConfig::current().amountUnit);
  const QList<double> targets = selectedTargets(selected);
  const bool mixed = std::any_of(targets.cbegin(), targets.cend(),
                                 [&](double t) { return std::abs(t - targets.first()) >= 0.05; });
  if (mixed) text.prepend(QStringLiteral("≈"));
  return text;
}

// --- Adding and probing ------------------------------------------------------

QList<QueueItem> CompressionQueue::admit(const QList<QUrl>& urls,
                                         const std::optional<WatchFolder>& watch) {
  QList<QueueItem> items = items_;
  QList<QueueItem> fresh;
  // Each item's key once, beside it: a thousand clips dropped on a long
  // queue would otherwise convert every path a million times on the main
  // thread.
  QList<QByteArray> keys;
  QSet<QByteArray> known;
  keys.reserve(items.size() + urls.size());
  for (const QueueItem& item : items) keys.append(pathKey(item.source));
  known = QSet<QByteArray>(keys.begin(), keys.end());
  for (const QUrl& url : urls) {
    const QByteArray key = pathKey(url);
    const qsizetype same = known.contains(key) ? keys.indexOf(key) : -1;
    if (same >= 0) {
      if (isActive(items.at(same))) continue;
      items.removeAt(same);  // a finished item makes way for the new one
      keys.removeAt(same);
    }
    QueueItem item = watch ? QueueItem::watched(url, *watch) : QueueItem::manual(url);
    items.append(item);
    keys.append(key);
    known.insert(key);
    fresh.append(std::move(item));
  }
  if (fresh.isEmpty()) return fresh;  // nothing made way either
  // The new items come in first, then the finished ones they replace leave,
  // so a clip added again is never missing from the queue in between.
  QSet<QUuid> staying;
  staying.reserve(items.size());
  for (const QueueItem& item : items) staying.insert(item.id);
  ItemChanges made = insertItems(items_.size(), fresh);
  made |= removeItemsWhere([&](const QueueItem& item) { return !staying.contains(item.id); });
  itemsDone(made);
  return fresh;
}

void CompressionQueue::add(const QList<QUrl>& urls) {
  auto scan = [urls] {
    ScanOutcome outcome;
    outcome.clips = ClipScanner::clips(urls);
    // A folder is known by the file system, not by how its URL is written.
    for (const QUrl& url : urls) {
      if (!QFileInfo(filepath::path(url)).isDir() && !ClipScanner::isClip(url)) ++outcome.skipped;
    }
    return outcome;
  };
  runInBackground(this, std::move(scan), [this](const ScanOutcome& outcome) {
    if (outcome.clips.isEmpty()) {
      setNotice(kestrune::tr(QStringLiteral("error.no_clips_found")));
    } else if (outcome.skipped > 0) {
      setNotice(kestrune::tr(QStringLiteral("error.skipped_non_clips"), outcome.skipped));
    } else {
      setNotice(std::nullopt);
    }
    probeInOrder(admit(outcome.clips, std::nullopt), 0);
  });
}

void CompressionQueue::addWatched(const QList<QUrl>& urls, const WatchFolder& folder) {
  QList<QueueItem> fresh = admit(urls, folder);
  if (fresh.isEmpty()) return;
  QMetaObject::invokeMethod(
      this, [this, fresh = std::move(fresh)] { probeInOrder(fresh, 0); }, Qt::QueuedConnection);
}

void CompressionQueue::probeInOrder(QList<QueueItem> items, qsizetype next) {
  if (next >= items.size()) return;
  // The list is shared with the continuation: read without detaching, and
  // hand it on rather than copying it, or each probe copies every item.
  const QueueItem item = std::as_const(items)[next];
  probe(item, [this, items = std::move(items), next]() mutable {
    probeInOrder(std::move(items), next + 1);
  });
}

void CompressionQueue::probe(const QueueItem& item, std::function<void()> then) {
  auto work = [engine = engine_, source = item.source] { return engine->probe(source); };
  runInBackground(this, std::move(work),
                  [this, item, then = std::move(then)](const EngineResult<ClipInfo>& outcome) {
                    updateItem(item.id, [&](QueueItem& current) {
                      if (outcome) {
                        current.info = *outcome;
                        current.state = QueueItem::State::ready();
                      } else {
                        current.state = QueueItem::State::failed(itemMessage(outcome.error()));
                      }
                    });
                    if (item.watch) {
                      if (!outcome) {
                        notifyFinished(item.id);
                      } else {
                        startWatched();
                      }
                    }
                    if (then) then();
                  });
}

void CompressionQueue::retry(const QUuid& id) {
  const qsizetype i = indexOf(id);
  if (i < 0 || !items_[i].state.is(QueueItem::State::Kind::failed)) return;
  updateItem(id, [](QueueItem& item) { item.state = QueueItem::State::probing(); });
  probe(items_[indexOf(id)], nullptr);
}

void CompressionQueue::remove(const QSet<QUuid>& ids) {
  itemsDone(removeItemsWhere([&](const QueueItem& item) {
    return ids.contains(item.id) && !item.state.is(QueueItem::State::Kind::running);
  }));
}

void CompressionQueue::move(const QList<qsizetype>& fromOffsets, qsizetype toOffset) {
  const qsizetype count = items_.size();
  QList<qsizetype> offsets;
  for (qsizetype offset : fromOffsets) {
    if (offset >= 0 && offset < count && !offsets.contains(offset)) offsets.append(offset);
  }
  std::sort(offsets.begin(), offsets.end());
  const qsizetype destination = std::clamp<qsizetype>(toOffset, 0, count);

  // Each taken item goes, in order, just after the one before it in the new
  // order: the last item before the destination that stays, then each taken
  // one. The others never move.
  QList<QUuid> taken;
  std::optional<QUuid> anchor;
  for (qsizetype i = 0; i < count; ++i) {
    if (offsets.contains(i)) {
      taken.append(items_[i].id);
    } else if (i < destination) {
      anchor = items_[i].id;
    }
  }
  ItemChanges made;
  for (const QUuid& id : taken) {
    const qsizetype from = indexOf(id);
    const qsizetype at = anchor ? indexOf(*anchor) + 1 : 0;  // counted before it leaves
    made |= moveItem(from, from < at ? at - 1 : at);
    anchor = id;
  }
  itemsDone(made);
}

void CompressionQueue::clearFinished() { itemsDone(removeItemsWhere(isFinished)); }

}  // namespace kestrune
