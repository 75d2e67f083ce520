// The engine that runs the quenby executable: one child process per request
// ("version --json", "probe --json", "compress" for RAW jobs, "export" for
// H.265 jobs), with the job runner that reads a job's event lines.
#pragma once

#include <QStringList>
#include <QUrl>
#include <chrono>
#include <optional>

#include "KestruneCore/engine/CLIEvent.h"
#include "KestruneCore/engine/ChildProcess.h"
#include "KestruneCore/engine/CompressionEngine.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {

class TolvaneCLIEngine final : public CompressionEngine {
 public:
  // `executable` runs version, probe and compress; `developExecutable` runs
  // export and is absent when the application found none.
  TolvaneCLIEngine(QUrl executable, std::optional<QUrl> developExecutable);

  const QUrl& executable() const { return executable_; }
  const std::optional<QUrl>& developExecutable() const { return developExecutable_; }

  EngineResult<QString> version() const override;
  EngineResult<ClipInfo> probe(const QUrl& clip) const override;
  EngineResult<TranscodeResult> transcode(const TranscodeJob& job, CancellationToken& cancellation,
                                          const ProgressHandler& progress) const override;
  EngineResult<TranscodeResult> develop(const DevelopJob& job, CancellationToken& cancellation,
                                        const ProgressHandler& progress) const override;

  // The environment of an engine process: the parent's without the names the
  // engines must not inherit, with TOLVANE_GPU_QUEUE on machines of at most
  // 14 cores.
  static ChildProcess::Environment environment(const ChildProcess::Environment& parent,
                                               int coreCount);
  // The arguments of a compress job ("--sigma" for manual targets under the
  // σ unit, else "--bpp") and of an export job.
  static QStringList arguments(const TranscodeJob& job, AmountUnit unit);
  static QStringList arguments(const TranscodeJob& job);  // the current edition's unit
  static QStringList arguments(const DevelopJob& job);

  // A short command (version, probe) that has not finished by then is killed
  // and judged by what it printed.
  static constexpr std::chrono::seconds shortCommandTimeout{120};

 private:
  ChildProcess::Options makeProcess(const QUrl& program, QStringList arguments) const;
  EngineResult<QList<CLIEvent>> runToCompletion(QStringList arguments) const;

  QUrl executable_;
  std::optional<QUrl> developExecutable_;
};

// Runs one prepared engine job to its end and returns its done event. The
// process's standard output and error become pipes and its priority follows
// the "full speed" preference. Progress lines reach `progress` on this
// thread; cancelling the token interrupts the process (SIGINT).
//
// The outcome: a done event followed by exit status 0 is a success, even when
// the token was cancelled after it; otherwise a cancelled token or exit
// status 3 is cancelled(); anything else, a death by a signal included,
// fails with the last error event's text, else the collected standard error,
// else the exit code or signal.
//
// An engine that has not ended `stopGrace` after the interrupt is killed, so
// Stop always ends the job.
inline constexpr std::chrono::milliseconds engineStopGrace{30000};
EngineResult<CLIEvent> runJob(ChildProcess::Options process, CancellationToken& cancellation,
                              const ProgressHandler& progress,
                              std::chrono::milliseconds stopGrace = engineStopGrace);

}  // namespace kestrune
