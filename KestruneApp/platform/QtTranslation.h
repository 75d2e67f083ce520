// Qt's own texts (its choosers' labels and buttons, its message boxes'
// buttons) in the application's language: Qt's Traditional Chinese
// translations, from the system's Qt translations folder (Debian's
// qt6-translations-l10n), installed while the application speaks Chinese and
// removed for English. Without the file Qt's texts stay English.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QTranslator;

namespace kestrune {

class AppLanguage;

class QtTranslation : public QObject {
  Q_OBJECT

 public:
  // Follows `language` from now on, until destroyed (which removes the
  // translator). Main thread. `folder` empty: Qt's translations folder.
  explicit QtTranslation(AppLanguage& language, QString folder = {}, QObject* parent = nullptr);
  ~QtTranslation() override;

  // Whether Qt's translator is installed now.
  bool isInstalled() const { return installed_; }

  // The translation file's base name: "qtbase_zh_TW".
  static QString fileName();

 private:
  void follow();

  QString folder_;
  std::unique_ptr<QTranslator> translator_;
  bool loaded_ = false;
  bool triedLoading_ = false;
  bool installed_ = false;
};

}  // namespace kestrune
