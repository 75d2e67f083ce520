#include "KestruneApp/platform/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QtDebug>

#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {

QtTranslation::QtTranslation(AppLanguage& language, QString folder, QObject* parent)
    : QObject(parent),
      folder_(folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath)
                               : std::move(folder)),
      translator_(std::make_unique<QTranslator>()) {
  // Before the windows hear of the change: a chooser built for the new
  // language reads Qt's texts as it is built.
  connect(&language, &AppLanguage::choiceChanged, this, &QtTranslation::follow);
  follow();
}

QtTranslation::~QtTranslation() {
  if (installed_) QCoreApplication::removeTranslator(translator_.get());
}

QString QtTranslation::fileName() { return QStringLiteral("qtbase_zh_TW"); }

void QtTranslation::follow() {
  const bool chinese = !AppLanguage::isEnglish();
  if (chinese && !triedLoading_) {
    // Loaded once; a missing or damaged file leaves Qt's English.
    triedLoading_ = true;
    loaded_ = translator_->load(fileName(), folder_);
    if (!loaded_)
      qInfo().noquote() << "Qt's own texts stay English: no" << fileName() << "in" << folder_;
  }
  const bool wanted = chinese && loaded_;
  if (wanted == installed_) return;
  // Either posts a language change to every widget; Qt's own widgets
  // translate themselves again.
  installed_ = wanted ? QCoreApplication::installTranslator(translator_.get())
                      : !QCoreApplication::removeTranslator(translator_.get());
}

}  // namespace kestrune
