// The user defaults: one small typed key-value store behind one interface. A
// value keeps its type (a bool stays a bool, an integer an integer, a double a
// double, a string a string; lists, maps and data as stored), so readers can
// tell a missing value from a wrong-typed one.
#pragma once

#include <memory>
#include <optional>

#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace kestrune {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // The stored value, or an invalid QVariant when the key is absent.
  virtual QVariant value(const QString& key) const = 0;
  // Stores a bool, an integer (any width, kept as qint64), a double, a string,
  // data, or a list or map of these. An invalid or unsupported value removes
  // the key.
  virtual void setValue(const QString& key, const QVariant& value) = 0;
  virtual void remove(const QString& key) = 0;

  // Changes between these two are persisted once, at the outermost end.
  virtual void beginBatch() {}
  virtual void endBatch() {}

  bool contains(const QString& key) const { return value(key).isValid(); }

  // Strict reads: a value only when one of that type is stored.
  std::optional<bool> boolValue(const QString& key) const;
  std::optional<qint64> integerValue(const QString& key) const;
  std::optional<double> doubleValue(const QString& key) const;
  std::optional<QString> stringValue(const QString& key) const;

  // Lenient reads in the manner of user defaults: a number, or a string that
  // starts like one, counts; anything else reads false or 0.
  bool coercedBool(const QString& key) const;
  qint64 coercedInteger(const QString& key) const;

  // The process-wide store that preferences and the language read. Created on
  // first use as the JSON file under the application's config folder, unless
  // replaced before (tests point it at a MemoryStore).
  static std::shared_ptr<KeyValueStore> standard();
  static void setStandard(std::shared_ptr<KeyValueStore> store);

  // The stored form of a value: integers widened to qint64, floats to double,
  // string lists to lists; nullopt for what a store cannot hold.
  static std::optional<QVariant> normalized(const QVariant& value);
};

// Groups a run of changes into one write.
class StoreBatch {
 public:
  explicit StoreBatch(KeyValueStore& store) : store_(store) { store_.beginBatch(); }
  ~StoreBatch() { store_.endBatch(); }
  StoreBatch(const StoreBatch&) = delete;
  StoreBatch& operator=(const StoreBatch&) = delete;

 private:
  KeyValueStore& store_;
};

// A store that lives in memory only.
class MemoryStore final : public KeyValueStore {
 public:
  MemoryStore() = default;
  explicit MemoryStore(const QVariantMap& initial);

  QVariant value(const QString& key) const override;
  void setValue(const QString& key, const QVariant& value) override;
  void remove(const QString& key) override;

  QVariantMap snapshot() const;

 private:
  mutable QMutex mutex_;
  QVariantMap values_;
};

// A store kept in one JSON file, rewritten atomically after each change (or
// batch). Integers and doubles stay apart in the file ("2" against "2.0");
// data is written as {"$data": base64}. A file that cannot be read leaves the
// store empty and is moved aside, never overwritten, before the first write.
class JsonFileStore final : public KeyValueStore {
 public:
  explicit JsonFileStore(QString path);

  QVariant value(const QString& key) const override;
  void setValue(const QString& key, const QVariant& value) override;
  void remove(const QString& key) override;
  void beginBatch() override;
  void endBatch() override;

  QString path() const { return path_; }
  // Empty after a successful read and every successful write.
  QString lastError() const;

  // defaults.json in the application's folder under the XDG config home
  // (Kestrune/Vantoc there when the application has no name yet).
  static QString defaultPath();

  // The largest file read; a bigger one counts as unreadable.
  static constexpr qint64 maxFileBytes = 16 * 1024 * 1024;

 private:
  void load();
  void persistLocked();

  const QString path_;
  mutable QMutex mutex_;
  QVariantMap values_;
  int batchDepth_ = 0;
  bool dirty_ = false;
  bool unreadableFile_ = false;  // an existing file that must be kept aside
  QString lastError_;
};

}  // namespace kestrune
