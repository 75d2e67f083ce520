/*
 * Exercises WatchFolder and WatchFolderStore through GoogleTest. Records are built as JSON from
 * one minimal record holding only the required keys, and decode results are compared with
 * sampleFolder, which sets the same three values on a default WatchFolder. The tests cover
 * decoding defaults, fallbacks, clamping and rejection, which optional keys encoding writes,
 * saving and loading through an in-memory KeyValueStore, including how unreadable data is set
 * aside, path splitting below a base, planned output paths and profiles, output detection on a
 * real temporary directory, and summary texts. Each test runs with the product kind overridden and
 * cleared afterwards.
 */
#include "KestruneCore/watch/WatchFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/TestSupport_testonly.h"

namespace kestrune {
namespace {

using json = nlohmann::json;

// The one id shared by minimalRecord and sampleFolder, so a decoded minimal record equals
// sampleFolder only if decode parses this text to the same QUuid.
const QString kId = QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

// Holds only id, folder and outputFolder. UnreadableRecords shows that dropping any one of them
// makes decode fail, so this is the smallest record that decodes, and every other field takes its
// default.
json minimalRecord() {
  return json{{"id", kId.toStdString()}, {"folder", "/v/card"}, {"outputFolder", "/v/out"}};
}

// The WatchFolder that minimalRecord decodes to; later tests copy it and change single fields
// rather than building folders from scratch.
WatchFolder sampleFolder() {
  WatchFolder f;
  f.id = QUuid::fromString(kId);
  f.folder = QUrl::fromLocalFile("/v/card");
  f.outputFolder = QUrl::fromLocalFile("/v/out");
  return f;
}

class WatchFolderTest : public ::testing::Test {
 protected:
  // The override is cleared in TearDown so it does not carry into other tests that run in the same
  // process.
  void SetUp() override { ProductConfig::override(ProductKind::vantoc); }
  void TearDown() override { ProductConfig::override(std::nullopt); }
};

// Besides whole equality with sampleFolder, each default is also checked against a literal value,
// so equality alone cannot hide a changed default in WatchFolder itself.
TEST_F(WatchFolderTest, MinimalRecordTakesTheDefaults) {
  const auto f = WatchFolderStore::decode(minimalRecord());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, sampleFolder());
  EXPECT_TRUE(f->enabled);
  EXPECT_EQ(f->format, OutputFormat::raw);
  EXPECT_EQ(f->setting, CompressionSetting{});
  EXPECT_EQ(f->develop, DevelopSetting{});
  EXPECT_EQ(f->developOutput, std::nullopt);
  EXPECT_EQ(f->quietSeconds, 30);
  EXPECT_EQ(f->scanSeconds, 5);
}

// Each case adds or replaces a few keys of the minimal record; the record must still decode and
// then pass its check. Resolution text is case-sensitive ("4K" falls back to original, "4k" is
// 4K). A custom bit rate needs customKbps present and in range, else it is standard. manualTenths
// is clamped into 5..80 and beats preset. Unknown names fall back to defaults instead of rejecting
// the record.
TEST_F(WatchFolderTest, DecodingValues) {
  struct Case {
    const char* name;
    json extra;
    std::function<bool(const WatchFolder&)> check;
  };
  const Case cases[] = {
      {"upper-case 4K is original",
       {{"resolution", "4K"}},
       [](const WatchFolder& f) { return f.setting.resolution == OutputResolution::original; }},
      {"4k",
       {{"resolution", "4k"}},
       [](const WatchFolder& f) { return f.setting.resolution == OutputResolution::uhd4K; }},
      {"custom out of range is standard",
       {{"bitrate", "custom"}, {"customKbps", 900000}},
       [](const WatchFolder& f) { return f.develop.bitrate == HEVCBitrate::standard(); }},
      {"custom in range",
       {{"bitrate", "custom"}, {"customKbps", 8000}},
       [](const WatchFolder& f) { return f.develop.bitrate == HEVCBitrate::custom(8000); }},
      {"custom without kbps is standard",
       {{"bitrate", "custom"}},
       [](const WatchFolder& f) { return f.develop.bitrate == HEVCBitrate::standard(); }},
      {"high",
       {{"bitrate", "high"}},
       [](const WatchFolder& f) { return f.develop.bitrate == HEVCBitrate::high(); }},
      {"manual 120 tenths is clamped to 8.0",
       {{"manualTenths", 120}},
       [](const WatchFolder& f) {
         return f.setting.amount == CompressionAmount::manual(BppTarget::fromTenths(80));
       }},
      {"manual 3 tenths is clamped to 0.5",
       {{"manualTenths", 3}},
       [](const WatchFolder& f) {
         return f.setting.amount == CompressionAmount::manual(BppTarget::fromTenths(5));
       }},
      {"manual wins over preset",
       {{"manualTenths", 25}, {"preset", "strong"}},
       [](const WatchFolder& f) {
         return f.setting.amount == CompressionAmount::manual(BppTarget::fromTenths(25));
       }},
      {"unknown preset is light",
       {{"preset", "extreme"}},
       [](const WatchFolder& f) {
         return f.setting.amount == CompressionAmount::preset(Preset::light);
       }},
      {"unknown format is raw",
       {{"format", "HEVC"}},
       [](const WatchFolder& f) { return f.format == OutputFormat::raw; }},
      {"hevc",
       {{"format", "hevc"}, {"cbr", true}, {"developOutput", "log3g10"}},
       [](const WatchFolder& f) {
         // One record can set format, cbr and curve together; cbr lands in
         // develop.constantBitrate.
         return f.format == OutputFormat::hevc && f.develop.constantBitrate &&
                f.developOutput == DevelopOutput::log3g10;
       }},
      {"unknown curve is none",
       {{"developOutput", "sRGB"}},
       [](const WatchFolder& f) { return !f.developOutput; }},
      {"disabled", {{"enabled", false}}, [](const WatchFolder& f) { return !f.enabled; }},
      // Kept in the ranges the settings give them.
      {"quiet 0 and scan 500 are clamped",
       {{"quietSeconds", 0}, {"scanSeconds", 500}},
       [](const WatchFolder& f) { return f.quietSeconds == 5 && f.scanSeconds == 60; }},
      {"quiet 7 is 5, scan 0 is 1",
       {{"quietSeconds", 7}, {"scanSeconds", 0}},
       [](const WatchFolder& f) { return f.quietSeconds == 5 && f.scanSeconds == 1; }},
      {"huge quiet",
       {{"quietSeconds", 18446744073709551615ull}},
       [](const WatchFolder& f) { return f.quietSeconds == 600; }},
      {"lower-case id",
       {{"id", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}},
       [](const WatchFolder& f) { return f.id == QUuid::fromString(kId); }},
  };
  // Each case starts from a fresh minimal record, and update overwrites or adds only the case's
  // keys, so the lower-case id case replaces the upper-case id rather than adding a second one.
  for (const Case& c : cases) {
    json record = minimalRecord();
    record.update(c.extra);
    const auto f = WatchFolderStore::decode(record);
    // ASSERT stops the whole test at the first case that fails to decode, naming it in the
    // message.
    ASSERT_TRUE(f) << c.name;
    EXPECT_TRUE(c.check(*f)) << c.name;
  }
}

// Each record must make decode return nothing: a required key missing, an id not in plain
// hyphenated form (braces, too short, a non-hex digit), a value of the wrong JSON type (text for a
// bool or number, a fraction for an integer, a number for a bool or text), or a record that is not
// an object. Wrong types reject the record, unlike the unknown names in DecodingValues, which fall
// back to defaults.
TEST_F(WatchFolderTest, UnreadableRecords) {
  struct Case {
    const char* name;
    json record;
  };
  // Copies of the minimal record with one key removed or replaced, so each case differs from a
  // readable record in exactly one way.
  auto without = [](const char* key) {
    json r = minimalRecord();
    r.erase(key);
    return r;
  };
  auto with = [](const char* key, json value) {
    json r = minimalRecord();
    r[key] = std::move(value);
    return r;
  };
  const Case cases[] = {
      {"no id", without("id")},
      {"no folder", without("folder")},
      {"no output folder", without("outputFolder")},
      {"braced id", with("id", "{" + kId.toStdString() + "}")},
      {"short id", with("id", "3F2504E0")},
      {"id with a bad digit", with("id", "3F2504E0-4F89-11D3-9A0C-0305E82C330G")},
      {"enabled as text", with("enabled", "yes")},
      {"quiet as text", with("quietSeconds", "30")},
      {"manual tenths as fraction", with("manualTenths", 2.5)},
      {"cbr as number", with("cbr", 1)},
      {"format as number", with("format", 1)},
      {"not an object", json::array()},
  };
  for (const Case& c : cases) EXPECT_FALSE(WatchFolderStore::decode(c.record)) << c.name;
}

// Encoding writes preset or manualTenths depending on the kind of amount, customKbps only for a
// custom bit rate and developOutput only when a curve is set; resolution and bitrate are written
// even for the default folder.
TEST_F(WatchFolderTest, EncodingWritesOnlyWhatApplies) {
  WatchFolder preset = sampleFolder();
  json o = WatchFolderStore::encode(preset);
  EXPECT_EQ(o["preset"], "light");
  EXPECT_FALSE(o.contains("manualTenths"));
  EXPECT_FALSE(o.contains("customKbps"));
  EXPECT_FALSE(o.contains("developOutput"));
  EXPECT_EQ(o["resolution"], "original");
  EXPECT_EQ(o["bitrate"], "standard");

  WatchFolder manual = sampleFolder();
  manual.setting = {CompressionAmount::manual(BppTarget::fromTenths(35)), OutputResolution::uhd4K};
  manual.develop = {HEVCBitrate::custom(120000), true};
  manual.developOutput = DevelopOutput::rec709;
  manual.format = OutputFormat::hevc;
  o = WatchFolderStore::encode(manual);
  EXPECT_EQ(o["manualTenths"], 35);
  EXPECT_FALSE(o.contains("preset"));
  EXPECT_EQ(o["customKbps"], 120000);
  EXPECT_EQ(o["developOutput"], "rec709");
  EXPECT_EQ(o["resolution"], "4k");
  // The fully set folder decodes back to itself, so the keys encode chose to write are enough to
  // rebuild it.
  EXPECT_EQ(WatchFolderStore::decode(o), manual);
}

// The list is stored as one byte array of JSON text, not as a Qt list. Saving an empty list
// removes the key instead of writing an empty array, and a round trip of readable records leaves
// no unreadable key behind.
TEST_F(WatchFolderTest, StoreRoundTripAndEmptyList) {
  auto defaults = std::make_shared<MemoryStore>();
  WatchFolderStore store(defaults);
  EXPECT_TRUE(store.load().isEmpty());
  WatchFolder second = sampleFolder();
  second.id = QUuid::createUuid();
  second.enabled = false;
  store.save({sampleFolder(), second});
  EXPECT_EQ(defaults->value(WatchFolderStore::kFolders).typeId(), QMetaType::QByteArray);
  EXPECT_EQ(store.load(), (QList<WatchFolder>{sampleFolder(), second}));
  store.save({});
  EXPECT_FALSE(defaults->contains(WatchFolderStore::kFolders));
  EXPECT_TRUE(store.load().isEmpty());
  EXPECT_FALSE(defaults->contains(WatchFolderStore::kUnreadable));
}

TEST_F(WatchFolderTest, OneBadRecordLosesNothing) {
  auto defaults = std::make_shared<MemoryStore>();
  json bad = minimalRecord();
  // Text that is not a UUID, rejected like the short and bad-digit ids in UnreadableRecords.
  bad["id"] = "not-a-uuid";
  const json stored = json::array({minimalRecord(), bad});
  defaults->setValue(WatchFolderStore::kFolders, QByteArray::fromStdString(stored.dump()));
  WatchFolderStore store(defaults);

  EXPECT_EQ(store.load(), QList<WatchFolder>{sampleFolder()});
  // The unreadable record is kept apart, and saving the readable list does
  // not lose it; loading again adds it only once.
  store.save(store.load());
  // Read after store.save(store.load()), which loaded the bad list a second time before saving;
  // finding the bad record exactly once shows neither that load nor the save appended another
  // copy.
  const QByteArray kept = defaults->value(WatchFolderStore::kUnreadable).toByteArray();
  EXPECT_EQ(json::parse(kept.toStdString()), json::array({bad}));
  EXPECT_EQ(store.load(), QList<WatchFolder>{sampleFolder()});
}

// Three stored values that cannot be read as a JSON array: truncated JSON, an object instead of an
// array, and a string instead of a byte array. Each loads as empty and sets the unreadable key,
// while the folders key keeps its original value.
TEST_F(WatchFolderTest, UnreadableListIsKeptAside) {
  for (const QVariant& value : {QVariant(QByteArray("[{\"id\":")), QVariant(QByteArray("{}")),
                                QVariant(QStringLiteral("text"))}) {
    auto defaults = std::make_shared<MemoryStore>();
    defaults->setValue(WatchFolderStore::kFolders, value);
    WatchFolderStore store(defaults);
    EXPECT_TRUE(store.load().isEmpty());
    EXPECT_TRUE(defaults->contains(WatchFolderStore::kUnreadable));
    // The stored list stays until the next save.
    EXPECT_EQ(defaults->value(WatchFolderStore::kFolders), value);
  }
}

// A sibling whose name merely starts with the base is outside it, the base itself and its parent
// give nothing, and ".", ".." and trailing slashes are cleaned first, so /v/card/./a/../b/ under
// /v/card/ is just b.
TEST_F(WatchFolderTest, RelativeComponents) {
  auto u = [](const char* p) { return QUrl::fromLocalFile(QString::fromUtf8(p)); };
  EXPECT_EQ(WatchFolder::relativeComponents(u("/v/card/d1/d2"), u("/v/card")),
            (QStringList{"d1", "d2"}));
  EXPECT_TRUE(WatchFolder::relativeComponents(u("/v/cardx/d1"), u("/v/card")).isEmpty());
  EXPECT_TRUE(WatchFolder::relativeComponents(u("/v/card"), u("/v/card")).isEmpty());
  EXPECT_TRUE(WatchFolder::relativeComponents(u("/v"), u("/v/card")).isEmpty());
  EXPECT_EQ(WatchFolder::relativeComponents(u("/v/card/./a/../b/"), u("/v/card/")),
            QStringList{"b"});
}

// Planned paths are outputFolder, then the profile folder ("Compressed Light" for the default RAW
// preset, "Developed" for HEVC), then the clip's sub-folders below folder, then a file name that
// keeps the clip's name for RAW and takes .mp4 for HEVC. Example: /v/card/day1/A001.CRM becomes
// /v/out/Compressed Light/day1/A001.CRM.
TEST_F(WatchFolderTest, PlannedOutputs) {
  WatchFolder raw = sampleFolder();
  const QUrl clip = QUrl::fromLocalFile("/v/card/day1/A001.CRM");
  EXPECT_EQ(filepath::path(raw.plannedOutput(clip, ClipCodec::crm)),
            QStringLiteral("/v/out/Compressed Light/day1/A001.CRM"));
  // RAW ignores the resolution.
  WatchFolder raw4K = raw;
  raw4K.setting.resolution = OutputResolution::uhd4K;
  EXPECT_EQ(raw4K.plannedOutput(clip, ClipCodec::crm), raw.plannedOutput(clip, ClipCodec::crm));

  WatchFolder hevc = raw;
  hevc.format = OutputFormat::hevc;
  EXPECT_EQ(
      filepath::path(hevc.plannedOutput(QUrl::fromLocalFile("/v/card/A002.CRM"), ClipCodec::crm)),
      QStringLiteral("/v/out/Developed/A002.mp4"));
  // With no curve set, a CRM clip develops to "Rec709"; setting log3g10 changes the curve, and 4K
  // resolution adds " 4K" to the folder name.
  EXPECT_EQ(hevc.outputProfile(ClipCodec::crm, std::nullopt).curve, QStringLiteral("Rec709"));
  hevc.developOutput = DevelopOutput::log3g10;
  EXPECT_EQ(hevc.outputProfile(ClipCodec::crm, std::nullopt).curve, QStringLiteral("Log3G10"));
  hevc.setting.resolution = OutputResolution::uhd4K;
  EXPECT_EQ(hevc.outputProfile(ClipCodec::crm, std::nullopt).folderName,
            QStringLiteral("Developed 4K"));
  // Bit rate from the clip's size and rate, else 6060 × 3410 at 23.976.
  hevc.setting.resolution = OutputResolution::original;
  // This ClipInfo gives 107Mbps, while no clip information falls back to the assumed 6060 × 3410
  // at 23.976 and gives 239Mbps, so the bit rate follows the clip.
  const ClipInfo info{4096, 2160, 10, 25, 0, 0, 0, ClipCodec::crm, 0};
  EXPECT_EQ(hevc.outputProfile(ClipCodec::crm, info).bitrate, QStringLiteral("107Mbps"));
  EXPECT_EQ(hevc.outputProfile(ClipCodec::crm, std::nullopt).bitrate, QStringLiteral("239Mbps"));
}

// Uses a real temporary directory because hasOutput looks at the file system. The planned output
// for card/sub/A.CRM is out/Compressed Light/sub/A.CRM, and creating a folder at that path is
// enough to count.
TEST_F(WatchFolderTest, HasOutputSeesAnythingAtThePlannedPath) {
  QTemporaryDir dir;
  WatchFolder f = sampleFolder();
  f.folder = QUrl::fromLocalFile(dir.filePath("card"));
  f.outputFolder = QUrl::fromLocalFile(dir.filePath("out"));
  const QUrl clip = QUrl::fromLocalFile(dir.filePath("card/sub/A.CRM"));
  EXPECT_FALSE(f.hasOutput(clip, ClipCodec::crm));
  ASSERT_TRUE(QDir().mkpath(dir.filePath("out/Compressed Light/sub/A.CRM")));  // even a folder
  EXPECT_TRUE(f.hasOutput(clip, ClipCodec::crm));
}

TEST_F(WatchFolderTest, SummaryAndSmallValues) {
  WatchFolder f = sampleFolder();
  EXPECT_EQ(f.summary(), QStringLiteral("RAW · Light"));
  f.setting.amount = CompressionAmount::manual(BppTarget::fromTenths(35));
  EXPECT_EQ(f.summary(), QStringLiteral("RAW · 3.5bpp"));
  f.format = OutputFormat::hevc;
  f.setting.resolution = OutputResolution::uhd4K;
  f.develop = {HEVCBitrate::high(), true};
  EXPECT_EQ(f.summary(),
            QStringLiteral("H.265 · 4K · ") + tr("queue.high") + QStringLiteral(" CBR"));
  f.develop = {HEVCBitrate::custom(8500), false};
  f.setting.resolution = OutputResolution::original;
  EXPECT_EQ(f.summary(), QStringLiteral("H.265 · 9 Mbps"));

  EXPECT_EQ(displayName(HEVCBitrate::custom(8000)), QStringLiteral("8 Mbps"));
  EXPECT_EQ(displayName(HEVCBitrate::standard()), tr("queue.standard"));

  // Quiet 7 is below scan 60, so the effective scan period is 7. Without a curve, output gives the
  // codec default (nlog for nraw) and adjustments equals asShot; once a curve is set, both carry
  // it.
  f.quietSeconds = 7;
  f.scanSeconds = 60;
  EXPECT_EQ(f.effectiveScanSeconds(), 7);
  EXPECT_EQ(f.output(ClipCodec::nraw), DevelopOutput::nlog);
  EXPECT_EQ(f.adjustments(ClipCodec::crm), ClipAdjustments::asShot());
  f.developOutput = DevelopOutput::log3g10;
  EXPECT_EQ(f.output(ClipCodec::nraw), DevelopOutput::log3g10);
  EXPECT_EQ(f.adjustments(ClipCodec::crm).output, DevelopOutput::log3g10);
  EXPECT_EQ(f.rawSetting().resolution, OutputResolution::original);
}

}  // namespace
}  // namespace kestrune
