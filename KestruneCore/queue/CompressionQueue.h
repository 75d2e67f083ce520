// The batch: the clips queued by the user or by watch folders, the settings a
// run applies to them, and the run that takes them one engine job at a time.
//
// The queue lives on the main thread. Scans, probes and engine jobs run in
// background tasks and come back to the main thread, where items are found
// again by id, never by position. Each observed field has a change signal
// that fires only when the value really changes (onItemFinished always).
// Operations neither throw nor return errors: failures become item states or
// the one notice line.
//
// Item changes are told row by row as each is made (items() already shows
// it): inserted, removed (every row an operation drops, in one step), moved,
// or one item changed with what changed. Row views (the list model) follow
// those. After the rows, one operation ends with batchProgressChanged() when
// counts, states, progress or clip facts changed, and always with one
// itemsChanged(made): every kind of change the operation made. Observers that
// are not row views take only that one.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "KestruneCore/queue/BatchProgress.h"
#include "KestruneCore/settings/ClipAdjustments.h"
#include "KestruneCore/engine/CompressionEngine.h"
#include "KestruneCore/settings/CompressionSetting.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/queue/FileNameFormat.h"
#include "KestruneCore/queue/OutputPlanner.h"
#include "KestruneCore/queue/QueueItem.h"
#include "KestruneCore/watch/WatchFolder.h"

namespace kestrune {

class CompressionQueue : public QObject {
  Q_OBJECT

 public:
  using ItemFinished = std::function<void(const QueueItem&)>;

  // What changed in one item (itemChanged), and what one operation changed
  // (itemsChanged): the changes of its items together with its row steps.
  enum class ItemChange {
    state = 1 << 0,     // its kind, result or message, its output
    progress = 1 << 1,  // the progress of its running state, nothing else
    info = 1 << 2,      // its clip facts
    adjustments = 1 << 3,
    other = 1 << 4,     // its source or watch folder (only a wholesale replacement)
    inserted = 1 << 5,  // rows were inserted (only in itemsChanged)
    removed = 1 << 6,   // rows were removed (only in itemsChanged)
    moved = 1 << 7,     // rows were moved (only in itemsChanged)
  };
  Q_DECLARE_FLAGS(ItemChanges, ItemChange)
  // What one item's change touched; none when equal.
  static ItemChanges changes(const QueueItem& before, const QueueItem& after);
  // Anything beyond the progress of running items: what a view of the
  // queue's contents (rather than of its progress) follows.
  static bool beyondProgress(ItemChanges made) {
    return made.testAnyFlags(~ItemChanges(ItemChange::progress));
  }

  // Rows first … last (inclusive).
  struct Rows {
    qsizetype first = 0;
    qsizetype last = -1;
    friend bool operator==(const Rows&, const Rows&) = default;
  };

  // The clocks the queue reads: the monotonic one throttles progress, the
  // wall clock stamps a run's start. Tests replace both.
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<QDateTime()> now;
    static Clock system();
  };

  // Progress of one job reaches the items at most once per this interval.
  static constexpr std::chrono::milliseconds progressInterval{200};

  explicit CompressionQueue(std::shared_ptr<const CompressionEngine> engine,
                            QObject* parent = nullptr);
  // Stops a job that is still running (its engine process is interrupted).
  ~CompressionQueue() override;

  // --- State -------------------------------------------------------------
  const QList<QueueItem>& items() const { return items_; }
  OutputFormat format() const { return format_; }
  const CompressionSetting& setting() const { return setting_; }
  const DevelopSetting& develop() const { return develop_; }
  const OutputLocation& location() const { return location_; }
  const FileNameFormat& nameFormat() const { return nameFormat_; }
  bool trashOriginals() const { return trashOriginals_; }
  bool isRunning() const { return isRunning_; }
  const std::optional<QString>& notice() const { return notice_; }
  const ItemFinished& onItemFinished() const { return onItemFinished_; }
  const std::optional<ClipAdjustments>& copiedAdjustments() const { return copiedAdjustments_; }

  // Allowed during a run: the run works on the copies it took when it began
  // (only the profile of items planned later follows format, setting and
  // develop).
  void setFormat(OutputFormat format);
  void setSetting(const CompressionSetting& setting);
  void setDevelop(const DevelopSetting& develop);
  void setLocation(const OutputLocation& location);
  void setNameFormat(const FileNameFormat& nameFormat);
  void setTrashOriginals(bool trash);
  void setOnItemFinished(ItemFinished handler);

  // The H.265 player is shown instead of the RAW preview.
  bool playerVisible() const { return format_ == OutputFormat::hevc; }
  // Sets the format when no run is active; false (and nothing changed) during a run.
  bool switchFormat(OutputFormat format);

  // --- Output profiles and adjustments -----------------------------------
  // `setting` at original resolution: RAW outputs keep the clip's size.
  CompressionSetting rawSetting() const;
  // The profile that names and places the item's output.
  OutputProfile outputProfile(const QueueItem& item) const;
  // The queue-wide profile of the settings bar's example.
  OutputProfile outputProfile() const;
  // The probed codec, else the one the file extension implies.
  static ClipCodec codec(const QueueItem& item);
  // "nev" is N-RAW, "crm" is CRM, anything else R3D NE.
  static ClipCodec codecOfPath(const QUrl& url);
  // The H.265 bit rate of a clip under the current settings (a 6060 × 3410
  // clip at 23.976 frames per second without one).
  qint64 kbps(const std::optional<ClipInfo>& info) const;
  void setAdjustments(const ClipAdjustments& adjustments, const QUuid& id);
  void applyAdjustmentsToAll(const QUuid& from);
  void copyAdjustments(const QUuid& from);
  void pasteAdjustments(const QSet<QUuid>& to);

  // --- Adding and probing ------------------------------------------------
  // Scans files and folders in the background, adds the clips found and
  // probes them one after another. Returns at once.
  void add(const QList<QUrl>& urls);
  // Adds a watch folder's clips at once, then probes them in a task.
  void addWatched(const QList<QUrl>& urls, const WatchFolder& folder);
  // Probes a failed item again.
  void retry(const QUuid& id);
  // Removes the items with these ids, except a running one.
  void remove(const QSet<QUuid>& ids);
  // Collection-move of the items at `fromOffsets` to before `toOffset`.
  // Offsets outside the list are ignored.
  void move(const QList<qsizetype>& fromOffsets, qsizetype toOffset);
  // Removes every done and failed item.
  void clearFinished();

  // --- Runs --------------------------------------------------------------
  // Begins a run over manual and watch items, or widens a watch-only run.
  // Items that failed only because another process was writing their
  // output are ready again for every run that may take them.
  void start();
  // Begins a run over watch items only, when none is going on.
  void startWatched();
  // Stops the run: the running job is interrupted and its item made ready.
  void stop();

  // The source's date for the name codes, read once per file.
  QDateTime sourceDate(const QUrl& url);
  // The output each item would get, for the list; cached until something it
  // depends on (apart from the file system) changes.
  QHash<QUuid, QUrl> plannedOutputs();

  // --- Targets and batch progress ----------------------------------------
  std::optional<BatchProgress> batchProgress() const;
  // Sizes before and after of every done item.
  std::pair<quint64, quint64> completedBytes() const;
  // How many items are in this state.
  qsizetype count(QueueItem::State::Kind kind) const {
    return tally_.kinds[static_cast<std::size_t>(kind)];
  }
  // How many failed items a later run or scan takes again.
  qsizetype triedAgainCount() const { return tally_.triedAgain; }
  bool hasProbedItems() const { return !probedBpps_.empty(); }
  std::optional<BppTarget> commonTarget() const;
  BppTarget manualMaximum() const;
  std::optional<double> sliderValue(const QSet<QUuid>& selected) const;
  QString sliderText(const QSet<QUuid>& selected) const;

  // --- Tests -------------------------------------------------------------
  void setClock(Clock clock);
  // Replaces the look at the disk that tells whether an output name is taken.
  void setEntryExists_testonly(std::function<bool(const QUrl&)> exists) {
    entryExists_ = std::move(exists);
  }
  // Replaces the item list as it stands, for tests that need items in a
  // given state; told as the fewest removals, moves, insertions and changes.
  void setItems_testonly(QList<QueueItem> items) { setItems(std::move(items)); }

 Q_SIGNALS:
  // Rows first … last (inclusive) were inserted.
  void itemsInserted(qsizetype first, qsizetype last);
  // Rows were removed in one step: the runs of neighbouring rows, numbered
  // as before the step, from the last run up (taking each out in turn keeps
  // the numbers of the runs still to come).
  void itemsRemoved(const QList<CompressionQueue::Rows>& runs);
  // One item moved as QList::move(from, to) moves it.
  void itemMoved(qsizetype from, qsizetype to);
  void itemChanged(const QUuid& id, qsizetype row, CompressionQueue::ItemChanges changes);
  // What batchProgress(), completedBytes() or the counts read may have
  // changed: rows inserted or removed, a state, progress or facts.
  void batchProgressChanged();
  // One operation changed the items: once, after its rows, with every kind
  // of change it made.
  void itemsChanged(CompressionQueue::ItemChanges made);
  void formatChanged();
  void settingChanged();
  void developChanged();
  void locationChanged();
  void nameFormatChanged();
  void trashOriginalsChanged();
  void isRunningChanged();
  void noticeChanged();
  void onItemFinishedChanged();
  // The run's start time or counters changed (batchProgress reads them).
  void runChanged();

 private:
  struct Work {
    OutputFormat format = OutputFormat::raw;
    CompressionSetting raw;  // for RAW jobs, always at original resolution
    OutputResolution resolution = OutputResolution::original;  // for H.265 jobs
    DevelopSetting develop;
  };
  struct RunState;

  void setItems(QList<QueueItem> items);
  // The row-level steps; each changes items_, tells it and returns what it
  // changed (none when nothing).
  ItemChanges insertItems(qsizetype at, const QList<QueueItem>& items);
  ItemChanges removeItemsWhere(const std::function<bool(const QueueItem&)>& drop);
  ItemChanges moveItem(qsizetype from, qsizetype to);
  // Replaces row `i` when it differs.
  ItemChanges replaceItem(qsizetype i, QueueItem item);
  // Ends an operation that made these changes; nothing when none.
  void itemsDone(ItemChanges made);
  void setNotice(std::optional<QString> notice);
  qsizetype indexOf(const QUuid& id) const;
  // Applies `change` to the first item with `id`; false when there is none.
  bool updateItem(const QUuid& id, const std::function<void(QueueItem&)>& change);
  void notifyFinished(const QUuid& id);

  QList<QueueItem> admit(const QList<QUrl>& urls, const std::optional<WatchFolder>& watch);
  void probeInOrder(QList<QueueItem> items, qsizetype next);
  void probe(const QueueItem& item, std::function<void()> then);

  void begin();
  void readyDeferred();
  void scheduleStep(std::shared_ptr<RunState> runState);
  void step(const std::shared_ptr<RunState>& runState);
  void finishRun();
  void run(const QueueItem& item, const QUrl& output, const Work& work, bool trashOriginal,
           const std::shared_ptr<RunState>& runState);
  // Records the job's outcome; whether the original went to the Trash.
  // `anotherWriter`: the sweep after a job that did not succeed found another
  // live writer of the output.
  bool finishItem(const QueueItem& item, const QUrl& output, bool trashOriginal,
                  const EngineResult<TranscodeResult>& outcome, bool anotherWriter);
  void applyProgress(const QUuid& id, const TranscodeProgress& progress);

  QUrl manualOutput(const QueueItem& item, qint64 counter, const OutputLocation& location,
                    const FileNameFormat& nameFormat,
                    const std::function<bool(const QUrl&)>& isTaken,
                    OutputPlanner::SuffixHints* hints = nullptr);
  static QUrl watchOutput(const QueueItem& item);
  // The settings the planned outputs follow.
  QByteArray plannedSettingsKey() const;
  // Counts the item in (1) or out (-1) of tally_, running_ and probedBpps_.
  void tally(const QueueItem& item, int delta);
  QList<double> selectedTargets(const QSet<QUuid>& selected) const;

  std::shared_ptr<const CompressionEngine> engine_;
  Clock clock_;
  // Whether anything is at an output's path, a dangling link included.
  std::function<bool(const QUrl&)> entryExists_;

  QList<QueueItem> items_;
  OutputFormat format_ = OutputFormat::raw;
  CompressionSetting setting_;
  DevelopSetting develop_;
  OutputLocation location_ = OutputLocation::subfolder();
  FileNameFormat nameFormat_;
  bool trashOriginals_ = false;
  bool isRunning_ = false;
  std::optional<QString> notice_;
  ItemFinished onItemFinished_;
  bool includeManual_ = true;
  std::shared_ptr<CancellationToken> cancellation_;
  std::optional<QDateTime> runStartedAt_;
  quint64 runCompletedFrames_ = 0;
  qint64 runCompletedCount_ = 0;
  std::optional<ClipAdjustments> copiedAdjustments_;
  ClipCodec copiedCodec_ = ClipCodec::r3dNE;
  QHash<QUrl, QDateTime> sourceDates_;
  // What completedBytes(), batchProgress() and the counts read, kept as
  // items come, go and change: one probe result or progress report must not
  // walk a queue of thousands.
  struct Tally {
    std::array<qsizetype, 5> kinds{};  // by State::Kind
    qsizetype triedAgain = 0;
    quint64 inputBytes = 0;  // of done items
    quint64 outputBytes = 0;
    quint64 readyFrames = 0;
  };
  Tally tally_;
  // The running items by id, with how many share it; their progress is read
  // from the items (as a rule there is one).
  QHash<QUuid, qsizetype> running_;
  // Each id's first row, rebuilt at the next look after rows were inserted
  // anywhere but at the end, removed or moved: those steps walk the list
  // anyway.
  mutable QHash<QUuid, qsizetype> rows_;
  mutable bool rowsValid_ = true;
  // How many probed items have each bits-per-pixel value (always finite),
  // kept as items come, go and are probed: the slider's range and the
  // common target read its ends.
  std::map<double, qsizetype> probedBpps_;
  // The last plan of the outputs: each item as it was planned, in order.
  struct PlannedItem {
    QueueItem inputs;
    std::optional<QUrl> output;
    QByteArray key;  // the output's path key
  };
  struct Plan {
    QByteArray settings;
    QList<PlannedItem> items;
    QHash<QUuid, QUrl> outputs;
  };
  std::optional<Plan> plan_;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CompressionQueue::ItemChanges)

}  // namespace kestrune
