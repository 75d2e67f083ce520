// Numbers that become file names, engine arguments or JSON never follow the
// user's locale, even one that writes "2,5".
#include <clocale>
#include <optional>
#include <string>

#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/ClipAdjustments.h"
#include "KestruneCore/queue/FileNameFormat.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"
#include "KestruneCore/queue/OutputPlanner.h"

namespace kestrune {
namespace {

// Switches Qt's default locale to German, and the C library's locale too where it can. German
// writes the decimal point as a comma.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // setlocale returns null when the system has no such locale installed. The test then goes on
    // with Qt's locale only.
    cLocale_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (!cLocale_ && localeDir_.isValid()) {
      // Not installed: build it into a private folder, which glibc reads
      // through LOCPATH at the next setlocale.
      const int status = QProcess::execute(
          "localedef", {"-i", "de_DE", "-f", "UTF-8", localeDir_.filePath("de_DE.UTF-8")});
      if (status == 0 || status == 1) {  // 1: built, with warnings
        // The private locale folder is visible only while this scoped variable lives. TearDown
        // ends it first.
        localePath_.emplace("LOCPATH", localeDir_.path().toUtf8());
        cLocale_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
      }
    }
  }
  // Puts back the locales found, the C library's after its search path.
  void TearDown() override {
    localePath_.reset();
    std::setlocale(LC_ALL, cLocaleBefore_.c_str());
    QLocale::setDefault(qtLocaleBefore_);
  }
  // Taken as a string copy at construction, before SetUp runs. The pointer setlocale returns may
  // be overwritten by later setlocale calls.
  const std::string cLocaleBefore_ = std::setlocale(LC_ALL, nullptr);
  // A default-constructed QLocale is the current default. It is captured before SetUp changes it.
  const QLocale qtLocaleBefore_;
  std::optional<testing::ScopedEnvironmentVariable> localePath_;
  QTemporaryDir localeDir_;
  bool cLocale_ = false;
};

TEST_F(CommaLocale, NumbersKeepAPoint) {
  ASSERT_EQ(QLocale().decimalPoint(), ",");  // the test really runs under a comma locale
  if (cLocale_) {
    EXPECT_EQ(*std::localeconv()->decimal_point, ',');
  } else {
    std::printf("note: no de_DE C locale available; Qt's default locale only\n");
  }
  const CompressionSetting manual{CompressionAmount::manual(BppTarget::fromTenths(25)),
                                  OutputResolution::original};
  // 25 tenths must print as "2.5", not "2,5", both in the tag and in the folder name.
  EXPECT_EQ(manual.amountTag(AmountUnit::bitsPerPixel), "2.5bpp");
  EXPECT_EQ(manual.folderName(), "Compressed 2.5bpp");
  const QDateTime date(QDate(2026, 3, 9), QTime(12, 0));
  EXPECT_EQ(FileNameFormat().fileName(QUrl::fromLocalFile("/c/A.CRM"), manual, 1234, date),
            "A_2.5bpp.CRM");
  // German grouping would write "1.234.567". The expansion must have no grouping separator.
  EXPECT_EQ(FileNameFormat("%C").expanded(QUrl::fromLocalFile("/c/A.CRM"), manual, 1234567, date),
            "1234567");

  ClipAdjustments a;
  a.exposure = 0.5;
  a.kelvin = 5600;
  a.iso = 12800;
  // Doubles keep a point. "kelvin" set as 5600 is written as "5600.0".
  EXPECT_EQ(a.jsonString(ClipCodec::crm),
            R"({"exposure":0.5,"iso":12800,"kelvin":5600.0,"output":"rec709"})");
  EXPECT_EQ(shortestDoubleText(1234567.25), "1234567.25");
  EXPECT_EQ(fixedText(0.75, 2), "0.75");
  EXPECT_EQ(describe(0.5), "0.5");
  EXPECT_EQ(describe(12345), "12345");

  // The language choice below writes to this memory store instead of the user defaults.
  const testing::ScopedStandardStore store(std::make_shared<MemoryStore>());
  const testing::ScopedLanguage language(AppLanguage::Choice::english);
  // The count goes through describe, so there is no German grouping in the filled text.
  EXPECT_EQ(tr("queue.pending_count", 12345), "12345 clips pending");
  EXPECT_EQ(tr("preview.sigma_legend_help", 0.5).right(24), "Below 0.5σ is not marked");
  EXPECT_EQ(OutputProfile::hevc(DevelopOutput::rec709, OutputResolution::original, 1234567, false)
                .bitrate,
            "1235Mbps");
}

}  // namespace
}  // namespace kestrune
