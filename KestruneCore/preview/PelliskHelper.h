// The preview engine over a long-lived `quenby serve` child: one request line
// per call, one reply line back, and the pictures as raw files in a private
// work directory. The child starts with the first request and again with the
// request after it died, hung or answered nonsense.
//
// Requests are serialised by one lock held for the whole exchange, including
// the reading of the reply's picture files, so a second caller can never have
// them overwritten under the first. A reply that does not come within the
// reply time-out stops the child and fails that request.
//
// The work directory is "kestrune-preview-<UUID>" under $XDG_RUNTIME_DIR (or
// the temporary directory), created with mode 0700 and checked to be ours, a
// real directory and private before every launch. Picture files are read only
// from inside it. While the object lives it holds a lock in the directory
// (WorkDirectories), so that a later start can tell the directories of
// killed instances from live ones; it is removed when the object is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <QString>
#include <QStringList>

#include "KestruneCore/preview/HelperProtocol.h"
#include "KestruneCore/preview/PreviewEngine.h"
#include "KestruneCore/preview/WorkDirectories.h"

namespace kestrune {

class ChildProcess;

class PelliskHelper final : public PreviewEngine {
 public:
  struct Options {
    // How long one reply may take: generous, since a request may decode and
    // compress a whole frame of a large clip.
    std::chrono::milliseconds replyTimeout{60000};
    // How long a released helper gets to end after its input closes.
    std::chrono::milliseconds exitGrace{2000};
  };

  // Starts nothing yet. Sets SIGPIPE to be ignored process-wide, so a write
  // into a dead helper is an error rather than the end of the application.
  PelliskHelper(QString executable, QStringList arguments);
  PelliskHelper(QString executable, QStringList arguments, Options options);
  // Ends the helper (input closed, then killed after the grace time), reaps it
  // and removes the work directory.
  ~PelliskHelper() override;

  PelliskHelper(const PelliskHelper&) = delete;
  PelliskHelper& operator=(const PelliskHelper&) = delete;

  EngineResult<PreviewResult> render(const PreviewRequest& request) override;
  EngineResult<ThumbnailImage> thumbnail(const QUrl& clip, qint64 frame,
                                         qint64 pixelWidth) override;
  EngineResult<DevelopInfo> developInfo(const QUrl& clip) override;
  EngineResult<ThumbnailImage> developFrame(const DevelopPreviewRequest& request) override;
  EngineResult<WhiteBalanceResult> whiteBalance(const WhiteBalanceRequest& request) override;

  const QString& executable() const { return executable_; }
  const QStringList& arguments() const { return arguments_; }
  // Fixed for the object's life; made at each launch when missing.
  const QString& workDirectory() const { return workDirectory_; }

  // The running helper's process id, or -1 when none is running.
  qint64 processId() const;

  // $XDG_RUNTIME_DIR when it names an existing private directory of ours,
  // else the temporary directory.
  static QString workDirectoryParent();

  // Removes the work directories under workDirectoryParent() left by
  // instances that no longer run (their lock is free); a live one's stays.
  // Returns how many went.
  static int removeStaleWorkDirectories();

 private:
  using Builder = std::function<nlohmann::json(qint64 id, const QString& workDirectory)>;
  template <typename T>
  using Converter =
      std::function<EngineResult<T>(const helper::HelperResponse&, const helper::ReplyFiles&)>;

  // One exchange under the lock: launch when needed, write the request, read
  // the reply and convert it.
  template <typename T>
  EngineResult<T> exchange(const Builder& build, const Converter<T>& convert);

  // Both under the lock.
  std::expected<void, EngineError> launchIfNeeded();
  void shutDown();
  // Makes the work directory when missing and holds its lock.
  std::expected<void, QString> holdWorkDirectory();

  const QString executable_;
  const QStringList arguments_;
  const Options options_;
  const QString workDirectory_;
  WorkDirectories::Lock workLock_;  // under lock_ once made

  mutable std::mutex lock_;
  std::unique_ptr<ChildProcess> process_;
  qint64 nextID_ = 1;
};

}  // namespace kestrune
