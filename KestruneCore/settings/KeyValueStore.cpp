/*
 * Keeps settings as a map from key to a few value types and, in JsonFileStore, mirrors that map in
 * a JSON file. Every value passes through normalized first, which turns integers into qlonglong,
 * floats into double, and string lists and hashes into lists and maps, and drops any other type.
 * toJson and fromJson carry that set to and from JSON, storing a byte array as an object whose
 * single $data key holds base64. JsonFileStore reads the file once when built and rewrites it
 * whole after each change, or once at the end of an outermost batch. standard() hands out one
 * process-wide store, created lazily under a mutex.
 */
#include "KestruneCore/settings/KeyValueStore.h"

#include <cmath>
#include <limits>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "KestruneCore/text/NumberText.h"

namespace kestrune {
namespace {

using json = nlohmann::json;

// Deeper nesting than this is dropped when a file is read, so a hostile file
// cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// An object with this key alone, holding a string, is read back as a QByteArray, so a map saved in
// that shape also comes back as bytes.
const QString kDataKey = QStringLiteral("$data");

// Requiring the same type as well means a value stored again with another type is written out,
// even if == alone would call the two equal.
bool sameValue(const QVariant& a, const QVariant& b) { return a.typeId() == b.typeId() && a == b; }

// Returns nullopt for a type outside the normalized set or past kMaxDepth. Lists and maps drop
// such entries instead of failing, so they vanish from the file without notice.
std::optional<json> toJson(const QVariant& v, int depth = 0) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (v.typeId()) {
    case QMetaType::Bool: return json(v.toBool());
    case QMetaType::LongLong: return json(static_cast<std::int64_t>(v.toLongLong()));
    case QMetaType::Double: return json(v.toDouble());
    case QMetaType::QString: return json(v.toString().toStdString());
    case QMetaType::QByteArray:
      return json::object({{kDataKey.toStdString(), v.toByteArray().toBase64().toStdString()}});
    case QMetaType::QVariantList: {
      json array = json::array();
      for (const QVariant& item : v.toList()) {
        if (auto j = toJson(item, depth + 1)) array.push_back(std::move(*j));
      }
      return array;
    }
    case QMetaType::QVariantMap: {
      json object = json::object();
      const QVariantMap map = v.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (auto j = toJson(it.value(), depth + 1)) object[it.key().toStdString()] = std::move(*j);
      }
      return object;
    }
    default: return std::nullopt;
  }
}

// Returns an invalid QVariant for JSON null and past kMaxDepth, and callers skip invalid results,
// so nulls inside arrays and objects are dropped.
QVariant fromJson(const json& j, int depth = 0) {
  if (depth > kMaxDepth) return {};
  switch (j.type()) {
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return static_cast<qlonglong>(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      // Unsigned values above qint64's maximum become double, the same rule normalized applies, so
      // a value read back has the type it had when it was set.
      const std::uint64_t u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        return static_cast<qlonglong>(u);
      }
      return static_cast<double>(u);
    }
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::string: return QString::fromStdString(j.get<std::string>());
    case json::value_t::array: {
      QVariantList list;
      for (const json& item : j) {
        QVariant v = fromJson(item, depth + 1);
        if (v.isValid()) list.append(std::move(v));
      }
      return list;
    }
    case json::value_t::object: {
      if (j.size() == 1 && j.contains(kDataKey.toStdString()) &&
          j.at(kDataKey.toStdString()).is_string()) {
        const std::string& text = j.at(kDataKey.toStdString()).get_ref<const std::string&>();
        return QByteArray::fromBase64(QByteArray::fromStdString(text));
      }
      QVariantMap map;
      for (auto it = j.begin(); it != j.end(); ++it) {
        QVariant v = fromJson(it.value(), depth + 1);
        if (v.isValid()) map.insert(QString::fromStdString(it.key()), std::move(v));
      }
      return map;
    }
    default: return {};
  }
}

// NSString-style integer reading: leading blanks, a sign, then digits up to
// the first non-digit; saturates on overflow.
qint64 leadingInteger(const QString& text) {
  // Example: "  -42abc" gives -42 and empty text gives 0. The check stops before value*10+digit
  // passes the maximum; a negative number at the limit also saturates, so "-9223372036854775808"
  // still gives the minimum.
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  qint64 value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i].unicode() - u'0';
    if (value > (std::numeric_limits<qint64>::max() - digit) / 10) {
      return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// NSString-style truth: after blanks, a sign and leading zeros, "Y", "y",
// "T", "t" or a digit 1-9.
bool leadingTruth(const QString& text) {
  // Examples: " 007" and "yes" are true; "0", "-0", "no" and blank text are false, since only the
  // first character after the zeros decides.
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  while (i < text.size() && text[i] == u'0') ++i;
  if (i == text.size()) return false;
  const QChar c = text[i];
  return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

QMutex& standardLock() {
  static QMutex lock;
  return lock;
}
std::shared_ptr<KeyValueStore>& standardStore() {  // guarded by standardLock()
  static std::shared_ptr<KeyValueStore> store;
  return store;
}

}  // namespace

// Integer kinds become qlonglong, unsigned ones above qint64's maximum become double, and any type
// not listed gives nullopt. Inside lists and maps, an unsupported item is left out rather than
// failing the whole value.
std::optional<QVariant> KeyValueStore::normalized(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::QString:
    case QMetaType::QByteArray: return value;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar: return QVariant(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::UChar:
    case QMetaType::ULongLong: {
      const qulonglong u = value.toULongLong();
      if (u <= static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
        return QVariant(static_cast<qlonglong>(u));
      }
      return QVariant(static_cast<double>(u));
    }
    case QMetaType::Float:
    case QMetaType::Double: return QVariant(value.toDouble());
    case QMetaType::QStringList: {
      QVariantList list;
      for (const QString& s : value.toStringList()) list.append(s);
      return list;
    }
    case QMetaType::QVariantList: {
      QVariantList list;
      for (const QVariant& item : value.toList()) {
        if (auto n = normalized(item)) list.append(*n);
      }
      return list;
    }
    case QMetaType::QVariantMap:
    // A hash becomes a map, so a stored value never reports QVariantHash.
    case QMetaType::QVariantHash: {
      QVariantMap map;
      if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap in = value.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) {
          if (auto n = normalized(it.value())) map.insert(it.key(), *n);
        }
      } else {
        const QVariantHash in = value.toHash();
        for (auto it = in.begin(); it != in.end(); ++it) {
          if (auto n = normalized(it.value())) map.insert(it.key(), *n);
        }
      }
      return map;
    }
    default: return std::nullopt;
  }
}

// The typed getters return nullopt both for a missing key and for a stored value of another type;
// an integer is not returned as a double.
std::optional<bool> KeyValueStore::boolValue(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

std::optional<qint64> KeyValueStore::integerValue(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::LongLong) return std::nullopt;
  return v.toLongLong();
}

std::optional<double> KeyValueStore::doubleValue(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::Double) return std::nullopt;
  return v.toDouble();
}

std::optional<QString> KeyValueStore::stringValue(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

// Lists, maps, byte arrays and missing keys are false; strings are read the NSString way by
// leadingTruth.
bool KeyValueStore::coercedBool(const QString& key) const {
  const QVariant v = value(key);
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::LongLong: return v.toLongLong() != 0;
    case QMetaType::Double: return v.toDouble() != 0.0;
    case QMetaType::QString: return leadingTruth(v.toString());
    default: return false;
  }
}

// Doubles go through saturatingInt64 and strings through leadingInteger; other types and missing
// keys give 0.
qint64 KeyValueStore::coercedInteger(const QString& key) const {
  const QVariant v = value(key);
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? 1 : 0;
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::Double: return saturatingInt64(v.toDouble());
    case QMetaType::QString: return leadingInteger(v.toString());
    default: return 0;
  }
}

// Built on first call: a JsonFileStore at defaultPath, or a MemoryStore when no folder can be
// found. Callers hold their own shared_ptr, so a store replaced by setStandard lives on for them.
std::shared_ptr<KeyValueStore> KeyValueStore::standard() {
  QMutexLocker locker(&standardLock());
  auto& store = standardStore();
  if (!store) {
    const QString path = JsonFileStore::defaultPath();
    if (path.isEmpty()) {
      qWarning("kestrune: no config folder; settings are kept in memory only");
      store = std::make_shared<MemoryStore>();
    } else {
      store = std::make_shared<JsonFileStore>(path);
    }
  }
  return store;
}

// Passing null makes the next standard() call build a fresh default store.
void KeyValueStore::setStandard(std::shared_ptr<KeyValueStore> store) {
  QMutexLocker locker(&standardLock());
  standardStore() = std::move(store);
}

// Initial values pass through normalized like later ones, so unsupported types are dropped here
// too.
MemoryStore::MemoryStore(const QVariantMap& initial) {
  for (auto it = initial.begin(); it != initial.end(); ++it) {
    if (auto n = normalized(it.value())) values_.insert(it.key(), *n);
  }
}

QVariant MemoryStore::value(const QString& key) const {
  QMutexLocker locker(&mutex_);
  return values_.value(key);
}

// Normalization runs before the lock is taken; a value of an unsupported type removes the key
// instead of being stored.
void MemoryStore::setValue(const QString& key, const QVariant& value) {
  const auto n = normalized(value);
  QMutexLocker locker(&mutex_);
  if (n) {
    values_.insert(key, *n);
  } else {
    values_.remove(key);
  }
}

void MemoryStore::remove(const QString& key) {
  QMutexLocker locker(&mutex_);
  values_.remove(key);
}

QVariantMap MemoryStore::snapshot() const {
  QMutexLocker locker(&mutex_);
  return values_;
}

JsonFileStore::JsonFileStore(QString path) : path_(std::move(path)) { load(); }

// Returns an empty string when no writable config location exists, which makes standard() fall
// back to memory.
QString JsonFileStore::defaultPath() {
  QString folder;
  if (!QCoreApplication::applicationName().isEmpty()) {
    folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  } else {
    // Without an application name the application folder would be the
    // shared config folder itself; use ours.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!base.isEmpty()) folder = base + QStringLiteral("/Kestrune/Vantoc");
  }
  return folder.isEmpty() ? QString() : folder + QStringLiteral("/defaults.json");
}

// A missing file is not an error and leaves the map empty. Reading maxFileBytes + 1 bytes catches
// a file that grew after the size check. Any failure marks the file unreadable, so the next write
// moves it aside instead of overwriting it.
void JsonFileStore::load() {
  QFile file(path_);
  if (!file.exists()) return;
  auto unreadable = [&](const QString& why) {
    unreadableFile_ = true;
    lastError_ = why;
    qWarning("kestrune: settings file %s unreadable (%s); starting from defaults",
             qUtf8Printable(path_), qUtf8Printable(why));
  };
  if (file.size() > maxFileBytes) return unreadable(QStringLiteral("too large"));
  if (!file.open(QIODevice::ReadOnly)) return unreadable(file.errorString());
  const QByteArray bytes = file.read(maxFileBytes + 1);
  if (bytes.size() > maxFileBytes) return unreadable(QStringLiteral("too large"));
  // The last argument turns parse errors into a discarded value instead of an exception.
  const json document = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return unreadable(QStringLiteral("not a JSON object"));
  }
  const QVariant all = fromJson(document);
  values_ = all.toMap();
}

QVariant JsonFileStore::value(const QString& key) const {
  QMutexLocker locker(&mutex_);
  return values_.value(key);
}

// Nothing is written when the key is absent and the value unsupported, or when the stored value is
// already the same with the same type. Otherwise the change is marked dirty and saved at once
// unless a batch is open.
void JsonFileStore::setValue(const QString& key, const QVariant& value) {
  const auto n = normalized(value);
  QMutexLocker locker(&mutex_);
  if (!n) {
    if (values_.remove(key) == 0) return;
  } else {
    const auto it = values_.constFind(key);
    if (it != values_.constEnd() && sameValue(*it, *n)) return;
    values_.insert(key, *n);
  }
  dirty_ = true;
  if (batchDepth_ == 0) persistLocked();
}

void JsonFileStore::remove(const QString& key) {
  QMutexLocker locker(&mutex_);
  if (values_.remove(key) == 0) return;
  dirty_ = true;
  if (batchDepth_ == 0) persistLocked();
}

// Batches nest: only the endBatch that brings the depth back to zero writes, and only if something
// changed.
void JsonFileStore::beginBatch() {
  QMutexLocker locker(&mutex_);
  ++batchDepth_;
}

void JsonFileStore::endBatch() {
  QMutexLocker locker(&mutex_);
  // Extra endBatch calls stay at zero; one made at depth zero retries a write that failed earlier
  // and left dirty_ set.
  if (batchDepth_ > 0) --batchDepth_;
  if (batchDepth_ == 0 && dirty_) persistLocked();
}

QString JsonFileStore::lastError() const {
  QMutexLocker locker(&mutex_);
  return lastError_;
}

// Callers hold mutex_. On any failure dirty_ stays set and lastError_ says why, so a later
// endBatch or change tries again.
void JsonFileStore::persistLocked() {
  const QFileInfo info(path_);
  if (!QDir().mkpath(info.absolutePath())) {
    lastError_ = QStringLiteral("cannot create %1").arg(info.absolutePath());
    return;
  }
  if (unreadableFile_) {
    // Keep the file we could not read for the user to recover by hand.
    const QString aside =
        path_ + QStringLiteral(".unreadable-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // If the rename fails, nothing is written and unreadableFile_ stays set, so the unreadable
    // file is never overwritten.
    if (QFile::exists(path_) && !QFile::rename(path_, aside)) {
      lastError_ = QStringLiteral("cannot move the unreadable settings file aside");
      return;
    }
    unreadableFile_ = false;
  }
  // A QVariantMap at depth zero always yields an object from toJson. Invalid UTF-8 in strings is
  // replaced rather than throwing.
  const std::string text =
      toJson(QVariant(values_))->dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // leaves the old file in place.
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    lastError_ = file.errorString();
    qWarning("kestrune: cannot write settings file %s: %s", qUtf8Printable(path_),
             qUtf8Printable(lastError_));
    return;
  }
  dirty_ = false;
  lastError_.clear();
}

}  // namespace kestrune
