#include "KestruneApp/platform/QtTranslation.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTemporaryDir>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Two of Qt's own texts: a chooser's label and a standard button.
QString lookIn() { return QCoreApplication::translate("QFileDialog", "Look in:"); }
QString cancel() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }

// The labels a chooser shows as it is built.
QStringList chooserTexts() {
  QFileDialog chooser;
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  QStringList texts;
  for (const char* name : {"lookInLabel", "fileTypeLabel"})
    texts.append(chooser.findChild<QLabel*>(QLatin1String(name))->text());
  auto* buttons = chooser.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  texts.append(buttons->button(QDialogButtonBox::Cancel)->text());
  return texts;
}

class QtTranslationTest : public ::testing::Test {
 protected:
  ~QtTranslationTest() override { testing::useLanguage(AppLanguage::Choice::english); }
};

// Installed with Chinese, removed with English, following each change.
TEST_F(QtTranslationTest, QtsOwnTextsFollowTheLanguage) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  ASSERT_TRUE(QFileInfo::exists(folder + u'/' + QtTranslation::fileName() + ".qm"))
      << "Qt's translations are missing: install qt6-translations-l10n (scripts/setup.sh)";
  const QStringList english{QStringLiteral("Look in:"), QStringLiteral("Files of type:"),
                            QStringLiteral("Cancel")};
  ASSERT_EQ(chooserTexts(), english);

  testing::useLanguage(AppLanguage::Choice::chinese);
  QtTranslation translation(AppLanguage::shared());
  EXPECT_TRUE(translation.isInstalled());
  const QStringList chinese = chooserTexts();
  for (int i = 0; i < english.size(); ++i) {
    EXPECT_NE(chinese[i], english[i]);
    EXPECT_FALSE(chinese[i].isEmpty());
  }
  EXPECT_EQ(chinese[0], lookIn());
  EXPECT_EQ(chinese[2], cancel());

  testing::useLanguage(AppLanguage::Choice::english);
  EXPECT_FALSE(translation.isInstalled());
  EXPECT_EQ(chooserTexts(), english);

  testing::useLanguage(AppLanguage::Choice::chinese);
  EXPECT_TRUE(translation.isInstalled());
  EXPECT_EQ(chooserTexts(), chinese);
}

// Gone with its owner (the application's shell): nothing stays installed.
TEST_F(QtTranslationTest, RemovedWhenDestroyed) {
  testing::useLanguage(AppLanguage::Choice::chinese);
  {
    QtTranslation translation(AppLanguage::shared());
    ASSERT_TRUE(translation.isInstalled());
  }
  EXPECT_EQ(lookIn(), QStringLiteral("Look in:"));
}

// Without the file (the package not installed) Qt's texts stay English and
// the language still changes.
TEST_F(QtTranslationTest, MissingFileLeavesQtsEnglish) {
  QTemporaryDir empty;
  testing::useLanguage(AppLanguage::Choice::chinese);
  QtTranslation translation(AppLanguage::shared(), empty.path());
  EXPECT_FALSE(translation.isInstalled());
  EXPECT_EQ(lookIn(), QStringLiteral("Look in:"));
  EXPECT_EQ(cancel(), QStringLiteral("Cancel"));
  testing::useLanguage(AppLanguage::Choice::english);
  testing::useLanguage(AppLanguage::Choice::chinese);
  EXPECT_FALSE(translation.isInstalled());
  EXPECT_FALSE(AppLanguage::isEnglish());
}

}  // namespace
}  // namespace kestrune
