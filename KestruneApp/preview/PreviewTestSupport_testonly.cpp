#include "KestruneApp/preview/PreviewTestSupport_testonly.h"

#include <gtest/gtest.h>

#include <QTest>

namespace kestrune::testing {

EngineResult<PreviewResult> resultOf(qint64 width, qint64 height, quint64 sourceBytes,
                                     quint64 outputBytes) {
  PreviewResult r;
  r.width = width;
  r.height = height;
  r.before = QByteArray(width * height * 4, '\x80');
  r.after = QByteArray(width * height * 4, '\x70');
  r.sigma = std::vector<float>(static_cast<size_t>(width * height), 0.6f);
  r.sourceFrameBytes = sourceBytes;
  r.outputFrameBytes = outputBytes;
  r.frames = 240;
  return r;
}

ClipInfo clipInfoOf(quint32 frames, double fps, quint32 width, quint32 height) {
  ClipInfo info;
  info.width = width;
  info.height = height;
  info.frames = frames;
  info.fps = fps;
  return info;
}

std::unique_ptr<PreviewModel> makeGatedModel(const std::shared_ptr<GatedPreviewEngine>& engine,
                                             const QUrl& clip, const ClipInfo& info,
                                             const CompressionSetting& setting,
                                             const PreviewModel* carrying) {
  const auto developInfoCalls = [&] {
    return engine->calls().count(GatedPreviewEngine::Call::developInfo);
  };
  const auto before = developInfoCalls();
  engine->setOpen(true);
  auto model = std::make_unique<PreviewModel>(clip, info, setting, engine, carrying);
  EXPECT_TRUE(QTest::qWaitFor([&] { return developInfoCalls() > before; }, kWaitLimitMs))
      << "the start-timecode load never reached the engine";
  engine->setOpen(false);
  return model;
}

void replyWith(GatedPreviewEngine& engine, EngineResult<PreviewResult> result) {
  engine.setRenderResult(std::move(result));
  engine.releaseOne();
}

bool waitForRenders(const GatedPreviewEngine& engine, int count, int timeoutMs) {
  return QTest::qWaitFor(
      [&] { return engine.renderRequests().size() >= count && engine.waiting() >= 1; }, timeoutMs);
}

}  // namespace kestrune::testing
