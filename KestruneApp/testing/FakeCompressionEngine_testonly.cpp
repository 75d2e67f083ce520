#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <thread>

#include "KestruneCore/queue/OutputTemporaries_testonly.h"

namespace kestrune::testing {
namespace {

void writeBytes(const QString& path, quint64 bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    file.write(QByteArray(qint64(bytes), 'x'));
}

}  // namespace

FakeCompressionEngine::FakeCompressionEngine() : defaultProbe_(defaultClip()) {}

ClipInfo FakeCompressionEngine::defaultClip() {
  ClipInfo info;
  info.width = 1920;
  info.height = 1080;
  info.frames = 10;
  info.fps = 24;
  info.fileBytes = 1000;
  info.videoBytes = 900;
  info.codestreamBytes = 800;
  info.codec = ClipCodec::crm;
  return info;
}

QList<QUrl> FakeCompressionEngine::temporaryFiles(const QUrl& output, bool develop) {
  using Kind = kestrune::temporary_names::Kind;
  if (!develop) return {testing::partialURL(output)};
  return {testing::temporaryURL(output, Kind::export_video),
          testing::temporaryURL(output, Kind::export_audio)};
}

void FakeCompressionEngine::setProbe(const QUrl& clip, EngineResult<ClipInfo> result) {
  std::lock_guard lock(mutex_);
  probes_.insert(clip, std::move(result));
}

void FakeCompressionEngine::setDefaultProbe(EngineResult<ClipInfo> result) {
  std::lock_guard lock(mutex_);
  defaultProbe_ = std::move(result);
}

void FakeCompressionEngine::setFinishesAtOnce(bool atOnce) {
  std::lock_guard lock(mutex_);
  finishesAtOnce_ = atOnce;
}

void FakeCompressionEngine::setCancelDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  cancelDelay_ = delay;
}

void FakeCompressionEngine::release(EngineResult<TranscodeResult> result) {
  std::lock_guard lock(mutex_);
  for (const auto& slot : blocked_) {
    if (!slot->outcome && !slot->cancelled) {
      slot->outcome = std::move(result);
      break;
    }
  }
  changed_.notify_all();
}

void FakeCompressionEngine::reportProgress(const TranscodeProgress& progress) {
  std::lock_guard lock(mutex_);
  if (!blocked_.empty()) blocked_.front()->progress = progress;
  changed_.notify_all();
}

bool FakeCompressionEngine::waitForBlockedJobs(int count, int timeoutMs) const {
  // On the main thread the event loop keeps running: the queue starts its
  // jobs from main-thread tasks.
  if (QCoreApplication::instance() &&
      QThread::currentThread() == QCoreApplication::instance()->thread()) {
    return QTest::qWaitFor(
        [&] {
          std::lock_guard lock(mutex_);
          return static_cast<int>(blocked_.size()) >= count;
        },
        timeoutMs);
  }
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return static_cast<int>(blocked_.size()) >= count; });
}

int FakeCompressionEngine::blockedJobs() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(blocked_.size());
}

int FakeCompressionEngine::startedJobs() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int FakeCompressionEngine::cancelledJobs() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

QList<TranscodeJob> FakeCompressionEngine::transcodeJobs() const {
  std::lock_guard lock(mutex_);
  return transcodeJobs_;
}

QList<DevelopJob> FakeCompressionEngine::developJobs() const {
  std::lock_guard lock(mutex_);
  return developJobs_;
}

QList<QUrl> FakeCompressionEngine::probed() const {
  std::lock_guard lock(mutex_);
  return probed_;
}

EngineResult<QString> FakeCompressionEngine::version() const { return QStringLiteral("fake 1.0"); }

EngineResult<ClipInfo> FakeCompressionEngine::probe(const QUrl& clip) const {
  std::lock_guard lock(mutex_);
  probed_.append(clip);
  return probes_.value(clip, defaultProbe_);
}

EngineResult<TranscodeResult> FakeCompressionEngine::transcode(
    const TranscodeJob& job, CancellationToken& cancellation,
    const ProgressHandler& progress) const {
  {
    std::lock_guard lock(mutex_);
    transcodeJobs_.append(job);
  }
  return runJob(job.output, temporaryFiles(job.output, false), cancellation, progress);
}

EngineResult<TranscodeResult> FakeCompressionEngine::develop(
    const DevelopJob& job, CancellationToken& cancellation, const ProgressHandler& progress) const {
  {
    std::lock_guard lock(mutex_);
    developJobs_.append(job);
  }
  return runJob(job.output, temporaryFiles(job.output, true), cancellation, progress);
}

EngineResult<TranscodeResult> FakeCompressionEngine::runJob(const QUrl& output,
                                                            const QList<QUrl>& temporaries,
                                                            CancellationToken& cancellation,
                                                            const ProgressHandler& progress) const {
  for (const QUrl& temporary : temporaries) writeBytes(temporary.toLocalFile(), 10);
  auto held = std::make_shared<Slot>();
  Slot& slot = *held;
  {
    std::unique_lock lock(mutex_);
    ++started_;
    if (finishesAtOnce_) slot.outcome = TranscodeResult{1000, 750, 10, 1, 10, "fake"};
    slot.serial = nextSerial_++;
    blocked_.push_back(held);
    changed_.notify_all();
  }
  // The handler holds the slot: a cancel racing with the job's end may run it late.
  cancellation.onCancel([this, held] {
    std::lock_guard lock(mutex_);
    held->cancelled = true;
    changed_.notify_all();
  });

  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return slot.outcome || slot.cancelled || slot.progress; });
    if (slot.progress && !slot.cancelled && !slot.outcome) {
      const TranscodeProgress report = *slot.progress;
      slot.progress.reset();
      lock.unlock();
      if (progress) progress(report);
      lock.lock();
      continue;
    }
    break;
  }
  if (slot.cancelled && !slot.outcome && cancelDelay_.count() > 0) {
    const auto delay = cancelDelay_;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  std::erase(blocked_, held);
  changed_.notify_all();
  const bool cancelled = slot.cancelled && !slot.outcome;
  if (cancelled) ++cancelled_;
  std::optional<EngineResult<TranscodeResult>> outcome = std::move(slot.outcome);
  lock.unlock();

  // Like an engine that leaves its temporary files for the caller to clean
  // up when it is interrupted, and no longer touches them: dated back, so
  // that the caller's sweep takes them at once.
  if (cancelled || !*outcome)
    for (const QUrl& temporary : temporaries) ageFile(temporary.toLocalFile());
  if (cancelled) return std::unexpected(EngineError::cancelled());
  if (*outcome) {
    writeBytes(output.toLocalFile(), (*outcome)->outputBytes);
    for (const QUrl& temporary : temporaries) QFile::remove(temporary.toLocalFile());
  }
  return *outcome;
}

}  // namespace kestrune::testing
