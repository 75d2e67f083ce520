/*
 * Tests the typed key-value stores: strict and lenient reads on a MemoryStore, the normalization
 * setValue applies, the JSON file store's round trip and batching, its handling of unreadable, odd
 * and unwritable files, and the process-wide standard store. Each file test works in its own
 * QTemporaryDir, so no case touches the user's configuration.
 */
#include "KestruneCore/settings/KeyValueStore.h"

#include <limits>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "KestruneCore/TestSupport_testonly.h"

namespace kestrune {
namespace {

// Returns the whole file, or an empty array when it cannot be opened, so a missing file compares
// equal to empty bytes.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates or truncates the file; a failed open makes the ASSERT return from this helper only, and
// the calling test goes on, marked failed.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Every kind of value a store holds, as it is stored.
const QVariantMap kTyped{
    {"bool", true},
    {"int", qint64(42)},
    {"whole double", 2.0},
    {"double", 0.1},
    {"big", qint64(std::numeric_limits<qint64>::min())},
    {"string", QString::fromUtf8("片段 \"quoted\" \\ /")},
    {"empty", QString()},
    {"data", QByteArray("\x00\x01\xff", 3)},
    {"list", QVariantList{qint64(1), 1.5, QString("x"), false}},
    {"map", QVariantMap{{"a", qint64(1)}, {"b", QVariantList{}}}},
};

// Strict reads never convert: an integer is not a bool and a whole double is not an integer, so
// each getter yields nullopt unless the stored type matches.
TEST(KeyValueStore, StrictAndLenientReads) {
  MemoryStore store(kTyped);
  EXPECT_EQ(store.boolValue("bool"), true);
  EXPECT_EQ(store.boolValue("int"), std::nullopt);
  EXPECT_EQ(store.integerValue("int"), 42);
  EXPECT_EQ(store.integerValue("whole double"), std::nullopt);
  EXPECT_EQ(store.doubleValue("whole double"), 2.0);
  EXPECT_EQ(store.stringValue("int"), std::nullopt);
  EXPECT_EQ(store.stringValue("empty"), QString());
  EXPECT_EQ(store.boolValue("absent"), std::nullopt);

  struct Case {
    QVariant value;
    bool truth;
    qint64 integer;
  };
  // Each row holds a stored value, the lenient bool and the lenient integer. Doubles truncate
  // toward zero (2.9 gives 2, -2.9 gives -2) and saturate (1e300 gives the qint64 maximum); NaN is
  // true yet reads 0. Strings count by their leading characters: "007" gives 7, "  -12abc" gives
  // -12, while "YES" is true but 0. Lists and byte arrays read false and 0.
  const Case cases[] = {
      {true, true, 1},
      {false, false, 0},
      {qint64(0), false, 0},
      {qint64(-3), true, -3},
      {2.9, true, 2},
      {-2.9, true, -2},
      {std::numeric_limits<double>::quiet_NaN(), true, 0},
      {1e300, true, std::numeric_limits<qint64>::max()},
      {"YES", true, 0},
      {" true", true, 0},
      {"no", false, 0},
      {"0", false, 0},
      {"007", true, 7},
      {"  -12abc", true, -12},
      {"99999999999999999999", true, std::numeric_limits<qint64>::max()},
      {"", false, 0},
      {QVariantList{true}, false, 0},
      {QByteArray("1"), false, 0},
  };
  for (const auto& c : cases) {
    MemoryStore s;
    s.setValue("k", c.value);
    EXPECT_EQ(s.coercedBool("k"), c.truth) << c.value.toString().toStdString();
    EXPECT_EQ(s.coercedInteger("k"), c.integer) << c.value.toString().toStdString();
  }
  EXPECT_FALSE(MemoryStore().coercedBool("absent"));
  EXPECT_EQ(MemoryStore().coercedInteger("absent"), 0);
}

// setValue stores the normalized form: int and uint widen to LongLong, a quint64 too large for
// qint64 becomes a Double, a float a double, a string list a variant list, and a value with no
// stored form or an invalid QVariant removes the key.
TEST(KeyValueStore, NormalizesWhatItStores) {
  MemoryStore store;
  store.setValue("int", 7);
  store.setValue("uint", 7u);
  store.setValue("huge", std::numeric_limits<quint64>::max());
  store.setValue("float", 0.5f);
  store.setValue("list", QStringList{"a", "b"});
  store.setValue("date", QDateTime::currentDateTime());  // not storable: removes
  EXPECT_EQ(store.value("int").typeId(), QMetaType::LongLong);
  EXPECT_EQ(store.value("uint").typeId(), QMetaType::LongLong);
  EXPECT_EQ(store.value("huge").typeId(), QMetaType::Double);
  EXPECT_EQ(store.value("float"), QVariant(0.5));
  EXPECT_EQ(store.value("list"), QVariant(QVariantList{"a", "b"}));
  EXPECT_FALSE(store.contains("date"));
  store.setValue("int", QVariant());
  EXPECT_FALSE(store.contains("int"));
}

TEST(JsonFileStore, KeepsTypesAcrossARestart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("config/kestrune/defaults.json");
  {
    JsonFileStore store(path);
    // Without a batch every setValue rewrites the file; the inner scope destroys this store before
    // the file is reopened.
    for (auto it = kTyped.begin(); it != kTyped.end(); ++it) store.setValue(it.key(), it.value());
    EXPECT_TRUE(store.lastError().isEmpty());
  }
  JsonFileStore reopened(path);
  for (auto it = kTyped.begin(); it != kTyped.end(); ++it) {
    const QVariant v = reopened.value(it.key());
    // Both the type id and the value must survive, which keeps 2.0 a double and 42 an integer
    // after a restart.
    EXPECT_EQ(v.typeId(), it.value().typeId()) << it.key().toStdString();
    EXPECT_EQ(v, it.value()) << it.key().toStdString();
  }
  EXPECT_EQ(reopened.integerValue("int"), 42);
  EXPECT_EQ(reopened.doubleValue("whole double"), 2.0);
  reopened.remove("int");
  // A temporary store on the same path rereads the file, so this shows the removal was written at
  // once.
  EXPECT_FALSE(JsonFileStore(path).contains("int"));
}

TEST(JsonFileStore, BatchesWriteOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("defaults.json");
  JsonFileStore store(path);
  {
    StoreBatch batch(store);
    store.setValue("a", 1);
    store.setValue("b", true);
    EXPECT_FALSE(QFile::exists(path));  // nothing written until the batch ends
  }
  EXPECT_TRUE(QFile::exists(path));
  JsonFileStore reopened(path);
  EXPECT_EQ(reopened.integerValue("a"), 1);
  EXPECT_EQ(reopened.boolValue("b"), true);
}

TEST(JsonFileStore, UnreadableFileIsMovedAsideNeverOverwritten) {
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  // Three kinds of bad file: broken JSON, JSON whose top level is not an object, and bytes that
  // are not text.
  const Case cases[] = {
      {"not JSON", "{\"a\": tru"},
      {"not an object", "[1, 2]"},
      {"binary", QByteArray("\xff\xfe\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("defaults.json");
    writeAll(path, c.bytes);
    JsonFileStore store(path);
    EXPECT_FALSE(store.contains("a")) << c.what;
    EXPECT_FALSE(store.lastError().isEmpty()) << c.what;
    EXPECT_EQ(readAll(path), c.bytes) << c.what;  // reading changes nothing
    // The first write moves the old file aside under a name matching defaults.json.unreadable-*
    // before writing the new one, so exactly one such file must hold the original bytes.
    store.setValue("a", 1);
    const QStringList aside =
        QDir(dir.path()).entryList({"defaults.json.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << c.what;
    EXPECT_EQ(readAll(dir.filePath(aside.first())), c.bytes) << c.what;
    EXPECT_EQ(JsonFileStore(path).integerValue("a"), 1) << c.what;
  }
}

TEST(JsonFileStore, ToleratesOddButValidFiles) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("defaults.json");
  // Nesting far deeper than any setting is dropped rather than followed.
  QByteArray deep = "{\"deep\":";
  for (int i = 0; i < 100000; ++i) deep += '[';
  for (int i = 0; i < 100000; ++i) deep += ']';
  // Beside the deep value: a null, which the store does not keep, and a whole number too large for
  // qint64, which reads back as a double rather than spoiling the file.
  deep += ",\"null\":null,\"u\":18446744073709551615,\"ok\":true}";
  writeAll(path, deep);
  JsonFileStore store(path);
  EXPECT_EQ(store.boolValue("ok"), true);
  EXPECT_FALSE(store.contains("null"));
  EXPECT_EQ(store.doubleValue("u"), 18446744073709551615.0);
  EXPECT_TRUE(store.contains("deep"));
}

TEST(JsonFileStore, WriteFailureKeepsValuesInMemory) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString blocker = dir.filePath("blocker");
  writeAll(blocker, "x");
  // The path's parent is a regular file, so no folder can be made and every write fails.
  JsonFileStore store(blocker + "/defaults.json");  // its folder cannot be made
  store.setValue("a", 1);
  EXPECT_EQ(store.integerValue("a"), 1);
  EXPECT_FALSE(store.lastError().isEmpty());
  EXPECT_EQ(readAll(blocker), "x");
}

TEST(KeyValueStore, StandardStoreIsAFileUnderTheConfigHome) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const testing::ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", home.path().toUtf8());
  // With no application name set in this test process, defaultPath falls back to the fixed
  // organization and application folders under XDG_CONFIG_HOME.
  EXPECT_EQ(JsonFileStore::defaultPath(), home.filePath("Kestrune/Vantoc/defaults.json"));

  // Unset, the standard store is made at the next use; the test's store is
  // put back before the config home, so no later use writes the user's file.
  const testing::ScopedStandardStore unset(nullptr);
  // This first use of standard() creates the file store at defaultPath inside the temporary home,
  // and the value is written there at once.
  KeyValueStore::standard()->setValue("prefs.fullSpeed", true);
  EXPECT_EQ(
      JsonFileStore(home.filePath("Kestrune/Vantoc/defaults.json")).boolValue("prefs.fullSpeed"),
      true);

  const QString organization = QCoreApplication::organizationName();
  const QString application = QCoreApplication::applicationName();
  QCoreApplication::setOrganizationName("Kestrune");
  // With names set, the application name is used exactly as given, lower case included.
  QCoreApplication::setApplicationName("vantoc");
  EXPECT_EQ(JsonFileStore::defaultPath(), home.filePath("Kestrune/vantoc/defaults.json"));
  QCoreApplication::setApplicationName(application);
  QCoreApplication::setOrganizationName(organization);
}

TEST(KeyValueStore, StandardStoreCanBeReplaced) {
  auto memory = std::make_shared<MemoryStore>();
  // The replacement lasts until this scope ends, and standard() hands out the same shared object
  // rather than another store.
  const testing::ScopedStandardStore standard(memory);
  EXPECT_EQ(KeyValueStore::standard(), memory);
  KeyValueStore::standard()->setValue("x", true);
  EXPECT_EQ(memory->boolValue("x"), true);
}

}  // namespace
}  // namespace kestrune
