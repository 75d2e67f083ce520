#include "KestruneCore/settings/AppPreferences.h"

#include <limits>

#include <QScopeGuard>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(AppPreferences, FreshStoreGivesTheDefaults) {
  const auto store = std::make_shared<MemoryStore>();
  AppPreferences prefs(store);
  EXPECT_FALSE(prefs.fullSpeed());
  EXPECT_TRUE(prefs.launchAtLogin());
  EXPECT_TRUE(prefs.hideDockAtLogin());
  EXPECT_TRUE(prefs.notifyFailures());
  EXPECT_EQ(prefs.defaultQuietSeconds(), 30);
  EXPECT_EQ(prefs.defaultScanSeconds(), 5);
  EXPECT_TRUE(store->snapshot().isEmpty());  // reading writes nothing back
}

TEST(AppPreferences, LoadsStoredValuesByType) {
  struct Case {
    const char* what;
    QVariantMap stored;
    bool fullSpeed, launch, hideDock, notify;
    int quiet, scan;
  };
  const Case cases[] = {
      {"stored",
       {{"prefs.fullSpeed", true},
        {"prefs.launchAtLogin", false},
        {"prefs.hideDockAtLogin", false},
        {"prefs.notifyFailures", false},
        {"prefs.defaultQuietSeconds", 60},
        {"prefs.defaultScanSeconds", 10}},
       true,
       false,
       false,
       false,
       60,
       10},
      {"launch as a string", {{"prefs.launchAtLogin", "false"}}, false, true, true, true, 30, 5},
      {"full speed as a number", {{"prefs.fullSpeed", 1}}, false, true, true, true, 30, 5},
      {"quiet 2", {{"prefs.defaultQuietSeconds", 2}}, false, true, true, true, 5, 5},
      {"quiet 601", {{"prefs.defaultQuietSeconds", 601}}, false, true, true, true, 600, 5},
      {"quiet 33", {{"prefs.defaultQuietSeconds", 33}}, false, true, true, true, 35, 5},
      {"quiet as text", {{"prefs.defaultQuietSeconds", "45"}}, false, true, true, true, 30, 5},
      {"scan 0", {{"prefs.defaultScanSeconds", 0}}, false, true, true, true, 30, 1},
      {"scan 120", {{"prefs.defaultScanSeconds", 120}}, false, true, true, true, 30, 60},
      {"scan as a double", {{"prefs.defaultScanSeconds", 7.0}}, false, true, true, true, 30, 5},
  };
  for (const auto& c : cases) {
    const auto store = std::make_shared<MemoryStore>(c.stored);
    AppPreferences prefs(store);
    EXPECT_EQ(prefs.fullSpeed(), c.fullSpeed) << c.what;
    EXPECT_EQ(prefs.launchAtLogin(), c.launch) << c.what;
    EXPECT_EQ(prefs.hideDockAtLogin(), c.hideDock) << c.what;
    EXPECT_EQ(prefs.notifyFailures(), c.notify) << c.what;
    EXPECT_EQ(prefs.defaultQuietSeconds(), c.quiet) << c.what;
    EXPECT_EQ(prefs.defaultScanSeconds(), c.scan) << c.what;
    // The stored value itself stays until the property is set.
    EXPECT_EQ(store->snapshot(), MemoryStore(c.stored).snapshot()) << c.what;
  }
}

TEST(AppPreferences, Clamps) {
  const std::pair<qint64, int> quiet[] = {
      {7, 5},
      {8, 10},
      {12, 10},
      {13, 15},
      {0, 5},
      {-40, 5},
      {5, 5},
      {600, 600},
      {603, 600},
      {42, 40},
      {598, 600},
      {std::numeric_limits<qint64>::max(), 600},
      {std::numeric_limits<qint64>::min(), 5},
  };
  for (auto [in, out] : quiet) EXPECT_EQ(AppPreferences::clampQuiet(in), out) << in;
  const std::pair<qint64, int> scan[] = {
      {0, 1}, {-5, 1}, {1, 1}, {60, 60}, {75, 60}, {std::numeric_limits<qint64>::max(), 60},
  };
  for (auto [in, out] : scan) EXPECT_EQ(AppPreferences::clampScan(in), out) << in;
}

TEST(AppPreferences, SettersWriteAndNotify) {
  const auto store = std::make_shared<MemoryStore>();
  AppPreferences prefs(store);
  QSignalSpy fullSpeed(&prefs, &AppPreferences::fullSpeedChanged);
  QSignalSpy quiet(&prefs, &AppPreferences::defaultQuietSecondsChanged);
  QSignalSpy scan(&prefs, &AppPreferences::defaultScanSecondsChanged);

  // An equal value is still written, but nobody hears of it.
  prefs.setFullSpeed(false);
  EXPECT_EQ(store->value("prefs.fullSpeed"), QVariant(false));
  EXPECT_EQ(fullSpeed.count(), 0);
  prefs.setFullSpeed(true);
  EXPECT_EQ(fullSpeed.count(), 1);
  EXPECT_EQ(store->boolValue("prefs.fullSpeed"), true);

  prefs.setDefaultQuietSeconds(42);
  EXPECT_EQ(prefs.defaultQuietSeconds(), 40);
  EXPECT_EQ(store->integerValue("prefs.defaultQuietSeconds"), 40);
  prefs.setDefaultQuietSeconds(41);  // clamps to the same 40, still notifies
  EXPECT_EQ(quiet.count(), 2);
  prefs.setDefaultScanSeconds(75);
  EXPECT_EQ(prefs.defaultScanSeconds(), 60);
  EXPECT_EQ(store->integerValue("prefs.defaultScanSeconds"), 60);
  EXPECT_EQ(scan.count(), 1);

  QSignalSpy launch(&prefs, &AppPreferences::launchAtLoginChanged);
  QSignalSpy dock(&prefs, &AppPreferences::hideDockAtLoginChanged);
  QSignalSpy notify(&prefs, &AppPreferences::notifyFailuresChanged);
  prefs.setLaunchAtLogin(false);
  prefs.setHideDockAtLogin(false);
  prefs.setNotifyFailures(false);
  EXPECT_EQ(launch.count() + dock.count() + notify.count(), 3);
  AppPreferences reloaded(store);
  EXPECT_TRUE(reloaded.fullSpeed());
  EXPECT_FALSE(reloaded.launchAtLogin());
  EXPECT_FALSE(reloaded.hideDockAtLogin());
  EXPECT_FALSE(reloaded.notifyFailures());
  EXPECT_EQ(reloaded.defaultQuietSeconds(), 40);
}

TEST(AppPreferences, FullSpeedCompressionReadsTheStandardStore) {
  // The shared instance is made once per process, over the store that is
  // standard then; the test makes that store standard, and puts back the
  // store, the value and the shared setting it found.
  AppPreferences& shared = AppPreferences::shared();
  const std::shared_ptr<KeyValueStore> standard = shared.defaults();
  const std::shared_ptr<KeyValueStore> standardBefore = KeyValueStore::standard();
  const bool sharedBefore = shared.fullSpeed();
  const QVariant storedBefore = standard->value("prefs.fullSpeed");
  const auto restore = qScopeGuard([&] {
    shared.setFullSpeed(sharedBefore);
    standard->setValue("prefs.fullSpeed", storedBefore);
    KeyValueStore::setStandard(standardBefore);
  });
  KeyValueStore::setStandard(standard);
  shared.setFullSpeed(false);
  standard->remove("prefs.fullSpeed");
  EXPECT_FALSE(AppPreferences::fullSpeedCompression());

  // An instance over another store does not affect it.
  AppPreferences other(std::make_shared<MemoryStore>());
  other.setFullSpeed(true);
  EXPECT_FALSE(AppPreferences::fullSpeedCompression());

  shared.setFullSpeed(true);
  EXPECT_TRUE(AppPreferences::fullSpeedCompression());
  shared.setFullSpeed(false);
  EXPECT_FALSE(AppPreferences::fullSpeedCompression());
  standard->setValue("prefs.fullSpeed", "true");  // not a bool
  EXPECT_FALSE(AppPreferences::fullSpeedCompression());
}

}  // namespace
}  // namespace kestrune
