#include "KestruneCore/engine/TolvaneCLIEngine.h"

#include <QFileInfo>
#include <QThread>
#include <memory>

#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {
namespace {

QString pathOf(const QUrl& url) { return filepath::path(url); }

EngineError cannotStart(const QString& reason) {
  return EngineError::failed(tr("error.cannot_start_engine", reason)).beforeStart();
}

const CLIEvent* firstEvent(const QList<CLIEvent>& events, QStringView name) {
  for (const CLIEvent& e : events) {
    if (e.event == name) return &e;
  }
  return nullptr;
}

}  // namespace

TolvaneCLIEngine::TolvaneCLIEngine(QUrl executable, std::optional<QUrl> developExecutable)
    : executable_(std::move(executable)), developExecutable_(std::move(developExecutable)) {}

ChildProcess::Environment TolvaneCLIEngine::environment(const ChildProcess::Environment& parent,
                                                        int coreCount) {
  static const QByteArrayList removedNames{"CBR",    "R3D", "R3D_ONLY", "NEV",
                                           "REWRAP", "RMD", "RMD_EV"};
  static const QByteArrayList removedPrefixes{"TOLVANE_", "TLV_", "WATCH_"};
  ChildProcess::Environment result;
  for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
    const QByteArray& name = it.key();
    if (removedNames.contains(name)) continue;
    bool prefixed = false;
    for (const QByteArray& prefix : removedPrefixes) prefixed = prefixed || name.startsWith(prefix);
    if (prefixed) continue;
    result.insert(name, it.value());
  }
  if (coreCount <= 14) {
    result.insert("TOLVANE_GPU_QUEUE", QByteArray::number(std::max(1, coreCount / 2)));
  }
  return result;
}

QStringList TolvaneCLIEngine::arguments(const TranscodeJob& job, AmountUnit unit) {
  QStringList args{QStringLiteral("compress"), QStringLiteral("--json"), QStringLiteral("--quiet")};
  if (const auto target = job.amount.manualTarget()) {
    args << (unit == AmountUnit::sigma ? QStringLiteral("--sigma") : QStringLiteral("--bpp"))
         << fixedText(static_cast<double>(target->tenths) / 10.0, 1);
  } else {
    const Preset preset = *job.amount.presetValue();
    if (preset == Preset::lossless) {
      args << QStringLiteral("--lossless");
    } else {
      args << QStringLiteral("--preset") << rawValue(preset);
    }
  }
  if (job.resolution == OutputResolution::uhd4K) {
    args << QStringLiteral("--resolution") << QStringLiteral("4k");
  }
  args << pathOf(job.source) << QStringLiteral("--output") << pathOf(job.output);
  return args;
}

QStringList TolvaneCLIEngine::arguments(const TranscodeJob& job) {
  return arguments(job, ProductConfig::current().amountUnit);
}

QStringList TolvaneCLIEngine::arguments(const DevelopJob& job) {
  QStringList args{QStringLiteral("export"),   pathOf(job.source),
                   QStringLiteral("--output"), pathOf(job.output),
                   QStringLiteral("--width"),  QString::number(job.width),
                   QStringLiteral("--kbps"),   QString::number(job.kbps),
                   QStringLiteral("--params"), job.params};
  // The queue planned a free name: a file that takes it meanwhile is not ours
  // to replace.
  args << QStringLiteral("--no-replace");
  if (job.constantBitrate) args << QStringLiteral("--cbr");
  return args;
}

ChildProcess::Options TolvaneCLIEngine::makeProcess(const QUrl& program,
                                                    QStringList arguments) const {
  ChildProcess::Options options;
  options.program = pathOf(program);
  options.arguments = std::move(arguments);
  options.environment =
      environment(ChildProcess::currentEnvironment(), QThread::idealThreadCount());
  options.input = ChildProcess::Stream::null;
  // The engine unblocks them once its handler is in place: a stop in its
  // first milliseconds is then a cancel (status 3), not a kill.
  options.blockCancelSignals = true;
  return options;
}

EngineResult<QList<CLIEvent>> TolvaneCLIEngine::runToCompletion(QStringList arguments) const {
  ChildProcess::Options options = makeProcess(executable_, std::move(arguments));
  options.output = ChildProcess::Stream::pipe;
  options.error = ChildProcess::Stream::null;  // the short commands' diagnostics are dropped
  ChildProcess process;
  if (auto started = process.start(options); !started)
    return std::unexpected(cannotStart(started.error()));

  QList<QByteArray> pieces;
  const auto deadline = ChildProcess::after(shortCommandTimeout);
  for (;;) {
    const ChildProcess::LineRead read = process.readLine(deadline);
    if (read.status == ChildProcess::LineRead::Status::line) {
      pieces.append(read.line);
    } else if (read.status == ChildProcess::LineRead::Status::tooLong) {
      continue;
    } else {
      if (read.status != ChildProcess::LineRead::Status::endOfFile) process.kill();
      break;
    }
  }
  // Unlike a job's stream, a short command's last line counts without its line feed.
  pieces.append(process.unterminatedOutput());
  // The exit status is not looked at; a command that lingers is ended.
  if (!process.waitUntil(deadline)) {
    process.kill();
    process.wait();
  }

  QList<CLIEvent> events;
  for (const QByteArray& piece : pieces) {
    if (piece.isEmpty()) continue;
    if (auto event = CLIEvent::parse(piece)) events.append(std::move(*event));
  }
  return events;
}

EngineResult<QString> TolvaneCLIEngine::version() const {
  auto events = runToCompletion({QStringLiteral("version"), QStringLiteral("--json")});
  if (!events) return std::unexpected(events.error());
  const CLIEvent* e = firstEvent(*events, u"version");
  if (!e || !e->version) return std::unexpected(EngineError::failed(tr("error.engine_no_version")));
  return *e->version;
}

EngineResult<ClipInfo> TolvaneCLIEngine::probe(const QUrl& clip) const {
  auto events = runToCompletion({QStringLiteral("probe"), QStringLiteral("--json"), pathOf(clip)});
  if (!events) return std::unexpected(events.error());
  if (const CLIEvent* e = firstEvent(*events, u"error"); e && e->error) {
    return std::unexpected(EngineError::failed(*e->error));
  }
  const CLIEvent* e = firstEvent(*events, u"clip");
  if (!e) return std::unexpected(EngineError::failed(tr("error.engine_no_clip_info")));
  const auto codec = e->codec ? fromRawValue<ClipCodec>(*e->codec) : std::nullopt;
  if (!codec) {
    return std::unexpected(EngineError::failed(
        tr("error.unsupported_format", e->codec ? *e->codec : tr("error.unknown"))));
  }
  if (!e->width || !e->height || !e->frames || !e->fileBytes || !e->videoBytes ||
      !e->codestreamBytes) {
    return std::unexpected(EngineError::failed(tr("error.engine_clip_info_incomplete")));
  }
  return ClipInfo{
      .width = *e->width,
      .height = *e->height,
      .frames = *e->frames,
      .fps = e->fps.value_or(0),
      .fileBytes = *e->fileBytes,
      .videoBytes = *e->videoBytes,
      .codestreamBytes = *e->codestreamBytes,
      .codec = *codec,
      .audioTracks = e->audioTracks.value_or(0),
  };
}

EngineResult<TranscodeResult> TolvaneCLIEngine::transcode(const TranscodeJob& job,
                                                          CancellationToken& cancellation,
                                                          const ProgressHandler& progress) const {
  auto done = runJob(makeProcess(executable_, arguments(job)), cancellation, progress);
  if (!done) return std::unexpected(done.error());
  if (!done->inputBytes || !done->outputBytes) {
    return std::unexpected(EngineError::failed(tr("error.engine_no_result")));
  }
  return TranscodeResult{
      .inputBytes = *done->inputBytes,
      .outputBytes = *done->outputBytes,
      .frames = done->frames.value_or(0),
      .seconds = done->seconds.value_or(0),
      .framesPerSecond = done->fps.value_or(0),
      .backend = done->backend.value_or(QString()),
  };
}

EngineResult<TranscodeResult> TolvaneCLIEngine::develop(const DevelopJob& job,
                                                        CancellationToken& cancellation,
                                                        const ProgressHandler& progress) const {
  if (!developExecutable_) {
    return std::unexpected(EngineError::failed(tr("error.app_has_no_glimmerd")).beforeStart());
  }
  auto done = runJob(makeProcess(*developExecutable_, arguments(job)), cancellation, progress);
  if (!done) return std::unexpected(done.error());
  if (!done->outputBytes) {
    return std::unexpected(EngineError::failed(tr("error.develop_no_result")));
  }
  const QFileInfo source(pathOf(job.source));
  TranscodeResult result{
      .inputBytes = source.isFile() ? static_cast<quint64>(std::max<qint64>(source.size(), 0)) : 0,
      .outputBytes = *done->outputBytes,
      .frames = done->frames.value_or(0),
      .seconds = done->seconds.value_or(0),
      .framesPerSecond = 0,
      .backend = {},
  };
  if (result.seconds > 0) result.framesPerSecond = result.frames / result.seconds;
  QStringList backend;
  if (done->renderer) backend << *done->renderer;
  if (done->encoder) backend << *done->encoder;
  result.backend = backend.join(QStringLiteral(" + "));
  return result;
}

EngineResult<CLIEvent> runJob(ChildProcess::Options options, CancellationToken& cancellation,
                              const ProgressHandler& progress,
                              std::chrono::milliseconds stopGrace) {
  if (cancellation.isCancelled()) return std::unexpected(EngineError::cancelled().beforeStart());

  options.output = ChildProcess::Stream::pipe;
  options.error = ChildProcess::Stream::pipe;
  // Off "full speed" the engine yields the processor to the user's other work.
  options.lowPriority = !AppPreferences::fullSpeedCompression();

  // Shared with the cancel handler, which may outlive this call on the token.
  const auto process = std::make_shared<ChildProcess>();
  if (auto started = process->start(options); !started) {
    return std::unexpected(cannotStart(started.error()));
  }
  cancellation.onCancel([weak = std::weak_ptr<ChildProcess>(process)] {
    if (const auto alive = weak.lock()) alive->interrupt();
  });

  std::optional<CLIEvent> done;
  std::optional<QString> errorMessage;
  // The reader wakes now and then to see whether a stopped engine overstays.
  constexpr std::chrono::milliseconds tick{250};
  std::optional<ChildProcess::Deadline> killAt;
  const auto killIfOverstaying = [&] {
    if (!killAt && cancellation.isCancelled()) killAt = ChildProcess::after(stopGrace);
    if (killAt && ChildProcess::Clock::now() >= *killAt) process->kill();
  };
  for (;;) {
    const ChildProcess::LineRead read = process->readLine(ChildProcess::after(tick));
    if (read.status == ChildProcess::LineRead::Status::timedOut) {
      killIfOverstaying();
      continue;
    }
    if (read.status == ChildProcess::LineRead::Status::tooLong) continue;
    if (read.status != ChildProcess::LineRead::Status::line) break;
    auto event = CLIEvent::parse(read.line);
    if (!event) continue;
    if (event->event == u"progress") {
      if (progress) {
        progress(TranscodeProgress{event->fraction.value_or(0), event->fps.value_or(0)});
      }
    } else if (event->event == u"done") {
      done = std::move(*event);
    } else if (event->event == u"error") {
      errorMessage = event->error;  // a later event replaces it, also with nothing
    }
  }
  std::optional<ChildProcess::ExitStatus> ended;
  while (!(ended = process->waitUntil(ChildProcess::after(tick)))) killIfOverstaying();
  const ChildProcess::ExitStatus status = *ended;

  // A job that finished its work and said so is done, whatever came after.
  if (status.exitedWith(0) && done) return std::move(*done);
  if (cancellation.isCancelled() || status.exitedWith(3)) {
    return std::unexpected(EngineError::cancelled());
  }
  // A kept error message wins even when it is empty; standard error is the fallback.
  QString message =
      errorMessage ? *errorMessage : QString::fromUtf8(process->errorOutput()).trimmed();
  if (message.isEmpty()) {
    message = status.kind == ChildProcess::ExitStatus::Kind::signaled
                  ? tr("error.engine_signal", status.code)
                  : tr("error.engine_exit_code", status.code);
  }
  return std::unexpected(EngineError::failed(message));
}

}  // namespace kestrune
