#include "KestruneCore/engine/CompressionEngine.h"

#include <gtest/gtest.h>

#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

TEST(CancellationToken, CancelWithoutHandlerThenLateHandlerRunsAtOnce) {
  CancellationToken token;
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  int runs = 0;
  token.onCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  token.cancel();  // not stored, so nothing runs again
  EXPECT_EQ(runs, 1);
}

TEST(CancellationToken, HandlerRunsOnceAndOnlyTheLastOne) {
  CancellationToken token;
  int first = 0;
  int second = 0;
  token.onCancel([&] { ++first; });
  token.onCancel([&] { ++second; });
  EXPECT_FALSE(token.isCancelled());
  token.cancel();
  token.cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(CancellationToken, HandlerMayUseTheTokenWithoutDeadlock) {
  CancellationToken token;
  bool sawCancelled = false;
  int nested = 0;
  token.onCancel([&] {
    sawCancelled = token.isCancelled();
    token.onCancel([&] { ++nested; });
  });
  token.cancel();
  EXPECT_TRUE(sawCancelled);
  EXPECT_EQ(nested, 1);
}

class ThreeRequirementEngine final : public CompressionEngine {
 public:
  EngineResult<QString> version() const override { return QStringLiteral("v"); }
  EngineResult<ClipInfo> probe(const QUrl&) const override { return ClipInfo{}; }
  EngineResult<TranscodeResult> transcode(const TranscodeJob&, CancellationToken&,
                                          const ProgressHandler&) const override {
    return TranscodeResult{};
  }
};

TEST(CompressionEngine, DevelopIsRefusedByDefaultBeforeAnyJob) {
  ThreeRequirementEngine engine;
  CancellationToken token;
  const auto result = engine.develop(DevelopJob{}, token, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::failed(tr("error.engine_no_hevc")));
  EXPECT_FALSE(result.error().jobStarted);
}

TEST(EngineError, Equality) {
  EXPECT_EQ(EngineError::failed("a"), EngineError::failed("a"));
  EXPECT_NE(EngineError::failed("a"), EngineError::failed("b"));
  EXPECT_NE(EngineError::failed("a"), EngineError::cancelled());
  EXPECT_NE(EngineError::failed(""), EngineError::cancelled());
  EXPECT_EQ(EngineError::cancelled(), EngineError::cancelled());
}

}  // namespace
}  // namespace kestrune
