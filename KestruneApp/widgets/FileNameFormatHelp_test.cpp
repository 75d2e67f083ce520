#include "KestruneApp/widgets/FileNameFormatHelp.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

class FileNameFormatHelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    help.setProfile(OutputProfile::raw(CompressionSetting::defaultSetting()));
    help.setExample(QUrl::fromLocalFile(QStringLiteral("/clips/A001_C001.CRM")), date);
    QObject::connect(&help, &FileNameFormatHelp::formatEdited,
                     [this](const FileNameFormat& f) { edits.append(f.templateText()); });
  }
  void TearDown() override { ProductConfig::override(std::nullopt); }

  QPushButton* codeButton(const QString& code) {
    for (QPushButton* b : help.codeButtons()) {
      if (b->text() == code) return b;
    }
    return nullptr;
  }

  const QDateTime date{QDate(2026, 3, 9), QTime(10, 30)};
  FileNameFormatHelp help;
  QStringList edits;
};

TEST_F(FileNameFormatHelpTest, ListsEveryCodeWithWhatItGivesAlone) {
  const QList<FileNameFormat::Key> keys = FileNameFormat::keys();
  ASSERT_EQ(help.codeButtons().size(), keys.size());
  const QHash<QString, QString> expected = {{QStringLiteral("%o"), QStringLiteral("A001_C001")},
                                            {QStringLiteral("%L"), QStringLiteral("Light")},
                                            {QStringLiteral("%Y"), QStringLiteral("2026")},
                                            {QStringLiteral("%M"), QStringLiteral("03")},
                                            {QStringLiteral("%D"), QStringLiteral("09")},
                                            {QStringLiteral("%%"), QStringLiteral("%")}};
  for (int row = 0; row < keys.size(); ++row) {
    const QString& code = keys[row].code;
    // Shown literally ("%%" too), with its own expansion beside it.
    EXPECT_EQ(help.codeButtons()[row]->text(), code);
    EXPECT_FALSE(help.codeButtons()[row]->toolTip().isEmpty());
    EXPECT_EQ(help.exampleLabel(row)->text(), help.codeExample(code)) << code.toStdString();
    if (expected.contains(code)) {
      EXPECT_EQ(help.exampleLabel(row)->text(), expected[code]) << code.toStdString();
    }
  }
}

TEST_F(FileNameFormatHelpTest, ClickingACodeAppendsIt) {
  help.setFormat(FileNameFormat(QString()));
  // An empty template names the file as the default format does.
  EXPECT_EQ(help.resultLabel()->text(), QStringLiteral("A001_C001_Light.CRM"));
  const QString oExample = help.exampleLabel(0)->text();

  codeButton(QStringLiteral("%o"))->click();
  EXPECT_EQ(help.format().templateText(), QStringLiteral("%o"));
  codeButton(QStringLiteral("%o"))->click();
  EXPECT_EQ(help.format().templateText(), QStringLiteral("%o%o"));
  codeButton(QStringLiteral("%C"))->click();
  EXPECT_EQ(edits,
            (QStringList{QStringLiteral("%o"), QStringLiteral("%o%o"), QStringLiteral("%o%o%C")}));
  // The result row is the whole format at counter 1, with no collision suffix.
  EXPECT_EQ(help.resultLabel()->text(), QStringLiteral("A001_C001A001_C001001.CRM"));
  // The example cells do not follow the template.
  EXPECT_EQ(help.exampleLabel(0)->text(), oExample);
}

TEST_F(FileNameFormatHelpTest, ResultFollowsTheProfileAndSource) {
  help.setFormat(FileNameFormat(QStringLiteral("%o_%L%F")));
  help.setProfile(
      OutputProfile::raw({CompressionAmount::preset(Preset::strong), OutputResolution::original}));
  EXPECT_EQ(help.resultLabel()->text(), QStringLiteral("A001_C001_Strong.CRM"));
  help.setExample(QUrl::fromLocalFile(QStringLiteral("/x/<b>B.CRM")), date);
  EXPECT_EQ(help.resultLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(help.resultLabel()->text(), QStringLiteral("<b>B_Strong.CRM"));
}

}  // namespace
}  // namespace kestrune
