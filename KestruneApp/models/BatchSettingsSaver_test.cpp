#include "KestruneApp/models/BatchSettingsSaver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/SettingsStore.h"

namespace kestrune {
namespace {

// The windows' environment: one per program, so that the store and the
// language every test starts with are the same whatever runs first.
KESTRUNE_WIDGET_TESTS();

// The saver never runs a job; the queue only needs an engine to exist.
class IdleEngine final : public CompressionEngine {
 public:
  EngineResult<QString> version() const override { return QStringLiteral("idle"); }
  EngineResult<ClipInfo> probe(const QUrl&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("idle")));
  }
  EngineResult<TranscodeResult> transcode(const TranscodeJob&, CancellationToken&,
                                          const ProgressHandler&) const override {
    return std::unexpected(EngineError::failed(QStringLiteral("idle")));
  }
};

// A memory store that counts the writes a file store would make (one per
// outermost batch, one per change outside a batch).
class CountingStore final : public KeyValueStore {
 public:
  QVariant value(const QString& key) const override { return inner.value(key); }
  void setValue(const QString& key, const QVariant& value) override {
    inner.setValue(key, value);
    if (depth == 0) ++writes;
  }
  void remove(const QString& key) override {
    inner.remove(key);
    if (depth == 0) ++writes;
  }
  void beginBatch() override { ++depth; }
  void endBatch() override {
    if (--depth == 0) ++writes;
  }

  MemoryStore inner;
  int depth = 0;
  int writes = 0;
};

class BatchSettingsSaverTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingStore> defaults = std::make_shared<CountingStore>();
  SettingsStore store{defaults};
  CompressionQueue queue{std::make_shared<IdleEngine>()};

  bool waitForWrites(int n) {
    return testing::waitFor([&] { return defaults->writes >= n; });
  }
};

TEST_F(BatchSettingsSaverTest, RestoresFiveSettingsButNeverDeleteOriginals) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const CompressionSetting setting{CompressionAmount::manual(BppTarget::fromTenths(25)),
                                   OutputResolution::uhd4K};
  const OutputLocation location = OutputLocation::fixedFolder(QUrl::fromLocalFile(folder.path()));
  const FileNameFormat nameFormat(QStringLiteral("%o-%C"));
  const DevelopSetting develop{HEVCBitrate::custom(120000), true};
  store.save(setting, location, nameFormat, OutputFormat::hevc, develop);

  CompressionQueue restored(std::make_shared<IdleEngine>());
  restored.setTrashOriginals(false);
  BatchSettingsSaver::restore(restored, store);
  EXPECT_EQ(restored.format(), OutputFormat::hevc);
  EXPECT_EQ(restored.setting(), setting);
  EXPECT_EQ(restored.develop(), develop);
  EXPECT_EQ(restored.location(), location);
  EXPECT_EQ(restored.nameFormat(), nameFormat);
  EXPECT_FALSE(restored.trashOriginals());
}

TEST_F(BatchSettingsSaverTest, DeleteOriginalsIsNeitherSavedNorATrigger) {
  BatchSettingsSaver saver(queue, store);
  queue.setTrashOriginals(true);
  EXPECT_FALSE(saver.hasPendingSave());
  testing::spinEventLoop(400);
  EXPECT_EQ(defaults->writes, 0);

  // A later save of the other settings still leaves it out.
  queue.setFormat(OutputFormat::hevc);
  saver.flush();
  for (const QString& key : defaults->inner.snapshot().keys()) {
    EXPECT_FALSE(key.contains(QStringLiteral("trash"), Qt::CaseInsensitive)) << key.toStdString();
  }
  CompressionQueue next(std::make_shared<IdleEngine>());
  BatchSettingsSaver::restore(next, store);
  EXPECT_FALSE(next.trashOriginals());
}

TEST_F(BatchSettingsSaverTest, NothingIsWrittenWithoutAChange) {
  {
    BatchSettingsSaver saver(queue, store);
    queue.setFormat(queue.format());  // the same value: no change
    testing::spinEventLoop(400);
  }
  EXPECT_EQ(defaults->writes, 0);
}

TEST_F(BatchSettingsSaverTest, EachOfTheFiveSettingsTriggersASaveOfAllFive) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"format", [&] { queue.setFormat(OutputFormat::hevc); }},
      {"setting",
       [&] {
         queue.setSetting({CompressionAmount::preset(Preset::strong), OutputResolution::uhd4K});
       }},
      {"develop",
       [&] {
         queue.setDevelop({HEVCBitrate::high(), true});
       }},
      {"location",
       [&] { queue.setLocation(OutputLocation::fixedFolder(QUrl::fromLocalFile(folder.path()))); }},
      {"name format", [&] { queue.setNameFormat(FileNameFormat(QStringLiteral("%O %Y"))); }},
  };
  BatchSettingsSaver saver(queue, store);
  int expected = 0;
  for (const auto& [what, change] : changes) {
    change();
    ++expected;
    ASSERT_TRUE(waitForWrites(expected)) << what;
    // All five as the queue holds them now.
    EXPECT_EQ(store.load(),
              (SettingsStore::Loaded{queue.setting(), queue.location(), queue.nameFormat(),
                                     queue.format(), queue.develop()}))
        << what;
  }
}

TEST_F(BatchSettingsSaverTest, ChangesOfOneTurnAreOneWriteOfTheLastValues) {
  BatchSettingsSaver saver(queue, store);
  // A slider drag: many amounts in a row, with other settings in between.
  for (int tenths = 5; tenths <= 60; ++tenths) {
    queue.setSetting(
        {CompressionAmount::manual(BppTarget::fromTenths(tenths)), OutputResolution::original});
    queue.setNameFormat(FileNameFormat(QStringLiteral("%o_%C_") + QString::number(tenths)));
  }
  queue.setFormat(OutputFormat::hevc);
  EXPECT_EQ(defaults->writes, 0);  // not during the changes themselves
  ASSERT_TRUE(waitForWrites(1));
  testing::spinEventLoop(400);
  EXPECT_EQ(defaults->writes, 1);
  const SettingsStore::Loaded loaded = store.load();
  EXPECT_EQ(loaded.setting.amount, CompressionAmount::manual(BppTarget::fromTenths(60)));
  EXPECT_EQ(loaded.nameFormat.templateText(), QStringLiteral("%o_%C_60"));
  EXPECT_EQ(loaded.format, OutputFormat::hevc);

  // The next burst is one more write.
  queue.setFormat(OutputFormat::raw);
  queue.setDevelop({HEVCBitrate::high(), false});
  ASSERT_TRUE(waitForWrites(2));
  testing::spinEventLoop(400);
  EXPECT_EQ(defaults->writes, 2);
  EXPECT_EQ(store.load().format, OutputFormat::raw);
}

TEST_F(BatchSettingsSaverTest, FlushAndDestructionWriteWhatIsPending) {
  {
    BatchSettingsSaver saver(queue, store);
    saver.flush();  // nothing pending
    EXPECT_EQ(defaults->writes, 0);

    queue.setLocation(OutputLocation::sameFolder());
    EXPECT_TRUE(saver.hasPendingSave());
    saver.flush();
    EXPECT_EQ(defaults->writes, 1);
    EXPECT_FALSE(saver.hasPendingSave());
    EXPECT_EQ(store.load().location, OutputLocation::sameFolder());

    queue.setNameFormat(FileNameFormat(QStringLiteral("%o_last")));
  }  // gone before its timer fired
  EXPECT_EQ(defaults->writes, 2);
  EXPECT_EQ(store.load().nameFormat.templateText(), QStringLiteral("%o_last"));
  testing::spinEventLoop(400);
  EXPECT_EQ(defaults->writes, 2);
}

TEST_F(BatchSettingsSaverTest, QuittingWritesAChangeMadeJustBefore) {
  BatchSettingsSaver saver(queue, store);
  QTimer::singleShot(0, [&] {
    queue.setFormat(OutputFormat::hevc);
    QCoreApplication::quit();
  });
  QCoreApplication::exec();
  EXPECT_EQ(defaults->writes, 1);
  EXPECT_EQ(store.load().format, OutputFormat::hevc);
}

}  // namespace
}  // namespace kestrune
