// Desktop notifications. The application posts only watch-failure notices;
// a click on one of ours (never on another program's) reports `activated`.
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QSet>
#include <QString>

namespace kestrune {

class NotificationCenter : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // `body` is plain text; implementations escape it for their server.
  virtual void post(const QString& title, const QString& body) = 0;

 Q_SIGNALS:
  // The user clicked one of our notifications or its default action.
  void activated();
};

// org.freedesktop.Notifications on the session bus, called asynchronously.
// Without a bus or a notification service nothing is shown and nothing fails.
class DBusNotificationCenter final : public NotificationCenter {
  Q_OBJECT

 public:
  explicit DBusNotificationCenter(QObject* parent = nullptr);
  void post(const QString& title, const QString& body) override;

  // The notification ids the server gave us that are still open.
  const QSet<uint>& ours() const { return ours_; }

 private Q_SLOTS:
  void onActionInvoked(uint id, const QString& action);
  void onClosed(uint id, uint reason);

 private:
  QSet<uint> ours_;
};

}  // namespace kestrune
