#include "KestruneApp/platform/Notifications.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
}  // namespace

DBusNotificationCenter::DBusNotificationCenter(QObject* parent) : NotificationCenter(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(onActionInvoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
              SLOT(onClosed(uint, uint)));
}

void DBusNotificationCenter::post(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("app.kestrune.vantoc"));
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("dialog-warning"));
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
  // The action's label names what a click does (servers that show actions
  // as buttons print it).
  const QString open = kestrune::tr(QStringLiteral("watch.menu_open_watch"));
  call << QStringLiteral("Vantoc") << uint(0) << QStringLiteral("app.kestrune.vantoc") << title
       << PlainText::notificationBody(body) << QStringList{QStringLiteral("default"), open} << hints
       << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    if (!reply.isError()) ours_.insert(reply.value());
    w->deleteLater();
  });
}

void DBusNotificationCenter::onActionInvoked(uint id, const QString& action) {
  // Every program's clicks arrive on this signal; only ours open a window.
  if (!ours_.contains(id)) return;
  Q_EMIT activated();
}

void DBusNotificationCenter::onClosed(uint id, uint) { ours_.remove(id); }

}  // namespace kestrune
