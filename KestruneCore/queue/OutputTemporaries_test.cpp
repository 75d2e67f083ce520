// The application's view of the engine's temporaries: every name the engine
// makes is recognised, judged by its lock, and only the engine's own files go.
#include "KestruneCore/queue/OutputTemporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <vector>

#include "KestruneCore/TestSupport_testonly.h"
#include "common/file_identity.hpp"
#include "common/heartbeat.hpp"
#include "common/temporary_names_testonly.hpp"

namespace kestrune {
namespace {

KESTRUNE_QT_TESTS();

namespace names = kestrune::temporary_names;

QString fromBytes(std::string_view bytes) {
  return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

// Each temporary the engine makes for the sample outputs: seen while held,
// left alone while held (only a partial or an untagged name means another
// writer of the output), and swept once let go. Unlocked but touched within
// the last minute it counts as being written, never waited for: a writer
// that another view of the folder hides touches its file every second.
TEST(OutputTemporaries, RecognisesEveryTemporaryTheEngineMakes) {
  for (const names::SampleOutput_testonly& sample : names::kSampleOutputs_testonly) {
    // The application names outputs from text: a name that is not UTF-8 it
    // never plans.
    const QString outputName = fromBytes(sample.output);
    if (QFile::encodeName(outputName).toStdString() != sample.output) continue;
    SCOPED_TRACE(outputName.toStdString());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QUrl output = QUrl::fromLocalFile(dir.filePath(outputName));
    // The tests' own names (the fake engine's too) are the engine's.
    const auto at = [&](std::string_view name) {
      return QUrl::fromLocalFile(dir.filePath(fromBytes(name)));
    };
    EXPECT_EQ(testing::partialURL(output), at(sample.partial));
    EXPECT_EQ(testing::temporaryURL(output, names::Kind::export_video), at(sample.export_video));
    EXPECT_EQ(testing::temporaryURL(output, names::Kind::export_audio), at(sample.export_audio));
    for (const std::string_view name : {sample.partial, sample.export_video, sample.export_audio}) {
      SCOPED_TRACE(std::string(name));
      const QString path = dir.filePath(fromBytes(name));
      ASSERT_TRUE(testing::writeFile(path, "theirs"));
      EXPECT_TRUE(OutputTemporaries::beingWritten(output));
      ASSERT_TRUE(testing::ageFile(path));
      EXPECT_FALSE(OutputTemporaries::beingWritten(output));
      {
        testing::HeldLock writer(path);
        ASSERT_TRUE(writer.held());
        EXPECT_TRUE(OutputTemporaries::beingWritten(output));
        const OutputTemporaries::Sweep held = OutputTemporaries::removeUnheld(output);
        EXPECT_EQ(held.removed, 0);
        EXPECT_EQ(held.anotherWriter, name == sample.partial);
        EXPECT_TRUE(QFileInfo::exists(path));
      }
      const OutputTemporaries::Sweep unheld = OutputTemporaries::removeUnheld(output);
      EXPECT_EQ(unheld.removed, 1);
      EXPECT_FALSE(unheld.anotherWriter);
      EXPECT_FALSE(QFileInfo::exists(path));
    }
  }
}

// An unlocked temporary touched within the last minute is watched, all of
// them side by side: one that a writer hidden by another view of the folder
// (its lock unseen) keeps touching stays, and a partial so touched means
// another writer of the output; one that stays quiet is what a writer left
// as it died (the job's own engine, killed a moment ago) and goes.
TEST(OutputTemporaries, WatchesWhatWasTouchedLately) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QUrl output = QUrl::fromLocalFile(dir.filePath("A001.CRM"));
  struct Case {
    names::Kind kind;
    std::string_view tag;
    bool touched;
  };
  const Case cases[] = {
      {names::Kind::partial, {}, true},
      {names::Kind::export_video, names::kSampleTag_testonly, false},
      {names::Kind::export_audio, names::kSampleTag_testonly, false},
      {names::Kind::export_video, "zz9y8x", true},
  };
  std::vector<QString> paths;
  std::vector<Descriptor> opened;
  std::vector<Heartbeat> writers;
  for (const Case& c : cases) {
    const QUrl at = c.kind == names::Kind::partial ? testing::partialURL(output)
                                                   : testing::temporaryURL(output, c.kind, c.tag);
    paths.push_back(filepath::path(at));
    ASSERT_TRUE(testing::writeFile(paths.back(), "x"));
    opened.emplace_back(::open(QFile::encodeName(paths.back()).constData(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(opened.back());
    if (c.touched) writers.emplace_back(opened.back().get());
  }
  EXPECT_TRUE(OutputTemporaries::beingWritten(output));
  const OutputTemporaries::Sweep sweep = OutputTemporaries::removeUnheld(output);
  writers.clear();
  EXPECT_EQ(sweep.removed, 2);
  EXPECT_TRUE(sweep.anotherWriter);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(QFileInfo::exists(paths[i]), cases[i].touched) << paths[i].toStdString();
  }
}

// The sweep locks through a descriptor open for writing; what is no engine
// file (a link, a second name of a file, a FIFO, a folder) is neither
// removed nor taken for a writer, and a FIFO is never opened.
TEST(OutputTemporaries, LeavesWhatIsNoEngineFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QUrl output = QUrl::fromLocalFile(dir.filePath("A001.CRM"));
  const QString precious = dir.filePath("precious");
  ASSERT_TRUE(testing::writeFile(precious, "precious"));
  struct Case {
    const char* name;
    std::function<bool(const QString&)> place;
  };
  const Case cases[] = {
      {"a link", [&](const QString& at) { return QFile::link(precious, at); }},
      {"a hard link",
       [&](const QString& at) {
         return ::link(QFile::encodeName(precious).constData(),
                       QFile::encodeName(at).constData()) == 0;
       }},
      {"a FIFO",
       [](const QString& at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; }},
      {"a folder", [](const QString& at) { return QDir().mkdir(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"A001.CRM.partial", "A001.CRM.a1b2c3.tolvane.tmp"}) {
      const QString at = dir.filePath(name);
      ASSERT_TRUE(c.place(at));
      EXPECT_FALSE(OutputTemporaries::beingWritten(output));
      EXPECT_EQ(OutputTemporaries::removeUnheld(output).removed, 0);
      EXPECT_TRUE(QFileInfo(at).isSymLink() || QFileInfo::exists(at)) << name;
      QFile file(precious);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), "precious");
      ASSERT_TRUE(QFile::remove(at) || QDir().rmdir(at));
    }
  }
}

// An engine that published by a hard link (a file system without flagged
// renames) and was killed before it removed the old name leaves its
// temporary as a second name of the output: the sweep removes that name,
// and the output keeps its data.
TEST(OutputTemporaries, RemovesATemporaryThatIsASecondNameOfTheOutput) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString outputPath = dir.filePath("A001.CRM");
  const QUrl output = QUrl::fromLocalFile(outputPath);
  ASSERT_TRUE(testing::writeLeftover(outputPath, "published"));
  for (const char* name : {"A001.CRM.partial", "A001.CRM.a1b2c3.tolvane.tmp"}) {
    SCOPED_TRACE(name);
    const QString at = dir.filePath(name);
    ASSERT_EQ(::link(QFile::encodeName(outputPath).constData(), QFile::encodeName(at).constData()),
              0);
    const OutputTemporaries::Sweep sweep = OutputTemporaries::removeUnheld(output);
    EXPECT_EQ(sweep.removed, 1);
    EXPECT_FALSE(sweep.anotherWriter);
    EXPECT_FALSE(QFileInfo::exists(at));
    QFile file(outputPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "published");
  }
}

// A live export to the output is seen, whatever tag it drew, and its files
// stay while it runs. Its stand-in ffmpeg holds the export until told to end.
TEST(OutputTemporaries, SeesALiveExport) {
  const QString quenby = testing::binaryPath("quenby");
  const QString crmkit = testing::binaryPath("crmkit");
  if (!QFileInfo(quenby).isExecutable() || !QFileInfo(crmkit).isExecutable()) {
    GTEST_SKIP() << "quenby or crmkit is not in this build";
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString clip = dir.filePath("A001.CRM");
  ASSERT_EQ(QProcess::execute(crmkit, {clip, "--width", "128", "--height", "64", "--frames", "2",
                                       "--mdat-align", "0"}),
            0);
  const QString started = dir.filePath("started");
  const QString finish = dir.filePath("finish");
  const QString ffmpeg = testing::writeScript(
      QDir(dir.path()), "ffmpeg",
      QStringLiteral("touch '%1'\n"
                     "i=0\n"
                     "while [ ! -e '%2' ] && [ $i -lt 6000 ]; do sleep 0.02; i=$((i + 1)); done\n"
                     "cat > /dev/null\n"
                     "exit 1\n")
          .arg(started, finish));
  const QString outputPath = dir.filePath("out/A001.mp4");
  ASSERT_TRUE(QDir().mkpath(dir.filePath("out")));
  const QUrl output = QUrl::fromLocalFile(outputPath);
  EXPECT_FALSE(OutputTemporaries::beingWritten(output));

  QProcess exporter;
  exporter.start(quenby, {"export", clip, "--output", outputPath, "--ffmpeg", ffmpeg});
  ASSERT_TRUE(exporter.waitForStarted());
  ASSERT_TRUE(testing::waitFor(
      [&] { return QFileInfo::exists(started) || exporter.state() == QProcess::NotRunning; }));
  ASSERT_TRUE(QFileInfo::exists(started)) << exporter.readAll().toStdString();
  const QStringList temporaries = QDir(dir.filePath("out")).entryList(QDir::Files);
  EXPECT_EQ(temporaries.size(), 2) << temporaries.join(' ').toStdString();  // video and audio
  EXPECT_TRUE(OutputTemporaries::beingWritten(output));
  const OutputTemporaries::Sweep sweep = OutputTemporaries::removeUnheld(output);
  EXPECT_EQ(sweep.removed, 0);
  EXPECT_FALSE(sweep.anotherWriter);
  EXPECT_EQ(QDir(dir.filePath("out")).entryList(QDir::Files), temporaries);

  ASSERT_TRUE(testing::writeFile(finish));
  ASSERT_TRUE(exporter.waitForFinished(testing::kWaitLimitMs));
  EXPECT_EQ(exporter.exitCode(), 1);  // the stand-in wrote nothing
  EXPECT_FALSE(OutputTemporaries::beingWritten(output));
  EXPECT_TRUE(QDir(dir.filePath("out")).entryList(QDir::Files).isEmpty());
}

}  // namespace
}  // namespace kestrune
