#include "KestruneCore/engine/CompressionEngine.h"

#include "KestruneCore/text/Localization.h"

namespace kestrune {

bool CancellationToken::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancellationToken::cancel() {
  Handler toRun;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    toRun = handler_;
  }
  // Outside the lock: the handler may read the token or take other locks.
  if (toRun) toRun();
}

void CancellationToken::onCancel(Handler handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      handler_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

EngineResult<TranscodeResult> CompressionEngine::develop(const DevelopJob&, CancellationToken&,
                                                         const ProgressHandler&) const {
  return std::unexpected(EngineError::failed(tr("error.engine_no_hevc")).beforeStart());
}

}  // namespace kestrune
