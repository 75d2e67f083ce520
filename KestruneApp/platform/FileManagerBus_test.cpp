// ShowItems over a private session bus with a stand-in file manager.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QScopeGuard>
#include <QStandardPaths>

#include "KestruneApp/platform/FileManager.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Exported as the FileManager1 service. Each ShowItems call appends its URI list to `shown`, so
// the test sees what was requested without a real file manager.
class StandInFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QList<QStringList> shown;
 public Q_SLOTS:
  void ShowItems(const QStringList& uris, const QString& startupId) {
    Q_UNUSED(startupId);
    shown.append(uris);
  }
};

TEST(FileManagerOverBus, ShowItemsSelectsTheItemAndOpensNothing) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  // The private bus must be chosen before anything in the process first uses the session bus.
  ASSERT_TRUE(testing::usePrivateSessionBus()) << "the session bus was chosen before";
  QDBusConnection session = QDBusConnection::sessionBus();
  ASSERT_TRUE(session.isConnected());
  // The bus outlives the test when the process runs others after it.
  const auto unregister = qScopeGuard([&] {
    session.unregisterObject("/org/freedesktop/FileManager1");
    session.unregisterService("org.freedesktop.FileManager1");
  });
  StandInFileManager manager;
  ASSERT_TRUE(session.registerService("org.freedesktop.FileManager1"));
  ASSERT_TRUE(session.registerObject("/org/freedesktop/FileManager1", &manager,
                                     QDBusConnection::ExportAllSlots));
  QList<QUrl> opened;
  const testing::ScopedFolderOpener opener([&](const QUrl& url) {
    opened.append(url);
    return true;
  });

  // A name with a space, '#' and '&' checks the encoding: the space and '#' are percent-encoded,
  // and '&' stays as it is.
  FileManager::showItem(QUrl::fromLocalFile("/clips/A 1#&.CRM"));
  ASSERT_TRUE(testing::waitFor([&] { return !manager.shown.isEmpty(); }));
  EXPECT_EQ(manager.shown.first(), QStringList{"file:///clips/A%201%23&.CRM"});
  // Leaves time for any fallback to reach `opened`, so an empty list really means nothing was
  // opened.
  testing::spinEventLoop(100);
  EXPECT_TRUE(opened.isEmpty());

  // Without the service the call fails and the folder opens instead.
  session.unregisterObject("/org/freedesktop/FileManager1");
  // With the service gone, the call returns an error, and the watcher's handler opens "/clips"
  // instead.
  session.unregisterService("org.freedesktop.FileManager1");
  FileManager::showItem(QUrl::fromLocalFile("/clips/B.CRM"));
  ASSERT_TRUE(testing::waitFor([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile("/clips")});
  EXPECT_EQ(manager.shown.size(), 1);
}

}  // namespace
}  // namespace kestrune

#include "FileManagerBus_test.moc"
