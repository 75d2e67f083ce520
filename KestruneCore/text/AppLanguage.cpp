/*
 * Keeps the interface language choice and persists it as "system", "zh" or "en" under
 * "app.language" in the standard KeyValueStore. It turns the choice into one English flag that
 * isEnglish reads from any thread under a mutex. The single instance reads the stored choice when
 * shared() first runs. After that, setChoice stores the new choice, writes the key and recomputes
 * the flag. The preferred-languages source can be replaced and sits under a second mutex.
 * refreshIsEnglish asks it for the list before taking the flag lock.
 */
#include "KestruneCore/text/AppLanguage.h"

#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {
namespace {

QMutex& flagLock() {
  static QMutex lock;
  return lock;
}
// Stays false, meaning Chinese, until the instance's constructor first computes it.
bool englishFlag = false;  // guarded by flagLock()

QMutex& sourceLock() {
  static QMutex lock;
  return lock;
}
std::function<QStringList()>& preferredLanguagesSource() {  // guarded by sourceLock()
  static std::function<QStringList()> source;
  return source;
}

QStringList preferredLanguages() {
  // The source is copied under the lock and called after the lock is released. So it runs
  // unlocked, and a concurrent replacement only waits for the copy. An empty function means the
  // system locale's UI languages are used.
  std::function<QStringList()> source;
  {
    QMutexLocker locker(&sourceLock());
    source = preferredLanguagesSource();
  }
  return source ? source() : QLocale::system().uiLanguages();
}

const QString kLanguageKey = QStringLiteral("app.language");

}  // namespace

QString rawValue(AppLanguage::Choice choice) {
  switch (choice) {
    case AppLanguage::Choice::system: return QStringLiteral("system");
    case AppLanguage::Choice::chinese: return QStringLiteral("zh");
    case AppLanguage::Choice::english: return QStringLiteral("en");
  }
  // Reached only by a value outside the three enumerators, which then gives an empty string.
  return {};
}

QString menuTitle(AppLanguage::Choice choice) {
  switch (choice) {
    case AppLanguage::Choice::system: return QStringLiteral("Auto");
    case AppLanguage::Choice::chinese: return QStringLiteral("中文");
    case AppLanguage::Choice::english: return QStringLiteral("English");
  }
  return {};
}

AppLanguage::AppLanguage() {
  // Only reads the store. The first choice is not written back.
  choice_ = choiceFromStored(KeyValueStore::standard()->value(kLanguageKey));
  refreshIsEnglish();
}

AppLanguage& AppLanguage::shared() {
  static AppLanguage instance;
  return instance;
}

void AppLanguage::setChoice(Choice choice) {
  // Compared before assigning, so the signal reports a real change only.
  const bool changed = choice != choice_;
  choice_ = choice;
  // Written on every call, even when the value is the same.
  KeyValueStore::standard()->setValue(kLanguageKey, rawValue(choice));
  refreshIsEnglish();
  if (changed) Q_EMIT choiceChanged(choice);
}

bool AppLanguage::isEnglish() {
  QMutexLocker locker(&flagLock());
  return englishFlag;
}

bool AppLanguage::englishFor(Choice choice, const QStringList& preferredLanguages) {
  switch (choice) {
    case Choice::english: return true;
    case Choice::chinese: return false;
    case Choice::system: break;
  }
  const QString first =
      preferredLanguages.isEmpty() ? QStringLiteral("zh") : preferredLanguages.first();
  // Case-sensitive: "ZH-TW" gives English.
  return !first.startsWith(QStringLiteral("zh"), Qt::CaseSensitive);
}

AppLanguage::Choice AppLanguage::choiceFromStored(const QVariant& stored) {
  // Only a string is accepted. A number or bool gives system, even one that could convert.
  if (stored.typeId() != QMetaType::QString) return Choice::system;
  return fromRawValue<Choice>(stored.toString()).value_or(Choice::system);
}

void AppLanguage::setPreferredLanguagesSource(std::function<QStringList()> source) {
  QMutexLocker locker(&sourceLock());
  preferredLanguagesSource() = std::move(source);
}

void AppLanguage::refreshIsEnglish() {
  // Computed before taking flagLock, so the source is never called while the flag is locked.
  const bool english = englishFor(choice_, preferredLanguages());
  QMutexLocker locker(&flagLock());
  englishFlag = english;
}

}  // namespace kestrune
