// Runs of the queue: starting and stopping, picking and planning each item,
// running its engine job and recording the outcome; where the run stands; the
// predicted outputs.
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "KestruneCore/engine/BackgroundTask.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/queue/OutputTemporaries.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

// One run: its token, the settings it took when it began, and the outputs it
// planned for manual items.
struct CompressionQueue::RunState {
  std::shared_ptr<CancellationToken> token;
  OutputFormat format = OutputFormat::raw;
  CompressionSetting rawSetting;
  OutputResolution hevcResolution = OutputResolution::original;
  DevelopSetting develop;
  OutputLocation location;
  FileNameFormat nameFormat;
  bool trashOriginals = false;
  QSet<QByteArray> planned;
  // Where the run's name searches stopped, so that the clips of one name do
  // not each walk the numbers from the bare name again: a name refused
  // stays refused, as `planned` only grows. The names the disk refused to
  // those searches are kept: an original the run trashes that was one of
  // them sends the searches back to the bare names, which find it free. A
  // name another program frees meanwhile is passed over, which overwrites
  // nothing.
  OutputPlanner::SuffixHints hints;
  QSet<QByteArray> refusedOnDisk;

  // The run moved the file with this key to the Trash.
  void freed(const QByteArray& key) {
    if (!refusedOnDisk.contains(key)) return;
    hints = {};
    refusedOnDisk.clear();
  }
};

namespace {

using filepath::pathKey;

// Lets the first progress report of a job through, then at most one per
// interval. Shared by the job's reading thread and nothing else.
class ProgressThrottle {
 public:
  bool admits(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds interval) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < interval) return false;
    last_ = now;
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Moves a file to the Trash. Qt 6.4 reports success, and moves the file into
// "files" under the working directory, when it cannot make any Trash folder;
// such a move is undone and reported as a failure, so the file stays put.
std::expected<void, QString> moveToTrash(const QString& path) {
  QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  QFile file(path);
  if (!file.moveToTrash()) return std::unexpected(file.errorString());
  const QString inTrash = file.fileName();
  if (QDir::isAbsolutePath(inTrash)) return {};
  const QFileInfo moved(inTrash);
  QFile::rename(inTrash, path);
  const QDir filesDir = moved.dir();
  const QString infoDir = filesDir.filePath(QStringLiteral("../info"));
  QFile::remove(QDir(infoDir).filePath(moved.fileName() + QStringLiteral(".trashinfo")));
  QDir().rmdir(infoDir);  // only when empty
  QDir().rmdir(filesDir.path());
  return std::unexpected(kestrune::tr(QStringLiteral("error.no_trash_folder")));
}

// Removes the folders (deepest first) that are empty; a folder that holds
// anything, another item's output included, stays.
void removeEmptyFolders(const std::vector<std::filesystem::path>& folders) {
  for (const std::filesystem::path& folder : folders) {
    if (!QDir().rmdir(QString::fromStdString(folder.string()))) break;
  }
}

}  // namespace

// --- Starting and stopping -------------------------------------------------

void CompressionQueue::start() {
  includeManual_ = true;
  if (!isRunning_) return begin();
  readyDeferred();  // the run takes manual items from now on
}

void CompressionQueue::startWatched() {
  if (isRunning_) return;
  includeManual_ = false;
  begin();
}

void CompressionQueue::stop() {
  if (cancellation_) cancellation_->cancel();
}

void CompressionQueue::begin() {
  isRunning_ = true;
  Q_EMIT isRunningChanged();
  setNotice(std::nullopt);
  runStartedAt_ = clock_.now();
  runCompletedFrames_ = 0;
  runCompletedCount_ = 0;
  cancellation_ = std::make_shared<CancellationToken>();
  Q_EMIT runChanged();
  readyDeferred();

  auto runState = std::make_shared<RunState>();
  runState->token = cancellation_;
  runState->format = format_;
  runState->rawSetting = rawSetting();
  runState->hevcResolution = setting_.resolution;
  runState->develop = develop_;
  runState->location = location_;
  runState->nameFormat = nameFormat_;
  runState->trashOriginals = trashOriginals_;
  scheduleStep(std::move(runState));
}

// Items that failed only because another process was writing their output
// are tried again by the next run that may take them.
void CompressionQueue::readyDeferred() {
  ItemChanges made;
  for (qsizetype i = 0; i < items_.size(); ++i) {
    const QueueItem& item = items_.at(i);
    if (!item.state.triedAgain() || !(includeManual_ || item.watch)) continue;
    QueueItem ready = item;
    ready.state = QueueItem::State::ready();
    made |= replaceItem(i, std::move(ready));
  }
  itemsDone(made);
}

void CompressionQueue::finishRun() {
  cancellation_.reset();
  runStartedAt_.reset();
  Q_EMIT runChanged();
  isRunning_ = false;
  Q_EMIT isRunningChanged();
}

// Each step runs as its own main-thread task, so the user's operations and
// the engine's results interleave with the loop, and a long list of items
// that fail before running never deepens the stack.
void CompressionQueue::scheduleStep(std::shared_ptr<RunState> runState) {
  QMetaObject::invokeMethod(
      this, [this, runState = std::move(runState)] { step(runState); }, Qt::QueuedConnection);
}

void CompressionQueue::step(const std::shared_ptr<RunState>& runState) {
  if (runState->token->isCancelled()) return finishRun();

  const auto next = std::find_if(items_.cbegin(), items_.cend(), [this](const QueueItem& item) {
    return item.state.is(QueueItem::State::Kind::ready) && (includeManual_ || item.watch);
  });
  if (next == items_.cend()) return finishRun();
  const QueueItem item = *next;

  if (const auto& folder = item.watch) {
    const QUrl output = watchOutput(item);
    if (entryExists_(output)) {
      updateItem(item.id, [](QueueItem& current) {
        current.state =
            QueueItem::State::failed(kestrune::tr(QStringLiteral("watch.output_exists")));
      });
      notifyFinished(item.id);
      return scheduleStep(runState);
    }
    Work work;
    work.format = folder->format;
    work.raw = folder->rawSetting();
    work.resolution = folder->setting.resolution;
    work.develop = folder->develop;
    return run(item, output, work, false, runState);
  }

  const qint64 counter = (next - items_.cbegin()) + 1;
  // Every candidate is still checked against the run's outputs and the
  // disk just before the job: a name taken meanwhile is passed over.
  const QUrl output = manualOutput(
      item, counter, runState->location, runState->nameFormat,
      [this, &runState](const QUrl& candidate) {
        const QByteArray key = pathKey(candidate);
        if (runState->planned.contains(key)) return true;
        if (!entryExists_(candidate)) return false;
        runState->refusedOnDisk.insert(key);
        return true;
      },
      &runState->hints);
  runState->planned.insert(pathKey(output));
  Work work;
  work.format = runState->format;
  work.raw = runState->rawSetting;
  work.resolution = runState->hevcResolution;
  work.develop = runState->develop;
  run(item, output, work, runState->trashOriginals, runState);
}

// --- One item ----------------------------------------------------------------

void CompressionQueue::run(const QueueItem& item, const QUrl& output, const Work& work,
                           bool trashOriginal, const std::shared_ptr<RunState>& runState) {
  std::error_code error;
  const std::filesystem::path folder(
      pathKey(filepath::deletingLastPathComponent(output)).toStdString());
  // The folders this item makes, deepest first: a failed item takes back
  // the ones it left empty (a full disk must not leave "Compressed Light").
  std::vector<std::filesystem::path> created;
  for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, error);
       p = p.parent_path()) {
    created.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(folder, error);
  if (error) {
    removeEmptyFolders(created);
    const QString reason = QString::fromLocal8Bit(error.message());
    updateItem(item.id, [&](QueueItem& current) {
      current.state = QueueItem::State::failed(
          kestrune::tr(QStringLiteral("error.cannot_create_output_folder"), reason));
    });
    return scheduleStep(runState);
  }

  updateItem(item.id, [](QueueItem& current) {
    current.state = QueueItem::State::running(TranscodeProgress{0, 0});
  });

  ProgressHandler progress = [throttle = std::make_shared<ProgressThrottle>(),
                              monotonic = clock_.monotonic, queue = QPointer(this),
                              id = item.id](const TranscodeProgress& p) {
    if (!throttle->admits(monotonic(), progressInterval)) return;
    postToMainThread([queue, id, p] {
      if (queue) queue->applyProgress(id, p);
    });
  };

  std::function<EngineResult<TranscodeResult>()> job;
  if (work.format == OutputFormat::hevc) {
    // A ready item always has its clip information.
    const ClipInfo info = item.info.value_or(ClipInfo{});
    const DevelopSize size = developSize(work.resolution, info.width, info.height);
    DevelopJob developJob{
        .source = item.source,
        .output = output,
        .width = work.resolution == OutputResolution::uhd4K ? 3840 : 0,
        .kbps = work.develop.bitrate.kbps(size.width, size.height, info.fps),
        .constantBitrate = work.develop.constantBitrate,
        .params = item.adjustments.jsonString(codec(item)),
    };
    job = [engine = engine_, developJob, token = runState->token, progress] {
      return engine->develop(developJob, *token, progress);
    };
  } else {
    TranscodeJob transcodeJob{
        .source = item.source,
        .output = output,
        .amount = work.raw.amount,
        .resolution = work.raw.resolution,
    };
    job = [engine = engine_, transcodeJob, token = runState->token, progress] {
      return engine->transcode(transcodeJob, *token, progress);
    };
  }

  // A job that ran and did not succeed has its output's temporaries swept
  // here, once its engine has ended, away from the main thread: the sweep
  // may watch one for a few seconds. A temporary still locked, or touched
  // while it is watched, is another writer's and stays; any other is what
  // our engine or a dead writer left, and nobody can finish it. The item's
  // end is recorded once the sweep is done (a quit waits for that too).
  struct JobEnd {
    EngineResult<TranscodeResult> outcome;
    OutputTemporaries::Sweep sweep;
  };
  runInBackground(
      engineJobPool(), this,
      [job = std::move(job), output] {
        JobEnd end{job(), {}};
        if (!end.outcome && end.outcome.error().jobStarted)
          end.sweep = OutputTemporaries::removeUnheld(output);
        return end;
      },
      [this, item, output, trashOriginal, runState,
       created = std::move(created)](const JobEnd& end) {
        const EngineResult<TranscodeResult>& outcome = end.outcome;
        if (finishItem(item, output, trashOriginal, outcome, end.sweep.anotherWriter))
          runState->freed(pathKey(item.source));
        if (!outcome) removeEmptyFolders(created);
        // A job stopped from elsewhere (the engine said so without a Stop)
        // ends the run too; otherwise its item, ready again, would be picked
        // at once and run over and over.
        if (!outcome && outcome.error().isCancelled()) runState->token->cancel();
        scheduleStep(runState);
      });
}

void CompressionQueue::applyProgress(const QUuid& id, const TranscodeProgress& progress) {
  const qsizetype i = indexOf(id);
  // A late report never overwrites the item's final state.
  if (i < 0 || !items_[i].state.is(QueueItem::State::Kind::running)) return;
  updateItem(id, [&](QueueItem& item) { item.state = QueueItem::State::running(progress); });
}

bool CompressionQueue::finishItem(const QueueItem& item, const QUrl& output, bool trashOriginal,
                                  const EngineResult<TranscodeResult>& outcome,
                                  bool anotherWriter) {
  if (!outcome) {
    if (outcome.error().isCancelled()) {
      updateItem(item.id, [](QueueItem& current) { current.state = QueueItem::State::ready(); });
      return false;
    }
    updateItem(item.id, [&](QueueItem& current) {
      current.state = anotherWriter ? QueueItem::State::failed(
                                          kestrune::tr(QStringLiteral("error.output_being_written"),
                                                       filepath::lastPathComponent(output)),
                                          true)
                                    : QueueItem::State::failed(itemMessage(outcome.error()));
    });
    notifyFinished(item.id);
    return false;
  }

  const TranscodeResult& result = *outcome;
  bool trashed = false;
  if (trashOriginal) {
    const QString name = filepath::lastPathComponent(item.source);
    // The original goes only once its replacement is on disk as reported.
    const QFileInfo written(filepath::path(output));
    if (!written.isFile() || static_cast<quint64>(written.size()) != result.outputBytes) {
      setNotice(kestrune::tr(QStringLiteral("error.trash_failed"), name,
                             kestrune::tr(QStringLiteral("error.output_not_verified"))));
    } else {
      const std::expected<void, QString> moved = moveToTrash(filepath::path(item.source));
      trashed = moved.has_value();
      if (!moved)
        setNotice(kestrune::tr(QStringLiteral("error.trash_failed"), name, moved.error()));
    }
  }
  updateItem(item.id, [&](QueueItem& current) {
    current.state = QueueItem::State::done(result);
    current.output = output;
    current.originalTrashed = trashed;
  });
  runCompletedFrames_ += item.info ? item.info->frames : 0;
  runCompletedCount_ += 1;
  Q_EMIT runChanged();
  notifyFinished(item.id);
  return trashed;
}

// --- Where the run stands ------------------------------------------------------

std::optional<BatchProgress> CompressionQueue::batchProgress() const {
  if (!isRunning_ || !runStartedAt_) return std::nullopt;
  double done = static_cast<double>(runCompletedFrames_);
  double remaining = static_cast<double>(tally_.readyFrames);
  const qint64 pending =
      count(QueueItem::State::Kind::ready) + count(QueueItem::State::Kind::running);
  const auto addRunning = [&](const QueueItem& item) {
    const auto progress = item.state.progress();
    if (!progress) return;
    const double frames = item.info ? static_cast<double>(item.info->frames) : 0.0;
    done += progress->fraction * frames;
    remaining += (1.0 - progress->fraction) * frames;
  };
  for (auto it = running_.cbegin(); it != running_.cend(); ++it) {
    if (const qsizetype row = indexOf(it.key()); it.value() == 1 && row >= 0) {
      addRunning(items_.at(row));
      continue;
    }
    for (const QueueItem& item : items_) {  // ids shared (only tests make them)
      if (item.id == it.key()) addRunning(item);
    }
  }
  const double elapsed = static_cast<double>(runStartedAt_->msecsTo(clock_.now())) / 1000.0;
  BatchProgress progress;
  if (done > 0 && elapsed > 0) progress.remainingSeconds = remaining / (done / elapsed);
  progress.fraction = remaining + done > 0 ? done / (remaining + done) : 0.0;
  progress.totalCount = static_cast<int>(runCompletedCount_ + pending);
  progress.currentIndex =
      static_cast<int>(std::min<qint64>(runCompletedCount_ + 1, progress.totalCount));
  return progress;
}

std::pair<quint64, quint64> CompressionQueue::completedBytes() const {
  return {tally_.inputBytes, tally_.outputBytes};
}

// --- Output names --------------------------------------------------------------

QDateTime CompressionQueue::sourceDate(const QUrl& url) {
  if (const auto it = sourceDates_.constFind(url); it != sourceDates_.cend()) return *it;
  const QDateTime date = OutputPlanner::sourceDate(url);
  sourceDates_.insert(url, date);
  return date;
}

QUrl CompressionQueue::manualOutput(const QueueItem& item, qint64 counter,
                                    const OutputLocation& location,
                                    const FileNameFormat& nameFormat,
                                    const std::function<bool(const QUrl&)>& isTaken,
                                    OutputPlanner::SuffixHints* hints) {
  return OutputPlanner::outputURL(item.source, outputProfile(item), location, nameFormat, counter,
                                  sourceDate(item.source), isTaken, hints);
}

QUrl CompressionQueue::watchOutput(const QueueItem& item) {
  return item.watch->plannedOutput(item.source, codec(item), item.info);
}

QByteArray CompressionQueue::plannedSettingsKey() const {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << rawValue(format_) << static_cast<qint32>(location_.kind)
      << (location_.kind == OutputLocation::Kind::fixedFolder ? filepath::path(location_.folder)
                                                              : QString())
      << nameFormat_.templateText() << (setting_.resolution == OutputResolution::uhd4K)
      << setting_.amountTag(ProductConfig::current().amountUnit) << develop_.constantBitrate
      << static_cast<qint64>(kbps(std::nullopt));
  return bytes;
}

namespace {

// What of an item its planned output follows, apart from the settings and
// its place in the queue: done items keep their output, failed ones have none.
enum class PlanRole { planned, done, failed };
PlanRole planRole(const QueueItem& item) {
  if (item.state.is(QueueItem::State::Kind::done)) return PlanRole::done;
  if (item.state.is(QueueItem::State::Kind::failed)) return PlanRole::failed;
  return PlanRole::planned;
}

bool samePlanInputs(const QueueItem& a, const QueueItem& b) {
  return a.id == b.id && planRole(a) == planRole(b) && a.source == b.source && a.info == b.info &&
         a.adjustments == b.adjustments && a.watch == b.watch && a.output == b.output;
}

}  // namespace

// The plan before is kept item by item. An item whose inputs are as they
// were, at the same place, behind items that all kept their outputs, keeps
// its output: what is taken before it is the same, and the file system is not
// followed. The first item that moved, came, went or changed its output is
// planned again with every item after it, against what is taken before it.
QHash<QUuid, QUrl> CompressionQueue::plannedOutputs() {
  const QByteArray settings = plannedSettingsKey();
  if (!plan_ || plan_->settings != settings) plan_ = Plan{settings, {}, {}};
  // Planned in place: the items kept are neither copied nor touched.
  QList<PlannedItem>& planned = plan_->items;
  const qsizetype before = planned.size();
  bool outputsKept = before == items_.size();
  // The outputs taken by the items before the current one, filled only once
  // one of them is planned again.
  QSet<QByteArray> taken;
  qsizetype takenUpTo = 0;
  OutputPlanner::SuffixHints hints;
  bool clean = true;
  for (qsizetype i = 0; i < items_.size(); ++i) {
    const QueueItem& item = items_[i];
    if (clean && i < before && samePlanInputs(std::as_const(planned)[i].inputs, item)) continue;
    for (; takenUpTo < i; ++takenUpTo) {
      const QByteArray& key = std::as_const(planned)[takenUpTo].key;
      if (!key.isEmpty()) taken.insert(key);
    }
    PlannedItem next;
    next.inputs = item;
    switch (planRole(item)) {
      case PlanRole::done: next.output = item.output; break;
      case PlanRole::failed: break;
      case PlanRole::planned:
        next.output =
            item.watch ? watchOutput(item)
                       : manualOutput(
                             item, i + 1, location_, nameFormat_,
                             [this, &taken](const QUrl& candidate) {
                               return taken.contains(pathKey(candidate)) || entryExists_(candidate);
                             },
                             &hints);
        break;
    }
    if (next.output) next.key = pathKey(*next.output);
    // The same item keeping its output leaves what is taken after it as it
    // was: the items after it may keep theirs.
    const bool kept = i < before && std::as_const(planned)[i].inputs.id == item.id &&
                      std::as_const(planned)[i].output == next.output;
    clean = clean && kept;
    outputsKept = outputsKept && kept;
    if (i < planned.size())
      planned[i] = std::move(next);
    else
      planned.append(std::move(next));
  }
  planned.resize(items_.size());
  if (!outputsKept) {
    QHash<QUuid, QUrl>& outputs = plan_->outputs;
    outputs.clear();
    outputs.reserve(planned.size());
    for (const PlannedItem& p : std::as_const(planned)) {
      if (p.output) outputs.insert(p.inputs.id, *p.output);
    }
  }
  return plan_->outputs;
}

}  // namespace kestrune
