// The queue with the real engine on a kit clip: add, probe, start, done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/engine/TolvaneCLIEngine.h"
#include "common/file_identity.hpp"
#include "common/heartbeat.hpp"

namespace kestrune {
namespace {

using Kind = QueueItem::State::Kind;

KESTRUNE_QT_TESTS();

class QueueWithQuenby : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    const QString quenby = testing::binaryPath("quenby");
    const QString crmkit = testing::binaryPath("crmkit");
    if (!QFileInfo(quenby).isExecutable() || !QFileInfo(crmkit).isExecutable()) {
      GTEST_SKIP() << "quenby or crmkit is not in this build";
    }
    ASSERT_TRUE(QDir().mkpath(dir_.filePath("card")));
    clip_ = dir_.filePath("card/A001.CRM");
    ASSERT_EQ(QProcess::execute(crmkit, {clip_, "--width", "64", "--height", "32", "--frames", "2",
                                         "--mdat-align", "0"}),
              0);
    engine_ = std::make_shared<TolvaneCLIEngine>(QUrl::fromLocalFile(quenby), std::nullopt);
    queue_ = std::make_unique<CompressionQueue>(engine_);
  }
  void TearDown() override { ProductConfig::override(std::nullopt); }

  QTemporaryDir dir_;
  QString clip_;
  std::shared_ptr<TolvaneCLIEngine> engine_;
  std::unique_ptr<CompressionQueue> queue_;
};

TEST_F(QueueWithQuenby, AddProbeStartDone) {
  queue_->add({QUrl::fromLocalFile(dir_.filePath("card"))});
  ASSERT_TRUE(testing::waitFor(
      [&] { return queue_->items().size() == 1 && !queue_->items()[0].state.is(Kind::probing); }));
  const QueueItem probed = queue_->items()[0];
  if (probed.state.message() && probed.state.message()->contains("not built yet")) {
    GTEST_SKIP() << "quenby probe is not built yet";
  }
  ASSERT_TRUE(probed.state.is(Kind::ready)) << probed.state.message()->toStdString();
  ASSERT_TRUE(probed.info);
  EXPECT_EQ(probed.info->codec, ClipCodec::crm);
  EXPECT_EQ(probed.info->frames, 2u);
  EXPECT_EQ(probed.info->fileBytes, static_cast<quint64>(QFileInfo(clip_).size()));

  const QUrl planned = queue_->plannedOutputs().value(probed.id);
  EXPECT_EQ(filepath::path(planned), dir_.filePath("card/Compressed Light/A001.CRM"));

  queue_->start();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }, 120000));
  const QueueItem finished = queue_->items()[0];
  if (finished.state.message() && finished.state.message()->contains("not built yet")) {
    GTEST_SKIP() << "quenby compress is not built yet";
  }
  ASSERT_TRUE(finished.state.is(Kind::done)) << finished.state.message()->toStdString();
  ASSERT_TRUE(finished.output);
  EXPECT_EQ(*finished.output, planned);
  const QFileInfo output(filepath::path(*finished.output));
  ASSERT_TRUE(output.isFile());
  EXPECT_EQ(static_cast<quint64>(output.size()), finished.state.result()->outputBytes);
  EXPECT_EQ(finished.state.result()->inputBytes, static_cast<quint64>(QFileInfo(clip_).size()));
  EXPECT_FALSE(QFileInfo::exists(output.filePath() + ".partial"));
  EXPECT_TRUE(QFileInfo::exists(clip_));

  // The output is a clip the engine reads back with the same frames.
  const auto reprobed = engine_->probe(*finished.output);
  ASSERT_TRUE(reprobed) << reprobed.error().message.toStdString();
  EXPECT_EQ(reprobed->frames, 2u);
}

// The engine refuses a partial file that another live process holds. The
// queue leaves that file as it is, says why, and the next run (once the
// other writer is gone and its partial stale) converts the clip.
TEST_F(QueueWithQuenby, AnotherWritersPartialIsLeftAlone) {
  queue_->add({QUrl::fromLocalFile(dir_.filePath("card"))});
  ASSERT_TRUE(testing::waitFor(
      [&] { return queue_->items().size() == 1 && !queue_->items()[0].state.is(Kind::probing); }));
  ASSERT_TRUE(queue_->items()[0].state.is(Kind::ready));
  const QString output = dir_.filePath("card/Compressed Light/A001.CRM");
  const QString partial = output + ".partial";
  ASSERT_TRUE(testing::writeLeftover(partial, "theirs"));
  testing::HeldLock writer(partial);
  ASSERT_TRUE(writer.held());

  queue_->start();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }, 120000));
  const QueueItem met = queue_->items()[0];
  ASSERT_TRUE(met.state.is(Kind::failed));
  EXPECT_TRUE(met.state.triedAgain()) << met.state.message()->toStdString();
  QFile file(partial);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "theirs");
  EXPECT_FALSE(QFileInfo::exists(output));

  writer.release();
  queue_->start();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }, 120000));
  const QueueItem finished = queue_->items()[0];
  ASSERT_TRUE(finished.state.is(Kind::done)) << finished.state.message()->toStdString();
  EXPECT_EQ(filepath::path(*finished.output), output);
  EXPECT_FALSE(QFileInfo::exists(partial));
}

// A compress engine that stops mid-run, its partial file written and
// touched: standard output goes to a FIFO whose one-page buffer is full
// already, so its first event blocks it. Reached through a script that
// records its pid before it becomes the engine (exec).
class BlockedCompress {
 public:
  explicit BlockedCompress(const QDir& dir) : pidFile_(dir.filePath("engine.pid")) {
    const QString fifo = dir.filePath("events");
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) return;
    // Opened for reading and writing: neither side waits for the other.
    events_.reset(::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!events_ || ::fcntl(events_.get(), F_SETPIPE_SZ, 4096) < 0) return;
    const QByteArray page(4096, ' ');
    if (::write(events_.get(), page.constData(), page.size()) != page.size()) return;
    script_ = testing::writeScript(dir, "blocked-quenby",
                                   QStringLiteral("if [ \"$1\" = compress ]; then\n"
                                                  "  echo $$ > '%1'\n"
                                                  "  exec '%2' \"$@\" > '%3'\n"
                                                  "fi\n"
                                                  "exec '%2' \"$@\"\n")
                                       .arg(pidFile_, testing::binaryPath("quenby"), fifo));
  }
  const QString& script() const { return script_; }
  pid_t pid() const {
    QFile file(pidFile_);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
  }
  // The state letter in /proc/<pid>/stat: 'T' once stopped.
  char state() const {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() ? 0 : line[close + 2];
  }

 private:
  QString pidFile_;
  Descriptor events_;
  QString script_;
};

// A job whose engine was killed (SIGKILL) mid-run, failed or stopped,
// leaves no partial file: the queue's sweep watches it, sees it quiet, and
// removes it before the item shows its end. Beside it, temporaries of
// another writer of that output stay: one locked, and one whose lock this
// view cannot see but that its writer keeps touching. Both jobs run side by
// side, so their watches overlap.
TEST_F(QueueWithQuenby, AKilledEnginesPartialIsRemovedAndAnotherWritersStay) {
  struct Case {
    const char* name;
    bool stopped;  // else the job failed
  };
  const Case cases[] = {{"failed", false}, {"stopped", true}};
  struct Run {
    QString folder, partial, held, touched;
    std::unique_ptr<BlockedCompress> engine;
    std::unique_ptr<CompressionQueue> queue;
    testing::HeldLock lock;
    Descriptor touchedFile;
    Heartbeat writer;
  };
  std::vector<Run> runs(std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = runs[i];
    run.folder = dir_.filePath(cases[i].name);
    ASSERT_TRUE(QDir().mkpath(run.folder + "/card/Compressed Light"));
    ASSERT_TRUE(QFile::copy(clip_, run.folder + "/card/A001.CRM"));
    const QUrl output = QUrl::fromLocalFile(run.folder + "/card/Compressed Light/A001.CRM");
    run.partial = filepath::path(testing::partialURL(output));
    run.held = filepath::path(testing::temporaryURL(output, temporary_names::Kind::export_video));
    run.touched =
        filepath::path(testing::temporaryURL(output, temporary_names::Kind::export_audio));
    ASSERT_TRUE(testing::writeFile(run.held, "theirs"));
    ASSERT_TRUE(run.lock.hold(run.held));
    ASSERT_TRUE(testing::writeFile(run.touched, "theirs"));
    run.touchedFile.reset(::open(QFile::encodeName(run.touched).constData(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(run.touchedFile);
    run.writer = Heartbeat(run.touchedFile.get());
    run.engine = std::make_unique<BlockedCompress>(QDir(run.folder));
    ASSERT_FALSE(run.engine->script().isEmpty());
    run.queue = std::make_unique<CompressionQueue>(std::make_shared<TolvaneCLIEngine>(
        QUrl::fromLocalFile(run.engine->script()), std::nullopt));
    run.queue->add({QUrl::fromLocalFile(run.folder + "/card")});
    ASSERT_TRUE(testing::waitFor([&] {
      return run.queue->items().size() == 1 && !run.queue->items()[0].state.is(Kind::probing);
    }));
    ASSERT_TRUE(run.queue->items()[0].state.is(Kind::ready));
    EXPECT_EQ(run.queue->plannedOutputs().value(run.queue->items()[0].id), output);
    run.queue->start();
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = runs[i];
    ASSERT_TRUE(testing::waitFor([&] { return QFileInfo::exists(run.partial); }));
    const pid_t engine = run.engine->pid();
    ASSERT_GT(engine, 0);
    if (cases[i].stopped) {
      // Stopped first, so that the interrupt Stop sends is never handled.
      ASSERT_EQ(::kill(engine, SIGSTOP), 0);
      ASSERT_TRUE(testing::waitFor([&] { return run.engine->state() == 'T'; }));
      run.queue->stop();
    }
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = runs[i];
    ASSERT_TRUE(testing::waitFor([&] { return !run.queue->isRunning(); }, 120000));
    const QueueItem ended = run.queue->items()[0];
    if (cases[i].stopped) {
      EXPECT_TRUE(ended.state.is(Kind::ready));
    } else {
      ASSERT_TRUE(ended.state.is(Kind::failed));
      EXPECT_FALSE(ended.state.triedAgain());
      EXPECT_EQ(*ended.state.message(), tr("error.engine_signal", SIGKILL));
    }
    EXPECT_FALSE(QFileInfo::exists(run.partial));
    EXPECT_FALSE(QFileInfo::exists(run.folder + "/card/Compressed Light/A001.CRM"));
    for (const QString& theirs : {run.held, run.touched}) {
      QFile file(theirs);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << theirs.toStdString();
      EXPECT_EQ(file.readAll(), "theirs");
    }
  }
}

// The real compress refuses an output that another program made after the
// queue named it, in its own words; the item fails with them, the original
// stays (Delete Originals on), and Retry takes the next free name. The
// engine is reached through a script that makes that file first, once.
TEST_F(QueueWithQuenby, AnOutputThatAppearedFailsTheItemAndRetryTakesTheNextName) {
  // The original goes to a private Trash once the retried job succeeds.
  const QByteArray home = qgetenv("HOME");
  const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
  const bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
  const auto restore = qScopeGuard([&] {
    qputenv("HOME", home);
    if (hadDataHome)
      qputenv("XDG_DATA_HOME", dataHome);
    else
      qunsetenv("XDG_DATA_HOME");
  });
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("xdg-data")));
  qputenv("HOME", QFile::encodeName(dir_.path()));
  qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.filePath("xdg-data")));

  const QString once = dir_.filePath("appear-once");
  ASSERT_TRUE(testing::writeFile(once));
  const QString script =
      testing::writeScript(QDir(dir_.path()), "appearing-quenby",
                           QString("prev=\n"
                                   "for arg in \"$@\"; do\n"
                                   "  if [ \"$prev\" = --output ] && [ -e '%1' ]; then\n"
                                   "    rm '%1'; printf theirs > \"$arg\"\n"
                                   "  fi\n"
                                   "  prev=$arg\n"
                                   "done\n"
                                   "exec '%2' \"$@\"\n")
                               .arg(once, testing::binaryPath("quenby")));
  ASSERT_FALSE(script.isEmpty());
  queue_ = std::make_unique<CompressionQueue>(
      std::make_shared<TolvaneCLIEngine>(QUrl::fromLocalFile(script), std::nullopt));
  queue_->setTrashOriginals(true);
  queue_->add({QUrl::fromLocalFile(dir_.filePath("card"))});
  ASSERT_TRUE(testing::waitFor(
      [&] { return queue_->items().size() == 1 && !queue_->items()[0].state.is(Kind::probing); }));
  const QueueItem probed = queue_->items()[0];
  ASSERT_TRUE(probed.state.is(Kind::ready)) << probed.state.message()->toStdString();

  const QString appeared = dir_.filePath("card/Compressed Light/A001.CRM");
  queue_->start();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }, 120000));
  const QueueItem failed = queue_->items()[0];
  ASSERT_TRUE(failed.state.is(Kind::failed));
  EXPECT_EQ(*failed.state.message(), appeared + QString::fromUtf8(" 已經存在，不覆寫"));
  EXPECT_FALSE(failed.state.triedAgain());
  EXPECT_FALSE(failed.originalTrashed);
  EXPECT_TRUE(QFileInfo::exists(clip_));
  auto theirs = [&] {
    QFile file(appeared);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  EXPECT_EQ(theirs(), "theirs");

  queue_->retry(probed.id);
  ASSERT_TRUE(testing::waitFor([&] { return queue_->items()[0].state.is(Kind::ready); }));
  const QString next = dir_.filePath("card/Compressed Light/A001-2.CRM");
  EXPECT_EQ(filepath::path(queue_->plannedOutputs().value(probed.id)), next);
  queue_->start();
  ASSERT_TRUE(testing::waitFor([&] { return !queue_->isRunning(); }, 120000));
  const QueueItem done = queue_->items()[0];
  ASSERT_TRUE(done.state.is(Kind::done)) << done.state.message()->toStdString();
  EXPECT_EQ(filepath::path(*done.output), next);
  EXPECT_TRUE(done.originalTrashed);
  EXPECT_FALSE(QFileInfo::exists(clip_));
  EXPECT_EQ(theirs(), "theirs");
}

}  // namespace
}  // namespace kestrune
