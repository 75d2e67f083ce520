// The queue's side of an engine: plain job records, the progress and result
// values, the one error type and the cancellation token. The queue holds one
// CompressionEngine and never talks to an engine process itself.
#pragma once

#include <QString>
#include <QUrl>
#include <expected>
#include <functional>
#include <mutex>

#include "KestruneCore/clip/ClipInfo.h"
#include "KestruneCore/settings/CompressionSetting.h"

namespace kestrune {

// One RAW-to-RAW compression of one clip.
struct TranscodeJob {
  QUrl source;
  QUrl output;  // the path the finished clip must have
  CompressionAmount amount;
  OutputResolution resolution = OutputResolution::original;

  friend bool operator==(const TranscodeJob&, const TranscodeJob&) = default;
};

// One development of one clip into an H.265 movie.
struct DevelopJob {
  QUrl source;
  QUrl output;
  qint64 width = 0;  // 0 keeps the clip's own width
  qint64 kbps = 0;
  bool constantBitrate = false;
  QString params;  // the clip's development settings as one JSON text

  friend bool operator==(const DevelopJob&, const DevelopJob&) = default;
};

struct TranscodeProgress {
  double fraction = 0;  // share of the frames done, as the engine reports it
  double framesPerSecond = 0;

  friend bool operator==(const TranscodeProgress&, const TranscodeProgress&) = default;
};

struct TranscodeResult {
  quint64 inputBytes = 0;
  quint64 outputBytes = 0;
  quint32 frames = 0;
  double seconds = 0;  // as the engine measured it
  double framesPerSecond = 0;
  QString backend{};  // what did the work, for the user ("CPU", "marlet + libx265")

  friend bool operator==(const TranscodeResult&, const TranscodeResult&) = default;
};

// failed(text), shown to the user as it stands, or cancelled.
struct EngineError {
  enum class Kind { failed, cancelled };
  Kind kind = Kind::failed;
  QString message;  // only for failed
  // Whether the job's engine process was started, so that it may have left
  // temporary files. Errors found before any process ran clear it; the queue
  // then leaves files beside the output alone.
  bool jobStarted = true;

  static EngineError failed(QString text) { return {Kind::failed, std::move(text), true}; }
  static EngineError cancelled() { return {Kind::cancelled, {}, true}; }
  EngineError beforeStart() && {
    jobStarted = false;
    return std::move(*this);
  }

  bool isCancelled() const { return kind == Kind::cancelled; }

  friend bool operator==(const EngineError& a, const EngineError& b) {
    return a.kind == b.kind && (a.kind == Kind::cancelled || a.message == b.message);
  }
};

template <typename T>
using EngineResult = std::expected<T, EngineError>;

// Shared by the queue (which cancels) and the running job (which registers
// what cancelling does). Cancelling is final; the handler runs at most once,
// never under the token's lock, on the thread that cancels.
class CancellationToken {
 public:
  using Handler = std::function<void()>;

  bool isCancelled() const;
  void cancel();
  // Replaces the stored handler; on a cancelled token runs `handler` at once
  // on the calling thread instead of storing it.
  void onCancel(Handler handler);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  Handler handler_;
};

// Called from the engine's reading thread, never after the call returned.
using ProgressHandler = std::function<void(const TranscodeProgress&)>;

// Every call is synchronous and may take long: callers run them away from the
// main thread. Implementations must allow calls from several threads at once.
// A job stopped through its token, or reported cancelled by the engine, ends
// with EngineError::cancelled(); every other failure is failed(text).
class CompressionEngine {
 public:
  virtual ~CompressionEngine() = default;

  virtual EngineResult<QString> version() const = 0;
  virtual EngineResult<ClipInfo> probe(const QUrl& clip) const = 0;
  virtual EngineResult<TranscodeResult> transcode(const TranscodeJob& job,
                                                  CancellationToken& cancellation,
                                                  const ProgressHandler& progress) const = 0;
  // By default an engine cannot develop: failed("error.engine_no_hevc").
  virtual EngineResult<TranscodeResult> develop(const DevelopJob& job,
                                                CancellationToken& cancellation,
                                                const ProgressHandler& progress) const;
};

}  // namespace kestrune
