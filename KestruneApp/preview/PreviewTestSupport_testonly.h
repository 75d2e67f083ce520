// Helpers of the preview tests over the shared gated engine.
#pragma once

#include <memory>

#include "KestruneApp/preview/PreviewModel.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"

namespace kestrune::testing {

// A successful render of width × height: grey pictures, a σ map of 0.6
// everywhere (1.2 after the display gain: marked), the given frame sizes and
// 240 frames.
EngineResult<PreviewResult> resultOf(qint64 width, qint64 height, quint64 sourceBytes = 3'000'000,
                                     quint64 outputBytes = 2'250'000);

ClipInfo clipInfoOf(quint32 frames, double fps = 25, quint32 width = 4096, quint32 height = 2160);

// Builds a model whose start-timecode load has already passed the gate, so
// that the renders are the only calls left waiting there. The gate is closed
// afterwards.
std::unique_ptr<PreviewModel> makeGatedModel(const std::shared_ptr<GatedPreviewEngine>& engine,
                                             const QUrl& clip, const ClipInfo& info,
                                             const CompressionSetting& setting = {},
                                             const PreviewModel* carrying = nullptr);

// Lets the oldest waiting render answer with `result`. Wait for its effect
// (the model idle, or its next request) before the next reply.
void replyWith(GatedPreviewEngine& engine, EngineResult<PreviewResult> result);

// Main thread: runs the event loop until `count` renders wait at the gate.
[[nodiscard]] bool waitForRenders(const GatedPreviewEngine& engine, int count,
                                  int timeoutMs = kWaitLimitMs);

}  // namespace kestrune::testing
