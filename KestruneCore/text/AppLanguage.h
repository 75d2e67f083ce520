// The interface language: automatic, Chinese or English, kept in the user
// defaults and turned into one process-wide English flag that tr() reads.
#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "KestruneCore/settings/RawEnum.h"

namespace kestrune {

class AppLanguage : public QObject {
  Q_OBJECT

 public:
  enum class Choice { system, chinese, english };

  // The one instance, created on first use from the stored "app.language".
  static AppLanguage& shared();

  Choice choice() const { return choice_; }
  // Main thread. Stores the choice, writes "app.language" and re-decides the
  // language on every set; observers hear only of a real change.
  void setChoice(Choice choice);

  // The current English flag; any thread. False until shared() first runs.
  static bool isEnglish();

  // The language rule on its own: English, Chinese, or for `system` English
  // unless the first preferred language begins with "zh" (no entry: Chinese).
  static bool englishFor(Choice choice, const QStringList& preferredLanguages);
  // The stored value's choice: "system", "zh", "en"; anything else is system.
  static Choice choiceFromStored(const QVariant& stored);

  // Where the user's preferred languages come from (the system locale's UI
  // languages unless replaced, as tests do).
  static void setPreferredLanguagesSource(std::function<QStringList()> source);

 Q_SIGNALS:
  void choiceChanged(kestrune::AppLanguage::Choice choice);

 private:
  AppLanguage();
  void refreshIsEnglish();

  Choice choice_ = Choice::system;
};

template <>
struct EnumCases<AppLanguage::Choice> {
  static constexpr std::array values{AppLanguage::Choice::system, AppLanguage::Choice::chinese,
                                     AppLanguage::Choice::english};
};
QString rawValue(AppLanguage::Choice choice);   // "system", "zh", "en"
QString menuTitle(AppLanguage::Choice choice);  // "Auto", "中文", "English"

}  // namespace kestrune
