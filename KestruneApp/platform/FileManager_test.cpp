/*
 * Tests showItem's fallback: with the bus disabled, only the containing folder is opened, and
 * nothing for the root or non-local URLs. An unreachable bus also leads to the folder, through the
 * asynchronous error path. `failed` runs exactly when the opener returns false. Each test swaps in
 * a ScopedFolderOpener that records URLs instead of opening them. A scope guard turns the bus back
 * on, so later tests in the same process see the default.
 */
#include "KestruneApp/platform/FileManager.h"

#include <QScopeGuard>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(FileManager, FallbackOpensTheContainingFolderNeverTheItem) {
  const struct {
    const char* item;
    // Only the root maps to "", since containingFolder returns an empty URL for "/".
    const char* opened;  // "" when nothing is opened
  } cases[] = {
      {"/clips/A001_C001.CRM", "/clips"},
      {"/clips/run.sh", "/clips"},
      {"/clips/sub folder/", "/clips"},
      {"/clips/sub folder", "/clips"},
      {"/A.CRM", "/"},
      {"/", ""},
  };
  QList<QUrl> opened;
  const testing::ScopedFolderOpener opener([&](const QUrl& url) {
    opened.append(url);
    return true;
  });
  // With the bus off, the fallback runs synchronously inside showItem, so `opened` is checked
  // right after each call without waiting.
  FileManager::setUseSessionBus(false);
  const auto useBusAgain = qScopeGuard([] { FileManager::setUseSessionBus(true); });
  for (const auto& c : cases) {
    opened.clear();
    FileManager::showItem(QUrl::fromLocalFile(QString::fromUtf8(c.item)));
    const QString expected = QString::fromUtf8(c.opened);
    if (expected.isEmpty()) {
      EXPECT_TRUE(opened.isEmpty()) << c.item;
    } else {
      EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(expected)}) << c.item;
    }
  }
  // Not a local file: nothing at all.
  opened.clear();
  FileManager::showItem(QUrl("https://example.com/A.CRM"));
  EXPECT_TRUE(opened.isEmpty());
}

TEST(FileManager, BusFailureFallsBackToTheFolder) {
  // The test process has no file manager on its bus: a private one when it
  // runs several tests, else none at all.
  QList<QUrl> opened;
  const testing::ScopedFolderOpener opener([&](const QUrl& url) {
    opened.append(url);
    return true;
  });
  // No FileManager1 service answers on whatever bus this gives, so the call ends in the watcher's
  // error fallback.
  const testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS",
                                               "unix:path=/nonexistent/bus");
  FileManager::showItem(QUrl::fromLocalFile("/clips/A.CRM"));
  // The fallback arrives with the asynchronous reply, hence the wait.
  ASSERT_TRUE(testing::waitFor([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile("/clips")});
}

TEST(FileManager, WithNothingToShowTheItemTheCallerIsTold) {
  FileManager::setUseSessionBus(false);
  const auto useBusAgain = qScopeGuard([] { FileManager::setUseSessionBus(true); });
  // An opener returning true means `failed` stays silent; false means it runs once.
  for (const bool opens : {true, false}) {
    const testing::ScopedFolderOpener opener([opens](const QUrl&) { return opens; });
    int failures = 0;
    FileManager::showItem(QUrl::fromLocalFile("/clips/A.CRM"), [&] { ++failures; });
    EXPECT_EQ(failures, opens ? 0 : 1) << opens;
  }
}

}  // namespace
}  // namespace kestrune
