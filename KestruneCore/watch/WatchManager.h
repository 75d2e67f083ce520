// The watch folders while the application runs: the list and its persistence,
// each folder's displayed state, the last finished file and the failed clips
// of each folder, and the machinery that notices changes, waits for a folder
// to stay quiet and queues its clips.
//
// Everything runs on the main thread. Two triggers drive the scans: a
// file-system watcher on each enabled folder (an event scans every enabled
// folder at once) and a ticker that waits one second between ticks. Scans
// run one at a time in a background task; their results come back to the
// main thread before any field is touched.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/watch/FolderScanner.h"
#include "KestruneCore/watch/WatchFolder.h"

class QFileSystemWatcher;

namespace kestrune {

// waitingQuiet(seconds), converting(count), paused or watching.
struct WatchState {
  enum class Kind { waitingQuiet, converting, paused, watching };
  Kind kind = Kind::watching;
  qint64 value = 0;  // the seconds or the count

  static WatchState waitingQuiet(qint64 seconds) { return {Kind::waitingQuiet, seconds}; }
  static WatchState converting(qint64 count) { return {Kind::converting, count}; }
  static WatchState paused() { return {Kind::paused, 0}; }
  static WatchState watching() { return {Kind::watching, 0}; }

  friend bool operator==(const WatchState&, const WatchState&) = default;
};

class WatchManager : public QObject {
  Q_OBJECT

 public:
  using FailureHandler =
      std::function<void(const WatchFolder& folder, const QUrl& clip, const QString& message)>;
  using ActiveHandler = std::function<void(bool active)>;

  // What the runtime reads of the outside world; tests replace it.
  struct Environment {
    // The wall clock of scans and quiet times.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    // Runs in a background task.
    std::function<FolderScanner::Snapshot(const QUrl& folder, const std::optional<QUrl>& excluding)>
        scan = FolderScanner::scan;
    // The ticker's sleep between ticks.
    std::chrono::milliseconds tickInterval{1000};
  };

  WatchManager(CompressionQueue& queue, WatchFolderStore store, bool automatic,
               QObject* parent = nullptr);
  WatchManager(CompressionQueue& queue, WatchFolderStore store, bool automatic,
               Environment environment, QObject* parent = nullptr);
  ~WatchManager() override;

  // --- State (observable) ---------------------------------------------------
  const QList<WatchFolder>& folders() const { return folders_; }
  const QHash<QUuid, WatchState>& states() const { return states_; }
  // The last finished file per folder: the output, or the source without one.
  const QHash<QUuid, QUrl>& recent() const { return recent_; }
  // Source paths of the clips that failed, per folder, in order of failure.
  const QHash<QUuid, QStringList>& failed() const { return failed_; }

  // Called on the main thread from inside the operation that caused them.
  void setOnFailure(FailureHandler handler) { onFailure_ = std::move(handler); }
  void setOnActiveChanged(ActiveHandler handler) { onActiveChanged_ = std::move(handler); }

  // --- Queries ----------------------------------------------------------------
  bool isActive() const;
  bool hasFolders() const { return !folders_.isEmpty(); }
  // Watch items of any folder that are probing, ready or running.
  qint64 pendingCount() const;

  // --- Operations (unknown ids do nothing) -------------------------------------
  // Ids are taken by value: a caller may pass one that lives in folders(),
  // which the operation replaces.
  void add(const WatchFolder& folder);
  void remove(QUuid id);
  // Persists and restarts even when the flag already had that value.
  void setEnabled(bool enabled, QUuid id);
  void setAllEnabled(bool enabled);
  void setDevelopOutput(std::optional<DevelopOutput> output, QUuid id);
  // Clamped as the preferences clamp them: 5...600 in steps of 5, and 1...60.
  void setQuietSeconds(qint64 seconds, QUuid id);
  void setScanSeconds(qint64 seconds, QUuid id);
  // A forced tick from the event loop; nothing unless automatic.
  void scanNow();

  // --- Tests ------------------------------------------------------------------
  // Runs a tick at once (dropped while one runs); tickFinished follows.
  void tick_testonly(bool force) { tick(force); }
  // The decision step for one scanned folder.
  void apply_testonly(const FolderScanner::Snapshot& snapshot, const WatchFolder& folder,
                      const QDateTime& now) {
    apply(snapshot, folder, now);
  }
  bool isTicking_testonly() const { return ticking_; }
  bool hasTicker_testonly() const { return tickerTimer_.isActive() || tickerWaiting_; }
  // The folders that have a file-system watcher.
  QStringList watchedPaths_testonly() const;

 Q_SIGNALS:
  void foldersChanged();
  void statesChanged();
  void recentChanged();
  void failedChanged();
  // A tick ended (also a dropped one does not emit it).
  void tickFinished();

 private:
  void persist();
  void restart();
  void tick(bool force);
  void scanFrom(qsizetype index);
  void endTick();
  void apply(const FolderScanner::Snapshot& snapshot, const WatchFolder& folder,
             const QDateTime& now);
  void itemFinished(const QueueItem& item);
  qint64 pendingCount(const QUuid& id) const;
  std::optional<qsizetype> indexOf(const QUuid& id) const;
  bool hasEnabledFolder(const QUuid& id) const;
  // converting(n) with pending items, else watching.
  WatchState settledState(const QUuid& id) const;

  void setFolders(QList<WatchFolder> folders);
  void setState(const QUuid& id, WatchState state);
  void setStates(QHash<QUuid, WatchState> states);

  CompressionQueue& queue_;
  WatchFolderStore store_;
  const bool automatic_;
  const Environment environment_;

  QList<WatchFolder> folders_;
  QHash<QUuid, WatchState> states_;
  QHash<QUuid, QUrl> recent_;
  QHash<QUuid, QStringList> failed_;
  FailureHandler onFailure_;
  ActiveHandler onActiveChanged_;

  QHash<QUuid, QDateTime> lastScan_;
  QHash<QUuid, QDateTime> quietSince_;
  QHash<QUuid, FolderScanner::Snapshot> lastSnapshot_;
  bool wasActive_ = false;

  // The ticker: a single-shot timer re-armed when each periodic tick ends.
  QTimer tickerTimer_;
  bool tickerWaiting_ = false;  // a periodic tick runs and re-arms when done
  quint64 tickerGeneration_ = 0;
  QFileSystemWatcher* sources_ = nullptr;

  // The tick in progress.
  bool ticking_ = false;
  struct TickRun {
    bool force = false;
    QDateTime now;
    QList<WatchFolder> folders;  // as copied when the tick began
    bool periodic = false;
    quint64 generation = 0;
  };
  TickRun run_;
  QFutureWatcher<FolderScanner::Snapshot>* scanWatcher_ = nullptr;
};

}  // namespace kestrune
