// Desktop notifications over a private session bus with a stand-in server.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QVariantMap>

#include "KestruneApp/platform/Notifications.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

class StandInNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Posted {
    QString summary;
    QString body;
    QStringList actions;
  };
  QList<Posted> posted;
  uint nextId = 41;
 public Q_SLOTS:
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    Q_UNUSED(appName);
    Q_UNUSED(replacesId);
    Q_UNUSED(icon);
    Q_UNUSED(hints);
    Q_UNUSED(timeout);
    posted.append({summary, body, actions});
    return nextId++;
  }
};

void invokeAction(QDBusConnection& bus, uint id) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                   QStringLiteral("org.freedesktop.Notifications"),
                                                   QStringLiteral("ActionInvoked"));
  signal << id << QStringLiteral("default");
  bus.send(signal);
}

TEST(NotificationsOverBus, BodiesAreEscapedAndOnlyOurClicksCount) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  ASSERT_TRUE(testing::usePrivateSessionBus()) << "the session bus was chosen before";
  QDBusConnection session = QDBusConnection::sessionBus();
  ASSERT_TRUE(session.isConnected());
  // The bus outlives the test when the process runs others after it.
  const auto unregister = qScopeGuard([&] {
    session.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    session.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  });
  StandInNotificationServer server;
  ASSERT_TRUE(session.registerService(QStringLiteral("org.freedesktop.Notifications")));
  ASSERT_TRUE(session.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                     QDBusConnection::ExportAllSlots));

  DBusNotificationCenter center;
  QSignalSpy activated(&center, &NotificationCenter::activated);
  center.post(QStringLiteral("Watch folder: conversion failed"),
              QStringLiteral("<b>A001</b>.CRM: 100% & more"));
  ASSERT_TRUE(testing::waitFor([&] { return center.ours().contains(41); }));
  ASSERT_EQ(server.posted.size(), 1);
  EXPECT_EQ(server.posted.first().summary, QStringLiteral("Watch folder: conversion failed"));
  EXPECT_EQ(server.posted.first().body,
            QStringLiteral("&lt;b&gt;A001&lt;/b&gt;.CRM: 100% &amp; more"));
  EXPECT_EQ(server.posted.first().actions.value(0), QStringLiteral("default"));
  EXPECT_EQ(server.posted.first().actions.value(1), QStringLiteral("Open Watch Folders"));

  invokeAction(session, 7);  // another program's notification
  testing::spinEventLoop(200);
  EXPECT_EQ(activated.count(), 0);
  invokeAction(session, 41);
  ASSERT_TRUE(testing::waitFor([&] { return activated.count() == 1; }));
}

}  // namespace
}  // namespace kestrune

#include "NotificationsBus_test.moc"
