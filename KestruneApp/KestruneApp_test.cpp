/*
 * Tests KestruneApp's start-up and its single quit path. Shell builds the application with a fake
 * engine, an in-memory store and no single-instance, watch or engine search, and swaps the exit
 * callback for a recorder that takes the engine's state at the moment the event loop would be
 * left. The quit tests set off each quit route during a blocked job and check that the run was
 * stopped, its job had returned and its partial file was gone before that moment. The start tests
 * check the restore of the batch settings, that changes are saved but the restore is not, and the
 * view shown when no engine exists.
 */
#include "KestruneApp/KestruneApp.h"

#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QMenuBar>
#include <QTemporaryDir>
#include <csignal>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneApp/windows/MainWindow.h"
#include "KestruneApp/windows/MissingEngineView.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/queue/OutputPlanner.h"
#include "KestruneCore/settings/SettingsStore.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using State = QueueItem::State::Kind;

// What the application looked like when it left the event loop.
struct AtExit {
  bool called = false;
  // -1 and true are values the later checks reject, so a recorder that never ran shows up as a
  // failure instead of a pass.
  int blockedJobs = -1;
  int cancelledJobs = -1;
  bool partialExisted = true;
};

struct Shell {
  QTemporaryDir dir;
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  std::shared_ptr<KeyValueStore> store = std::make_shared<MemoryStore>();
  AtExit atExit;
  QString partial;
  std::unique_ptr<KestruneApp> shell;

  // Only handed-in engines are used because locateEngines is off; signal handling is installed
  // only for the cases that raise signals, and no watch manager is built.
  explicit Shell(bool withEngine = true, bool withPreview = true, bool signals = false) {
    KestruneApp::Options options;
    options.locateEngines = false;
    if (withEngine) options.engine = engine;
    if (withPreview) options.previewEngine = std::make_shared<testing::GatedPreviewEngine>();
    options.singleInstance = false;
    options.handleSignals = signals;
    options.watchFolders = false;
    options.store = store;
    // Runs in place of leaving the loop, at the last step of the quit path, so the counts describe
    // the engine before the application is destroyed; partialExisted stays false when no run
    // recorded a partial path.
    options.exitEventLoop = [this] {
      atExit.called = true;
      atExit.blockedJobs = engine->blockedJobs();
      atExit.cancelledJobs = engine->cancelledJobs();
      atExit.partialExisted = !partial.isEmpty() && QFile::exists(partial);
    };
    shell = std::make_unique<KestruneApp>(options);
  }

  // Valid only after start() with an engine, and only until the quit path has finished, which sets
  // the queue in the services to null.
  CompressionQueue& queue() { return *shell->services().queue; }

  MainWindow* mainWindow() {
    return qobject_cast<MainWindow*>(shell->windows().window(QStringLiteral("main")));
  }

  // A clip in the queue with its job blocked in the engine.
  void startRun() {
    // The clip is added, the loop waits until its item is ready, and only then is the queue
    // started; the partial path comes from the first transcode job's output, and it must exist
    // here so that its later absence proves the queue removed it.
    const QString clip = dir.filePath(QStringLiteral("A001_C001.CRM"));
    ASSERT_TRUE(testing::writeFile(clip, "clip"));
    queue().add({QUrl::fromLocalFile(clip)});
    ASSERT_TRUE(testing::waitFor([&] {
      return !queue().items().isEmpty() && queue().items().first().state.is(State::ready);
    }));
    queue().start();
    ASSERT_TRUE(engine->waitForBlockedJobs(1));
    partial = testing::partialURL(engine->transcodeJobs().first().output).toLocalFile();
    ASSERT_TRUE(QFile::exists(partial));
  }
};

QAction* menuAction(QMainWindow* window, const QKeySequence& shortcut) {
  // Finds a menu action by its shortcut; returns null when none matches.
  for (QAction* action : window->menuBar()->findChildren<QAction*>()) {
    if (action->shortcut() == shortcut) return action;
  }
  return nullptr;
}

TEST(QuitPath, StopsTheRunAndWaitsForItsEndBeforeLeaving) {
  const struct {
    const char* name;
    bool signals;
    std::function<void(Shell&)> trigger;
  } triggers[] = {
      {"requestQuit", false, [](Shell& s) { s.shell->requestQuit(); }},
      {"menu Quit", false,
       [](Shell& s) { menuAction(s.mainWindow(), QKeySequence(Qt::CTRL | Qt::Key_Q))->trigger(); }},
      {"last window closed", false, [](Shell& s) { s.mainWindow()->close(); }},
      {"SIGTERM", true, [](Shell&) { ::raise(SIGTERM); }},
      {"SIGHUP", true, [](Shell&) { ::raise(SIGHUP); }},
      {"SIGINT", true, [](Shell&) { ::raise(SIGINT); }},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    // Each trigger gets a fresh application; handlers are installed only for the three signal
    // cases.
    Shell s(true, true, t.signals);
    ASSERT_EQ(s.shell->start(), KestruneApp::Start::run);
    s.startRun();
    // The engine child takes a moment to end after its interrupt.
    s.engine->setCancelDelay(std::chrono::milliseconds(300));

    // With a 300 ms cancel delay the queue is still running after stop(), so the quit path has to
    // poll until the run ends instead of leaving at once.
    t.trigger(s);
    ASSERT_TRUE(testing::waitFor([&] { return s.shell->isQuitting(); }));
    // Checked right after quitting begins: the delayed cancel keeps the run alive, so the exit
    // must not have happened yet.
    EXPECT_FALSE(s.atExit.called);  // not before the run has ended
    ASSERT_TRUE(testing::waitFor([&] { return s.atExit.called; }));
    // One cancelled job and no blocked job, both recorded at exit, show the run was stopped and
    // its engine job had returned before the loop was left.
    EXPECT_EQ(s.atExit.cancelledJobs, 1);  // stopped, not finished
    EXPECT_EQ(s.atExit.blockedJobs, 0);    // the job had returned
    EXPECT_FALSE(s.atExit.partialExisted);
    EXPECT_EQ(s.shell->services().queue, nullptr);  // torn down before leaving
    EXPECT_EQ(s.engine->startedJobs(), 1);
  }
}

// Engine processes that are children of this test.
QList<int> childEngines() {
  // Each numeric /proc entry is a process; a match needs this test as parent and the command name
  // shown.
  QList<int> pids;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    bool isPid = false;
    const int pid = entry.toInt(&isPid);
    if (!isPid) continue;
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    // The name sits between the first '(' and the last ')', which still works when the name itself
    // contains ')'.
    const qsizetype close = line.lastIndexOf(')');
    const QByteArray name = line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1);
    // Skipping ") " leaves the state as fields[0] and the parent pid as fields[1].
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() > 1 && fields[1].toInt() == QCoreApplication::applicationPid() &&
        name == "quenby") {
      pids.append(pid);
    }
  }
  return pids;
}

TEST(QuitPath, RealEngineLeavesNoProcessAndNoTemporaryFile) {
  QTemporaryDir dir;
  const QString clip = dir.filePath("A001_C001.CRM");
  QProcess kit;
  // Builds a real 1920x1080, 24-frame clip without audio for the real engine to compress.
  kit.start(testing::binaryPath("crmkit"),
            {clip, "--width", "1920", "--height", "1080", "--frames", "24", "--no-audio"});
  ASSERT_TRUE(kit.waitForFinished(60000));
  ASSERT_EQ(kit.exitCode(), 0) << kit.readAllStandardError().toStdString();

  KestruneApp::Options options;
  options.engineDirectories = {QStringLiteral(KESTRUNE_BIN_DIR)};
  options.singleInstance = false;
  options.handleSignals = false;
  options.watchFolders = false;
  options.store = std::make_shared<MemoryStore>();
  bool left = false;
  // Starts as {-1} so the emptiness check fails if the exit callback never runs.
  QList<int> enginesAtExit{-1};
  options.exitEventLoop = [&] {
    left = true;
    enginesAtExit = childEngines();
  };
  KestruneApp shell(options);
  shell.start();
  CompressionQueue* queue = shell.services().queue;
  ASSERT_NE(queue, nullptr);
  queue->add({QUrl::fromLocalFile(clip)});
  ASSERT_TRUE(testing::waitFor(
      [&] { return !queue->items().isEmpty() && queue->items().first().state.is(State::ready); }));
  queue->start();
  // The thumbnails' helper is a child too: wait for the job itself.
  ASSERT_TRUE(testing::waitFor([&] {
    return queue->items().first().state.is(State::running) && !childEngines().isEmpty();
  }));
  // Quit while the engine writes its partial file.
  ASSERT_TRUE(testing::waitFor([&] {
    // Subdirectories and Hidden widen the search so the partial is found anywhere under the
    // folder.
    return QDirIterator(dir.path(), {QStringLiteral("*.partial")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories)
        .hasNext();
  }));

  shell.requestQuit();
  // Waits 60 s, longer than the default 30 s quit timeout, so a run that never ends still leads to
  // the exit.
  ASSERT_TRUE(testing::waitFor([&] { return left; }, 60000));
  EXPECT_TRUE(enginesAtExit.isEmpty());
  QStringList leftovers;
  // Every file but the source clip counts as a leftover, partial or finished output alike.
  QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path != clip) leftovers.append(path);
  }
  EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(", ").toStdString();
}

TEST(QuitPath, WithoutARunQuitsAtOnceAndOnlyOnce) {
  Shell s;
  s.shell->start();
  int quits = 0;
  QObject::connect(s.shell.get(), &KestruneApp::quitting, [&] { ++quits; });
  // The second call comes while quitting is already set and must do nothing.
  s.shell->requestQuit();
  s.shell->requestQuit();
  ASSERT_TRUE(testing::waitFor([&] { return s.atExit.called; }));
  // Extra loop turns give a second quit time to emit quitting again if it were going to.
  testing::spinEventLoop(50);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(s.engine->startedJobs(), 0);
}

TEST(KestruneAppStart, RestoresTheBatchSettingsIntoTheQueue) {
  Shell s;
  SettingsStore(s.store).save(CompressionSetting{}, OutputLocation::sameFolder(),
                              FileNameFormat(QStringLiteral("%o_X")), OutputFormat::hevc,
                              DevelopSetting{});
  s.shell->start();
  EXPECT_EQ(s.queue().format(), OutputFormat::hevc);
  EXPECT_EQ(s.queue().location(), OutputLocation::sameFolder());
  EXPECT_EQ(s.queue().nameFormat(), FileNameFormat(QStringLiteral("%o_X")));
  EXPECT_FALSE(s.queue().trashOriginals());
}

TEST(KestruneAppStart, BatchSettingsChangedBeforeQuittingAreSavedButNotTheRestore) {
  Shell s;
  SettingsStore(s.store).save(CompressionSetting{}, OutputLocation::sameFolder(),
                              FileNameFormat(QStringLiteral("%o_X")), OutputFormat::hevc,
                              DevelopSetting{});
  // Snapshot before start: after 400 ms of the loop the store must be unchanged, because the saver
  // is built only after the restore.
  const QVariantMap before = std::static_pointer_cast<MemoryStore>(s.store)->snapshot();
  s.shell->start();
  testing::spinEventLoop(400);
  EXPECT_EQ(std::static_pointer_cast<MemoryStore>(s.store)->snapshot(), before);

  s.queue().setNameFormat(FileNameFormat(QStringLiteral("%o_Y")));
  s.queue().setTrashOriginals(true);
  // The quit path destroys the saver, and its destructor writes the pending change.
  s.shell->requestQuit();  // before the coalesced save is due
  ASSERT_TRUE(testing::waitFor([&] { return s.atExit.called; }));
  const SettingsStore::Loaded saved = SettingsStore(s.store).load();
  EXPECT_EQ(saved.nameFormat, FileNameFormat(QStringLiteral("%o_Y")));
  EXPECT_EQ(saved.format, OutputFormat::hevc);
  EXPECT_EQ(saved.location, OutputLocation::sameFolder());
}

TEST(KestruneAppStart, MissingEngineShowsOnlyTheMissingEngineView) {
  const struct {
    bool preview;
    int minimumHeight;
  } cases[] = {{true, 520}, {false, 360}};
  for (const auto& c : cases) {
    Shell s(false, c.preview);
    s.shell->start();
    EXPECT_EQ(s.shell->services().queue, nullptr);
    MainWindow* window = s.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(qobject_cast<MissingEngineView*>(window->content()), nullptr);
    EXPECT_EQ(window->content()->minimumSize(), QSize(980, c.minimumHeight));
    // Adding is impossible without an engine.
    EXPECT_FALSE(menuAction(window, QKeySequence(Qt::CTRL | Qt::Key_O))->isEnabled());
  }
}

}  // namespace
}  // namespace kestrune
