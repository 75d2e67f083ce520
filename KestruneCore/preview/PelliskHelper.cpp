#include "KestruneCore/preview/PelliskHelper.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include "KestruneCore/engine/ChildProcess.h"
#include "KestruneCore/platform/SystemError.h"
#include "KestruneCore/preview/WorkDirectories.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

using helper::HelperResponse;
using helper::ReplyFiles;

// A directory that is really a directory (not a link), ours, and closed to
// everybody else.
std::expected<void, QString> checkPrivateDirectory(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
    return std::unexpected(systemError(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(tr(QStringLiteral("error.work_folder_not_private"), path));
  }
  return {};
}

QString newWorkDirectory() {
  return QDir(PelliskHelper::workDirectoryParent())
      .filePath(QStringLiteral("kestrune-preview-") +
                QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

// Makes the work directory (mode 0700) or accepts the one made at an earlier
// launch, provided it is still private.
std::expected<void, QString> ensureWorkDirectory(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    // A missing parent (say, a temporary directory removed meanwhile).
    if (error != ENOENT || !QDir().mkpath(QFileInfo(path).absolutePath()) ||
        (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)) {
      return std::unexpected(systemError(error));
    }
  }
  return checkPrivateDirectory(path);
}

// A sweep of another instance that takes our new directory for a dead one
// can only do so once (the lock waits out its moment); the attempts bound a
// directory that keeps vanishing.
constexpr int kLockAttempts = 8;

EngineError quitUnexpectedly() {
  return EngineError::failed(tr(QStringLiteral("error.preview_helper_quit_unexpectedly")));
}

}  // namespace

PelliskHelper::PelliskHelper(QString executable, QStringList arguments)
    : PelliskHelper(std::move(executable), std::move(arguments), Options{}) {}

PelliskHelper::PelliskHelper(QString executable, QStringList arguments, Options options)
    : executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      options_(options),
      workDirectory_(newWorkDirectory()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

PelliskHelper::~PelliskHelper() {
  if (process_) {
    // The helper ends by itself at the end of its input; a busy or stuck one
    // is killed once the grace time is over (the process object reaps it).
    process_->closeInput();
    process_->waitUntil(ChildProcess::after(options_.exitGrace));
    process_.reset();
  }
  // Only a directory that is still our private one is emptied, under our
  // lock: nobody else sweeps it meanwhile.
  if (checkPrivateDirectory(workDirectory_)) QDir(workDirectory_).removeRecursively();
  workLock_.release();
}

int PelliskHelper::removeStaleWorkDirectories() {
  return WorkDirectories::removeUnheld(workDirectoryParent());
}

std::expected<void, QString> PelliskHelper::holdWorkDirectory() {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (auto made = ensureWorkDirectory(workDirectory_); !made) return made;
    if (workLock_.holds(workDirectory_)) return {};
    const auto taken = workLock_.take(workDirectory_);
    if (!taken) return std::unexpected(taken.error());
    if (*taken == WorkDirectories::Lock::Taken::held) return {};
  }
  return std::unexpected(systemError(EBUSY));
}

QString PelliskHelper::workDirectoryParent() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && checkPrivateDirectory(runtime)) {
    return QDir::cleanPath(runtime);
  }
  return QDir::tempPath();
}

qint64 PelliskHelper::processId() const {
  std::lock_guard guard(lock_);
  return process_ && !process_->tryWait() ? process_->pid() : -1;
}

void PelliskHelper::shutDown() {
  // Killed and reaped at once: a helper we give up on may be stuck.
  process_.reset();
}

std::expected<void, EngineError> PelliskHelper::launchIfNeeded() {
  if (process_ && !process_->tryWait()) return {};
  shutDown();  // reaps a helper that died on its own

  auto cannotStart = [this](const QString& why) {
    shutDown();
    return std::unexpected(
        EngineError::failed(tr(QStringLiteral("error.cannot_start_preview_helper"), why)));
  };
  if (auto held = holdWorkDirectory(); !held) return cannotStart(held.error());

  ChildProcess::Options options;
  options.program = executable_;
  options.arguments = arguments_;
  options.input = ChildProcess::Stream::pipe;
  options.output = ChildProcess::Stream::pipe;
  // Present at all, even empty, means the helper's diagnostics are wanted.
  options.error = qEnvironmentVariableIsSet("KESTRUNE_HELPER_STDERR")
                      ? ChildProcess::Stream::inherit
                      : ChildProcess::Stream::null;
  auto process = std::make_unique<ChildProcess>();
  if (auto started = process->start(options); !started) return cannotStart(started.error());
  // A helper that dies between requests is reaped at once, not at the next one.
  process->reapWhenEnded();
  process_ = std::move(process);
  return {};
}

template <typename T>
EngineResult<T> PelliskHelper::exchange(const Builder& build, const Converter<T>& convert) {
  std::lock_guard guard(lock_);
  if (auto launched = launchIfNeeded(); !launched) return std::unexpected(launched.error());

  const qint64 id = nextID_++;  // used up even when the request fails
  std::string line =
      build(id, workDirectory_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';

  const auto deadline = ChildProcess::after(options_.replyTimeout);
  if (auto written =
          process_->writeAll(QByteArrayView(line.data(), qsizetype(line.size())), deadline);
      !written) {
    shutDown();
    return std::unexpected(
        EngineError::failed(tr(QStringLiteral("error.helper_send_failed"), written.error())));
  }

  const ChildProcess::LineRead read = process_->readLine(deadline);
  if (read.status == ChildProcess::LineRead::Status::timedOut) {
    shutDown();
    const qint64 seconds = std::max<qint64>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options_.replyTimeout).count());
    return std::unexpected(
        EngineError::failed(tr(QStringLiteral("error.preview_helper_timed_out"), seconds)));
  }
  std::optional<HelperResponse> reply;
  if (read.status == ChildProcess::LineRead::Status::line) {
    // Invalid UTF-8 becomes U+FFFD, as text; the JSON decoder judges the rest.
    reply = HelperResponse::parse(QString::fromUtf8(read.line).toStdString());
  }
  if (!reply) {
    shutDown();
    return std::unexpected(quitUnexpectedly());
  }
  // Read while the lock is held: the next request may overwrite the files.
  return convert(*reply, ReplyFiles(workDirectory_));
}

EngineResult<PreviewResult> PelliskHelper::render(const PreviewRequest& request) {
  const AmountUnit unit = ProductConfig::current().amountUnit;
  return exchange<PreviewResult>(
      [&](qint64 id, const QString& dir) { return helper::previewRequest(id, request, dir, unit); },
      helper::previewResult);
}

EngineResult<ThumbnailImage> PelliskHelper::thumbnail(const QUrl& clip, qint64 frame,
                                                      qint64 pixelWidth) {
  return exchange<ThumbnailImage>(
      [&](qint64 id, const QString& dir) {
        return helper::thumbnailRequest(id, clip, frame, pixelWidth, dir);
      },
      helper::thumbnailResult);
}

EngineResult<DevelopInfo> PelliskHelper::developInfo(const QUrl& clip) {
  return exchange<DevelopInfo>(
      [&](qint64 id, const QString&) { return helper::developInfoRequest(id, clip); },
      [](const HelperResponse& reply, const ReplyFiles&) {
        return helper::developInfoResult(reply);
      });
}

EngineResult<ThumbnailImage> PelliskHelper::developFrame(const DevelopPreviewRequest& request) {
  return exchange<ThumbnailImage>(
      [&](qint64 id, const QString& dir) { return helper::developRequest(id, request, dir); },
      helper::developFrameResult);
}

EngineResult<WhiteBalanceResult> PelliskHelper::whiteBalance(const WhiteBalanceRequest& request) {
  return exchange<WhiteBalanceResult>(
      [&](qint64 id, const QString&) { return helper::whiteBalanceRequest(id, request); },
      [](const HelperResponse& reply, const ReplyFiles&) {
        return helper::whiteBalanceResult(reply);
      });
}

}  // namespace kestrune
