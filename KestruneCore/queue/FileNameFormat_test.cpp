#include "KestruneCore/queue/FileNameFormat.h"

#include <gtest/gtest.h>

#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {
namespace {

const QDateTime kDate(QDate(2026, 3, 9), QTime(12, 0));
const QUrl kSource = QUrl::fromLocalFile("/clips/A001C002.CRM");

OutputProfile lightProfile() {
  return OutputProfile::raw({CompressionAmount::preset(Preset::light), OutputResolution::original});
}

TEST(FileNameFormat, FileNames) {
  struct Case {
    const char* templateText;
    const char* fileName;
  };
  const Case cases[] = {
      {"%o_%L%F", "A001C002_Light.CRM"},
      {"%o-%C", "A001C002-007.CRM"},
      {"%Y%M%D_%o", "20260309_A001C002.CRM"},
      {"%2Y%1Y", "26.CRM"},
      {"%4Y%3Y", "20.CRM"},
      {"%O", "A001C002.CRM"},      // the extension is not doubled
      {"%o.crm", "A001C002.crm"},  // a name already ending in it keeps its spelling
      {"", "A001C002_Light.CRM"},
      {"   \t ", "A001C002_Light.CRM"},  // blank acts as the default
      {"%R", "A001C002.CRM"},            // expands to nothing: the base name
      {"  %R  ", "A001C002.CRM"},
      {"a/b:c", "a-b-c.CRM"},
      {"100%", "100%.CRM"},           // a trailing "%" stays
      {"%x%5Y%0%%", "%x%5Y%0%.CRM"},  // unknown codes stay as written; "%%" is one "%"
      {" %o ", "A001C002.CRM"},
      {"%o\n", "A001C002\n.CRM"},  // only spaces and tabs are trimmed
      {"%B%R%L", "Light.CRM"},
      {".CRM", "A001C002.CRM"},
      {" .crm", "A001C002.CRM"},
      {"x.CRM.CRM", "x.CRM.CRM"},
      {"%%o", "%o.CRM"},
      {"%", "%.CRM"},
      {"%o\u0301", "%o\u0301.CRM"},  // a code letter with a combining mark is not the code
  };
  for (const auto& c : cases) {
    const FileNameFormat format(QString::fromUtf8(c.templateText));
    EXPECT_EQ(format.fileName(kSource, lightProfile(), 7, kDate), QString::fromUtf8(c.fileName))
        << c.templateText;
  }
}

TEST(FileNameFormat, ExpansionAloneKeepsEverything) {
  struct Case {
    const char* templateText;
    qint64 counter;
    const char* expanded;
  };
  const Case cases[] = {
      {"a/b:c", 1, "a/b:c"},
      {"", 1, ""},
      {"%C", 1234, "1234"},  // three digits are a minimum, not a maximum
      {"%C", 1, "001"},
      {"%C", 0, "000"},
      {"%F", 1, ".CRM"},
      {"%O|%o|%L|%R|%B", 1, "A001C002.CRM|A001C002|Light||"},
      {"%M/%D/%Y", 1, "03/09/2026"},
      {"%Y%", 1, "2026%"},
      {"%1", 1, "%1"},
  };
  for (const auto& c : cases) {
    const FileNameFormat format(QString::fromUtf8(c.templateText));
    EXPECT_EQ(format.expanded(kSource, lightProfile(), c.counter, kDate),
              QString::fromUtf8(c.expanded))
        << c.templateText;
  }
}

TEST(FileNameFormat, ExtensionAndDates) {
  const auto hevc =
      OutputProfile::hevc(DevelopOutput::rec709, OutputResolution::original, 100000, true);
  EXPECT_EQ(FileNameFormat("%o_%L_%B").fileName(kSource, hevc, 1, kDate),
            "A001C002_Rec709_100Mbps CBR.mp4");
  EXPECT_EQ(FileNameFormat("%F").expanded(kSource, hevc, 1, kDate), ".mp4");

  // No extension anywhere: the name as it is, or the base name when empty.
  const QUrl bare = QUrl::fromLocalFile("/clips/CLIP");
  EXPECT_EQ(FileNameFormat("%o_%L%F").fileName(bare, lightProfile(), 1, kDate), "CLIP_Light");
  EXPECT_EQ(FileNameFormat("%R").fileName(bare, lightProfile(), 1, kDate), "CLIP");
  EXPECT_EQ(FileNameFormat("%F").expanded(bare, lightProfile(), 1, kDate), "");

  // A source with several dots keeps all but the last in its base name.
  const QUrl dotted = QUrl::fromLocalFile("/clips/a.b.CRM");
  EXPECT_EQ(FileNameFormat().fileName(dotted, lightProfile(), 1, kDate), "a.b_Light.CRM");

  // A date that is not valid counts its parts as 0.
  EXPECT_EQ(FileNameFormat("%Y-%M-%D").expanded(kSource, lightProfile(), 1, QDateTime()),
            "0000-00-00");
  // The RAW-setting forms build the RAW profile.
  const CompressionSetting manual{CompressionAmount::manual(BppTarget::fromTenths(25)),
                                  OutputResolution::uhd4K};
  EXPECT_EQ(FileNameFormat("%o_%L_%R").fileName(kSource, manual, 1, kDate),
            "A001C002_2.5bpp_4K.CRM");
  EXPECT_EQ(FileNameFormat::defaultFormat().templateText(), "%o_%L%F");
  EXPECT_EQ(FileNameFormat(), FileNameFormat::defaultFormat());
}

TEST(FileNameFormat, KeysFollowTheLanguage) {
  const testing::ScopedStandardStore store(std::make_shared<MemoryStore>());
  const testing::ScopedLanguage language(AppLanguage::Choice::english);
  const auto keys = FileNameFormat::keys();
  ASSERT_EQ(keys.size(), 12);
  EXPECT_EQ(keys[0].code, "%o");
  EXPECT_EQ(keys[6], (FileNameFormat::Key{"%C", "Position in the list, 3 digits"}));
  EXPECT_EQ(keys[8].code, "%2Y%1Y");
  EXPECT_EQ(keys[11], (FileNameFormat::Key{"%%", "The % character"}));
  AppLanguage::shared().setChoice(AppLanguage::Choice::chinese);
  EXPECT_EQ(FileNameFormat::keys()[6].meaning, QString::fromUtf8("清單裡第幾個，3 位數"));
}

}  // namespace
}  // namespace kestrune
