// Start-up order: before the language object exists every lookup answers in
// Chinese; creating it reads the stored choice. One process, one test.
#include <gtest/gtest.h>

#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

TEST(LanguageStartup, ChineseUntilTheLanguageObjectReadsTheStoredChoice) {
  const auto store = std::make_shared<MemoryStore>(QVariantMap{{"app.language", "en"}});
  KeyValueStore::setStandard(store);
  EXPECT_FALSE(AppLanguage::isEnglish());
  EXPECT_EQ(tr("queue.start_compressing"), QString::fromUtf8("開始壓縮"));

  EXPECT_EQ(AppLanguage::shared().choice(), AppLanguage::Choice::english);
  EXPECT_TRUE(AppLanguage::isEnglish());
  EXPECT_EQ(tr("queue.start_compressing"), "Start Compressing");
  // Reading the choice wrote nothing back.
  EXPECT_EQ(store->snapshot(), (QVariantMap{{"app.language", "en"}}));
}

}  // namespace
}  // namespace kestrune
