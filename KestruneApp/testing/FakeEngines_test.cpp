#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <future>
#include <string>
#include <vector>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "common/temporary_names.hpp"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using State = QueueItem::State::Kind;

struct QueueWithFake {
  QTemporaryDir dir;
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};

  QueueItem addClip(const QString& name) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(testing::writeFile(path, "clip"));
    queue.add({QUrl::fromLocalFile(path)});
    EXPECT_TRUE(testing::waitFor(
        [&] { return !queue.items().isEmpty() && queue.items().last().state.is(State::ready); }));
    return queue.items().last();
  }
  QString partialOf(const QueueItem& item) const {
    const auto it = std::find_if(engine->transcodeJobs().cbegin(), engine->transcodeJobs().cend(),
                                 [&](const TranscodeJob& j) { return j.source == item.source; });
    return it == engine->transcodeJobs().cend() ? QString()
                                                : testing::partialURL(it->output).toLocalFile();
  }
};

TEST(FakeCompressionEngine, JobsBlockUntilReleased) {
  QueueWithFake f;
  const QueueItem item = f.addClip(QStringLiteral("A001_C001.CRM"));
  f.queue.start();
  ASSERT_TRUE(f.engine->waitForBlockedJobs(1));
  const QString partial = f.partialOf(item);
  EXPECT_TRUE(QFile::exists(partial));
  testing::spinEventLoop(50);
  EXPECT_TRUE(f.queue.isRunning());

  f.engine->reportProgress({0.5, 12});
  ASSERT_TRUE(testing::waitFor([&] {
    const auto& s = f.queue.items().first().state;
    return s.is(State::running);
  }));
  f.engine->release();
  ASSERT_TRUE(testing::waitFor([&] { return !f.queue.isRunning(); }));
  EXPECT_TRUE(f.queue.items().first().state.is(State::done));
  EXPECT_FALSE(QFile::exists(partial));
  EXPECT_EQ(f.engine->cancelledJobs(), 0);
}

TEST(FakeCompressionEngine, StopCancelsAndTheQueueRemovesThePartialFile) {
  QueueWithFake f;
  const QueueItem item = f.addClip(QStringLiteral("A001_C002.CRM"));
  f.queue.start();
  ASSERT_TRUE(f.engine->waitForBlockedJobs(1));
  const QString partial = f.partialOf(item);
  ASSERT_TRUE(QFile::exists(partial));
  f.queue.stop();
  ASSERT_TRUE(testing::waitFor([&] { return !f.queue.isRunning(); }));
  EXPECT_EQ(f.engine->cancelledJobs(), 1);
  EXPECT_TRUE(f.queue.items().first().state.is(State::ready));
  EXPECT_FALSE(QFile::exists(partial));
}

// The fake writes what the engine writes beside an output (as the engine's
// own header reads the names), so the queue's cleanup meets in tests the
// names it meets in a real run; a finished job leaves only the output.
TEST(FakeCompressionEngine, JobsWriteTheEnginesTemporaryNames) {
  namespace names = kestrune::temporary_names;
  const struct {
    const char* name;
    bool develop;
    std::vector<names::Kind> kinds;  // in the order of the names' sorting
  } cases[] = {
      {"transcode (compress)", false, {names::Kind::partial}},
      {"develop (export)", true, {names::Kind::export_audio, names::Kind::export_video}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    testing::FakeCompressionEngine engine;
    const QUrl output = QUrl::fromLocalFile(dir.filePath("out/A001.mp4"));
    CancellationToken token;
    DevelopJob develop;
    develop.output = output;
    TranscodeJob transcode;
    transcode.output = output;
    auto done = std::async(std::launch::async, [&] {
      return c.develop ? engine.develop(develop, token, {})
                       : engine.transcode(transcode, token, {});
    });
    // A failed assertion leaves the job blocked: cancelled first, it ends.
    const auto endTheJob = qScopeGuard([&] { token.cancel(); });
    ASSERT_TRUE(engine.waitForBlockedJobs(1));
    const QStringList written = QDir(dir.filePath("out")).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(written.size(), qsizetype(c.kinds.size())) << written.join(' ').toStdString();
    for (qsizetype i = 0; i < written.size(); ++i) {
      SCOPED_TRACE(written[i].toStdString());
      const std::string name = QFile::encodeName(written[i]).toStdString();
      const auto parsed = names::parse(name, "A001.mp4");
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->kind, c.kinds[size_t(i)]);
      // An export's names carry its tag, as the engine's do now.
      EXPECT_EQ(parsed->tagged(), c.develop);
    }
    engine.release();
    ASSERT_TRUE(done.get().has_value());
    EXPECT_EQ(QDir(dir.filePath("out")).entryList(QDir::Files), QStringList{"A001.mp4"});
  }
}

TEST(FakeCompressionEngine, ScriptedFailures) {
  QueueWithFake f;
  f.engine->setDefaultProbe(std::unexpected(EngineError::failed(QStringLiteral("not a clip"))));
  const QString path = f.dir.filePath(QStringLiteral("B.CRM"));
  ASSERT_TRUE(testing::writeFile(path));
  f.queue.add({QUrl::fromLocalFile(path)});
  ASSERT_TRUE(testing::waitFor([&] {
    return !f.queue.items().isEmpty() && f.queue.items().first().state.is(State::failed);
  }));
}

TEST(GatedPreviewEngine, CallsWaitAtTheGateInOrder) {
  testing::GatedPreviewEngine engine;
  auto first = QtConcurrent::run([&] { return engine.thumbnail(QUrl("file:///a.CRM"), 0, 32); });
  ASSERT_TRUE(engine.waitForWaiting(1));
  auto second = QtConcurrent::run([&] {
    PreviewRequest request;
    request.pixelWidth = 16;
    return engine.render(request);
  });
  ASSERT_TRUE(engine.waitForWaiting(2));
  EXPECT_FALSE(first.isFinished());

  engine.releaseOne();
  first.waitForFinished();
  ASSERT_TRUE(first.result().has_value());
  EXPECT_EQ(first.result()->width, 32);
  EXPECT_EQ(first.result()->rgba.size(), 32 * 18 * 4);
  EXPECT_EQ(engine.waiting(), 1);

  engine.setOpen(true);
  second.waitForFinished();
  EXPECT_EQ(second.result()->width, 16);
  // Open: answers at once, scripted failures included.
  engine.setThumbnailResult(std::unexpected(EngineError::cancelled()));
  EXPECT_FALSE(engine.thumbnail(QUrl("file:///b.CRM"), 0, 8).has_value());
  EXPECT_EQ(engine.calls().size(), 3);
}

}  // namespace
}  // namespace kestrune
