// Helpers of the preview tests: the widget application object, and a
// preview engine whose renders wait until the test answers them.
#pragma once

#include <QByteArray>
#include <QList>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "KestruneCore/clip/Timecode.h"
#include "KestruneCore/preview/PreviewEngine.h"

namespace kestrune::testing {

// One QApplication for the test binary, English texts, settings in memory.
void installPreviewTestApplication();

// A successful render of width × height: grey pictures, a σ map of 0.6
// everywhere, the given frame sizes and 240 frames.
EngineResult<PreviewResult> resultOf(qint64 width, qint64 height, quint64 sourceBytes = 3'000'000,
                                     quint64 outputBytes = 2'250'000);

// Renders block until reply(index, ...) answers them, in any order. The
// develop info answers at once, or when released if gated.
class GatedRenderEngine final : public PreviewEngine {
 public:
  ~GatedRenderEngine() override;

  EngineResult<PreviewResult> render(const PreviewRequest& request) override;
  EngineResult<ThumbnailImage> thumbnail(const QUrl& clip, qint64 frame,
                                         qint64 pixelWidth) override;
  EngineResult<DevelopInfo> developInfo(const QUrl& clip) override;

  // Main thread: processes events while waiting (false after a time-out).
  bool waitForRequests(int count, int timeoutMs = 5000);
  int requestCount() const;
  PreviewRequest request(int index) const;
  void reply(int index, EngineResult<PreviewResult> result);
  // Answers every waiting render with "cancelled" and every later one at once.
  void releaseAll();

  void setDevelopInfo(std::optional<Timecode> timecode, bool fails, bool gated = false);
  void releaseDevelopInfo();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  QList<PreviewRequest> requests_;
  std::map<int, EngineResult<PreviewResult>> replies_;
  bool released_ = false;
  std::optional<Timecode> timecode_;
  bool developFails_ = true;
  bool developGated_ = false;
};

}  // namespace kestrune::testing
