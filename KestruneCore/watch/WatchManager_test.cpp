/*
 * Drives WatchManager against a mock engine, a fake scanner and a write-counting store, all handed
 * in through its constructor and Environment. The fixture builds real folders in a temporary
 * directory, moves the injected clock by hand with advance(), and runs ticks one at a time through
 * tick_testonly, waiting for tickFinished. Gates on the engine and the scanner hold background
 * work mid-flight, so a test can keep new items probing or hold a scan in progress. TearDown opens
 * both gates before it destroys the manager and the queue, so no background call stays blocked.
 * The failure and active-change callbacks are recorded into lists that the tests compare.
 */
#include "KestruneCore/watch/WatchManager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/TestSupport_testonly.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using FolderScanner::Snapshot;

KESTRUNE_QT_TESTS();

// A door that background work may wait at.
class Gate {
 public:
  // Only later calls to pass block; a thread already past the gate is not stopped.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // The flag changes under the lock, so a waiter cannot miss it. The notify comes after the lock
  // is released.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Blocks the calling background thread until open_ is true. A gate starts open, so pass returns
  // at once unless a test has closed it.
  void pass() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  // These are mutable so pass can stay const, because the engine's probe and transcode overrides
  // that call it are const.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_ = true;
};

// Probes every clip as a small CRM clip; clips whose names hold "bad" cannot
// be probed and those holding "fail" fail their job. Both wait at the gate.
struct MockEngine final : CompressionEngine {
  Gate gate;

  EngineResult<QString> version() const override { return QStringLiteral("mock"); }
  EngineResult<ClipInfo> probe(const QUrl& clip) const override {
    // While a test holds this gate closed, a freshly queued item stays in the probing state, so
    // the queue and pendingCount can be inspected before any work finishes.
    gate.pass();
    if (clip.fileName().contains("bad")) return std::unexpected(EngineError::failed("unreadable"));
    ClipInfo info;
    info.width = 64;
    info.height = 32;
    info.frames = 2;
    info.fps = 24;
    info.fileBytes = info.videoBytes = info.codestreamBytes = 1000;
    return info;
  }
  EngineResult<TranscodeResult> transcode(const TranscodeJob& job, CancellationToken&,
                                          const ProgressHandler&) const override {
    // Holding this gate stops a job before it can succeed or fail. TearDown opens it so that the
    // queue's run can stop.
    gate.pass();
    if (job.source.fileName().contains("fail")) return std::unexpected(EngineError::failed("boom"));
    return TranscodeResult{1000, 500, 2, 0.1, 20, "mock"};
  }
};

// The injected scanner: a snapshot per folder path, counted calls, and a gate
// to hold a scan in progress.
struct FakeScanner {
  std::mutex mutex;
  QHash<QString, Snapshot> snapshots;
  QStringList calls;  // folder paths in call order
  Gate gate;

  void set(const QUrl& folder, Snapshot s) {
    std::lock_guard lock(mutex);
    snapshots.insert(folder.toLocalFile(), std::move(s));
  }
  int count() {
    std::lock_guard lock(mutex);
    return int(calls.size());
  }
  // The call is recorded before the gate, so a test can see with count() that a scan has started
  // while the scan is still held.
  Snapshot scan(const QUrl& folder, const std::optional<QUrl>&) {
    {
      std::lock_guard lock(mutex);
      calls << folder.toLocalFile();
    }
    // The mutex is released before waiting, so set() and count() on the main thread never block
    // behind a held scan.
    gate.pass();
    std::lock_guard lock(mutex);
    // A folder with no snapshot set gets a default-constructed Snapshot from QHash::value.
    return snapshots.value(folder.toLocalFile());
  }
};

// Every clip gets the same size and second field. Two snapshots built from the same clip list are
// therefore equal, and repeated scans show the manager no change.
Snapshot snapshotOf(const QList<QUrl>& clips, qint64 size = 100) {
  Snapshot s;
  for (const QUrl& c : clips) s.files.insert(c.toLocalFile(), {size, 1'000'000'000});
  s.clips = clips;
  return s;
}

// Counts the writes of the watch list.
class CountingStore final : public KeyValueStore {
 public:
  QVariant value(const QString& key) const override { return inner_.value(key); }
  void setValue(const QString& key, const QVariant& v) override {
    // Only the watch-list key is counted, so a test measures how often the manager persists its
    // folders.
    if (key == WatchFolderStore::kFolders) ++writes;
    inner_.setValue(key, v);
  }
  // A removal counts as a write too: removing the last folder drops the key instead of storing an
  // empty list.
  void remove(const QString& key) override {
    if (key == WatchFolderStore::kFolders) ++writes;
    inner_.remove(key);
  }
  int writes = 0;

 private:
  MemoryStore inner_;
};

class WatchManagerTest : public ::testing::Test {
 protected:
  testing::ScopedLanguage language{AppLanguage::Choice::english};
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    engine = std::make_shared<MockEngine>();
    queue = std::make_unique<CompressionQueue>(engine);
    store = std::make_shared<CountingStore>();
    // The clock is fixed, so every quiet and scan interval in a test comes only from advance().
    clock = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
  }
  void TearDown() override {
    // The gates must open before the manager and the queue go. Otherwise a scan or a job blocked
    // at a gate would never return.
    engine->gate.open();
    scanner.gate.open();
    manager.reset();
    EXPECT_TRUE(testing::waitFor([&] { return !queue->isRunning(); })) << "the run did not stop";
    queue.reset();
  }

  // The directory is created on disk so that a file-system watcher can be placed on it and tests
  // can write files into it.
  WatchFolder folder(const QString& name, bool enabled = true) {
    WatchFolder f;
    f.id = QUuid::createUuid();
    f.folder = QUrl::fromLocalFile(tmp.filePath(name));
    f.outputFolder = QUrl::fromLocalFile(tmp.filePath(name + "-out"));
    f.enabled = enabled;
    QDir().mkpath(f.folder.toLocalFile());
    return f;
  }

  QUrl clip(const WatchFolder& f, const QString& name) {
    return QUrl::fromLocalFile(f.folder.toLocalFile() + "/" + name);
  }

  // The default tick of one hour keeps the ticker from firing during a test, so ticks happen only
  // when the test calls tick().
  void makeManager(const QList<WatchFolder>& stored = {}, bool automatic = true,
                   std::chrono::milliseconds tick = 1h) {
    // With an empty list the store is left as the test prepared it. The write count is reset after
    // seeding, so it counts only the manager's own writes.
    if (!stored.isEmpty()) {
      WatchFolderStore(store).save(stored);
      store->writes = 0;
    }
    WatchManager::Environment env;
    env.now = [this] { return clock; };
    env.scan = [this](const QUrl& f, const std::optional<QUrl>& x) { return scanner.scan(f, x); };
    env.tickInterval = tick;
    manager = std::make_unique<WatchManager>(*queue, WatchFolderStore(store), automatic, env);
    manager->setOnActiveChanged([this](bool active) { activeCalls << active; });
    manager->setOnFailure([this](const WatchFolder& f, const QUrl& c, const QString& m) {
      failures << std::make_tuple(f.id, c, m);
    });
  }

  // Runs one tick to its end.
  void tick(bool force = false) {
    // The spy exists before the tick starts. If no scan was due, the tick ends inside the call and
    // the count is already positive; otherwise the test waits for the background scan.
    QSignalSpy finished(manager.get(), &WatchManager::tickFinished);
    manager->tick_testonly(force);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(testing::kWaitLimitMs));
  }
  void advance(int seconds) { clock = clock.addSecs(seconds); }
  WatchState state(const WatchFolder& f) const { return manager->states().value(f.id); }

  QTemporaryDir tmp;
  std::shared_ptr<MockEngine> engine;
  std::unique_ptr<CompressionQueue> queue;
  std::shared_ptr<CountingStore> store;
  FakeScanner scanner;
  QDateTime clock;
  std::unique_ptr<WatchManager> manager;
  QList<bool> activeCalls;
  QList<std::tuple<QUuid, QUrl, QString>> failures;
};

// Construction alone reports no active change. Only the enabled folder gets a watcher, and the
// disabled one starts paused.
TEST_F(WatchManagerTest, StartsFromTheStore) {
  const WatchFolder a = folder("a", false);
  const WatchFolder b = folder("b");
  makeManager({a, b});
  EXPECT_EQ(manager->folders(), (QList<WatchFolder>{a, b}));
  EXPECT_EQ(state(a), WatchState::paused());
  EXPECT_EQ(state(b), WatchState::watching());
  EXPECT_TRUE(manager->isActive());
  EXPECT_TRUE(manager->hasFolders());
  EXPECT_TRUE(activeCalls.isEmpty());
  EXPECT_TRUE(failures.isEmpty());
  EXPECT_EQ(manager->watchedPaths_testonly(), QStringList{b.folder.toLocalFile()});
  EXPECT_TRUE(manager->hasTicker_testonly());
}

TEST_F(WatchManagerTest, OneUnreadableRecordKeepsTheRest) {
  const WatchFolder good = folder("good");
  const std::string record = WatchFolderStore::encode(good).dump();
  // The first record lacks the fields of a full folder. The manager drops it and keeps the valid
  // record after it.
  store->setValue(WatchFolderStore::kFolders,
                  QByteArray::fromStdString("[{\"folder\":\"/x\"}," + record + "]"));
  makeManager();
  ASSERT_EQ(manager->folders().size(), 1);
  EXPECT_EQ(manager->folders()[0].id, good.id);
}

TEST_F(WatchManagerTest, EnablingAndDisablingReportTheActiveChange) {
  const WatchFolder a = folder("a");
  makeManager({a});
  manager->setEnabled(false, a.id);
  EXPECT_EQ(activeCalls, QList<bool>{false});
  // Disabling the only enabled folder persists once, reports inactive, and removes both the ticker
  // and the watcher.
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(state(a), WatchState::paused());
  EXPECT_FALSE(manager->hasTicker_testonly());
  EXPECT_TRUE(manager->watchedPaths_testonly().isEmpty());

  manager->setEnabled(false, a.id);  // already disabled
  EXPECT_EQ(activeCalls, QList<bool>{false});
  EXPECT_EQ(store->writes, 2) << "persisted all the same";

  manager->setEnabled(true, QUuid::createUuid());  // unknown id
  EXPECT_EQ(store->writes, 2);
  manager->setEnabled(true, a.id);
  EXPECT_EQ(activeCalls, (QList<bool>{false, true}));
  EXPECT_TRUE(manager->hasTicker_testonly());
}

// Three store writes are made for the three changed folders, yet the change to inactive is
// reported once.
TEST_F(WatchManagerTest, SetAllEnabledReportsOnce) {
  const WatchFolder a = folder("a"), b = folder("b"), c = folder("c");
  makeManager({a, b, c});
  manager->setAllEnabled(false);
  EXPECT_EQ(store->writes, 3);
  EXPECT_EQ(activeCalls, QList<bool>{false});
  for (const auto& f : {a, b, c}) EXPECT_EQ(state(f), WatchState::paused());
  manager->setAllEnabled(false);
  EXPECT_EQ(store->writes, 3) << "nothing differed";
}

TEST_F(WatchManagerTest, QuietAndScanSecondsAreClamped) {
  const WatchFolder a = folder("a");
  makeManager({a});
  struct Case {
    bool quiet;
    qint64 value, stored;
  } cases[] = {{true, 7, 5},  {true, 1000, 600}, {true, -3, 5},  {true, 32, 30},
               {false, 0, 1}, {false, 90, 60},   {false, 17, 17}};
  for (const auto& c : cases) {
    if (c.quiet) {
      manager->setQuietSeconds(c.value, a.id);
      EXPECT_EQ(manager->folders()[0].quietSeconds, c.stored) << c.value;
    } else {
      manager->setScanSeconds(c.value, a.id);
      EXPECT_EQ(manager->folders()[0].scanSeconds, c.stored) << c.value;
    }
  }
  // Persisted: a second manager over the store reads the last values back.
  manager->setDevelopOutput(DevelopOutput::log3g10, a.id);
  const QList<WatchFolder> reread = WatchFolderStore(store).load();
  ASSERT_EQ(reread.size(), 1);
  // These are the last values of each kind in the cases above: quiet 32 stored as 30, and scan 17.
  EXPECT_EQ(reread[0].quietSeconds, 30);
  EXPECT_EQ(reread[0].scanSeconds, 17);
  EXPECT_EQ(reread[0].developOutput, DevelopOutput::log3g10);
}

TEST_F(WatchManagerTest, RemovingTheOnlyFolderClearsEverything) {
  const WatchFolder a = folder("a");
  makeManager({a});
  const QUrl c = clip(a, "x.crm");
  // This invokes the queue's finished-item handler directly with a failed watched item, so the
  // failure is recorded without running the engine.
  queue->onItemFinished()([&] {
    QueueItem item = QueueItem::watched(c, a);
    item.state = QueueItem::State::failed("boom");
    return item;
  }());
  ASSERT_EQ(manager->failed().value(a.id), QStringList{c.toLocalFile()});
  manager->remove(a.id);
  EXPECT_TRUE(manager->states().isEmpty());
  EXPECT_TRUE(manager->failed().isEmpty());
  EXPECT_TRUE(manager->recent().isEmpty());
  EXPECT_FALSE(manager->hasFolders());
  // Removing the last folder removes the key from the store and reports that the manager is no
  // longer active.
  EXPECT_FALSE(store->contains(WatchFolderStore::kFolders));
  EXPECT_EQ(activeCalls, QList<bool>{false});
}

TEST_F(WatchManagerTest, PendingCountCountsUnfinishedWatchItemsOnly) {
  const WatchFolder a = folder("a");
  makeManager({a});
  auto item = [&](QueueItem::State s, bool watched) {
    QueueItem i =
        watched ? QueueItem::watched(clip(a, "c.crm"), a) : QueueItem::manual(clip(a, "m.crm"));
    i.state = s;
    return i;
  };
  using S = QueueItem::State;
  queue->setItems_testonly({item(S::probing(), true), item(S::ready(), true),
                            item(S::running({0.5, 1}), true), item(S::done({}), true),
                            item(S::failed("x"), true), item(S::ready(), false)});
  // The probing, ready and running watched items count. The done and failed items and the ready
  // item added by hand do not.
  EXPECT_EQ(manager->pendingCount(), 3);
}

TEST_F(WatchManagerTest, WithoutAutomaticNothingRuns) {
  makeManager({}, /*automatic=*/false, 10ms);
  const WatchFolder a = folder("a");
  manager->add(a);
  // Without automatic, an added folder is still shown as watching and still persisted, but no
  // scan, ticker or watcher follows.
  EXPECT_EQ(state(a), WatchState::watching());
  EXPECT_EQ(store->writes, 1);
  manager->scanNow();
  testing::spinEventLoop(100);
  EXPECT_EQ(scanner.count(), 0);
  EXPECT_FALSE(manager->hasTicker_testonly());
  EXPECT_TRUE(manager->watchedPaths_testonly().isEmpty());
}

TEST_F(WatchManagerTest, QueuesOnceTheFolderHasBeenQuiet) {
  WatchFolder a = folder("a");
  a.quietSeconds = 30;
  a.scanSeconds = 5;
  makeManager({a});
  engine->gate.close();  // keep the new items probing
  const QUrl c = clip(a, "A001.CRM");
  scanner.set(a.folder, snapshotOf({c}));

  // Worked timeline with quiet 30 and scan 5: the first scan at 0 s starts the quiet time. At 3 s
  // no scan is due; at 10 s the scan finds no change, so the state is waiting 10.
  tick();
  EXPECT_EQ(state(a), WatchState::waitingQuiet(0));
  advance(3);
  tick();
  EXPECT_EQ(scanner.count(), 1) << "not due before 5 s";
  advance(7);
  tick();
  EXPECT_EQ(state(a), WatchState::waitingQuiet(10));

  // Any change, clip or not, restarts the quiet time.
  Snapshot changed = snapshotOf({c});
  changed.files.insert(a.folder.toLocalFile() + "/notes.txt", {1, 5});
  scanner.set(a.folder, changed);
  // At 15 s the changed snapshot restarts the quiet time at 0. The scan at 44 s then reads 29.
  advance(5);
  tick();
  EXPECT_EQ(state(a), WatchState::waitingQuiet(0));
  advance(29);
  tick();
  EXPECT_EQ(state(a), WatchState::waitingQuiet(29));
  EXPECT_TRUE(queue->items().isEmpty());
  advance(1);
  tick();
  EXPECT_TRUE(queue->items().isEmpty()) << "not due one second after the last scan";

  // At 49 s the last scan is 5 s old, so a scan runs, finds the folder unchanged since 15 s, and
  // queues the clip because 34 s is at least 30.
  advance(4);
  tick();
  ASSERT_EQ(queue->items().size(), 1);
  EXPECT_EQ(queue->items()[0].source, c);
  ASSERT_TRUE(queue->items()[0].watch);
  EXPECT_EQ(queue->items()[0].watch->id, a.id);
  EXPECT_EQ(state(a), WatchState::converting(1));

  advance(5);
  tick();
  EXPECT_EQ(queue->items().size(), 1) << "a clip in the queue is not queued again";
}

TEST_F(WatchManagerTest, TheWaitingLineCountsBetweenScans) {
  // Quiet time equal to the check interval: each scan alone would read 0.
  WatchFolder a = folder("a");
  a.quietSeconds = 5;
  a.scanSeconds = 5;
  makeManager({a});
  engine->gate.close();
  scanner.set(a.folder, snapshotOf({clip(a, "A001.CRM")}));

  tick();
  EXPECT_EQ(state(a), WatchState::waitingQuiet(0));
  // Ticks between scans still move the waiting count a second at a time from the stored quiet
  // start. The scan due at 5 s then queues the clip.
  for (int second = 1; second < 5; ++second) {
    advance(1);
    tick();
    EXPECT_EQ(state(a), WatchState::waitingQuiet(second));
  }
  EXPECT_EQ(scanner.count(), 1) << "counting needs no scan";
  advance(1);
  tick();
  EXPECT_EQ(queue->items().size(), 1);
  EXPECT_EQ(state(a), WatchState::converting(1));
}

TEST_F(WatchManagerTest, ClipsWithOutputsOrBusyOrFailedAreSkipped) {
  WatchFolder a = folder("a");
  a.quietSeconds = 5;
  makeManager({a});
  engine->gate.close();
  const QUrl done = clip(a, "done.crm"), busy = clip(a, "busy.crm"), failed = clip(a, "failed.crm");
  // An existing planned output marks the clip as done. The busy clip is already in the queue, and
  // the failed clip is in the folder's failed list, so none of the three is queued.
  ASSERT_TRUE(testing::writeFile(a.plannedOutput(done, ClipCodec::crm).toLocalFile()));
  queue->setItems_testonly({QueueItem::manual(busy)});  // probing, added by hand
  queue->onItemFinished()([&] {
    QueueItem item = QueueItem::watched(failed, a);
    item.state = QueueItem::State::failed("boom");
    return item;
  }());
  scanner.set(a.folder, snapshotOf({busy, done, failed}));

  tick();
  advance(5);
  tick();
  EXPECT_EQ(queue->items().size(), 1) << "nothing new";
  // The only queue item was added by hand, so the folder has no pending watch items and settles on
  // watching.
  EXPECT_EQ(state(a), WatchState::watching());
}

TEST_F(WatchManagerTest, ScannedAtTheShorterOfQuietAndScanTimes) {
  WatchFolder a = folder("a");
  a.quietSeconds = 5;
  a.scanSeconds = 60;
  makeManager({a});
  scanner.set(a.folder, Snapshot::empty());
  // Ticks run at 0, 4, 5, 9, 10, 14 and 15 s. With quiet 5 below scan 60, scans run every 5 s: at
  // 0, 5, 10 and 15 s, four in all.
  tick();
  for (int i = 0; i < 3; ++i) {
    advance(4);
    tick();
    advance(1);
    tick();
  }
  EXPECT_EQ(scanner.count(), 4);
}

TEST_F(WatchManagerTest, ReenablingWaitsTheFullQuietTimeAgain) {
  WatchFolder a = folder("a");
  a.quietSeconds = 10;
  makeManager({a});
  engine->gate.close();
  scanner.set(a.folder, snapshotOf({clip(a, "x.crm")}));
  tick();
  advance(8);
  tick();
  EXPECT_EQ(state(a), WatchState::waitingQuiet(8));
  manager->setEnabled(false, a.id);
  QSignalSpy forced(manager.get(), &WatchManager::tickFinished);
  manager->setEnabled(true, a.id);
  // Re-enabling forces a tick, which must end before the clock moves. Otherwise it would read the
  // advanced time.
  ASSERT_TRUE(forced.wait(testing::kWaitLimitMs));  // the forced scan of enabling
  advance(5);
  tick(true);
  // The 8 s waited before disabling are lost. The count restarts from the forced scan of enabling,
  // 5 s earlier.
  EXPECT_EQ(state(a), WatchState::waitingQuiet(5)) << "the quiet time started afresh";
  EXPECT_TRUE(queue->items().isEmpty());
}

TEST_F(WatchManagerTest, DisablingDuringAScanQueuesNothing) {
  WatchFolder a = folder("a");
  a.quietSeconds = 5;
  makeManager({a});
  scanner.set(a.folder, snapshotOf({clip(a, "x.crm")}));
  tick();
  advance(10);
  // At 10 s the quiet time of 5 s has passed, so this scan would queue the clip if its result were
  // still applied.
  scanner.gate.close();
  QSignalSpy finished(manager.get(), &WatchManager::tickFinished);
  manager->tick_testonly(false);
  ASSERT_TRUE(testing::waitFor([&] { return scanner.count() == 2; }));
  EXPECT_TRUE(manager->isTicking_testonly());
  manager->tick_testonly(true);  // dropped while the first runs
  // The folder is disabled while its scan is held. The scan's result must therefore not queue the
  // clip or replace the paused state.
  manager->setEnabled(false, a.id);
  scanner.gate.open();
  ASSERT_TRUE(finished.wait(testing::kWaitLimitMs));
  EXPECT_EQ(state(a), WatchState::paused());
  EXPECT_TRUE(queue->items().isEmpty());
  testing::spinEventLoop(50);
  EXPECT_EQ(scanner.count(), 2) << "the second tick was dropped, not deferred";
}

TEST_F(WatchManagerTest, AFileSystemEventScansEveryEnabledFolder) {
  const WatchFolder a = folder("a"), b = folder("b"), off = folder("off", false);
  makeManager({a, b, off});
  // Writing into one folder triggers its watcher. The resulting tick scans both enabled folders
  // but never the disabled one.
  ASSERT_TRUE(testing::writeFile(a.folder.toLocalFile() + "/new.crm"));
  ASSERT_TRUE(testing::waitFor([&] { return scanner.count() >= 2; }));
  testing::spinEventLoop(100);
  std::lock_guard lock(scanner.mutex);
  EXPECT_TRUE(scanner.calls.contains(a.folder.toLocalFile()));
  EXPECT_TRUE(scanner.calls.contains(b.folder.toLocalFile()));
  EXPECT_FALSE(scanner.calls.contains(off.folder.toLocalFile()));
}

TEST_F(WatchManagerTest, TheTickerScansByItself) {
  WatchFolder a = folder("a");
  a.quietSeconds = 5;
  a.scanSeconds = 1;
  makeManager({a}, true, 5ms);
  // Each tick is one second later on the injected clock.
  QObject::connect(manager.get(), &WatchManager::tickFinished, [this] { advance(1); });
  ASSERT_TRUE(testing::waitFor([&] { return scanner.count() >= 3; }));
}

TEST_F(WatchManagerTest, FinishedItemsAreRecorded) {
  const WatchFolder a = folder("a");
  makeManager({a});
  const QUrl c = clip(a, "x.crm");
  QueueItem failed = QueueItem::watched(c, a);
  failed.state = QueueItem::State::failed("boom");
  queue->onItemFinished()(failed);
  // The same clip failing twice is listed twice and reported twice.
  queue->onItemFinished()(failed);  // failed again after a retry
  EXPECT_EQ(manager->failed().value(a.id), (QStringList{c.toLocalFile(), c.toLocalFile()}));
  ASSERT_EQ(failures.size(), 2);
  EXPECT_EQ(failures[0], std::make_tuple(a.id, c, QString("boom")));

  QueueItem done = QueueItem::watched(clip(a, "y.crm"), a);
  done.state = QueueItem::State::done({});
  done.output = QUrl::fromLocalFile("/out/y.crm");
  queue->onItemFinished()(done);
  // With an output, the recent entry is the output. Without one, the next finish records the
  // source clip.
  EXPECT_EQ(manager->recent().value(a.id), QUrl::fromLocalFile("/out/y.crm"));
  done.output.reset();
  queue->onItemFinished()(done);
  EXPECT_EQ(manager->recent().value(a.id), clip(a, "y.crm"));
  EXPECT_EQ(state(a), WatchState::watching());

  QueueItem manual = QueueItem::manual(c);
  manual.state = QueueItem::State::failed("x");
  queue->onItemFinished()(manual);
  EXPECT_EQ(failures.size(), 2) << "items added by hand are not the manager's";
}

// A clip that only met another process writing its output is no failure of
// the folder: it is neither listed nor reported, and the folder's scans take
// it again once nobody writes that output any more.
TEST_F(WatchManagerTest, AClipWhoseOutputAnotherProcessWritesWaitsForIt) {
  WatchFolder a = folder("a");
  a.quietSeconds = 5;
  makeManager({a});
  const QUrl c = clip(a, "x.crm");
  ASSERT_TRUE(testing::writeFile(c.toLocalFile()));
  const QString partial = a.plannedOutput(c, ClipCodec::crm).toLocalFile() + ".partial";
  // A leftover partial output held under a lock stands for another process still writing that
  // output.
  ASSERT_TRUE(testing::writeLeftover(partial, "theirs"));
  testing::HeldLock writer(partial);
  ASSERT_TRUE(writer.held());

  QueueItem met = QueueItem::watched(c, a);
  met.info = engine->probe(c).value();
  met.state = QueueItem::State::failed("busy", true);
  queue->setItems_testonly({met});
  // Finishing with this state lists nothing and reports nothing, as the checks below show.
  queue->onItemFinished()(met);
  EXPECT_TRUE(manager->failed().value(a.id).isEmpty());
  EXPECT_TRUE(failures.isEmpty());

  scanner.set(a.folder, snapshotOf({c}));
  tick();
  advance(5);
  tick();
  ASSERT_EQ(queue->items().size(), 1);
  EXPECT_EQ(queue->items()[0].id, met.id) << "not queued while the other writer is at work";
  EXPECT_EQ(state(a), WatchState::watching());

  // The writer died and left its partial: the next scan takes the clip.
  writer.release();
  // With the lock released, the scan takes the clip again as a new item, which then runs to done.
  advance(5);
  tick();
  ASSERT_EQ(queue->items().size(), 1);
  EXPECT_NE(queue->items()[0].id, met.id);
  EXPECT_EQ(queue->items()[0].source, c);
  ASSERT_TRUE(testing::waitFor([&] {
    return queue->items()[0].state.is(QueueItem::State::Kind::done) && !queue->isRunning();
  }));
  EXPECT_TRUE(failures.isEmpty());
}

TEST_F(WatchManagerTest, ThroughTheQueueToDoneAndFailed) {
  WatchFolder a = folder("a");
  a.quietSeconds = 5;
  makeManager({a});
  const QUrl good = clip(a, "good.crm"), bad = clip(a, "bad.crm"), fails = clip(a, "fail.crm");
  // The bad clip fails its probe and the fail clip fails its job. Only the good clip finishes, and
  // its planned output becomes the recent file.
  scanner.set(a.folder, snapshotOf({bad, fails, good}));
  tick();
  advance(5);
  tick();
  ASSERT_EQ(queue->items().size(), 3);
  ASSERT_TRUE(testing::waitFor([&] {
    return std::none_of(queue->items().begin(), queue->items().end(),
                        [](const QueueItem& i) {
                          return i.state.is(QueueItem::State::Kind::probing) ||
                                 i.state.is(QueueItem::State::Kind::ready) ||
                                 i.state.is(QueueItem::State::Kind::running);
                        }) &&
           !queue->isRunning();
  }));
  EXPECT_EQ(manager->failed().value(a.id).size(), 2);
  EXPECT_EQ(failures.size(), 2);
  EXPECT_EQ(manager->recent().value(a.id), a.plannedOutput(good, ClipCodec::crm));
  EXPECT_EQ(state(a), WatchState::watching());

  // The failed clips stay out of the queue while the application runs.
  queue->setItems_testonly({});
  advance(5);
  tick();
  ASSERT_EQ(queue->items().size(), 1) << "only the clip that did not fail comes back (the "
                                         "mock wrote no output)";
  EXPECT_EQ(queue->items()[0].source, good);
}

}  // namespace
}  // namespace kestrune
