// A scripted CompressionEngine for window and shell tests. Probes answer at
// once from a table (a default 1920 × 1080 clip otherwise). Transcode and
// develop jobs write their temporary files beside the output under the names
// the engine gives them (temporaryFiles), then block until the test releases
// them (with a result or a failure) or the queue cancels them. Every member
// may be called from any thread.
#pragma once

#include <QList>
#include <QMap>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "KestruneCore/WaitLimit_testonly.h"
#include "KestruneCore/engine/CompressionEngine.h"

namespace kestrune::testing {

class FakeCompressionEngine final : public CompressionEngine {
 public:
  FakeCompressionEngine();

  // --- Script --------------------------------------------------------------
  void setProbe(const QUrl& clip, EngineResult<ClipInfo> result);
  void setDefaultProbe(EngineResult<ClipInfo> result);
  // Jobs finish on their own with a success instead of blocking.
  void setFinishesAtOnce(bool atOnce);
  // A cancelled job takes this long to return, like an engine child that
  // needs a moment to end after its interrupt.
  void setCancelDelay(std::chrono::milliseconds delay);

  // --- Control of running jobs --------------------------------------------
  // Ends the oldest blocked job. A successful result writes the output file
  // with `outputBytes` bytes and removes the temporary files, as an engine
  // would.
  void release(EngineResult<TranscodeResult> result = TranscodeResult{1000, 750, 10, 1, 10,
                                                                      "fake"});
  // Reports progress of the oldest blocked job.
  void reportProgress(const TranscodeProgress& progress);
  // Blocks until `count` jobs are blocked (or `timeoutMs` passes).
  [[nodiscard]] bool waitForBlockedJobs(int count, int timeoutMs = kWaitLimitMs) const;

  // --- What happened ------------------------------------------------------
  int blockedJobs() const;
  int startedJobs() const;
  int cancelledJobs() const;
  QList<TranscodeJob> transcodeJobs() const;
  QList<DevelopJob> developJobs() const;
  QList<QUrl> probed() const;

  // --- CompressionEngine -------------------------------------------------
  EngineResult<QString> version() const override;
  EngineResult<ClipInfo> probe(const QUrl& clip) const override;
  EngineResult<TranscodeResult> transcode(const TranscodeJob& job, CancellationToken& cancellation,
                                          const ProgressHandler& progress) const override;
  EngineResult<TranscodeResult> develop(const DevelopJob& job, CancellationToken& cancellation,
                                        const ProgressHandler& progress) const override;

  static ClipInfo defaultClip();
  // What a job for `output` writes while it runs: a transcode (compress) its
  // partial file, a develop (export) its tagged video and audio files, with
  // the sample tag.
  static QList<QUrl> temporaryFiles(const QUrl& output, bool develop);

 private:
  struct Slot {
    quint64 serial;
    std::optional<EngineResult<TranscodeResult>> outcome;
    std::optional<TranscodeProgress> progress;
    bool cancelled = false;
  };
  EngineResult<TranscodeResult> runJob(const QUrl& output, const QList<QUrl>& temporaries,
                                       CancellationToken& cancellation,
                                       const ProgressHandler& progress) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  QMap<QUrl, EngineResult<ClipInfo>> probes_;
  EngineResult<ClipInfo> defaultProbe_;
  bool finishesAtOnce_ = false;
  std::chrono::milliseconds cancelDelay_{0};
  mutable std::deque<std::shared_ptr<Slot>> blocked_;
  mutable quint64 nextSerial_ = 0;
  mutable int started_ = 0;
  mutable int cancelled_ = 0;
  mutable QList<TranscodeJob> transcodeJobs_;
  mutable QList<DevelopJob> developJobs_;
  mutable QList<QUrl> probed_;
};

}  // namespace kestrune::testing
