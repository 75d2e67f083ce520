/*
 * Checks that SettingsStore::load turns each stored key, or its absence or an unusable value, into
 * the expected Loaded fields, and that save writes or removes keys so that a later load gives back
 * what was saved. Each case works on a MemoryStore as the KeyValueStore, most of them on a fresh
 * one, so no key leaks between cases. Expected values are built as edits of a default Loaded, so a
 * case names only the field its key changes. The fixed-folder checks use real temporary
 * directories, because load looks at the file system each time it runs.
 */
#include "KestruneCore/settings/SettingsStore.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

using Loaded = SettingsStore::Loaded;

// A default-constructed Loaded. The cases use it for "load fell back on everything", and the
// empty-store test checks that those defaults are the queue defaults.
Loaded defaults() { return {}; }

// Starts from the defaults and applies one edit. Any field the edit leaves alone must still load
// at its default.
Loaded with(auto&& edit) {
  Loaded l;
  edit(l);
  return l;
}

// A manual amount given in tenths. For example, 25 tenths prints as "2.5bpp" in the locale test.
CompressionAmount manual(qint64 t) { return CompressionAmount::manual(BppTarget::fromTenths(t)); }

TEST(SettingsStore, EmptyStoreLoadsTheQueueDefaults) {
  const Loaded loaded = SettingsStore(std::make_shared<MemoryStore>()).load();
  EXPECT_EQ(loaded.setting, CompressionSetting::defaultSetting());
  EXPECT_EQ(loaded.location, OutputLocation::subfolder());
  EXPECT_EQ(loaded.nameFormat.templateText(), "%o_%L%F");
  EXPECT_EQ(loaded.format, OutputFormat::raw);
  EXPECT_EQ(loaded.develop, DevelopSetting::defaultSetting());
}

// Each case puts only its listed keys into a fresh store. Any field not edited in the expected
// value must therefore fall back.
TEST(SettingsStore, LoadFallsBackOnMissingAndWrongValues) {
  struct Case {
    const char* what;
    QVariantMap stored;
    Loaded expected;
  };
  const Case cases[] = {
      {"manual tenths", {{"compression.manualTenths", 25}}, with([](auto& l) {
         l.setting.amount = manual(25);
       })},
      {"manual 0 clamps up", {{"compression.manualTenths", 0}}, with([](auto& l) {
         // A stored 0 loads as 5 tenths, and a stored 200 (the next case) loads as 80. So manual
         // tenths are held to 5...80, not rejected.
         l.setting.amount = manual(5);
       })},
      {"manual 200 clamps down", {{"compression.manualTenths", 200}}, with([](auto& l) {
         l.setting.amount = manual(80);
       })},
      {"manual wins over preset",
       {{"compression.manualTenths", 30}, {"compression.preset", "strong"}},
       with([](auto& l) { l.setting.amount = manual(30); })},
      {"manual as text reads as a number", {{"compression.manualTenths", "42"}}, with([](auto& l) {
         // Text that holds a number reads as that number. Only a value that cannot be read at all
         // falls back.
         l.setting.amount = manual(42);
       })},
      {"manual as a double", {{"compression.manualTenths", 33.9}}, with([](auto& l) {
         // A fractional value is cut toward zero, not rounded: 33.9 loads as 33.
         l.setting.amount = manual(33);
       })},
      {"manual unreadable", {{"compression.manualTenths", QVariantList{}}}, with([](auto& l) {
         // An unreadable manual value still selects a manual amount, at the lower limit as 0 does.
         // It does not fall back to the preset.
         l.setting.amount = manual(5);
       })},
      {"preset", {{"compression.preset", "strong"}}, with([](auto& l) {
         l.setting.amount = CompressionAmount::preset(Preset::strong);
       })},
      {"unknown preset", {{"compression.preset", "Strong"}}, defaults()},
      {"preset of another type", {{"compression.preset", 3}}, defaults()},
      {"4k", {{"compression.resolution", "4k"}}, with([](auto& l) {
         // Raw values are matched exactly. "Strong", "4K" and "HEVC" in different case, or a
         // non-text preset, all fall back.
         l.setting.resolution = OutputResolution::uhd4K;
       })},
      {"4K capital", {{"compression.resolution", "4K"}}, defaults()},
      {"same folder", {{"output.sameFolder", true}}, with([](auto& l) {
         l.location = OutputLocation::sameFolder();
       })},
      {"same folder false", {{"output.sameFolder", false}}, defaults()},
      {"same folder as text", {{"output.sameFolder", "YES"}}, with([](auto& l) {
         // Text "YES" counts as true. False, by contrast, is the same as the key being absent.
         l.location = OutputLocation::sameFolder();
       })},
      {"missing fixed folder", {{"output.fixedFolder", "/no/such/folder/anywhere"}}, defaults()},
      {"relative fixed folder", {{"output.fixedFolder", "."}}, defaults()},
      {"fixed folder not text", {{"output.fixedFolder", 5}}, defaults()},
      {"name format", {{"output.nameFormat", "%Y_%o"}}, with([](auto& l) {
         // Just above, a fixed folder that does not exist, a relative path or a non-text value all
         // load as subfolder. The folder must be an existing absolute directory.
         l.nameFormat = FileNameFormat("%Y_%o");
       })},
      {"empty name format stays empty", {{"output.nameFormat", ""}}, with([](auto& l) {
         // An empty template is kept as empty and is not replaced by "%o_%L%F". Only a non-text
         // value falls back.
         l.nameFormat = FileNameFormat("");
       })},
      {"name format not text", {{"output.nameFormat", 12}}, defaults()},
      {"hevc", {{"output.format", "hevc"}}, with([](auto& l) { l.format = OutputFormat::hevc; })},
      {"HEVC", {{"output.format", "HEVC"}}, defaults()},
      {"high", {{"develop.bitrate", "high"}}, with([](auto& l) {
         // A custom rate needs both keys, with the kbps in 8000...800000 inclusive (7999 and
         // 800001 fail). A kbps without "custom", or "custom" without a kbps, falls back to the
         // standard rate.
         l.develop.bitrate = HEVCBitrate::high();
       })},
      {"custom low edge",
       {{"develop.bitrate", "custom"}, {"develop.customKbps", 8000}},
       with([](auto& l) { l.develop.bitrate = HEVCBitrate::custom(8000); })},
      {"custom high edge",
       {{"develop.bitrate", "custom"}, {"develop.customKbps", 800000}},
       with([](auto& l) { l.develop.bitrate = HEVCBitrate::custom(800000); })},
      {"custom below", {{"develop.bitrate", "custom"}, {"develop.customKbps", 7999}}, defaults()},
      {"custom above", {{"develop.bitrate", "custom"}, {"develop.customKbps", 800001}}, defaults()},
      {"custom without value", {{"develop.bitrate", "custom"}}, defaults()},
      {"custom kbps alone", {{"develop.customKbps", 50000}}, defaults()},
      {"unknown bitrate", {{"develop.bitrate", "ultra"}}, defaults()},
      {"cbr", {{"develop.cbr", true}}, with([](auto& l) { l.develop.constantBitrate = true; })},
      {"cbr as 1", {{"develop.cbr", 1}}, with([](auto& l) { l.develop.constantBitrate = true; })},
      {"cbr as list", {{"develop.cbr", QVariantList{true}}}, defaults()},
  };
  for (const auto& c : cases) {
    const auto store = std::make_shared<MemoryStore>(c.stored);
    EXPECT_EQ(SettingsStore(store).load(), c.expected) << c.what;
  }
}

// The same store is loaded several times. This shows the directory test is redone at every load,
// not cached.
TEST(SettingsStore, FixedFolderMustStillBeAFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath("out");
  // The folder is made inside the temporary directory, so it is absolute and exists when the first
  // load checks it.
  ASSERT_TRUE(QDir().mkpath(folder));
  const auto store = std::make_shared<MemoryStore>(QVariantMap{{"output.fixedFolder", folder}});
  SettingsStore settings(store);
  // The stored plain path comes back as a file URL inside the fixed-folder location.
  EXPECT_EQ(settings.load().location, OutputLocation::fixedFolder(QUrl::fromLocalFile(folder)));

  // "output.sameFolder" true wins over a valid fixed folder.
  store->setValue("output.sameFolder", true);
  EXPECT_EQ(settings.load().location, OutputLocation::sameFolder());
  // Removed again, so that the checks below see only the fixed-folder key.
  store->remove("output.sameFolder");

  // Deleted, then replaced by a file: subfolder.
  ASSERT_TRUE(QDir(folder).removeRecursively());
  EXPECT_EQ(settings.load().location, OutputLocation::subfolder());
  // A regular file now sits at the same path. A path that exists but is not a directory still
  // loads as subfolder.
  QFile file(folder);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(settings.load().location, OutputLocation::subfolder());
}

TEST(SettingsStore, SaveThenLoadRoundTrips) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The round-tripped fixed folder has to be a real directory, since load drops a fixed folder
  // that is not one.
  const QUrl fixed = QUrl::fromLocalFile(dir.path());
  const Loaded values[] = {
      defaults(),
      {{manual(25), OutputResolution::uhd4K},
       OutputLocation::sameFolder(),
       FileNameFormat("%C_%o"),
       OutputFormat::hevc,
       {HEVCBitrate::custom(123000), true}},
      {{CompressionAmount::preset(Preset::lossless), OutputResolution::original},
       OutputLocation::fixedFolder(fixed),
       FileNameFormat(""),
       OutputFormat::raw,
       {HEVCBitrate::high(), false}},
  };
  for (const auto& v : values) {
    const auto store = std::make_shared<MemoryStore>();
    SettingsStore settings(store);
    settings.save(v.setting, v.location, v.nameFormat, v.format, v.develop);
    EXPECT_EQ(settings.load(), v);
  }
}

// Reads the raw keys after each save, to show which keys stay and which are removed.
TEST(SettingsStore, SaveWritesAndRemovesKeys) {
  const auto store = std::make_shared<MemoryStore>();
  SettingsStore settings(store);
  const auto save = [&](CompressionAmount amount, OutputLocation location, HEVCBitrate bitrate) {
    settings.save({amount, OutputResolution::original}, location, FileNameFormat(),
                  OutputFormat::raw, {bitrate, false});
  };

  // A preset, then a manual amount: both keys exist and the manual amount loads.
  save(CompressionAmount::preset(Preset::strong), OutputLocation::subfolder(),
       HEVCBitrate::standard());
  // The manual save leaves the earlier "strong" preset key in place. Load then prefers the manual
  // key, as in the "manual wins over preset" case.
  save(manual(31), OutputLocation::subfolder(), HEVCBitrate::standard());
  EXPECT_EQ(store->value("compression.preset"), QVariant("strong"));
  // Tenths are stored as a 64-bit integer.
  EXPECT_EQ(store->value("compression.manualTenths"), QVariant(qint64(31)));
  EXPECT_EQ(settings.load().setting.amount, manual(31));

  // Then a preset again: the manual key is gone and the preset loads.
  save(CompressionAmount::preset(Preset::medium), OutputLocation::subfolder(),
       HEVCBitrate::standard());
  // Going back to a preset must remove the manual key. Otherwise the stale manual key would win on
  // the next load.
  EXPECT_FALSE(store->contains("compression.manualTenths"));
  EXPECT_EQ(settings.load().setting.amount, CompressionAmount::preset(Preset::medium));

  save(CompressionAmount::preset(Preset::medium),
       OutputLocation::fixedFolder(QUrl::fromLocalFile("/tmp/x/")), HEVCBitrate::custom(50000));
  // The URL's trailing slash is dropped, and the key holds a plain local path, not a URL.
  EXPECT_EQ(store->value("output.fixedFolder"), QVariant("/tmp/x"));
  EXPECT_FALSE(store->contains("output.sameFolder"));
  EXPECT_EQ(store->value("develop.customKbps"), QVariant(qint64(50000)));
  save(CompressionAmount::preset(Preset::medium), OutputLocation::sameFolder(),
       HEVCBitrate::high());
  // Each location clears the other location's key. A non-custom bitrate likewise removes
  // "develop.customKbps".
  EXPECT_FALSE(store->contains("output.fixedFolder"));
  EXPECT_EQ(store->value("output.sameFolder"), QVariant(true));
  EXPECT_FALSE(store->contains("develop.customKbps"));
  EXPECT_EQ(store->value("develop.bitrate"), QVariant("high"));
  save(CompressionAmount::preset(Preset::medium), OutputLocation::subfolder(),
       HEVCBitrate::standard());
  // Subfolder is written as neither location key. Resolution, format and constant-bit-rate keys
  // are written even at their default values.
  EXPECT_FALSE(store->contains("output.fixedFolder"));
  EXPECT_FALSE(store->contains("output.sameFolder"));
  EXPECT_EQ(store->value("compression.resolution"), QVariant("original"));
  EXPECT_EQ(store->value("output.format"), QVariant("raw"));
  EXPECT_EQ(store->value("develop.cbr"), QVariant(false));
}

TEST(SettingsStore, CustomBitrateStaysCustomAcrossARestart) {
  // A custom rate outside 8...800 Mb/s is saved at the limit, so the next
  // start still loads a custom rate, the one the export actually used.
  const std::pair<qint64, qint64> cases[] = {{5000, 8000}, {900000, 800000}, {-1, 8000}};
  for (auto [kbps, kept] : cases) {
    const auto store = std::make_shared<MemoryStore>();
    SettingsStore settings(store);
    settings.save(CompressionSetting::defaultSetting(), OutputLocation::subfolder(),
                  FileNameFormat(), OutputFormat::hevc, {HEVCBitrate::custom(kbps), false});
    EXPECT_EQ(settings.load().develop.bitrate, HEVCBitrate::custom(kept)) << kbps;
  }
}

}  // namespace
}  // namespace kestrune
