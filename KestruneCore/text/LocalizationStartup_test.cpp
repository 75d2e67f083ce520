// Start-up order: before the language object exists every lookup answers in
// Chinese; creating it reads the stored choice. The object is made once per
// process, and other tests in the program make it, so the checks run in a
// process of their own: the program started again for this test alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

// Exits 0 when every check holds; else prints the ones that failed and exits 1.
[[noreturn]] void checkStartupInThisProcess() {
  std::string failed;
  const auto check = [&](bool holds, const char* what) {
    if (!holds) failed += std::string(what) + "\n";
  };
  const auto store = std::make_shared<MemoryStore>(QVariantMap{{"app.language", "en"}});
  KeyValueStore::setStandard(store);
  check(!AppLanguage::isEnglish(), "English before the language object exists");
  check(tr("queue.start_compressing") == QString::fromUtf8("開始壓縮"),
        "not Chinese before the language object exists");

  check(AppLanguage::shared().choice() == AppLanguage::Choice::english,
        "the stored choice was not read");
  check(AppLanguage::isEnglish(), "not English after the stored choice was read");
  check(tr("queue.start_compressing") == "Start Compressing",
        "not English text after the stored choice was read");
  check(store->snapshot() == QVariantMap{{"app.language", "en"}},
        "reading the choice wrote to the store");
  std::fputs(failed.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(failed.empty() ? 0 : 1);
}

TEST(LanguageStartup, ChineseUntilTheLanguageObjectReadsTheStoredChoice) {
  // "threadsafe" starts the program afresh; the default "fast" would fork
  // this process, language object and all.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkStartupInThisProcess(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace kestrune
