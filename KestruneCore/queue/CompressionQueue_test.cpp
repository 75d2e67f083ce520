/*
 * Tests CompressionQueue end to end under GoogleTest against a scripted engine, inside a private
 * temporary home whose Trash and output folders the tests inspect afterwards. MockEngine records
 * every probe and job under one mutex and runs a swappable JobBehaviour on the job's background
 * thread. HeldJobs parks a job on semaphores so a test can act in the middle of a run. Each
 * QueueTest puts clips on disk or injects items with setItems_testonly, starts a run, and turns
 * the event loop through testing::waitFor until the queue's posted steps have ended. Reference
 * functions recount names and totals the slow way, one item at a time, so the queue's cached or
 * incremental answers can be checked against them.
 */
#include "KestruneCore/queue/CompressionQueue.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <random>

#include "KestruneCore/engine/BackgroundTask.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/TestSupport_testonly.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Kind = QueueItem::State::Kind;

KESTRUNE_QT_TESTS();

// Shorthands over the filepath helpers, so the tests compare outputs as plain local paths and bare
// file names.
QString path(const QUrl& url) { return filepath::path(url); }
QString name(const QUrl& url) { return filepath::lastPathComponent(url); }

// Every field other than the frame count and the codestream size is fixed, so two calls with the
// same arguments compare equal. Tests rely on this when they check item.info against clipInfo()
// after a probe.
ClipInfo clipInfo(quint32 frames = 100, quint64 codestreamBytes = 0) {
  // 64 × 32 × frames pixels; bits per pixel = codestream × 8 / that.
  return ClipInfo{64, 32, frames, 25.0, 1000, 900, codestreamBytes, ClipCodec::crm, 2};
}

// Bytes that give `bpp` bits per pixel for a clip of clipInfo(frames).
quint64 bytesFor(double bpp, quint32 frames = 100) {
  // Worked example: 5.0 bpp over 100 frames gives 5.0 × 64 × 32 × 100 / 8 = 128,000 bytes, and
  // clipInfo reads that back as 128,000 × 8 / 204,800 = 5.0. The cast truncates, so a target that
  // does not land on a whole byte comes back slightly low.
  return static_cast<quint64>(bpp * 64 * 32 * frames / 8);
}

// What a job of the mock engine does; runs on the job's background thread.
using JobBehaviour = std::function<EngineResult<TranscodeResult>(
    const QUrl& source, const QUrl& output, CancellationToken&, const ProgressHandler&)>;

// Writes the output with `bytes` bytes and reports it.
EngineResult<TranscodeResult> writeOutput(const QUrl& source, const QUrl& output,
                                          quint64 bytes = 10) {
  // The file is written before the result is returned, so finishItem's size check against
  // outputBytes passes unless a behaviour changes the reported count after this call.
  testing::writeFile(path(output), QByteArray(static_cast<qsizetype>(bytes), 'o'));
  // The input size is read from the source file as it stands now, so a clip written with
  // clip("A.CRM", 300) reports 300 input bytes. A missing source reports 0.
  return TranscodeResult{static_cast<quint64>(QFileInfo(path(source)).size()),
                         bytes,
                         100,
                         1.0,
                         100.0,
                         QStringLiteral("mock")};
}

// A scripted engine. Everything it saw is recorded under the mutex.
class MockEngine final : public CompressionEngine {
 public:
  // Reached through a shared_ptr, so the test keeps its handle through engine() while the queue
  // owns the engine itself.
  struct State {
    std::mutex mutex;
    // Keyed by bare file name, so one scripted failure hits every clip of that name in whatever
    // folder it lies.
    QHash<QString, EngineResult<ClipInfo>> probes;  // by file name; absent: clipInfo()
    QList<QUrl> probed;
    QList<TranscodeJob> transcodes;
    QList<DevelopJob> develops;
    // By default each job writes a 10-byte output. Two such jobs therefore add 20 to the completed
    // output bytes.
    JobBehaviour job = [](const QUrl& s, const QUrl& o, CancellationToken&,
                          const ProgressHandler&) { return writeOutput(s, o); };
    // While set, probes wait for a permit.
    std::atomic<bool> holdProbes{false};
    // Each held probe takes one permit, so the test releases exactly as many permits as the probes
    // it wants to let through.
    QSemaphore probePermits;
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  EngineResult<QString> version() const override { return QStringLiteral("mock"); }

  EngineResult<ClipInfo> probe(const QUrl& clip) const override {
    // The wait comes before the lock is taken. A held probe therefore blocks no other recording,
    // and it is recorded in `probed` only once it has been let through.
    if (state->holdProbes) state->probePermits.acquire();
    std::lock_guard lock(state->mutex);
    state->probed.append(clip);
    return state->probes.value(name(clip), clipInfo());
  }

  EngineResult<TranscodeResult> transcode(const TranscodeJob& job, CancellationToken& token,
                                          const ProgressHandler& progress) const override {
    // The behaviour is copied under the lock and called outside it. A blocking job such as
    // HeldJobs then never holds the mutex the test needs to read `transcodes`, and a test may swap
    // `job` while a run is going on.
    JobBehaviour behaviour;
    {
      std::lock_guard lock(state->mutex);
      state->transcodes.append(job);
      behaviour = state->job;
    }
    return behaviour(job.source, job.output, token, progress);
  }

  // Develop jobs are recorded apart from transcodes, so a test can tell which engine call a format
  // led to: HEVC runs fill `develops` and leave `transcodes` empty.
  EngineResult<TranscodeResult> develop(const DevelopJob& job, CancellationToken& token,
                                        const ProgressHandler& progress) const override {
    JobBehaviour behaviour;
    {
      std::lock_guard lock(state->mutex);
      state->develops.append(job);
      behaviour = state->job;
    }
    return behaviour(job.source, job.output, token, progress);
  }
};

// A job that waits until the test lets it go or the run is stopped.
struct HeldJobs {
  // One permit per job that has reached its wait, and one per job the test lets finish. Releasing
  // `proceed` twice lets two jobs through in turn.
  QSemaphore started;
  QSemaphore proceed;

  // The given reports go to the progress handler before `started` is released. By the time the
  // test sees the start, the first report has passed the throttle and has been posted to the main
  // thread.
  JobBehaviour behaviour(const QList<TranscodeProgress>& reports = {}) {
    return [this, reports](const QUrl& s, const QUrl& o, CancellationToken& token,
                           const ProgressHandler& progress) -> EngineResult<TranscodeResult> {
      // A Stop releases `proceed`, which wakes a held job. The job then sees the cancelled token
      // and returns a cancelled error without writing any output.
      token.onCancel([this] { proceed.release(); });
      for (const TranscodeProgress& p : reports) progress(p);
      started.release();
      proceed.acquire();
      if (token.isCancelled()) return std::unexpected(EngineError::cancelled());
      return writeOutput(s, o);
    };
  }
  // Keeps the event loop turning: the queue starts jobs from it.
  bool waitStarted() {
    // Each call consumes one start. A test that runs two held jobs waits twice, once per job.
    return testing::waitFor([this] { return started.tryAcquire(); });
  }
};

// Each test gets a fresh queue over a fresh MockEngine inside a fresh temporary folder, with HOME
// and XDG_DATA_HOME pointing into that folder.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    ASSERT_TRUE(dir_.isValid());
    // A private home and Trash: the clips and the Trash then share a disk,
    // so the home Trash is the one used.
    ASSERT_TRUE(QDir().mkpath(at("xdg-data")));
    // Both variables are set before the queue is built, so anything the queue works out from them
    // sees the private home. The Trash lands at xdg-data/Trash, where TrashOriginals looks for
    // a.CRM.
    home_.emplace("HOME", QFile::encodeName(dir_.path()));
    dataHome_.emplace("XDG_DATA_HOME", QFile::encodeName(at("xdg-data")));
    engine_ = std::make_shared<MockEngine>();
    queue_ = std::make_unique<CompressionQueue>(engine_);
  }
  // The queue goes first, while the product setting and environment it was built under still hold.
  // The variables are restored last, in the reverse of the order they were set.
  void TearDown() override {
    queue_.reset();
    ProductConfig::override(std::nullopt);
    dataHome_.reset();
    home_.reset();
  }

  MockEngine::State& engine() { return *engine_->state; }
  QString at(const QString& relative) const { return dir_.filePath(relative); }
  // The file is filled with `bytes` copies of 'c', so its size is what writeOutput later reports
  // as the item's input bytes.
  QUrl clip(const QString& relative, qsizetype bytes = 100) {
    testing::writeFile(at(relative), QByteArray(bytes, 'c'));
    return QUrl::fromLocalFile(at(relative));
  }
  QList<QueueItem> items() const { return queue_->items(); }
  QueueItem item(qsizetype i) const { return queue_->items().at(i); }
  bool noneIn(Kind kind) const {
    return std::none_of(items().cbegin(), items().cend(),
                        [&](const QueueItem& i) { return i.state.is(kind); });
  }
  // Adds and waits for the scan and every probe.
  void addAndProbe(const QList<QUrl>& urls, qsizetype expectedItems) {
    queue_->add(urls);
    // The scan's result comes back as a posted task: let it arrive first.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(testing::kWaitLimitMs));
    QCoreApplication::processEvents();
    // waitFor keeps the event loop turning, so probe results posted back from the pool are applied
    // while it waits. The expected count, with no item still probing, means the scan and every
    // probe have landed.
    ASSERT_TRUE(
        testing::waitFor([&] { return items().size() == expectedItems && noneIn(Kind::probing); }));
  }
  // Starts a run and waits for its end.
  void runAll() {
    // A run ends in finishRun once a step finds no item it may take, so a false isRunning means
    // every ready item has been run or has failed.
    queue_->start();
    ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  }
  // Starts a run and turns the event loop until the run's end wakes it (the
  // safety net aside): a run of thousands of jobs waits no poll interval
  // between them.
  void runAllWokenByTheEnd() {
    // Quits on the isRunningChanged that finishRun emits, with no poll between jobs, so thousands
    // of jobs take only as long as their steps.
    QEventLoop loop;
    QObject::connect(queue_.get(), &CompressionQueue::isRunningChanged, &loop, [&] {
      if (!queue_->isRunning()) loop.quit();
    });
    // The safety net: after kWaitLimit the loop quits anyway, and the assertion below then reports
    // a run that outlived it.
    QTimer::singleShot(testing::kWaitLimit, &loop, &QEventLoop::quit);
    queue_->start();
    // begin() only posts the first step, so the run is still going right after start(). The guard
    // keeps exec from waiting for an end that has already been announced.
    if (queue_->isRunning()) loop.exec();
    ASSERT_FALSE(queue_->isRunning());
  }
  // Skips the scan and the probe: the clip is written to disk and the item is marked ready at
  // once. info defaults to clipInfo() and may be nullopt, which gives a ready item the queue knows
  // no frames for.
  QueueItem readyItem(const QString& relative, std::optional<ClipInfo> info = clipInfo()) {
    QueueItem i = QueueItem::manual(clip(relative));
    i.info = info;
    i.state = QueueItem::State::ready();
    return i;
  }

  // Declared first, so it is destroyed last, after the queue and the scoped variables declared
  // below it.
  QTemporaryDir dir_;
  std::optional<testing::ScopedEnvironmentVariable> home_;
  std::optional<testing::ScopedEnvironmentVariable> dataHome_;
  std::shared_ptr<MockEngine> engine_;
  std::unique_ptr<CompressionQueue> queue_;
};

// --- Fields ------------------------------------------------------------------

TEST_F(QueueTest, NewQueueDefaults) {
  // A new queue predicts no run progress, since batchProgress answers nothing while no run is
  // going.
  EXPECT_TRUE(items().isEmpty());
  EXPECT_EQ(queue_->format(), OutputFormat::raw);
  EXPECT_EQ(queue_->setting(), (CompressionSetting{CompressionAmount::preset(Preset::light),
                                                   OutputResolution::original}));
  EXPECT_EQ(queue_->develop(), (DevelopSetting{HEVCBitrate::standard(), false}));
  EXPECT_EQ(queue_->location(), OutputLocation::subfolder());
  EXPECT_EQ(queue_->nameFormat().templateText(), QStringLiteral("%o_%L%F"));
  EXPECT_FALSE(queue_->notice());
  EXPECT_FALSE(queue_->playerVisible());
  EXPECT_FALSE(queue_->trashOriginals());
  EXPECT_FALSE(queue_->isRunning());
  EXPECT_FALSE(queue_->batchProgress());
}

TEST_F(QueueTest, ObserversHearOnlyRealChanges) {
  QSignalSpy format(queue_.get(), &CompressionQueue::formatChanged);
  QSignalSpy items(queue_.get(), &CompressionQueue::itemsChanged);
  QSignalSpy handler(queue_.get(), &CompressionQueue::onItemFinishedChanged);
  // Setting the format it already has emits nothing. switchFormat to HEVC emits once and also
  // shows the player.
  queue_->setFormat(OutputFormat::raw);
  EXPECT_EQ(format.count(), 0);
  EXPECT_TRUE(queue_->switchFormat(OutputFormat::hevc));
  EXPECT_TRUE(queue_->playerVisible());
  EXPECT_EQ(format.count(), 1);
  const QList<QueueItem> list{readyItem("a.CRM")};
  // The same list set twice changes the items once, so only one itemsChanged is heard.
  queue_->setItems_testonly(list);
  queue_->setItems_testonly(list);
  EXPECT_EQ(items.count(), 1);
  // The finished handler is announced on every set, even the same null handler twice, which gives
  // two signals.
  queue_->setOnItemFinished(nullptr);
  queue_->setOnItemFinished(nullptr);
  EXPECT_EQ(handler.count(), 2);
}

TEST_F(QueueTest, ItemAndStateEquality) {
  const QueueItem a = QueueItem::manual(QUrl::fromLocalFile("/a.CRM"));
  const QueueItem b = QueueItem::manual(QUrl::fromLocalFile("/a.CRM"));
  // Equality of items includes their ids, so two manual items made from one file are never equal.
  EXPECT_NE(a, b);  // different ids
  EXPECT_NE(QueueItem::State::failed("x"), QueueItem::State::failed("y"));
  // Failed states compare both the message and the tried-again flag; running states compare every
  // progress field.
  EXPECT_NE(QueueItem::State::failed("x"), QueueItem::State::failed("x", true));
  EXPECT_EQ(QueueItem::State::running({0.5, 3}), QueueItem::State::running({0.5, 3}));
  EXPECT_NE(QueueItem::State::running({0.5, 3}), QueueItem::State::running({0.5, 4}));
  EXPECT_NE(QueueItem::State::ready(), QueueItem::State::probing());
}

// --- Adding and probing ---------------------------------------------------------

TEST_F(QueueTest, AddScansFoldersAndProbesInOrder) {
  // The scan keeps only clips. Hidden files, the queue's own "Compressed Light" output folder and
  // non-clip files are passed over, subfolders are entered, and names sort without regard to case,
  // so A.CRM comes before b.crm.
  clip("card/b.crm");
  clip("card/A.CRM");
  clip("card/.hidden.crm");
  clip("card/Compressed Light/c.crm");
  clip("card/day2/d.crm");
  clip("card/notes.txt");
  addAndProbe({QUrl::fromLocalFile(at("card"))}, 3);
  QStringList names;
  for (const QueueItem& i : items()) names << QDir(at("card")).relativeFilePath(path(i.source));
  EXPECT_EQ(names, (QStringList{"A.CRM", "b.crm", "day2/d.crm"}));
  for (const QueueItem& i : items()) {
    EXPECT_TRUE(i.state.is(Kind::ready));
    EXPECT_EQ(i.info, clipInfo());
    EXPECT_FALSE(i.watch);
    EXPECT_EQ(i.adjustments, ClipAdjustments::asShot());
  }
  std::lock_guard lock(engine().mutex);
  EXPECT_EQ(engine().probed.size(), 3);
  // Probes run in list order, so the first clip listed is the first clip probed.
  EXPECT_EQ(name(engine().probed.first()), QStringLiteral("A.CRM"));
}

// A folder that holds no clip leaves no item and sets the no-clips notice.
TEST_F(QueueTest, AddNotices) {
  clip("empty/notes.txt");
  queue_->add({QUrl::fromLocalFile(at("empty"))});
  ASSERT_TRUE(testing::waitFor([&] { return queue_->notice().has_value(); }));
  EXPECT_EQ(queue_->notice(), tr("error.no_clips_found"));
  EXPECT_TRUE(items().isEmpty());

  // Loose non-clip files are counted, files inside folders are not, and a
  // folder is known as one even when its URL has no trailing slash.
  clip("mixed/a.crm");
  clip("mixed/inside.txt");
  ASSERT_TRUE(QDir().mkpath(at("folder.crm")));
  addAndProbe({QUrl::fromLocalFile(at("mixed")), QUrl::fromLocalFile(at("folder.crm")),
               clip("1.txt"), clip("2.mov"), QUrl::fromLocalFile(at("3.doc"))},
              1);
  // The three skipped files are 1.txt, 2.mov and the missing 3.doc. inside.txt sits inside a
  // scanned folder and is not counted, and folder.crm is taken as a folder despite its name.
  EXPECT_EQ(queue_->notice(), tr("error.skipped_non_clips", 3));

  addAndProbe({clip("b.crm")}, 2);
  // A successful add clears the notice left by the add before it.
  EXPECT_FALSE(queue_->notice());
}

TEST_F(QueueTest, AddingAClipAgain) {
  const QUrl a = clip("a.CRM");
  // A URL listed twice in one add makes one item. Adding a clip whose item is still ready changes
  // nothing, and the item keeps its id.
  addAndProbe({a, a}, 1);  // listed twice, added once
  const QUuid firstId = item(0).id;
  addAndProbe({a}, 1);  // ready: nothing
  EXPECT_EQ(item(0).id, firstId);

  const QUrl b = clip("b.CRM");
  addAndProbe({b}, 2);
  // A done or failed item is replaced by a new one at the end.
  QList<QueueItem> list = items();
  list[0].state = QueueItem::State::done({});
  list[0].output = QUrl::fromLocalFile(at("out.CRM"));
  queue_->setItems_testonly(list);
  // The done item of a.CRM is replaced by a fresh item at the end: a new id, no output and a ready
  // state. b.CRM therefore moves up to row 0.
  addAndProbe({a}, 2);
  EXPECT_EQ(name(item(0).source), QStringLiteral("b.CRM"));
  EXPECT_EQ(name(item(1).source), QStringLiteral("a.CRM"));
  EXPECT_NE(item(1).id, firstId);
  EXPECT_FALSE(item(1).output);
  EXPECT_TRUE(item(1).state.is(Kind::ready));
}

TEST_F(QueueTest, SameClipMeansTheSameBytes) {
  // Two names that differ only in Unicode normalisation are two files here.
  const QUrl composed = clip(QStringLiteral("caf\u00e9.crm"));
  const QUrl decomposed = clip(QStringLiteral("cafe\u0301.crm"));
  ASSERT_NE(QFile::encodeName(path(composed)), QFile::encodeName(path(decomposed)));
  // The queue tells files apart by the bytes of their encoded names. The composed and decomposed
  // spellings make two items, and so do names that differ only in case.
  addAndProbe({composed, decomposed}, 2);
  // Case differs: another file as well.
  addAndProbe({clip("CAF.crm"), clip("caf.crm")}, 4);
}

TEST_F(QueueTest, ProbeFailuresAndRetry) {
  // Probe results are scripted by file name. A cancelled probe fails with the preview.cancelled
  // text rather than the engine's own error.
  engine().probes.insert("bad.CRM", std::unexpected(EngineError::failed("壞檔")));
  engine().probes.insert("stopped.CRM", std::unexpected(EngineError::cancelled()));
  int finished = 0;
  queue_->setOnItemFinished([&](const QueueItem&) { ++finished; });
  addAndProbe({clip("bad.CRM"), clip("stopped.CRM")}, 2);
  EXPECT_EQ(item(0).state, QueueItem::State::failed("壞檔"));
  EXPECT_EQ(item(1).state, QueueItem::State::failed(tr("preview.cancelled")));
  // Manual items never reach the finished callback; only watch items do, as WatchItems shows.
  EXPECT_EQ(finished, 0);  // manual items get no callback
  EXPECT_FALSE(queue_->isRunning());

  {
    // The probe table is read under the mutex on pool threads, so it is changed here under the
    // same mutex.
    std::lock_guard lock(engine().mutex);
    engine().probes.remove("bad.CRM");
  }
  const QUuid id = item(0).id;
  // Retry puts a failed item back to probing at once and keeps its id. Retry of an item that has
  // not failed does nothing.
  queue_->retry(id);
  EXPECT_TRUE(item(0).state.is(Kind::probing));
  ASSERT_TRUE(testing::waitFor([&] { return item(0).state.is(Kind::ready); }));
  EXPECT_EQ(item(0).id, id);
  queue_->retry(id);  // not failed: nothing
  EXPECT_TRUE(item(0).state.is(Kind::ready));
}

TEST_F(QueueTest, ProbeResultOfARemovedItemIsDropped) {
  engine().holdProbes = true;
  queue_->add({clip("a.CRM")});
  ASSERT_TRUE(testing::waitFor([&] { return items().size() == 1; }));
  EXPECT_TRUE(item(0).state.is(Kind::probing));
  // Removed while its probe is still held, so the probe result arrives for an id the queue no
  // longer has.
  queue_->remove({item(0).id});
  EXPECT_TRUE(items().isEmpty());
  engine().probePermits.release();
  ASSERT_TRUE(testing::waitFor([&] {
    std::lock_guard lock(engine().mutex);
    return engine().probed.size() == 1;
  }));
  // Gives the posted probe result time to be delivered. It must be dropped rather than bring the
  // removed item back.
  testing::spinEventLoop(100);
  EXPECT_TRUE(items().isEmpty());
}

TEST_F(QueueTest, WatchItems) {
  WatchFolder folder;
  folder.id = QUuid::createUuid();
  folder.folder = QUrl::fromLocalFile(at("watched"));
  folder.outputFolder = QUrl::fromLocalFile(at("out"));
  folder.developOutput = DevelopOutput::rec709;
  engine().probes.insert("bad.CRM", std::unexpected(EngineError::failed("no")));
  QList<QueueItem> finished;
  queue_->setOnItemFinished([&](const QueueItem& i) { finished.append(i); });

  queue_->addWatched({clip("watched/bad.CRM")}, folder);
  // addWatched puts the items in the queue before it returns, unlike add, whose scan runs in the
  // background.
  ASSERT_EQ(items().size(), 1);  // added before returning
  EXPECT_EQ(item(0).watch, folder);
  // A watch item takes its develop output from the folder, not from the queue's settings.
  EXPECT_EQ(item(0).adjustments.output, DevelopOutput::rec709);
  ASSERT_TRUE(testing::waitFor([&] { return finished.size() == 1; }));
  // A watch item's failed probe does reach the finished callback, and it starts no run.
  EXPECT_EQ(finished[0].state, QueueItem::State::failed("no"));
  EXPECT_FALSE(queue_->isRunning());

  // A successful probe of a watch item starts a watch-only run.
  queue_->addWatched({clip("watched/sub/good.CRM")}, folder);
  ASSERT_TRUE(testing::waitFor([&] { return finished.size() == 2; }));
  EXPECT_TRUE(finished[1].state.is(Kind::done));
  // The output keeps the clip's place below the watched folder: sub/good.CRM goes into
  // out/Compressed Light/sub.
  EXPECT_EQ(path(*finished[1].output), at("out/Compressed Light/sub/good.CRM"));
  // The run's step always passes false for trashing a watch item's original, whatever the queue's
  // trash setting is.
  EXPECT_TRUE(QFileInfo::exists(at("watched/sub/good.CRM")));  // never trashed
}

TEST_F(QueueTest, RemoveMoveAndClear) {
  QList<QueueItem> list{readyItem("A.CRM"), readyItem("B.CRM"), readyItem("C.CRM"),
                        readyItem("D.CRM")};
  auto names = [&] {
    QStringList n;
    for (const QueueItem& i : items()) n << filepath::nameWithoutExtension(name(i.source));
    return n.join("");
  };
  queue_->setItems_testonly(list);
  // Worked example: taking A and C out leaves B and D, and both are put before offset 4, the end
  // of the list, which gives BDAC. Moving D before offset 0 gives DABC.
  queue_->move({0, 2}, 4);
  EXPECT_EQ(names(), QStringLiteral("BDAC"));
  queue_->setItems_testonly(list);
  queue_->move({3}, 0);
  EXPECT_EQ(names(), QStringLiteral("DABC"));
  queue_->setItems_testonly(list);
  // 99 and -1 are ignored, so only B moves, to before D, which was at offset 3. That gives ACBD.
  queue_->move({1, 99, -1}, 3);  // offsets outside the list are ignored
  EXPECT_EQ(names(), QStringLiteral("ACBD"));

  list[0].state = QueueItem::State::done({});
  list[2].state = QueueItem::State::failed("x");
  list[3].state = QueueItem::State::running({});
  queue_->setItems_testonly(list);
  // D is running and is kept; only B goes, leaving ACD.
  queue_->remove({list[3].id, list[1].id});  // the running one stays
  EXPECT_EQ(names(), QStringLiteral("ACD"));
  queue_->setItems_testonly(list);
  // Only done and failed items are cleared: A, which is done, and C, which failed. B and D remain.
  queue_->clearFinished();
  EXPECT_EQ(names(), QStringLiteral("BD"));
}

// Follows the queue by its row signals alone, as a list model does, and notes
// what it heard.
struct RowMirror {
  // Replays only the row signals on a copy of the list. Comparing it with the queue's list
  // afterwards proves the signals were complete and given in a usable order.
  QList<QueueItem> rows;
  QStringList heard;
  int batch = 0;
  int ended = 0;
  QStringList made;  // what each itemsChanged said
  QObject context;   // the connections end with the mirror

  explicit RowMirror(CompressionQueue& queue) : rows(queue.items()) {
    CompressionQueue* q = &queue;
    QObject::connect(
        q, &CompressionQueue::itemsInserted, &context, [this, q](qsizetype first, qsizetype last) {
          // The inserted rows are read from the queue's current list. This works only because each
          // insert is reported before any later change moves those rows.
          rows = rows.first(first) + q->items().mid(first, last - first + 1) + rows.sliced(first);
          heard << QStringLiteral("inserted %1-%2").arg(first).arg(last);
        });
    QObject::connect(q, &CompressionQueue::itemsRemoved, &context,
                     [this](const QList<CompressionQueue::Rows>& runs) {
                       QStringList told;
                       for (const CompressionQueue::Rows& run : runs) {
                         rows.remove(run.first, run.last - run.first + 1);
                         told << QStringLiteral("%1-%2").arg(run.first).arg(run.last);
                       }
                       heard << QStringLiteral("removed ") + told.join(',');
                     });
    QObject::connect(q, &CompressionQueue::itemMoved, &context,
                     [this](qsizetype from, qsizetype to) {
                       // Uses QList::move semantics: the item at `from` ends up at index `to` of
                       // the list after the move.
                       rows.move(from, to);
                       heard << QStringLiteral("moved %1>%2").arg(from).arg(to);
                     });
    QObject::connect(
        q, &CompressionQueue::itemChanged, &context,
        [this, q](const QUuid& id, qsizetype row, CompressionQueue::ItemChanges changes) {
          // A changed signal must name the row where the item now is. The check catches a row
          // index gone stale after a move or a removal.
          EXPECT_EQ(q->items().at(row).id, id);
          rows[row] = q->items().at(row);
          heard << QStringLiteral("changed %1 %2").arg(row).arg(text(changes));
        });
    QObject::connect(q, &CompressionQueue::batchProgressChanged, &context, [this] { ++batch; });
    QObject::connect(q, &CompressionQueue::itemsChanged, &context,
                     [this](CompressionQueue::ItemChanges changes) {
                       ++ended;
                       made << text(changes);
                     });
  }

  // Flags are listed in a fixed order and joined with '|'; no flags give an empty string.
  static QString text(CompressionQueue::ItemChanges changes) {
    using C = CompressionQueue::ItemChange;
    QStringList what;
    for (auto [flag, name] : {std::pair{C::inserted, "inserted"},
                              {C::removed, "removed"},
                              {C::moved, "moved"},
                              {C::state, "state"},
                              {C::progress, "progress"},
                              {C::info, "info"},
                              {C::adjustments, "adjustments"},
                              {C::other, "other"}}) {
      if (changes.testFlag(flag)) what << name;
    }
    return what.join('|');
  }
};

// Every operation is told as the rows it touched: replaying them gives the
// queue's list, progress and adjustments never claim to change the batch's
// counts, one itemsChanged at the end says what kinds of change were made,
// and an operation that changes nothing says nothing.
TEST_F(QueueTest, RowSignalsRetellEveryOperation) {
  ClipAdjustments bright;
  bright.exposure = 2;
  // Adapted from CRM to CRM, as the queue stores a CRM item's adjustments, so comparisons against
  // stored items hold.
  bright = bright.adapted(ClipCodec::crm, ClipCodec::crm);  // as a CRM item holds it
  struct Case {
    const char* name;
    std::function<void(QList<QueueItem>&)> prepare;  // the list before
    std::function<void(const QList<QueueItem>&)> operation;
    const char* heard;
    int batch;
    const char* made;  // what the one itemsChanged says
  };
  const auto none = [](QList<QueueItem>&) {};
  const auto finished = [](QList<QueueItem>& l) {
    l[0].state = QueueItem::State::done({});
    l[2].state = QueueItem::State::failed("x");
  };
  // "move two apart", traced: A goes from 0 to 3 (ABCD to BCDA), then C, now at row 1, goes to 3
  // (BCDA to BDAC). "move to the front" is C to 0 (CABD), then D to 1 (CDAB).
  const Case cases[] = {
      {"move to the end", none, [&](auto&) { queue_->move({0}, 4); }, "moved 0>3", 0, "moved"},
      {"move two apart", none,
       [&](auto&) {
         queue_->move({0, 2}, 4);
       },
       "moved 0>3;moved 1>3", 0, "moved"},
      {"move to the front", none,
       [&](auto&) {
         queue_->move({2, 3}, 0);
       },
       "moved 2>0;moved 3>1", 0, "moved"},
      {"move in place", none, [&](auto&) { queue_->move({1}, 1); }, "", 0, ""},
      {"remove neighbours", none,
       [&](auto& l) {
         queue_->remove({l[1].id, l[2].id});
       },
       "removed 1-2", 1, "removed"},
      {"remove apart", none,
       [&](auto& l) {
         queue_->remove({l[0].id, l[2].id});
       },
       "removed 2-2,0-0", 1, "removed"},
      {"remove nothing", none, [&](auto&) { queue_->remove({QUuid::createUuid()}); }, "", 0, ""},
      {"clear finished", finished, [&](auto&) { queue_->clearFinished(); }, "removed 2-2,0-0", 1,
       "removed"},
      {"clear finished, runs of several",
       [&](auto& l) {
         finished(l);
         l[3].state = QueueItem::State::done({});
       },
       [&](auto&) { queue_->clearFinished(); }, "removed 2-3,0-0", 1, "removed"},
      {"adjust one", none, [&](auto& l) { queue_->setAdjustments(bright, l[1].id); },
       "changed 1 adjustments", 0, "adjustments"},
      {"apply to all", [&](auto& l) { l[1].adjustments = bright; },
       [&](auto& l) { queue_->applyAdjustmentsToAll(l[1].id); },
       "changed 0 adjustments;changed 2 adjustments;changed 3 adjustments", 0, "adjustments"},
      {"paste", [&](auto& l) { l[3].adjustments = bright; },
       [&](auto& l) {
         // D already holds the bright adjustments it was copied from, so pasting onto A and D
         // changes only row 0.
         queue_->copyAdjustments(l[3].id);
         queue_->pasteAdjustments({l[0].id, l[3].id});
       },
       "changed 0 adjustments", 0, "adjustments"},
      {"progress",
       [](auto& l) {
         l[1].state = QueueItem::State::running({0.1, 5});
       },
       [&](auto& l) {
         QList<QueueItem> next = l;
         next[1].state = QueueItem::State::running({0.2, 5});
         queue_->setItems_testonly(next);
       },
       "changed 1 progress", 1, "progress"},
      {"replace wholesale", none,
       [&](auto& l) {
         // Traced, from ABCD to DEBA: C goes ("removed 2-2"), D goes from 2 to 0 (ABD to DAB), B
         // goes from 2 to 1 (DBA), E comes at 1 (DEBA), then D's failed state and B's new info are
         // told by row.
         QList<QueueItem> next{l[3], readyItem("E.CRM"), l[1], l[0]};
         next[0].state = QueueItem::State::failed("gone");
         next[2].info = clipInfo(7);
         queue_->setItems_testonly(next);
       },
       "removed 2-2;moved 2>0;moved 2>1;inserted 1-1;changed 0 state;changed 2 info", 1,
       "inserted|removed|moved|state|info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QList<QueueItem> list{readyItem("A.CRM"), readyItem("B.CRM"), readyItem("C.CRM"),
                          readyItem("D.CRM")};
    c.prepare(list);
    queue_->setItems_testonly(list);
    RowMirror mirror(*queue_);
    c.operation(list);
    EXPECT_EQ(mirror.heard.join(';').toStdString(), c.heard);
    EXPECT_EQ(mirror.rows, items());
    EXPECT_EQ(mirror.batch, c.batch);
    // An operation that said anything ends with exactly one itemsChanged, and a silent operation
    // ends with none.
    EXPECT_EQ(mirror.ended, mirror.heard.isEmpty() ? 0 : 1);
    EXPECT_EQ(mirror.made.join(';').toStdString(), c.made);
  }
}

// A finished clip added again: the new item comes in before the old one
// leaves, so the clip is never missing from the queue in between.
TEST_F(QueueTest, AddingAgainInsertsBeforeRemoving) {
  // The old item is done, so adding a.CRM again makes a new item rather than keeping the old one.
  const QUrl a = clip("a.CRM");
  QList<QueueItem> list{readyItem("a.CRM"), readyItem("b.CRM")};
  list[0].state = QueueItem::State::done({});
  queue_->setItems_testonly(list);
  RowMirror mirror(*queue_);
  QObject::connect(queue_.get(), &CompressionQueue::itemsRemoved, &mirror.context, [&] {
    EXPECT_TRUE(std::any_of(items().cbegin(), items().cend(),
                            [&](const QueueItem& i) { return i.source == a; }));
  });
  addAndProbe({a}, 2);
  // The new item is appended at row 2, the done item leaves row 0, and the new item, now at row 1,
  // gets its probe result as a state-and-info change.
  EXPECT_EQ(mirror.heard.join(';').toStdString(), "inserted 2-2;removed 0-0;changed 1 state|info");
  // Two separate itemsChanged: one for the add and one for the probe that landed later.
  EXPECT_EQ(mirror.made.join(';').toStdString(), "inserted|removed;state|info");
  EXPECT_EQ(mirror.rows, items());
}

// --- Runs ----------------------------------------------------------------------

TEST_F(QueueTest, StartWithNothingReadyEndsAtOnce) {
  QueueItem probing = QueueItem::manual(clip("a.CRM"));
  queue_->setItems_testonly({probing});
  engine().probes.insert("x.CRM", std::unexpected(EngineError::failed("x")));
  // Adding a missing folder sets a notice, so the test can see whether start clears it.
  queue_->add({QUrl::fromLocalFile(at("missing"))});
  ASSERT_TRUE(testing::waitFor([&] { return queue_->notice().has_value(); }));
  queue_->start();
  // begin() only posts the first step, so the run is on until that step finds nothing ready. The
  // notice is cleared at once by begin() itself.
  EXPECT_TRUE(queue_->isRunning());
  EXPECT_FALSE(queue_->notice());
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  // A probing item is not ready, so no run ever picks it.
  EXPECT_TRUE(item(0).state.is(Kind::probing));
  EXPECT_TRUE(engine().transcodes.isEmpty());
}

TEST_F(QueueTest, RunsReadyItemsInOrderIntoPlannedOutputs) {
  addAndProbe({clip("day1/A.CRM", 300), clip("day1/B.CRM", 200)}, 2);
  QList<QString> finished;
  queue_->setOnItemFinished([&](const QueueItem& i) { finished << name(i.source); });
  runAll();
  EXPECT_EQ(finished, (QList<QString>{"A.CRM", "B.CRM"}));
  for (const QueueItem& i : items()) {
    ASSERT_TRUE(i.state.is(Kind::done));
    // With the default subfolder location, each output goes into "Compressed Light" beside its
    // clip and keeps the clip's file name.
    EXPECT_EQ(path(*i.output), at("day1/Compressed Light/" + name(i.source)));
    EXPECT_TRUE(QFileInfo::exists(path(*i.output)));
    EXPECT_FALSE(i.originalTrashed);
  }
  EXPECT_EQ(item(0).state.result()->inputBytes, 300u);
  // 300 + 200 input bytes, and 10 + 10 output bytes from the default job.
  EXPECT_EQ(queue_->completedBytes(), (std::pair<quint64, quint64>{500, 20}));
  std::lock_guard lock(engine().mutex);
  ASSERT_EQ(engine().transcodes.size(), 2);
  EXPECT_EQ(engine().transcodes[0].amount, CompressionAmount::preset(Preset::light));
  EXPECT_EQ(engine().transcodes[0].resolution, OutputResolution::original);
}

TEST_F(QueueTest, NameCollisionsGetNumbers) {
  queue_->setLocation(OutputLocation::fixedFolder(QUrl::fromLocalFile(at("out"))));
  // These two names are taken on disk, so both clip.CRM items walk on to -3 and -4.
  testing::writeFile(at("out/Compressed Light/clip.CRM"));
  testing::writeFile(at("out/Compressed Light/clip-2.CRM"));
  // "noext" has no clip extension, so the scan skips it and only two items come in.
  addAndProbe({clip("one/clip.CRM"), clip("two/clip.CRM"), clip("three/noext")}, 2);
  // "noext" is not a clip; add it by hand to see a name without an extension.
  QList<QueueItem> list = items();
  list.append(readyItem("x/noext"));
  list.append(readyItem("y/noext"));
  queue_->setItems_testonly(list);
  runAll();
  QStringList outputs;
  for (const QueueItem& i : items()) outputs << QDir(at("out")).relativeFilePath(path(*i.output));
  // A name without an extension gets its number at the end: noext, then noext-2.
  EXPECT_EQ(outputs, (QStringList{"Compressed Light/clip-3.CRM", "Compressed Light/clip-4.CRM",
                                  "Compressed Light/noext", "Compressed Light/noext-2"}));
}

TEST_F(QueueTest, SameFolderUsesTheNameFormatAndPosition) {
  queue_->setLocation(OutputLocation::sameFolder());
  queue_->setNameFormat(FileNameFormat(QStringLiteral("%o_%C%F")));
  QList<QueueItem> list{readyItem("a.CRM"), readyItem("b.CRM")};
  list[0].state = QueueItem::State::done({});
  queue_->setItems_testonly(list);
  runAll();
  // The counter is the item's place in the queue, index + 1, and the done item still holds place
  // 1. b therefore gets 2, which %C turns into "002".
  EXPECT_EQ(path(*item(1).output), at("b_002.CRM"));
}

TEST_F(QueueTest, StopReturnsTheItemToReadyAndCleansUp) {
  HeldJobs held;
  engine().job = held.behaviour();
  addAndProbe({clip("a.CRM"), clip("b.CRM")}, 2);
  int finished = 0;
  queue_->setOnItemFinished([&](const QueueItem&) { ++finished; });
  queue_->start();
  ASSERT_TRUE(held.waitStarted());
  const QString output = at("Compressed Light/a.CRM");
  // Written after the job has started, as an engine would, so the sweep after the Stop has
  // something to remove.
  for (const char* suffix : {".partial", ".tolvane.tmp", ".audio.tmp"}) {
    testing::writeLeftover(output + suffix);
  }
  ASSERT_TRUE(testing::waitFor([&] { return item(0).state.is(Kind::running); }));
  // Cancels the run's token. The held job wakes, returns cancelled, and since it had started, the
  // output's temporaries are swept before its end is recorded.
  queue_->stop();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  EXPECT_TRUE(item(0).state.is(Kind::ready));
  // A cancelled token makes the next step end the run, so b is never started.
  EXPECT_TRUE(item(1).state.is(Kind::ready));  // the run ended
  EXPECT_EQ(finished, 0);
  for (const char* suffix : {".partial", ".tolvane.tmp", ".audio.tmp"}) {
    EXPECT_FALSE(QFileInfo::exists(output + suffix)) << suffix;
  }
  // After the run cancellation_ is reset, so a second stop has no token to cancel.
  queue_->stop();  // nothing to stop
}

// A job holds its thread until the engine returns. With the shared pool cut
// to one thread, short work (previews, probes, scans) still runs meanwhile.
TEST_F(QueueTest, RunningJobsLeaveTheSharedPoolFree) {
  HeldJobs held;
  engine().job = held.behaviour();
  addAndProbe({clip("a.CRM")}, 1);
  QThreadPool* shared = QThreadPool::globalInstance();
  const int threads = shared->maxThreadCount();
  // Puts the shared pool back to its size however the test ends.
  const auto restore = qScopeGuard([&] { shared->setMaxThreadCount(threads); });
  shared->setMaxThreadCount(1);
  queue_->start();
  ASSERT_TRUE(held.waitStarted());

  QObject context;
  bool delivered = false;
  // Delivered even though the shared pool has a single thread, because the held job runs in the
  // engine job pool and not in the shared one.
  runInBackground(
      &context, [] { return 1; }, [&](int) { delivered = true; });
  EXPECT_TRUE(testing::waitFor([&] { return delivered; }));
  EXPECT_TRUE(queue_->isRunning());

  held.proceed.release();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  EXPECT_TRUE(item(0).state.is(Kind::done));
}

TEST_F(QueueTest, FailedJobsCleanUpOnlyWhatTheyStarted) {
  struct Case {
    const char* name;
    EngineError error;
    bool removesTemporaries;
    std::optional<Kind> finalState;
  };
  // Only a job the engine actually started has its temporaries swept. A cancelled job returns its
  // item to ready whether or not the engine started it.
  const Case cases[] = {
      {"failed job", EngineError::failed("boom"), true, Kind::failed},
      {"engine never started", EngineError::failed("cannot start").beforeStart(), false,
       Kind::failed},
      {"stopped before start", EngineError::cancelled().beforeStart(), false, Kind::ready},
      {"cancelled by the engine without a Stop", EngineError::cancelled(), true, Kind::ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineError error = c.error;
    engine().job = [error](const QUrl&, const QUrl&, CancellationToken&, const ProgressHandler&) {
      return EngineResult<TranscodeResult>(std::unexpected(error));
    };
    // Each case starts from an empty queue, so its one item is row 0.
    queue_->setItems_testonly({});
    addAndProbe({clip("job.CRM")}, 1);
    const QString output = at("Compressed Light/job.CRM");
    for (const char* suffix : {".partial", ".tolvane.tmp", ".audio.tmp"}) {
      testing::writeLeftover(output + suffix);
    }
    QList<QueueItem> finished;
    queue_->setOnItemFinished([&](const QueueItem& i) { finished << i; });
    runAll();
    EXPECT_EQ(item(0).state.kind(), *c.finalState);
    {
      // Run once: a job that ends cancelled ends the run.
      std::lock_guard lock(engine().mutex);
      // The engine's own cancel without a Stop also cancels the run's token; otherwise the item,
      // ready again, would be picked and run without end.
      EXPECT_EQ(engine().transcodes.size(), 1);
      engine().transcodes.clear();
    }
    if (c.finalState == Kind::failed) {
      EXPECT_EQ(item(0).state.message(), error.message);
      ASSERT_EQ(finished.size(), 1);
      EXPECT_EQ(finished[0].state, item(0).state);
    } else {
      EXPECT_TRUE(finished.isEmpty());
    }
    for (const char* suffix : {".partial", ".tolvane.tmp", ".audio.tmp"}) {
      EXPECT_EQ(QFileInfo::exists(output + suffix), !c.removesTemporaries) << suffix;
      // Leftovers are removed by hand so the next case starts with none.
      QFile::remove(output + suffix);
    }
  }
}

// After a job that did not succeed, a temporary beside its output goes only
// when no live process holds its lock: its own engine's leftover and a dead
// writer's both go, another live writer's stays (and the item may be tried
// again later), and a link at the name is no engine file at all.
TEST_F(QueueTest, TemporariesGoOnlyWhenNoLiveWriterHoldsThem) {
  enum class Found { ownLeftover, liveWriter, deadWriter, link };
  struct Case {
    const char* name;
    Found partial;
    bool cancelled;  // else the job failed
    bool partialStays;
    bool triedAgain;
  };
  // A live writer's lock keeps the file and marks the failure as tried again, except when the job
  // was cancelled, which returns the item to ready. A link is neither removed nor taken for
  // another writer.
  const Case cases[] = {
      {"its own engine's leftover", Found::ownLeftover, false, false, false},
      {"its own engine's leftover, stopped", Found::ownLeftover, true, false, false},
      {"another live writer's", Found::liveWriter, false, true, true},
      {"another live writer's, stopped", Found::liveWriter, true, true, false},
      {"a dead writer's", Found::deadWriter, false, false, false},
      {"a link at the name", Found::link, false, true, false},
  };
  const QString output = at("Compressed Light/job.CRM");
  const QString partial = output + ".partial";
  const QString linkTarget = at("elsewhere.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_->setItems_testonly({});
    QFile::remove(partial);
    addAndProbe({clip("job.CRM")}, 1);
    testing::HeldLock writer;
    if (c.partial == Found::liveWriter || c.partial == Found::deadWriter) {
      ASSERT_TRUE(testing::writeLeftover(partial, "theirs"));
      if (c.partial == Found::liveWriter) {
        ASSERT_TRUE(writer.hold(partial));
      }
    } else if (c.partial == Found::link) {
      ASSERT_TRUE(testing::writeFile(linkTarget, "precious"));
      ASSERT_TRUE(QFile::link(linkTarget, partial));
    }
    const bool writesOwn = c.partial == Found::ownLeftover;
    const EngineError error =
        c.cancelled ? EngineError::cancelled() : EngineError::failed("該檔正由另一個程序寫入中");
    engine().job = [=](const QUrl&, const QUrl& out, CancellationToken&, const ProgressHandler&) {
      if (writesOwn) testing::writeLeftover(path(testing::partialURL(out)), "ours");
      return EngineResult<TranscodeResult>(std::unexpected(error));
    };
    QList<QueueItem> finished;
    queue_->setOnItemFinished([&](const QueueItem& i) { finished << i; });
    runAll();

    // isSymLink is checked as well because exists() follows a link to its target.
    EXPECT_EQ(QFileInfo(partial).isSymLink() || QFileInfo::exists(partial), c.partialStays);
    if (c.partial == Found::liveWriter) {
      QFile file(partial);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), "theirs");
    }
    if (c.partial == Found::link) {
      QFile file(linkTarget);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), "precious");
    }
    if (c.cancelled) {
      EXPECT_TRUE(item(0).state.is(Kind::ready));
      EXPECT_TRUE(finished.isEmpty());
    } else {
      ASSERT_TRUE(item(0).state.is(Kind::failed));
      EXPECT_EQ(item(0).state.triedAgain(), c.triedAgain);
      EXPECT_EQ(*item(0).state.message(),
                c.triedAgain ? tr("error.output_being_written", "job.CRM") : error.message);
      ASSERT_EQ(finished.size(), 1);
      EXPECT_EQ(finished[0].state, item(0).state);
    }
    // Frees the lock before the next case removes the file.
    writer.release();
    QFile::remove(partial);
    std::lock_guard lock(engine().mutex);
    engine().transcodes.clear();
  }
}

// An export's temporaries carry a tag of their own: the job's own leftovers
// go, another export's live ones stay, and those never mean the job met
// another writer of its output.
TEST_F(QueueTest, TaggedExportTemporariesGoOnlyWhenUnheld) {
  queue_->setFormat(OutputFormat::hevc);
  addAndProbe({clip("job.CRM")}, 1);
  // The output is read from the planned outputs, which is the name the run gives this single item.
  const QString output = path(queue_->plannedOutputs().value(item(0).id));
  ASSERT_TRUE(output.endsWith(".mp4")) << output.toStdString();
  const QString ours = output + ".a1b2c3.tolvane.tmp";
  const QString oursAudio = output + ".a1b2c3.audio.tmp";
  const QString theirs = output + ".zz9y8x.tolvane.tmp";
  // An upper-case tag and a name built on another output must not be taken for this output's
  // temporaries.
  const QString notATag = output + ".A1B2C3.tolvane.tmp";
  const QString otherOutput = output + "x.a1b2c3.tolvane.tmp";
  for (const QString& f : {theirs, notATag, otherOutput}) ASSERT_TRUE(testing::writeFile(f));
  testing::HeldLock otherExport(theirs);
  ASSERT_TRUE(otherExport.held());
  engine().job = [=](const QUrl&, const QUrl& out, CancellationToken&, const ProgressHandler&) {
    EXPECT_EQ(path(out), output);
    testing::writeLeftover(ours);
    testing::writeLeftover(oursAudio);
    return EngineResult<TranscodeResult>(std::unexpected(EngineError::failed("boom")));
  };
  runAll();
  EXPECT_FALSE(QFileInfo::exists(ours));
  EXPECT_FALSE(QFileInfo::exists(oursAudio));
  for (const QString& f : {theirs, notATag, otherOutput}) {
    EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString();
  }
  ASSERT_TRUE(item(0).state.is(Kind::failed));
  // Another export's held temporary is not counted as another writer of this output, so the
  // failure is a plain one with no retry.
  EXPECT_FALSE(item(0).state.triedAgain());
  EXPECT_EQ(item(0).state.message(), QStringLiteral("boom"));
}

// An item that met another writer is ready again for the next run that may
// take it; until then, and for a run that may not take it, it stays failed.
TEST_F(QueueTest, ItemsThatMetAnotherWriterAreTriedAgainByALaterRun) {
  WatchFolder folder;
  folder.id = QUuid::createUuid();
  folder.folder = QUrl::fromLocalFile(at("w"));
  folder.outputFolder = QUrl::fromLocalFile(at("w-out"));
  QueueItem manual = readyItem("m.CRM");
  manual.state = QueueItem::State::failed("busy", true);
  QueueItem watched = readyItem("w/x.CRM");
  watched.watch = folder;
  watched.state = QueueItem::State::failed("busy", true);
  QueueItem failed = readyItem("f.CRM");
  failed.state = QueueItem::State::failed("boom");
  queue_->setItems_testonly({manual, watched, failed});

  // startWatched readies only the watch items that met another writer, since manual items are
  // outside a watch-only run.
  queue_->startWatched();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  EXPECT_EQ(item(0).state, QueueItem::State::failed("busy", true)) << "not a manual run";
  EXPECT_TRUE(item(1).state.is(Kind::done));
  EXPECT_EQ(item(2).state, QueueItem::State::failed("boom"));

  // start() also readies the manual item that met another writer. The real failure keeps its
  // state.
  runAll();
  EXPECT_TRUE(item(0).state.is(Kind::done));
  EXPECT_EQ(item(2).state, QueueItem::State::failed("boom")) << "a real failure stays";
}

// A run that fails (a full disk) takes back the output folders it made and
// left empty; folders that were there before, or that hold an output, stay.
TEST_F(QueueTest, FailedItemsLeaveNoEmptyFolderTheRunMade) {
  struct Case {
    const char* name;
    const char* fixedFolder;     // "" for the subfolder beside the clips
    const char* existingBefore;  // made before the run; "" for none
    bool firstSucceeds;
    QStringList gone;
    QStringList kept;
  };
  // Traced for the nested case: "out" exists, so the run records Compressed Light, deeper and new,
  // deepest first, and after the failure removes each of them while each one is empty.
  const Case cases[] = {
      {"subfolder made by the run", "", "", false, {"clips/Compressed Light"}, {"clips"}},
      {"subfolder there before",
       "",
       "clips/Compressed Light",
       false,
       {},
       {"clips/Compressed Light"}},
      {"nested chosen folder",
       "out/new/deeper",
       "out",
       false,
       {"out/new/deeper/Compressed Light", "out/new/deeper", "out/new"},
       {"out"}},
      {"an earlier output in it", "", "", true, {}, {"clips/Compressed Light"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(at("clips")).removeRecursively();
    QDir(at("out")).removeRecursively();
    if (*c.existingBefore) QDir().mkpath(at(c.existingBefore));
    auto calls = std::make_shared<std::atomic<int>>(0);
    const bool firstSucceeds = c.firstSucceeds;
    // Shared through a shared_ptr because the job runs on a pool thread and may outlive this
    // loop's iteration.
    engine().job = [calls, firstSucceeds](const QUrl& s, const QUrl& o, CancellationToken&,
                                          const ProgressHandler&) -> EngineResult<TranscodeResult> {
      // In the last case the first job succeeds, so its output keeps the folder. The second item
      // found the folder already there, records none of its own, and takes nothing back.
      if (firstSucceeds && (*calls)++ == 0) return writeOutput(s, o);
      return std::unexpected(EngineError::failed("No space left on device"));
    };
    queue_->setItems_testonly({readyItem("clips/a.CRM"), readyItem("clips/b.CRM")});
    queue_->setLocation(*c.fixedFolder
                            ? OutputLocation::fixedFolder(QUrl::fromLocalFile(at(c.fixedFolder)))
                            : OutputLocation::subfolder());
    runAll();
    EXPECT_TRUE(item(1).state.is(Kind::failed));
    for (const QString& gone : c.gone)
      EXPECT_FALSE(QFileInfo::exists(at(gone))) << gone.toStdString();
    for (const QString& kept : c.kept)
      EXPECT_TRUE(QFileInfo::exists(at(kept))) << kept.toStdString();
  }
}

TEST_F(QueueTest, OutputFolderThatCannotBeMadeFailsTheItemOnly) {
  // A file stands where the folder must go, so create_directories fails for each item.
  testing::writeFile(at("blocked"));  // a file where the folder must go
  QList<QueueItem> list{readyItem("a.CRM"), readyItem("b.CRM")};
  queue_->setItems_testonly(list);
  queue_->setLocation(OutputLocation::fixedFolder(QUrl::fromLocalFile(at("blocked"))));
  int finished = 0;
  queue_->setOnItemFinished([&](const QueueItem&) { ++finished; });
  queue_->start();
  // Change the location for the second item: the run keeps its own copy.
  queue_->setLocation(OutputLocation::subfolder());
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  for (const QueueItem& i : items()) {
    ASSERT_TRUE(i.state.is(Kind::failed));
    const QString prefix = tr("error.cannot_create_output_folder", QString());
    EXPECT_TRUE(i.state.message()->startsWith(prefix)) << i.state.message()->toStdString();
    // The reason from the file system is appended, so the message is longer than the bare prefix.
    EXPECT_GT(i.state.message()->size(), prefix.size());
  }
  // This failure path records the failed state without any finished callback, and the engine is
  // never called.
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(engine().transcodes.isEmpty());
}

TEST_F(QueueTest, TrashOriginals) {
  queue_->setTrashOriginals(true);
  addAndProbe({clip("a.CRM"), clip("b.CRM"), clip("c.CRM")}, 3);
  // a: fine. b: the engine reports a size the file does not have. c: the
  // original vanished during the job.
  engine().job = [this](const QUrl& s, const QUrl& o, CancellationToken&,
                        const ProgressHandler&) -> EngineResult<TranscodeResult> {
    auto result = writeOutput(s, o);
    // finishItem trashes the original only when the output on disk has the size the engine
    // reported, so an extra byte in the report keeps b.
    if (name(s) == u"b.CRM") result->outputBytes += 1;
    // Removing the source makes the move to the Trash fail. The item is still done, and the
    // failure is only a notice.
    if (name(s) == u"c.CRM") QFile::remove(path(s));
    return result;
  };
  QStringList notices;
  QObject::connect(queue_.get(), &CompressionQueue::noticeChanged, [&] {
    if (queue_->notice()) notices << *queue_->notice();
  });
  runAll();
  EXPECT_TRUE(item(0).originalTrashed);
  EXPECT_FALSE(QFileInfo::exists(at("a.CRM")));
  EXPECT_TRUE(QFileInfo::exists(at("xdg-data/Trash/files/a.CRM")));
  EXPECT_FALSE(item(1).originalTrashed);
  EXPECT_TRUE(QFileInfo::exists(at("b.CRM")));
  EXPECT_FALSE(item(2).originalTrashed);
  for (const QueueItem& i : items()) EXPECT_TRUE(i.state.is(Kind::done));
  ASSERT_EQ(notices.size(), 2);
  EXPECT_EQ(notices[0],
            tr("error.trash_failed", QStringLiteral("b.CRM"), tr("error.output_not_verified")));
  // Only the start of c's notice is checked, because its reason is the file error text.
  EXPECT_TRUE(notices[1].startsWith(tr("error.trash_failed", QStringLiteral("c.CRM"), QString())));
}

TEST_F(QueueTest, NoTrashFolderKeepsTheOriginalInPlace) {
  // A data folder that cannot exist: no Trash folder can be made anywhere.
  testing::writeFile(at("not-a-folder"));
  // A data folder under a plain file cannot be made, so no Trash folder can be made either.
  qputenv("XDG_DATA_HOME", QFile::encodeName(at("not-a-folder/data")));
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir().mkpath(at("cwd")));
  // The working directory is moved to an empty folder, so a move the queue undoes would leave
  // traces there and nowhere else.
  ASSERT_TRUE(QDir::setCurrent(at("cwd")));
  {
    const auto back = qScopeGuard([&] { QDir::setCurrent(previous); });
    queue_->setTrashOriginals(true);
    addAndProbe({clip("a.CRM")}, 1);
    runAll();
  }
  EXPECT_TRUE(item(0).state.is(Kind::done));
  EXPECT_FALSE(item(0).originalTrashed);
  EXPECT_TRUE(QFileInfo::exists(at("a.CRM")));
  EXPECT_EQ(queue_->notice(),
            tr("error.trash_failed", QStringLiteral("a.CRM"), tr("error.no_trash_folder")));
  // The misplaced move and its info folder were taken back, so the working folder is empty again.
  EXPECT_TRUE(QDir(at("cwd")).isEmpty());
}

TEST_F(QueueTest, TrashOffKeepsOriginals) {
  addAndProbe({clip("a.CRM")}, 1);
  runAll();
  EXPECT_TRUE(QFileInfo::exists(at("a.CRM")));
  EXPECT_FALSE(item(0).originalTrashed);
  // With trashing off, no Trash folder is ever made.
  EXPECT_FALSE(QDir(at("xdg-data/Trash")).exists());
}

TEST_F(QueueTest, RunKeepsItsSettingsButLaterProfilesFollow) {
  HeldJobs held;
  engine().job = held.behaviour();
  addAndProbe({clip("a.CRM"), clip("b.CRM")}, 2);
  queue_->start();
  ASSERT_TRUE(held.waitStarted());
  // These settings change while a job is held; the run keeps the amount and the trash choice it
  // copied when it began.
  queue_->setSetting({CompressionAmount::preset(Preset::strong), OutputResolution::original});
  queue_->setTrashOriginals(true);
  // The format cannot be switched while a run is going.
  EXPECT_FALSE(queue_->switchFormat(OutputFormat::hevc));
  held.proceed.release(2);
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  std::lock_guard lock(engine().mutex);
  ASSERT_EQ(engine().transcodes.size(), 2);
  EXPECT_EQ(engine().transcodes[1].amount, CompressionAmount::preset(Preset::light));
  // The amount is the run's copy, Light, but the output folder follows the profile as it is now,
  // hence Compressed Strong.
  EXPECT_EQ(path(engine().transcodes[1].output), at("Compressed Strong/b.CRM"));
  EXPECT_TRUE(QFileInfo::exists(at("b.CRM")));  // trash was off when the run began
}

TEST_F(QueueTest, WatchOnlyRuns) {
  WatchFolder folder;
  folder.id = QUuid::createUuid();
  folder.folder = QUrl::fromLocalFile(at("w"));
  folder.outputFolder = QUrl::fromLocalFile(at("wout"));
  // The planned output of "exists" is already on disk, so that item fails before any job.
  testing::writeFile(at("wout/Compressed Light/exists.CRM"));

  QueueItem manual = readyItem("manual.CRM");
  QueueItem exists = readyItem("w/exists.CRM");
  exists.watch = folder;
  QueueItem watched = readyItem("w/new.CRM");
  watched.watch = folder;
  queue_->setItems_testonly({manual, exists, watched});
  QList<QueueItem> finished;
  queue_->setOnItemFinished([&](const QueueItem& i) { finished << i; });
  HeldJobs held;
  engine().job = held.behaviour();

  queue_->startWatched();
  ASSERT_TRUE(held.waitStarted());
  EXPECT_TRUE(item(0).state.is(Kind::ready));
  // The watch item whose output exists fails and is announced. The manual item stays ready, since
  // a watch-only run does not take it.
  EXPECT_EQ(item(1).state, QueueItem::State::failed(tr("watch.output_exists")));
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0].id, exists.id);
  // startWatched returns at once while a run is going.
  queue_->startWatched();  // changes nothing during a run
  held.proceed.release();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  EXPECT_TRUE(item(0).state.is(Kind::ready));  // a watch-only run leaves manual items
  EXPECT_TRUE(item(2).state.is(Kind::done));
  {
    std::lock_guard lock(engine().mutex);
    EXPECT_EQ(engine().transcodes.size(), 1);
  }

  // start() during a watch-only run widens it to manual items.
  QueueItem second = readyItem("w/second.CRM");
  second.watch = folder;
  QList<QueueItem> list = items();
  list.append(second);
  queue_->setItems_testonly(list);
  queue_->startWatched();
  ASSERT_TRUE(held.waitStarted());
  // start() during a watch-only run sets includeManual_, so the same run goes on to take the
  // manual item after the second watch item.
  queue_->start();
  held.proceed.release(2);
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  EXPECT_TRUE(item(0).state.is(Kind::done));
}

TEST_F(QueueTest, DevelopJobs) {
  queue_->setFormat(OutputFormat::hevc);
  // A 4096 × 2160 clip at 25 fps, so the 4K setting has to scale it down.
  const ClipInfo info{4096, 2160, 10, 25.0, 0, 0, 0, ClipCodec::crm, 0};
  QList<QueueItem> list{readyItem("a.CRM", info), readyItem("b.CRM", info)};
  list[1].adjustments.exposure = 1.5;
  queue_->setItems_testonly(list);
  queue_->setSetting({CompressionAmount::preset(Preset::light), OutputResolution::uhd4K});
  queue_->setDevelop({HEVCBitrate::high(), true});
  runAll();
  std::lock_guard lock(engine().mutex);
  ASSERT_EQ(engine().develops.size(), 2);
  const DevelopJob& a = engine().develops[0];
  // The 4K setting asks the engine for a width of 3840; the bitrate follows the size developSize
  // gives for that width, 3840 × 2026 here.
  EXPECT_EQ(a.width, 3840);
  EXPECT_EQ(a.kbps, HEVCBitrate::high().kbps(3840, 2026, 25.0));
  EXPECT_TRUE(a.constantBitrate);
  // Each item's adjustments go to the engine as JSON for its codec, so the second job carries its
  // own exposure.
  EXPECT_EQ(a.params, ClipAdjustments::asShot().jsonString(ClipCodec::crm));
  EXPECT_EQ(path(a.output), at("Developed 4K/a.mp4"));
  EXPECT_EQ(engine().develops[1].params, list[1].adjustments.jsonString(ClipCodec::crm));
  EXPECT_TRUE(engine().transcodes.isEmpty());
}

TEST_F(QueueTest, DevelopAtOriginalResolutionKeepsTheWidth) {
  queue_->setFormat(OutputFormat::hevc);
  queue_->setItems_testonly({readyItem("a.CRM")});
  runAll();
  std::lock_guard lock(engine().mutex);
  ASSERT_EQ(engine().develops.size(), 1);
  // Width 0 asks the engine to keep the clip's own width.
  EXPECT_EQ(engine().develops[0].width, 0);
}

TEST_F(QueueTest, ProgressIsThrottledAndNeverOverwritesTheEnd) {
  std::atomic<qint64> nowMs{0};
  // The steady clock is scripted in milliseconds, so the throttle's interval is measured on
  // numbers the test sets.
  queue_->setClock(CompressionQueue::Clock{[&] {
                                             return std::chrono::steady_clock::time_point(
                                                 std::chrono::milliseconds(nowMs.load()));
                                           },
                                           [] { return QDateTime::currentDateTime(); }});
  ProgressHandler saved;
  QSemaphore reported;
  QSemaphore proceed;
  engine().job = [&](const QUrl& s, const QUrl& o, CancellationToken&,
                     const ProgressHandler& progress) -> EngineResult<TranscodeResult> {
    saved = progress;
    // All ten reports come within one instant. The throttle lets only the first through, so after
    // the running state's {0, 0} only {0.01, 1} is seen.
    for (int i = 1; i <= 10; ++i) progress({i / 100.0, double(i)});  // within one instant
    reported.release();
    proceed.acquire();
    nowMs += 199;
    // 199 ms after the admitted report is inside the interval and is refused; at 200 ms the next
    // report passes.
    progress({0.5, 50});  // too soon
    nowMs += 1;
    progress({0.6, 60});  // 200 ms after the first
    reported.release();
    proceed.acquire();
    return writeOutput(s, o);
  };
  QList<TranscodeProgress> seen;
  QObject::connect(queue_.get(), &CompressionQueue::itemsChanged, [&] {
    if (const auto p = item(0).state.progress()) seen << *p;
  });
  queue_->setItems_testonly({readyItem("a.CRM")});
  queue_->start();
  ASSERT_TRUE(testing::waitFor([&] { return reported.tryAcquire(); }));
  ASSERT_TRUE(testing::waitFor([&] { return seen.size() == 2; }));
  testing::spinEventLoop(50);
  EXPECT_EQ(seen, (QList<TranscodeProgress>{{0, 0}, {0.01, 1}}));
  proceed.release();
  ASSERT_TRUE(testing::waitFor([&] { return reported.tryAcquire(); }));
  ASSERT_TRUE(testing::waitFor([&] { return seen.size() == 3; }));
  testing::spinEventLoop(50);
  EXPECT_EQ(seen.last(), (TranscodeProgress{0.6, 60}));
  proceed.release();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  ASSERT_TRUE(item(0).state.is(Kind::done));

  // A report that arrives after the end changes nothing.
  nowMs += 1000;
  // A report after the end is posted too, but applyProgress drops it because the item is no longer
  // running.
  saved({0.9, 90});
  testing::spinEventLoop(100);
  EXPECT_TRUE(item(0).state.is(Kind::done));
}

TEST_F(QueueTest, BatchProgress) {
  QDateTime now = QDateTime::currentDateTime();
  queue_->setClock(CompressionQueue::Clock{[] { return std::chrono::steady_clock::now(); },
                                           [&] { return now; }});
  HeldJobs held;
  engine().job = held.behaviour({{0.5, 10}});
  queue_->setItems_testonly({readyItem("a.CRM", clipInfo(100)), readyItem("b.CRM", clipInfo(100)),
                             readyItem("c.CRM", clipInfo(7))});
  QList<QueueItem> list = items();
  // The failed item counts neither as pending nor as remaining frames.
  list[2].state = QueueItem::State::failed("not counted");
  queue_->setItems_testonly(list);

  queue_->start();
  // Before any frame is done.
  const auto atStart = queue_->batchProgress();
  ASSERT_TRUE(atStart);
  EXPECT_EQ(atStart->fraction, 0.0);
  EXPECT_FALSE(atStart->remainingSeconds);
  // Before any frame is done: fraction 0, no time estimate, and two items pending.
  EXPECT_EQ(atStart->totalCount, 2);

  ASSERT_TRUE(held.waitStarted());
  ASSERT_TRUE(testing::waitFor([&] {
    return item(0).state.progress() == TranscodeProgress{0.5, 10};
  }));
  now = now.addSecs(10);
  const auto half = queue_->batchProgress();
  ASSERT_TRUE(half);
  // Traced: a is half done, so 50 frames are done; 50 of a and 100 of b remain. 50 / 200 = 0.25.
  // At 5 frames a second over 10 s, 150 frames take 30 s.
  EXPECT_DOUBLE_EQ(half->fraction, 0.25);
  EXPECT_EQ(half->currentIndex, 1);
  EXPECT_EQ(half->totalCount, 2);
  ASSERT_TRUE(half->remainingSeconds);
  EXPECT_DOUBLE_EQ(*half->remainingSeconds, 150.0 / (50.0 / 10.0));

  held.proceed.release();
  ASSERT_TRUE(held.waitStarted());
  ASSERT_TRUE(testing::waitFor([&] { return item(1).state.is(Kind::running); }));
  const auto second = queue_->batchProgress();
  // One item is done, so the current index is completed + 1 = 2, and the total stays 2.
  EXPECT_EQ(second->currentIndex, 2);
  EXPECT_EQ(second->totalCount, 2);
  held.proceed.release();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  EXPECT_FALSE(queue_->batchProgress());
}

TEST_F(QueueTest, CompletedFramesFollowTheProbe) {
  engine().job = [](const QUrl& s, const QUrl& o, CancellationToken&, const ProgressHandler&) {
    auto result = writeOutput(s, o);
    // The run counts the probed frames, 40, and not what the engine reports.
    result->frames = 3;  // the engine says otherwise; the probe counts
    return result;
  };
  HeldJobs held;
  queue_->setItems_testonly({readyItem("a.CRM", clipInfo(40)), readyItem("b.CRM", clipInfo(60))});
  // Hold the second job to look at the counters mid-run.
  JobBehaviour first = engine().job;
  engine().job = [&](const QUrl& s, const QUrl& o, CancellationToken& t, const ProgressHandler& p) {
    if (name(s) == u"b.CRM") return held.behaviour()(s, o, t, p);
    return first(s, o, t, p);
  };
  queue_->start();
  ASSERT_TRUE(held.waitStarted());
  ASSERT_TRUE(testing::waitFor([&] { return item(1).state.is(Kind::running); }));
  const auto progress = queue_->batchProgress();
  // a's 40 probed frames are done; b runs with progress 0 and its 60 frames remain, so 40 / 100.
  EXPECT_DOUBLE_EQ(progress->fraction, 40.0 / 100.0);
  EXPECT_EQ(progress->currentIndex, 2);
  held.proceed.release();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
}

// --- Profiles, adjustments and predicted outputs ----------------------------------

TEST_F(QueueTest, CodecsAndProfiles) {
  // Without probe information the codec follows the extension, with r3dNE for any other extension
  // or none. A probed item takes the codec from its info.
  EXPECT_EQ(CompressionQueue::codecOfPath(QUrl::fromLocalFile("/a.NEV")), ClipCodec::nraw);
  EXPECT_EQ(CompressionQueue::codecOfPath(QUrl::fromLocalFile("/a.crm")), ClipCodec::crm);
  EXPECT_EQ(CompressionQueue::codecOfPath(QUrl::fromLocalFile("/a.mov")), ClipCodec::r3dNE);
  EXPECT_EQ(CompressionQueue::codecOfPath(QUrl::fromLocalFile("/a")), ClipCodec::r3dNE);
  QueueItem probed = QueueItem::manual(QUrl::fromLocalFile("/a.mov"));
  probed.info = clipInfo();
  EXPECT_EQ(CompressionQueue::codec(probed), ClipCodec::crm);

  // Without a clip: 6060 × 3410 at 23.976; 4K makes it 3840 wide.
  EXPECT_EQ(queue_->kbps(std::nullopt), HEVCBitrate::standard().kbps(6060, 3410, 23.976));
  queue_->setSetting({CompressionAmount::preset(Preset::medium), OutputResolution::uhd4K});
  EXPECT_EQ(queue_->kbps(std::nullopt), HEVCBitrate::standard().kbps(3840, 2160, 23.976));

  const QueueItem crm = readyItem("a.CRM");
  // RAW keeps the original resolution whatever the setting.
  EXPECT_EQ(queue_->outputProfile(crm).folderName, QStringLiteral("Compressed Medium"));
  // The RAW setting always keeps the original resolution, even while the shared setting holds 4K.
  EXPECT_EQ(queue_->rawSetting().resolution, OutputResolution::original);
  queue_->setFormat(OutputFormat::hevc);
  EXPECT_EQ(queue_->outputProfile(crm).curve, QStringLiteral("Rec709"));
  EXPECT_EQ(queue_->outputProfile(crm).folderName, QStringLiteral("Developed 4K"));
  // With no item given, the profile takes CRM's curve.
  EXPECT_EQ(queue_->outputProfile().curve, QStringLiteral("Rec709"));  // no items: CRM's curve

  // A watch item's profile is its folder's.
  QueueItem watched = crm;
  WatchFolder folder;
  folder.setting.amount = CompressionAmount::preset(Preset::strong);
  watched.watch = folder;
  // A watch item's profile follows its folder's amount, not the queue's.
  EXPECT_EQ(queue_->outputProfile(watched).folderName, QStringLiteral("Compressed Strong"));
}

TEST_F(QueueTest, CopyPasteAndApplyAdjustments) {
  QueueItem nev = readyItem("a.NEV", std::nullopt);
  QueueItem crm = readyItem("b.CRM", std::nullopt);
  nev.adjustments.kelvin = 4300;
  queue_->setItems_testonly({nev, crm});

  // Nothing has been copied yet, so the paste changes nothing.
  queue_->pasteAdjustments({crm.id});  // nothing copied yet
  EXPECT_EQ(item(1).adjustments, ClipAdjustments::asShot());

  queue_->copyAdjustments(nev.id);
  ASSERT_TRUE(queue_->copiedAdjustments());
  // The copied NEV adjustments carry the nlog output; pasting them onto the CRM item adapts them,
  // which changes the output to Rec709 and keeps the kelvin.
  EXPECT_EQ(queue_->copiedAdjustments()->output, DevelopOutput::nlog);
  // An unknown id in the paste is ignored.
  queue_->pasteAdjustments({crm.id, QUuid::createUuid()});
  EXPECT_EQ(item(1).adjustments, nev.adjustments.adapted(ClipCodec::nraw, ClipCodec::crm));
  EXPECT_EQ(item(1).adjustments.output, DevelopOutput::rec709);
  EXPECT_EQ(item(1).adjustments.kelvin, 4300);

  ClipAdjustments bright;
  bright.exposure = 2;
  queue_->setAdjustments(bright, crm.id);
  EXPECT_EQ(item(1).adjustments, bright);
  queue_->applyAdjustmentsToAll(crm.id);
  // Apply-to-all adapts the source item's adjustments to each target's codec, the source item's
  // own included.
  EXPECT_EQ(item(0).adjustments, bright.adapted(ClipCodec::crm, ClipCodec::nraw));
  EXPECT_EQ(item(1).adjustments, bright.adapted(ClipCodec::crm, ClipCodec::crm));

  const QList<QueueItem> before = items();
  queue_->applyAdjustmentsToAll(QUuid::createUuid());
  queue_->setAdjustments(ClipAdjustments::asShot(), QUuid::createUuid());
  // Unknown ids leave every item as it was.
  EXPECT_EQ(items(), before);
}

TEST_F(QueueTest, PlannedOutputs) {
  QueueItem done = readyItem("d/x.CRM");
  done.state = QueueItem::State::done({});
  done.output = QUrl::fromLocalFile(at("elsewhere/x.CRM"));
  QueueItem failed = readyItem("f/x.CRM");
  failed.state = QueueItem::State::failed("no");
  queue_->setLocation(OutputLocation::fixedFolder(QUrl::fromLocalFile(at("out"))));
  queue_->setItems_testonly({done, failed, readyItem("one/clip.CRM"), readyItem("two/clip.CRM")});

  const auto planned = queue_->plannedOutputs();
  EXPECT_EQ(planned.size(), 3);
  // A done item keeps the output it was given, and a failed item has none in the plan.
  EXPECT_EQ(planned.value(done.id), *done.output);
  EXPECT_FALSE(planned.contains(failed.id));
  EXPECT_EQ(path(planned.value(item(2).id)), at("out/Compressed Light/clip.CRM"));
  EXPECT_EQ(path(planned.value(item(3).id)), at("out/Compressed Light/clip-2.CRM"));

  // Cached: a new file on disk alone does not change the prediction.
  testing::writeFile(at("out/Compressed Light/clip.CRM"));
  // The plan is reused while the items and the settings stay the same, so a file that appears on
  // disk changes nothing yet.
  EXPECT_EQ(queue_->plannedOutputs(), planned);
  // A change of the settings does.
  queue_->setSetting({CompressionAmount::preset(Preset::strong), OutputResolution::original});
  EXPECT_EQ(path(queue_->plannedOutputs().value(item(2).id)), at("out/Compressed Strong/clip.CRM"));
  queue_->setSetting({CompressionAmount::preset(Preset::light), OutputResolution::original});
  EXPECT_EQ(path(queue_->plannedOutputs().value(item(2).id)),
            at("out/Compressed Light/clip-2.CRM"));
}

// The names as they were always planned: from the bare name, each candidate
// in turn against the disk and the outputs of the items before. "-" for an
// item without an output; paths relative to `root`.
QStringList namesPlannedOneByOne(CompressionQueue& queue, const QDir& root) {
  QStringList names;
  QSet<QByteArray> taken;
  for (qsizetype i = 0; i < queue.items().size(); ++i) {
    const QueueItem item = queue.items().at(i);
    std::optional<QUrl> output;
    if (item.state.is(Kind::done)) {
      output = item.output;
    } else if (!item.state.is(Kind::failed)) {
      const OutputProfile profile = queue.outputProfile(item);
      const QUrl folder = OutputPlanner::directory(item.source, profile, queue.location());
      const QString name =
          OutputPlanner::fileName(item.source, profile, queue.location(), queue.nameFormat(), i + 1,
                                  queue.sourceDate(item.source));
      const QString stem = filepath::nameWithoutExtension(name);
      const QString ext = filepath::nameExtension(name);
      for (qint64 n = 1; !output; ++n) {
        const QString s = n == 1 ? stem : stem + u'-' + QString::number(n);
        const QUrl url = filepath::appending(folder, ext.isEmpty() ? s : s + u'.' + ext);
        if (!taken.contains(filepath::pathKey(url)) && !filepath::entryExists(url)) output = url;
      }
    }
    if (output) taken.insert(filepath::pathKey(*output));
    names.append(output ? root.relativeFilePath(path(*output)) : QStringLiteral("-"));
  }
  return names;
}

// The queue's answer in list order, with "-" for items without a planned output, so it compares
// line by line with the reference.
QStringList plannedNames(CompressionQueue& queue, const QDir& root) {
  const QHash<QUuid, QUrl> planned = queue.plannedOutputs();
  QStringList names;
  for (const QueueItem& item : queue.items()) {
    const auto it = planned.constFind(item.id);
    names.append(it != planned.cend() ? root.relativeFilePath(path(*it)) : QStringLiteral("-"));
  }
  return names;
}

// Many clips that take one name, among names taken on disk and by the
// planned outputs of other items, with the changes a queue goes through:
// every plan gives the names planned one candidate at a time.
TEST_F(QueueTest, CollidingNamesArePlannedAsOneByOne) {
  struct Case {
    const char* what;
    OutputLocation location;
    const char* nameFormat;
    OutputFormat format;
    QStringList sources;  // "!" before a source: failed; "=" and a path after it: done there
    QStringList onDisk;
  };
  // Every third clip, from i = 0, has a lower-case extension; the others have CRM. Both kinds
  // share one planned name.
  QStringList takes;  // 60 clips in one folder, alternating between two extensions
  for (int i = 0; i < 60; ++i) takes << QString("s/A%1.%2").arg(i).arg(i % 3 ? "CRM" : "crm");
  QStringList ownNames;  // the same names in many folders, some already suffixed
  for (int i = 0; i < 40; ++i) {
    // Some sources already bear names the others will be numbered into, such as Take-2.CRM, so a
    // source's own name and another item's numbered name must not collide.
    const char* names[] = {"Take.CRM", "Take-2.CRM", "Take.CRM", "Take-2-2.CRM", "Take-3.CRM"};
    ownNames << QString("d%1/%2").arg(i).arg(names[i % 5]);
  }
  const OutputLocation fixed = OutputLocation::fixedFolder(QUrl::fromLocalFile(at("out")));
  const Case cases[] = {
      {"one name beside the originals, some taken on disk",
       OutputLocation::sameFolder(),
       "Take",
       OutputFormat::raw,
       takes,
       {"s/Take.CRM", "s/Take-3.CRM", "s/Take-4.CRM", "s/Take-9.CRM", "s/Take-2.crm",
        "s/Take-10-2.CRM", "s/take.CRM"}},
      {"one name for H.265", OutputLocation::sameFolder(), "%Y", OutputFormat::hevc, takes, {}},
      {"names that are other items' numbered names, in one folder",
       fixed,
       "%o_%L%F",
       OutputFormat::raw,
       ownNames,
       {"out/Compressed Light/Take-4.CRM", "out/Compressed Light/Take-2-3.CRM"}},
      {"done and failed items among them, names without an extension",
       fixed,
       "%o_%L%F",
       OutputFormat::raw,
       {"e1/Take.CRM", "!e2/Take.CRM", "=out/Compressed Light/Take-2.CRM", "e3/Take.CRM",
        "e4/noext", "e5/noext", "!e6/noext", "e7/noext", "e8/name.", "e9/name.", "e10/Take.CRM"},
       {"out/Compressed Light/noext-2"}},
  };
  const QDir root(dir_.path());
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case in its own folder.
    const QString base = QString("case%1/").arg(++folder);
    for (const QString& f : c.onDisk) ASSERT_TRUE(testing::writeFile(at(base + f)));
    queue_->setItems_testonly({});
    queue_->setFormat(c.format);
    OutputLocation location = c.location;
    if (location.kind == OutputLocation::Kind::fixedFolder)
      location.folder = QUrl::fromLocalFile(at(base + "out"));
    queue_->setLocation(location);
    queue_->setNameFormat(FileNameFormat(QString::fromLatin1(c.nameFormat)));
    QList<QueueItem> list;
    for (QString source : c.sources) {
      QString doneAt;
      const bool failed = source.startsWith(u'!');
      if (failed) source.remove(0, 1);
      if (source.startsWith(u'=')) {
        doneAt = source.mid(1);
        // The "=" entry becomes a done item with a source of its own and an output at the given
        // path.
        source = QString("done%1/Take.CRM").arg(list.size());
      }
      QueueItem it = readyItem(base + source);
      if (failed) it.state = QueueItem::State::failed("no");
      if (!doneAt.isEmpty()) {
        it.state = QueueItem::State::done({});
        it.output = QUrl::fromLocalFile(at(base + doneAt));
      }
      list.append(it);
    }
    queue_->setItems_testonly(list);
    const QStringList first = plannedNames(*queue_, root);
    EXPECT_EQ(first, namesPlannedOneByOne(*queue_, root));
    // No two items share a name.
    const qsizetype none = first.count(QStringLiteral("-"));
    // Apart from the "-" placeholders, the number of distinct names equals the number of named
    // items.
    EXPECT_EQ(QSet<QString>(first.begin(), first.end()).size() - (none ? 1 : 0),
              first.size() - none)
        << first.join(' ').toStdString();

    // What happens to a queue meanwhile; the disk stays as it was.
    using Step = std::function<void(QList<QueueItem>&)>;
    const std::pair<const char*, Step> steps[] = {
        {"a probe changes a clip's facts",
         [](QList<QueueItem>& l) { l[l.size() / 2].info = clipInfo(200); }},
        {"an item fails", [](QList<QueueItem>& l) { l[1].state = QueueItem::State::failed("x"); }},
        {"a failed item is ready again",
         [](QList<QueueItem>& l) { l[1].state = QueueItem::State::ready(); }},
        {"the first item goes", [](QList<QueueItem>& l) { l.removeFirst(); }},
        {"an item in the middle goes", [](QList<QueueItem>& l) { l.removeAt(l.size() / 2); }},
        {"an item moves up", [](QList<QueueItem>& l) { l.move(l.size() - 1, 2); }},
        {"an item moves down", [](QList<QueueItem>& l) { l.move(0, l.size() - 2); }},
        {"an item comes in the middle",
         [&](QList<QueueItem>& l) { l.insert(l.size() / 3, readyItem(base + "new/Take.CRM")); }},
        {"an item comes at the end",
         [&](QList<QueueItem>& l) { l.append(readyItem(base + "newer/Take-2.CRM")); }},
        {"an item is done under its planned name",
         [&](QList<QueueItem>& l) {
           // The step reads the plan before it changes the list, so the done item keeps exactly
           // the name it was planned under.
           const QUrl planned = queue_->plannedOutputs().value(l[3].id);
           l[3].state = QueueItem::State::done({});
           l[3].output = planned;
         }},
        {"the last item is done elsewhere",
         [&](QList<QueueItem>& l) {
           l.last().state = QueueItem::State::done({});
           l.last().output = QUrl::fromLocalFile(at(base + "elsewhere.CRM"));
         }},
    };
    for (const auto& [what, step] : steps) {
      SCOPED_TRACE(what);
      QList<QueueItem> changed = items();
      step(changed);
      queue_->setItems_testonly(changed);
      // After each change the incremental plan must equal a plan made from scratch against the
      // same disk.
      EXPECT_EQ(plannedNames(*queue_, root), namesPlannedOneByOne(*queue_, root));
    }
  }
}

// One name for a thousand clips: the numbers follow each other.
TEST_F(QueueTest, AThousandClipsOfOneName) {
  queue_->setLocation(OutputLocation::sameFolder());
  queue_->setNameFormat(FileNameFormat(QStringLiteral("Take")));
  // One number on disk is taken, so the names skip it.
  testing::writeFile(at("s/Take-500.CRM"));
  QList<QueueItem> list;
  for (int i = 0; i < 1000; ++i) {
    QueueItem it = QueueItem::manual(QUrl::fromLocalFile(at(QString("s/A%1.CRM").arg(i))));
    it.info = clipInfo();
    it.state = QueueItem::State::ready();
    list.append(it);
  }
  queue_->setItems_testonly(list);
  const QStringList names = plannedNames(*queue_, QDir(at("s")));
  ASSERT_EQ(names.size(), 1000);
  EXPECT_EQ(names.first(), "Take.CRM");
  EXPECT_EQ(names[1], "Take-2.CRM");
  EXPECT_EQ(names[498], "Take-499.CRM");
  // Traced: item i gets Take-(i + 1) until item 498 takes 499. Item 499 skips the taken 500 to
  // 501, and item 999 ends at Take-1001.
  EXPECT_EQ(names[499], "Take-501.CRM");
  EXPECT_EQ(names.last(), "Take-1001.CRM");
}

// --- Names a run gives ---------------------------------------------------------

// Every path under `root`, files and folders, as the disk held them.
QSet<QString> pathsUnder(const QString& root) {
  // Hidden and system entries count as well, since any of them can take a name.
  QSet<QString> paths;
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) paths.insert(QDir::cleanPath(it.next()));
  return paths;
}

// The names a run gave before it kept its place among the numbers of each
// name: every ready item, in order, from the bare name, one candidate at a
// time against the outputs the run gave before it and the disk as it was
// when the run began (`onDisk`), less the originals of the items before it
// when they go to the Trash (every job succeeds). "-" for an item the run
// leaves; paths relative to `root`.
QStringList namesRunFromTheBareName(CompressionQueue& queue, QSet<QString> onDisk,
                                    const QDir& root) {
  QStringList names;
  QSet<QString> taken;
  // The candidates of each folder and name, made once: thousands of clips of
  // one name walk the same ones over and over.
  QHash<QString, QStringList> candidates;
  // Each clip walks from the bare name as a run used to, so this costs every name taken before it;
  // the cache spares only building the strings.
  for (qsizetype i = 0; i < queue.items().size(); ++i) {
    const QueueItem item = queue.items().at(i);
    if (!item.state.is(Kind::ready)) {
      names.append(QStringLiteral("-"));
      continue;
    }
    const OutputProfile profile = queue.outputProfile(item);
    const QString folder =
        path(OutputPlanner::directory(item.source, profile, queue.location())) + u'/';
    const QString name =
        OutputPlanner::fileName(item.source, profile, queue.location(), queue.nameFormat(), i + 1,
                                queue.sourceDate(item.source));
    const QString stem = filepath::nameWithoutExtension(name);
    const QString ext = filepath::nameExtension(name);
    QStringList& made = candidates[folder + name];
    QString output;
    for (qsizetype n = 1; output.isEmpty(); ++n) {
      if (made.size() < n) {
        const QString s = n == 1 ? stem : stem + u'-' + QString::number(n);
        made.append(folder + (ext.isEmpty() ? s : s + u'.' + ext));
      }
      const QString& candidate = std::as_const(made)[n - 1];
      if (!taken.contains(candidate) && !onDisk.contains(candidate)) output = candidate;
    }
    taken.insert(output);
    names.append(root.relativeFilePath(output));
    // With trashing on, each original leaves the disk after its job, which frees its name for the
    // items after it.
    if (queue.trashOriginals()) onDisk.remove(path(item.source));
  }
  return names;
}

// Thousands of clips that take one name: each clip of a run gets the name it
// always got, and the disk is looked at a bounded number of times per clip
// (the search from the bare name looked at every name the clips before had
// taken, millions over such a run).
TEST_F(QueueTest, RunNamesAreTheOldOnesWithDiskLookupsLinearInTheClips) {
  struct Case {
    const char* what;
    OutputLocation location;
    const char* nameFormat;
    OutputFormat format;
    bool trash;
    int clips;
    std::function<QString(int)> source;  // clip i, relative
    std::function<QStringList()> onDisk;
    std::function<bool(int)> failed;  // clip i failed before the run
    // The disk lookups are bounded by 2 × clips + the names on disk; not so
    // when originals that are numbered names go to the Trash (each sends the
    // searches back to the bare names).
    bool linear = true;
  };
  auto earlierRun = [](const QString& stem, int count, const QString& ext) {
    QStringList names{stem + ext};
    for (int n = 2; n <= count; ++n) names << QString("%1-%2%3").arg(stem).arg(n).arg(ext);
    return names;
  };
  const Case cases[] = {
      {"3,000 clips of one name beside the originals, half an earlier run's outputs there",
       OutputLocation::sameFolder(), "Take", OutputFormat::raw, false, 3000,
       [](int i) { return QString("s/A%1.CRM").arg(i); },
       [&] {
         QStringList names = earlierRun("s/Take", 1500, ".CRM");
         names << "s/Take-2000.CRM"
               << "s/Take-2001.CRM"
               << "s/Take-3200.CRM/inside"
               << "s/Take-1600.crm"
               << "s/take-1700.CRM";
         return names;
       },
       [](int) { return false; }},
      {"3,000 clips into one chosen folder, some named like the others' numbered names",
       OutputLocation::fixedFolder({}), "%o_%L%F", OutputFormat::raw, false, 3000,
       [](int i) {
         const char* names[] = {"Take.CRM",   "Take.CRM",     "Take-2.CRM", "Take.CRM",
                                "Take-3.CRM", "Take-2-2.CRM", "Take.CRM"};
         return QString("d%1/%2").arg(i).arg(names[i % 7]);
       },
       [] {
         return QStringList{"out/Compressed Light/Take.CRM", "out/Compressed Light/Take-2-3.CRM",
                            "out/Compressed Light/Take-9.CRM", "out/Compressed Light/Take-3-2.CRM"};
       },
       [](int i) { return i % 11 == 5; }},
      {"H.265 of one name beside the originals, which go to the Trash",
       OutputLocation::sameFolder(), "Take", OutputFormat::hevc, true, 200,
       [](int i) { return QString("h/A%1.CRM").arg(i); },
       [&] { return earlierRun("h/Take", 40, ".mp4") << "h/Take-60.mp4"; },
       [](int) { return false; }},
      {"originals that hold the name's numbers, trashed as the run goes",
       OutputLocation::sameFolder(), "Take", OutputFormat::raw, true, 60,
       [](int i) {
         // The originals themselves hold numbered names. Trashing one that the disk had refused
         // resets the run's hints and refused set, so its searches start again from the bare name.
         if (i == 0) return QString("t/Take.CRM");
         return i % 3 == 1 ? QString("t/Take-%1.CRM").arg(i + 1) : QString("t/B%1.CRM").arg(i);
       },
       [] { return QStringList{"t/Take-9.CRM"}; }, [](int) { return false; }, false},
  };
  // Shared with the queue, which outlives this body.
  const auto lookups = std::make_shared<qint64>(0);
  // Counts every disk lookup the queue makes, while still asking the real disk.
  queue_->setEntryExists_testonly([lookups](const QUrl& url) {
    ++*lookups;
    return filepath::entryExists(url);
  });
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString base = QString("run%1/").arg(++folder);
    const QStringList onDisk = c.onDisk();
    for (const QString& f : onDisk) ASSERT_TRUE(testing::writeFile(at(base + f), "theirs"));
    OutputLocation location = c.location;
    if (location.kind == OutputLocation::Kind::fixedFolder)
      location.folder = QUrl::fromLocalFile(at(base + "out"));
    queue_->setLocation(location);
    queue_->setNameFormat(FileNameFormat(QString::fromLatin1(c.nameFormat)));
    queue_->setFormat(c.format);
    queue_->setTrashOriginals(c.trash);
    QList<QueueItem> list;
    for (int i = 0; i < c.clips; ++i) {
      // Only originals that go to the Trash need to be there.
      QueueItem it = c.trash ? readyItem(base + c.source(i))
                             : QueueItem::manual(QUrl::fromLocalFile(at(base + c.source(i))));
      it.info = clipInfo();
      it.state = c.failed(i) ? QueueItem::State::failed("no") : QueueItem::State::ready();
      list.append(it);
    }
    queue_->setItems_testonly(list);
    const QDir root(at(base));
    // The expected names come from the disk as it was before the run, since the run adds its
    // outputs and trashes originals as it goes.
    const QStringList expected = namesRunFromTheBareName(*queue_, pathsUnder(at(base)), root);

    *lookups = 0;
    runAllWokenByTheEnd();
    QStringList names;
    for (const QueueItem& i : items()) {
      if (i.state.is(Kind::failed)) {
        names << QStringLiteral("-");
        continue;
      }
      ASSERT_TRUE(i.state.is(Kind::done)) << i.state.message().value_or("").toStdString();
      EXPECT_EQ(i.originalTrashed, c.trash);
      names << root.relativeFilePath(path(*i.output));
    }
    EXPECT_EQ(names, expected);
    // The first clip of a name passes the names on disk once; every other
    // clip looks at about one name.
    if (c.linear) {
      // Bounded because the run's hints resume each name's search where it last stopped. The
      // originals case resets them on every trashed refused name, so it is left out.
      EXPECT_LE(*lookups, 2 * c.clips + onDisk.size());
    }
    for (const QString& f : onDisk) {
      QFile file(at(base + f));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.toStdString();
      // Every file that was on disk before the run still holds its own bytes, so no output
      // overwrote it.
      EXPECT_EQ(file.readAll(), "theirs") << f.toStdString();
    }
  }
}

// A name another program takes while the run goes on is passed over, as the
// search from the bare name passed it; the other program's file stays as it
// wrote it.
TEST_F(QueueTest, ARunPassesOverNamesTakenOnDiskDuringIt) {
  struct Case {
    const char* what;
    QStringList sources;
    // Once the job writing the first has ended, another program has written
    // the others (in the output folder).
    QStringList takenAfter;
    QStringList expected;  // the outputs, in the output folder
  };
  const Case cases[] = {
      {"the next number",
       {"a/Take.CRM", "b/Take.CRM", "c/Take.CRM", "d/Take.CRM"},
       {"Take-2.CRM", "Take-3.CRM"},
       {"Take.CRM", "Take-2.CRM", "Take-4.CRM", "Take-5.CRM"}},
      {"numbers further on",
       {"a/Take.CRM", "b/Take.CRM", "c/Take.CRM", "d/Take.CRM"},
       {"Take.CRM", "Take-3.CRM", "Take-4.CRM"},
       {"Take.CRM", "Take-2.CRM", "Take-5.CRM", "Take-6.CRM"}},
      {"the bare name of a name still to come, and a numbered name as another clip's own",
       {"a/Take.CRM", "b/Take.CRM", "c/Solo.CRM", "d/Take-3.CRM", "e/Take.CRM"},
       {"Take.CRM", "Solo.CRM", "Take-3.CRM"},
       {"Take.CRM", "Take-2.CRM", "Solo-2.CRM", "Take-3-2.CRM", "Take-4.CRM"}},
  };
  queue_->setLocation(OutputLocation::fixedFolder(QUrl::fromLocalFile(at("out"))));
  const QString outFolder = at("out/Compressed Light/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(at("out")).removeRecursively();
    const QString trigger = outFolder + c.takenAfter.first();
    const QStringList theirs = c.takenAfter.mid(1);
    // Runs on the job thread: once the job that writes the trigger name has written it, the other
    // program's files appear before the next step plans its name.
    engine().job = [trigger, theirs, outFolder](const QUrl& s, const QUrl& o, CancellationToken&,
                                                const ProgressHandler&) {
      auto result = writeOutput(s, o);
      if (path(o) == trigger) {
        for (const QString& f : theirs) testing::writeFile(outFolder + f, "theirs");
      }
      return result;
    };
    QList<QueueItem> list;
    for (const QString& s : c.sources) list << readyItem(s);
    queue_->setItems_testonly(list);
    runAll();
    QStringList outputs;
    for (const QueueItem& i : items()) {
      ASSERT_TRUE(i.state.is(Kind::done));
      outputs << QDir(outFolder).relativeFilePath(path(*i.output));
    }
    EXPECT_EQ(outputs, c.expected);
    for (const QString& f : theirs) {
      QFile file(outFolder + f);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.toStdString();
      EXPECT_EQ(file.readAll(), "theirs") << f.toStdString();
    }
  }
}

// The engine refuses to put its output in place of a file that appeared at
// the output path while it ran, and says so as compress does. For either
// format the item fails with that message, the original stays (Delete
// Originals on), the other file stays as it is, and Retry takes the next
// free name.
TEST_F(QueueTest, AJobWhoseOutputAppearedFailsAndRetryTakesTheNextName) {
  struct Case {
    const char* what;
    OutputFormat format;
    const char* refused;  // relative to the clip's folder
    const char* retried;
  };
  const Case cases[] = {
      {"RAW", OutputFormat::raw, "Compressed Light/A.CRM", "Compressed Light/A-2.CRM"},
      {"H.265", OutputFormat::hevc, "Developed/A.mp4", "Developed/A-2.mp4"},
  };
  queue_->setTrashOriginals(true);
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString base = QString("appeared%1/").arg(++folder);
    queue_->setFormat(c.format);
    const QueueItem original = readyItem(base + "A.CRM");
    queue_->setItems_testonly({original});
    const QString appeared = at(base + c.refused);
    // The engine's own words (compress's, and export's now).
    const QString message = appeared + QStringLiteral(" 已經存在，不覆寫");
    auto calls = std::make_shared<std::atomic<int>>(0);
    engine().job = [calls, message](const QUrl& s, const QUrl& o, CancellationToken&,
                                    const ProgressHandler&) -> EngineResult<TranscodeResult> {
      if ((*calls)++ > 0) return writeOutput(s, o);
      // Written at the output path during the first job only; every later job writes its output
      // normally.
      testing::writeFile(path(o), "theirs");  // another program's, during the job
      return std::unexpected(EngineError::failed(message));
    };
    QList<QueueItem> finished;
    queue_->setOnItemFinished([&](const QueueItem& i) { finished << i; });
    runAll();

    // A plain failure does not end the run, but with one item there is nothing else to take.
    ASSERT_EQ(*calls, 1);
    EXPECT_EQ(item(0).state, QueueItem::State::failed(message));
    // The original is trashed only after a successful job, so the failure keeps it in place.
    EXPECT_FALSE(item(0).originalTrashed);
    EXPECT_FALSE(item(0).output);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0].state, item(0).state);
    EXPECT_TRUE(QFileInfo::exists(path(original.source)));
    EXPECT_FALSE(QFileInfo::exists(at("xdg-data/Trash/files/A.CRM")));
    QFile file(appeared);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "theirs");
    file.close();

    queue_->retry(original.id);
    ASSERT_TRUE(testing::waitFor([&] { return item(0).state.is(Kind::ready); }));
    // After the retry the plan finds the other program's file at the first name and gives the next
    // free one.
    EXPECT_EQ(path(queue_->plannedOutputs().value(original.id)), at(base + c.retried));
    runAll();
    ASSERT_TRUE(item(0).state.is(Kind::done)) << item(0).state.message()->toStdString();
    EXPECT_EQ(path(*item(0).output), at(base + c.retried));
    EXPECT_TRUE(item(0).originalTrashed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "theirs");
    file.close();
    // The next case's original has the same name.
    QDir(at("xdg-data/Trash")).removeRecursively();
  }
}

// --- Targets ------------------------------------------------------------------------

TEST_F(QueueTest, TargetsAndSlider) {
  // The two probed clips come out at 5.0 and 2.0 bits per pixel; the unprobed item has no info and
  // counts for nothing.
  QueueItem five = readyItem("five.CRM", clipInfo(100, bytesFor(5.0)));
  QueueItem two = readyItem("two.CRM", clipInfo(100, bytesFor(2.0)));
  QueueItem unprobed = QueueItem::manual(clip("u.CRM"));
  queue_->setItems_testonly({five, two, unprobed});
  const QSet<QUuid> both{five.id, two.id};

  // The manual maximum stays below the largest probed value, 4.9 for 5.0, and is 8.0 when there is
  // no clip at all.
  EXPECT_EQ(queue_->manualMaximum(), BppTarget::fromTenths(49));
  queue_->setItems_testonly({});
  EXPECT_EQ(queue_->manualMaximum(), BppTarget::fromTenths(80));
  EXPECT_EQ(queue_->sliderValue({}), std::nullopt);
  EXPECT_EQ(queue_->sliderText({}), QString());
  queue_->setItems_testonly({five, two, unprobed});

  queue_->setSetting(
      {CompressionAmount::manual(BppTarget::fromTenths(30)), OutputResolution::original});
  EXPECT_EQ(queue_->sliderValue(both), 3.0);
  // Two clips with different values give an approximate text, while one clip alone gives an exact
  // one.
  EXPECT_EQ(queue_->sliderText(both), QStringLiteral("≈3.0 bpp"));
  EXPECT_EQ(queue_->sliderText({five.id}), QStringLiteral("3.0 bpp"));
  EXPECT_EQ(queue_->commonTarget(), BppTarget::fromTenths(30));

  queue_->setSetting(
      {CompressionAmount::manual(BppTarget::fromTenths(25)), OutputResolution::original});
  EXPECT_EQ(queue_->sliderText({unprobed.id}), QStringLiteral("2.5 bpp"));

  queue_->setSetting({CompressionAmount::preset(Preset::light), OutputResolution::original});
  // A preset needs probe info to give a value, so an unprobed clip shows nothing.
  EXPECT_EQ(queue_->sliderValue({unprobed.id}), std::nullopt);
  EXPECT_EQ(queue_->sliderText({unprobed.id}), QString());
  // 5.0 × 0.75 = 3.8 and 2.0 × 0.75 = 1.5: their mean.
  EXPECT_DOUBLE_EQ(*queue_->sliderValue(both), (3.8 + 1.5) / 2);
  EXPECT_EQ(queue_->sliderText(both), QStringLiteral("≈2.6 bpp"));
  EXPECT_EQ(queue_->commonTarget(), std::nullopt);

  queue_->setSetting({CompressionAmount::preset(Preset::lossless), OutputResolution::original});
  EXPECT_EQ(queue_->sliderText(both), QStringLiteral("Lossless"));
  // Lossless shows its own text, and the single clip's value is capped at the manual maximum of
  // 4.9.
  EXPECT_DOUBLE_EQ(*queue_->sliderValue({five.id}), 4.9);  // capped at the maximum
}

// The slider's range and the common target are kept as items come, go and
// are probed: they stay what all the probed clips give, under every amount.
TEST_F(QueueTest, RangeAndCommonTargetFollowEveryChange) {
  // Each clip gets 100 frames and the bytes for the given value; b's 5.02 nearly equals the
  // others, to test values that are close but not equal.
  const auto probed = [&](const char* name, double bpp) {
    return readyItem(name, clipInfo(100, bytesFor(bpp)));
  };
  QList<QueueItem> list{probed("a.CRM", 5.0), probed("b.CRM", 5.02), probed("c.CRM", 5.0),
                        QueueItem::manual(clip("u.CRM")), probed("d.CRM", 1.0)};
  using Step = std::function<void(QList<QueueItem>&)>;
  const std::pair<const char*, Step> steps[] = {
      {"as added", [](QList<QueueItem>&) {}},
      {"the unprobed clip is probed",
       [](QList<QueueItem>& l) { l[3].info = clipInfo(100, bytesFor(9.0)); }},
      {"the highest goes", [](QList<QueueItem>& l) { l.removeAt(3); }},
      {"the lowest goes", [](QList<QueueItem>& l) { l.removeLast(); }},
      {"one of two equal values goes", [](QList<QueueItem>& l) { l.removeFirst(); }},
      {"a probe changes a value", [](QList<QueueItem>& l) { l[0].info = clipInfo(50, 0); }},
      {"every clip goes", [](QList<QueueItem>& l) { l.clear(); }},
      {"clips come back",
       [&](QList<QueueItem>& l) {
         l = {probed("e.CRM", 2.0), probed("f.CRM", 2.0)};
       }},
  };
  const CompressionAmount amounts[] = {
      CompressionAmount::preset(Preset::lossless), CompressionAmount::preset(Preset::light),
      CompressionAmount::preset(Preset::medium), CompressionAmount::preset(Preset::strong),
      CompressionAmount::manual(BppTarget::fromTenths(30))};
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step(list);
    queue_->setItems_testonly(list);
    QList<double> all;
    for (const QueueItem& it : items()) {
      if (it.info) all.append(it.info->bitsPerPixel());
    }
    // Both editions: one counts in bits per pixel, the other in σ.
    for (const ProductKind edition : {ProductKind::vantoc, ProductKind::halvek}) {
      // Each edition measures the amount in its own unit, so both are checked against the same
      // reference functions.
      ProductConfig::override(edition);
      EXPECT_EQ(queue_->manualMaximum(),
                BppTarget::highestUseful(all, ProductConfig::current().amountUnit));
      EXPECT_EQ(queue_->hasProbedItems(), !all.isEmpty());
      for (const CompressionAmount& amount : amounts) {
        queue_->setSetting({amount, OutputResolution::original});
        EXPECT_EQ(queue_->commonTarget(),
                  amount.commonTarget(all, ProductConfig::current().amountUnit));
      }
    }
    // Put back to the fixture's edition, so the next step and later tests start from it.
    ProductConfig::override(ProductKind::vantoc);
  }
}

TEST_F(QueueTest, ManualMaximumBelowTheLargestSource) {
  queue_->setItems_testonly({readyItem("a.CRM", clipInfo(100, bytesFor(3.27))),
                             readyItem("b.CRM", clipInfo(100, bytesFor(1.5)))});
  // The maximum lies below 3.27, the largest probed value, at 3.2 in tenths.
  EXPECT_EQ(queue_->manualMaximum(), BppTarget::fromTenths(32));
}

TEST_F(QueueTest, CompletedBytesWithoutDoneItems) {
  EXPECT_EQ(queue_->completedBytes(), (std::pair<quint64, quint64>{0, 0}));
  QueueItem a = readyItem("a.CRM");
  a.state = QueueItem::State::done({100, 40, 0, 0, 0, {}});
  QueueItem b = readyItem("b.CRM");
  b.state = QueueItem::State::done({200, 50, 0, 0, 0, {}});
  queue_->setItems_testonly({a, b, readyItem("c.CRM")});
  // Only done items add their bytes; the ready item adds nothing.
  EXPECT_EQ(queue_->completedBytes(), (std::pair<quint64, quint64>{300, 90}));
}

// What the queue keeps as items change, counted again from the items.
struct Totals {
  // The byte sums, the count of each state kind, the count of items to be tried again and the
  // batch progress, in that order.
  std::pair<quint64, quint64> bytes;
  std::array<qsizetype, 5> kinds{};
  qsizetype triedAgain = 0;
  std::optional<BatchProgress> progress;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// Lets GoogleTest print Totals when an assertion on them fails.
void PrintTo(const Totals& t, std::ostream* os) {
  *os << "bytes " << t.bytes.first << "/" << t.bytes.second << " kinds";
  for (qsizetype k : t.kinds) *os << " " << k;
  *os << " triedAgain " << t.triedAgain;
  if (t.progress) {
    *os << " progress " << t.progress->fraction << " " << t.progress->currentIndex << "/"
        << t.progress->totalCount << " " << t.progress->remainingSeconds.value_or(-1);
  }
}

Totals keptTotals(const CompressionQueue& queue) {
  Totals t{queue.completedBytes(), {}, queue.triedAgainCount(), queue.batchProgress()};
  // Indexed by the kind's value, so countedTotals and this function must use the same order of
  // kinds.
  for (int k = 0; k < 5; ++k) t.kinds[k] = queue.count(static_cast<Kind>(k));
  return t;
}

// The sums in the order of the items, for a run that has finished nothing yet
// and began `elapsed` seconds ago.
Totals countedTotals(const QList<QueueItem>& items, double elapsed) {
  Totals t;
  double done = 0;
  double remaining = 0;
  for (const QueueItem& item : items) {
    // Counts kinds as keptTotals indexes them; index 0 plus index 4 is then taken as the ready and
    // running items batchProgress counts as pending.
    ++t.kinds[static_cast<std::size_t>(item.state.kind())];
    if (item.state.triedAgain()) ++t.triedAgain;
    if (const auto result = item.state.result()) {
      t.bytes.first += result->inputBytes;
      t.bytes.second += result->outputBytes;
    }
    const double frames = item.info ? static_cast<double>(item.info->frames) : 0.0;
    if (const auto p = item.state.progress()) {
      done += p->fraction * frames;
      remaining += (1 - p->fraction) * frames;
    } else if (item.state.is(Kind::ready)) {
      remaining += frames;
    }
  }
  BatchProgress progress;
  if (done > 0) progress.remainingSeconds = remaining / (done / elapsed);
  progress.fraction = remaining + done > 0 ? done / (remaining + done) : 0.0;
  progress.totalCount = static_cast<int>(t.kinds[0] + t.kinds[4]);
  // No item has completed in this test's run, so the current index is 1, or 0 when nothing is
  // pending.
  progress.currentIndex = std::min(1, progress.totalCount);
  t.progress = progress;
  return t;
}

// The counts, byte sums and batch progress stay those of the items through a
// long random run of every operation that changes items, while a job is
// held. Progress in eighths of frame counts keeps every sum exact, so the
// progress must be equal, not close. Byte counts near the top of the range
// make the sums wrap, as they would from scratch.
TEST_F(QueueTest, TotalsFollowEveryChangeWithoutCounting) {
  QDateTime now = QDateTime::currentDateTime();
  queue_->setClock(CompressionQueue::Clock{[] { return std::chrono::steady_clock::now(); },
                                           [&] { return now; }});
  HeldJobs held;
  engine().job = held.behaviour();
  // The held job ends before `held` does, however the test ends.
  const auto stop = qScopeGuard([&] {
    queue_->stop();
    EXPECT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }));
  });
  std::mt19937_64 random(20261215);
  const auto below = [&](quint64 n) { return static_cast<qsizetype>(random() % n); };
  const auto randomState = [&]() -> QueueItem::State {
    switch (below(6)) {
      // Fractions in eighths, from 0 to 1, are exact in binary, so progress sums stay exact and
      // can be compared for equality.
      case 0: return QueueItem::State::running({static_cast<double>(below(9)) / 8.0, 24});
      case 1:
        // Shifting a 64-bit random number by up to 63 bits gives sizes from small to near the top
        // of the range, so sums of a few of them wrap.
        return QueueItem::State::done(
            {random() >> below(64), random() >> below(64), 10, 1, 10, QStringLiteral("mock")});
      case 2: return QueueItem::State::failed(QStringLiteral("no"), below(2) == 0);
      case 3: return QueueItem::State::probing();
      default: return QueueItem::State::ready();
    }
  };
  const auto randomInfo = [&]() -> std::optional<ClipInfo> {
    if (below(5) == 0) return std::nullopt;
    // Up to 999 frames and a whole number of bits per pixel; one info in five is missing.
    return clipInfo(static_cast<quint32>(below(1000)), bytesFor(static_cast<double>(below(40))));
  };
  qint64 made = 0;
  const auto newItem = [&] {
    QueueItem item = readyItem(QStringLiteral("n%1.CRM").arg(++made), randomInfo());
    item.state = randomState();
    return item;
  };
  const auto randomIds = [&] {
    QSet<QUuid> ids;
    for (const QueueItem& item : items()) {
      if (below(3) == 0) ids.insert(item.id);
    }
    return ids;
  };

  queue_->setItems_testonly({readyItem("first.CRM", clipInfo(8))});
  queue_->start();
  ASSERT_TRUE(held.waitStarted());
  ASSERT_TRUE(testing::waitFor([&] { return item(0).state.is(Kind::running); }));
  now = now.addSecs(10);

  using Step = std::function<void()>;
  const std::pair<const char*, Step> steps[] = {
      {"items set",
       [&] {
         QList<QueueItem> list = items();
         for (QueueItem& it : list) {
           if (below(4) == 0) it.state = randomState();
           if (below(8) == 0) it.info = randomInfo();
         }
         if (!list.isEmpty() && below(3) == 0) list.removeAt(below(list.size()));
         if (list.size() > 1 && below(3) == 0)
           list.swapItemsAt(below(list.size()), below(list.size()));
         // Stops adding at 14 items, so every round stays small.
         for (qsizetype n = below(3); n > 0 && list.size() < 14; --n)
           list.insert(below(list.size() + 1), newItem());
         queue_->setItems_testonly(list);
       }},
      {"removed", [&] { queue_->remove(randomIds()); }},
      {"finished cleared", [&] { queue_->clearFinished(); }},
      {"moved",
       [&] {
         QList<qsizetype> offsets;
         // Offsets and the target may lie past the end, which exercises the rule that offsets
         // outside the list are ignored.
         for (qsizetype n = below(3) + 1; n > 0; --n) offsets.append(below(items().size() + 2));
         queue_->move(offsets, below(items().size() + 2));
       }},
      {"retried",
       [&] {
         for (const QueueItem& it : items()) {
           if (!it.state.is(Kind::failed)) continue;
           const QUuid id = it.id;
           queue_->retry(id);
           // Waits for the retried probe to end, so the totals are compared after the item has
           // settled.
           ASSERT_TRUE(testing::waitFor([&] {
             return std::none_of(items().cbegin(), items().cend(), [&](const QueueItem& i) {
               return i.id == id && i.state.is(Kind::probing);
             });
           }));
           // Retries only the first failed item per round.
           return;
         }
       }},
      {"added and probed",
       [&] {
         const QUrl url = clip(QStringLiteral("added%1.CRM").arg(++made));
         queue_->add({url});
         ASSERT_TRUE(testing::waitFor([&] {
           return std::any_of(items().cbegin(), items().cend(), [&](const QueueItem& i) {
             return i.source == url && i.state.is(Kind::ready);
           });
         }));
       }},
      {"adjusted by id",
       [&] {
         if (items().isEmpty()) return;
         const QList<QueueItem> before = items();
         const qsizetype row = below(before.size());
         ClipAdjustments adjustments;
         adjustments.iso = ++made;
         queue_->setAdjustments(adjustments, before.at(row).id);
         QList<QueueItem> expected = before;
         expected[row].adjustments = adjustments;
         // A change by id must touch only that id's row.
         EXPECT_EQ(items(), expected) << "the item of another row changed";
       }},
  };
  for (int round = 0; round < 600; ++round) {
    const auto& [what, step] = steps[below(std::size(steps))];
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << what);
    step();
    // Counted from scratch after every round. The clock moved 10 s after the start, and the held
    // first job keeps the run from completing anything, which matches what countedTotals assumes.
    ASSERT_EQ(keptTotals(*queue_), countedTotals(items(), 10.0));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestrune
