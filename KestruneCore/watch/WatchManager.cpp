/*
 * Runs the automatic conversion of watch folders: it keeps the folder list loaded from a
 * WatchFolderStore, a state per folder id, and the queue it feeds. restart rebuilds a
 * QFileSystemWatcher over the enabled folders and arms a single-shot ticker; a tick copies the
 * folder list and scans the due folders one at a time on a worker thread. apply compares each
 * snapshot with the previous one to track quiet time, and once a folder has been quiet long enough
 * it hands the queue the clips that lack output, are not pending and have not failed. The queue's
 * finish callback records failures and recent outputs and resettles the state.
 */
#include "KestruneCore/watch/WatchManager.h"

#include <algorithm>

#include <QFileSystemWatcher>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include "KestruneCore/queue/OutputTemporaries.h"
#include "KestruneCore/settings/AppPreferences.h"

namespace kestrune {
namespace {

// Running, probing and ready items count as pending; items in any other state do not.
bool isPending(const QueueItem& item) {
  using Kind = QueueItem::State::Kind;
  return item.state.is(Kind::running) || item.state.is(Kind::probing) || item.state.is(Kind::ready);
}

// Milliseconds between the two times as fractional seconds, negative when to comes before from;
// 1500 ms gives 1.5.
double secondsBetween(const QDateTime& from, const QDateTime& to) {
  return double(from.msecsTo(to)) / 1000.0;
}

}  // namespace

WatchManager::WatchManager(CompressionQueue& queue, WatchFolderStore store, bool automatic,
                           QObject* parent)
    : WatchManager(queue, std::move(store), automatic, Environment{}, parent) {}

WatchManager::WatchManager(CompressionQueue& queue, WatchFolderStore store, bool automatic,
                           Environment environment, QObject* parent)
    : QObject(parent),
      queue_(queue),
      store_(std::move(store)),
      automatic_(automatic),
      environment_(std::move(environment)) {
  // Loaded first so each stored folder gets an initial state, watching if enabled and paused
  // otherwise, and wasActive_ matches the loaded list so persist reports only later changes.
  folders_ = store_.load();
  wasActive_ = isActive();
  for (const WatchFolder& f : folders_) {
    states_.insert(f.id, f.enabled ? WatchState::watching() : WatchState::paused());
  }
  // Holding a QPointer means a finish reported after this manager is destroyed is ignored instead
  // of reaching a destroyed object.
  queue_.setOnItemFinished([self = QPointer<WatchManager>(this)](const QueueItem& item) {
    if (self) self->itemFinished(item);
  });

  // Single-shot: endTick re-arms it only after a periodic tick of the current generation, so the
  // timer does not fire again while its own tick is still scanning.
  tickerTimer_.setSingleShot(true);
  connect(&tickerTimer_, &QTimer::timeout, this, [this] {
    if (ticking_) {
      // A tick is already running: this one is dropped; sleep again.
      tickerTimer_.start(environment_.tickInterval);
      return;
    }
    // The tick re-arms the ticker when it ends, so the period is the
    // interval plus the tick's own length.
    tickerWaiting_ = true;
    tick(false);
  });
  // restart returns at once unless automatic, so a manual manager only answers queries and takes
  // edits.
  restart();
}

WatchManager::~WatchManager() = default;

// --- Queries ------------------------------------------------------------------

bool WatchManager::isActive() const {
  return std::any_of(folders_.begin(), folders_.end(),
                     [](const WatchFolder& f) { return f.enabled; });
}

// Counts only queue items tied to a watch folder; each bool adds 0 or 1.
qint64 WatchManager::pendingCount() const {
  qint64 n = 0;
  for (const QueueItem& item : queue_.items()) n += item.watch && isPending(item);
  return n;
}

qint64 WatchManager::pendingCount(const QUuid& id) const {
  qint64 n = 0;
  for (const QueueItem& item : queue_.items())
    n += item.watch && item.watch->id == id && isPending(item);
  return n;
}

std::optional<qsizetype> WatchManager::indexOf(const QUuid& id) const {
  for (qsizetype i = 0; i < folders_.size(); ++i) {
    if (folders_[i].id == id) return i;
  }
  return std::nullopt;
}

bool WatchManager::hasEnabledFolder(const QUuid& id) const {
  return std::any_of(folders_.begin(), folders_.end(),
                     [&](const WatchFolder& f) { return f.id == id && f.enabled; });
}

// Converting with this folder's pending count, else watching; apply and itemFinished use it once
// the quiet wait is over.
WatchState WatchManager::settledState(const QUuid& id) const {
  const qint64 pending = pendingCount(id);
  return pending >= 1 ? WatchState::converting(pending) : WatchState::watching();
}

QStringList WatchManager::watchedPaths_testonly() const {
  return sources_ ? sources_->directories() : QStringList{};
}

// --- Observable fields ------------------------------------------------------------

void WatchManager::setFolders(QList<WatchFolder> folders) {
  // Equal lists emit nothing, so listeners hear only real changes; setState and setStates follow
  // the same rule.
  if (folders == folders_) return;
  folders_ = std::move(folders);
  Q_EMIT foldersChanged();
}

void WatchManager::setState(const QUuid& id, WatchState state) {
  const auto it = states_.constFind(id);
  if (it != states_.constEnd() && *it == state) return;
  states_.insert(id, state);
  Q_EMIT statesChanged();
}

void WatchManager::setStates(QHash<QUuid, WatchState> states) {
  if (states == states_) return;
  states_ = std::move(states);
  Q_EMIT statesChanged();
}

// --- Operations -----------------------------------------------------------------

void WatchManager::add(const WatchFolder& folder) {
  QList<WatchFolder> folders = folders_;
  folders.append(folder);
  setFolders(std::move(folders));
  setState(folder.id, folder.enabled ? WatchState::watching() : WatchState::paused());
  // Saved before restart so the stored list and the watched set agree; scanNow then posts a tick
  // instead of running it here.
  persist();
  restart();
  if (automatic_) scanNow();
}

void WatchManager::remove(QUuid id) {
  QList<WatchFolder> folders = folders_;
  folders.removeIf([&](const WatchFolder& f) { return f.id == id; });
  setFolders(std::move(folders));
  QHash<QUuid, WatchState> states = states_;
  states.remove(id);
  setStates(std::move(states));
  // Each signal fires only when an entry was actually removed.
  if (recent_.remove(id) > 0) Q_EMIT recentChanged();
  if (failed_.remove(id) > 0) Q_EMIT failedChanged();
  quietSince_.remove(id);
  lastSnapshot_.remove(id);
  persist();
  restart();
}

void WatchManager::setEnabled(bool enabled, QUuid id) {
  const auto index = indexOf(id);
  if (!index) return;
  QList<WatchFolder> folders = folders_;
  folders[*index].enabled = enabled;
  setFolders(std::move(folders));
  setState(id, enabled ? WatchState::watching() : WatchState::paused());
  // A fresh quiet time starts with the next scan.
  quietSince_.remove(id);
  // Dropping the last snapshot makes the next scan count as a change, so quiet time restarts from
  // that scan.
  lastSnapshot_.remove(id);
  persist();
  restart();
  if (enabled && automatic_) scanNow();
}

void WatchManager::setAllEnabled(bool enabled) {
  // Iterates a copy because setEnabled replaces folders_; each change persists and restarts on its
  // own.
  const QList<WatchFolder> snapshot = folders_;
  for (const WatchFolder& f : snapshot) {
    if (f.enabled != enabled) setEnabled(enabled, f.id);
  }
}

// Curve and period edits only persist; since a tick copies folders_ when it starts, the next tick
// uses the new values without a restart.
void WatchManager::setDevelopOutput(std::optional<DevelopOutput> output, QUuid id) {
  const auto index = indexOf(id);
  if (!index) return;
  QList<WatchFolder> folders = folders_;
  folders[*index].developOutput = output;
  setFolders(std::move(folders));
  persist();
}

void WatchManager::setQuietSeconds(qint64 seconds, QUuid id) {
  const auto index = indexOf(id);
  if (!index) return;
  QList<WatchFolder> folders = folders_;
  folders[*index].quietSeconds = AppPreferences::clampQuiet(seconds);
  setFolders(std::move(folders));
  persist();
}

void WatchManager::setScanSeconds(qint64 seconds, QUuid id) {
  const auto index = indexOf(id);
  if (!index) return;
  QList<WatchFolder> folders = folders_;
  folders[*index].scanSeconds = AppPreferences::clampScan(seconds);
  setFolders(std::move(folders));
  persist();
}

// After saving, onActiveChanged_ is called only when having any enabled folder changed since the
// last report; disabling the last enabled folder reports false once.
void WatchManager::persist() {
  store_.save(folders_);
  const bool active = isActive();
  if (active != wasActive_) {
    wasActive_ = active;
    if (onActiveChanged_) onActiveChanged_(active);
  }
}

void WatchManager::scanNow() {
  if (!automatic_) return;
  // Posted through a zero timer so the caller returns first; if a tick is already running when it
  // fires, tick drops it.
  QTimer::singleShot(0, this, [this] { tick(true); });
}

// --- Runtime ----------------------------------------------------------------------

void WatchManager::restart() {
  if (!automatic_) return;
  tickerTimer_.stop();
  ++tickerGeneration_;  // a periodic tick still running will not re-arm
  tickerWaiting_ = false;
  // The watcher is rebuilt, not edited, so removed or disabled folders stop being watched; with no
  // enabled folder, neither watcher nor timer runs.
  delete sources_;
  sources_ = nullptr;
  if (!isActive()) return;

  sources_ = new QFileSystemWatcher(this);
  for (const WatchFolder& f : folders_) {
    // A folder that cannot be watched is still found by the ticker's scans.
    if (f.enabled) sources_->addPath(f.folder.toLocalFile());
  }
  // Any directory change posts a forced tick, which scans every enabled folder regardless of its
  // period.
  connect(sources_, &QFileSystemWatcher::directoryChanged, this, [this] { scanNow(); });
  tickerTimer_.start(environment_.tickInterval);
}

void WatchManager::tick(bool force) {
  if (ticking_) return;  // dropped, not deferred
  ticking_ = true;
  // The run copies folders_, so edits during the tick do not change which folders it scans or the
  // index each scan reports back to; periodic records whether the ticker started it, and the
  // generation lets endTick see whether restart ran in between.
  run_ = TickRun{force, environment_.now(), folders_, tickerWaiting_, tickerGeneration_};
  tickerWaiting_ = false;
  scanFrom(0);
}

void WatchManager::scanFrom(qsizetype index) {
  // Resumed from index after each asynchronous scan; the loop only skips folders, and the first
  // due one starts a scan and returns.
  for (; index < run_.folders.size(); ++index) {
    const WatchFolder& folder = run_.folders[index];
    if (!folder.enabled) continue;
    const auto last = lastScan_.constFind(folder.id);
    // Due when forced, never scanned, or at least effectiveScanSeconds since the last scan; with
    // quiet 7 and scan 60, a folder last scanned 7 s ago is due.
    const bool due = run_.force || last == lastScan_.constEnd() ||
                     secondsBetween(*last, run_.now) >= double(folder.effectiveScanSeconds());
    if (!due) {
      // Between scans the waiting line still counts: the quiet time since
      // the last change seen (with quiet time and interval equal, a scan
      // alone would only ever show 0).
      const auto state = states_.constFind(folder.id);
      const auto since = quietSince_.constFind(folder.id);
      if (state != states_.constEnd() && state->kind == WatchState::Kind::waitingQuiet &&
          since != quietSince_.constEnd()) {
        // With quiet since 12 s ago and quietSeconds 30 the state shows 12; the clamp keeps it
        // within 0..quietSeconds if the clock went back or the limit has passed.
        const auto elapsed = static_cast<qint64>(secondsBetween(*since, run_.now));
        setState(folder.id,
                 WatchState::waitingQuiet(std::clamp<qint64>(elapsed, 0, folder.quietSeconds)));
      }
      continue;
    }

    // Stamped when the scan starts, so the scan's own length does not push back the next one.
    lastScan_.insert(folder.id, run_.now);
    // A single member is enough because the loop returns after starting a scan, so only one is in
    // flight.
    scanWatcher_ = new QFutureWatcher<FolderScanner::Snapshot>(this);
    connect(scanWatcher_, &QFutureWatcher<FolderScanner::Snapshot>::finished, this, [this, index] {
      const FolderScanner::Snapshot snapshot = scanWatcher_->result();
      scanWatcher_->deleteLater();
      scanWatcher_ = nullptr;
      // The time is read again when the result arrives, so quiet time is measured against the end
      // of the scan.
      apply(snapshot, run_.folders[index], environment_.now());
      scanFrom(index + 1);
    });
    scanWatcher_->setFuture(
        QtConcurrent::run(environment_.scan, folder.folder, std::optional(folder.outputFolder)));
    return;  // one scan at a time; the next starts when this one is applied
  }
  endTick();
}

void WatchManager::endTick() {
  ticking_ = false;
  // Re-armed only for a timer-started tick with no restart since it began, and only while
  // automatic with some folder enabled; forced ticks leave the timer as it is.
  if (run_.periodic && run_.generation == tickerGeneration_ && automatic_ && isActive()) {
    tickerTimer_.start(environment_.tickInterval);
  }
  Q_EMIT tickFinished();
}

void WatchManager::apply(const FolderScanner::Snapshot& snapshot, const WatchFolder& folder,
                         const QDateTime& now) {
  const QUuid id = folder.id;
  // Removed or disabled while it was being scanned.
  if (!hasEnabledFolder(id)) return;

  const auto previous = lastSnapshot_.constFind(id);
  // A first or changed snapshot restarts quiet time at now; an unchanged one leaves it, so with
  // quietSeconds 30 and scans every 5 s clips are queued on the first unchanged scan at least 30 s
  // after the last change.
  if (previous == lastSnapshot_.constEnd() || !(*previous == snapshot)) {
    lastSnapshot_.insert(id, snapshot);
    quietSince_.insert(id, now);
  }
  const auto since = quietSince_.constFind(id);
  const double quiet = since == quietSince_.constEnd() ? 0.0 : secondsBetween(*since, now);

  // While not yet quiet, a folder that has pending items shows converting instead of its waiting
  // count.
  if (quiet < double(folder.quietSeconds)) {
    const qint64 pending = pendingCount(id);
    setState(id, pending >= 1 ? WatchState::converting(pending)
                              : WatchState::waitingQuiet(static_cast<qint64>(quiet)));
    return;
  }

  // A clip is skipped if it failed before in this folder, is pending in the queue for any folder,
  // already has something at its planned output, or has its output being written.
  const QStringList failedPaths = failed_.value(id);
  const QSet<QString> failedSet(failedPaths.begin(), failedPaths.end());
  QSet<QString> busy;
  for (const QueueItem& item : queue_.items()) {
    if (isPending(item)) busy.insert(item.source.toLocalFile());
  }
  QList<QUrl> candidates;
  for (const QUrl& clip : snapshot.clips) {
    const QString path = clip.toLocalFile();
    if (failedSet.contains(path) || busy.contains(path)) continue;
    const ClipCodec codec = CompressionQueue::codecOfPath(clip);
    if (folder.hasOutput(clip, codec)) continue;
    // Another process is writing its output: once it is done the output
    // exists, and if it gives up a later scan takes the clip.
    if (OutputTemporaries::beingWritten(folder.plannedOutput(clip, codec))) continue;
    candidates.append(clip);
  }
  if (!candidates.isEmpty()) {
    // Candidates are queued as one batch and started together.
    queue_.addWatched(candidates, folder);
    queue_.startWatched();
  }
  setState(id, settledState(id));
}

void WatchManager::itemFinished(const QueueItem& item) {
  if (!item.watch) return;
  const QUuid id = item.watch->id;
  // A clip that only met another writer is not the folder's failure: a
  // later scan takes it again.
  if (const auto message = item.state.message();
      item.state.is(QueueItem::State::Kind::failed) && !item.state.triedAgain()) {
    failed_[id].append(item.source.toLocalFile());
    Q_EMIT failedChanged();
    if (onFailure_) onFailure_(*item.watch, item.source, message.value_or(QString()));
  } else if (item.state.is(QueueItem::State::Kind::done)) {
    // A done item records its output, or its source when it has none, as the folder's recent file;
    // recentChanged fires only when that file changes.
    const QUrl file = item.output.value_or(item.source);
    if (recent_.value(id) != file || !recent_.contains(id)) {
      recent_.insert(id, file);
      Q_EMIT recentChanged();
    }
  }
  // Only folders still present and enabled are resettled, so a paused or removed folder keeps its
  // state or stays absent.
  if (hasEnabledFolder(id)) setState(id, settledState(id));
}

}  // namespace kestrune
