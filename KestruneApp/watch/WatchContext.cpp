#include "KestruneApp/watch/WatchContext.h"

#include "KestruneApp/platform/Notifications.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/watch/WatchManager.h"

namespace kestrune {

WatchContext::WatchContext(AppPreferences& preferences, NotificationCenter* notifications,
                           LoginItem loginItem, bool installed, bool launchedAtLogin,
                           QObject* parent)
    : QObject(parent),
      preferences_(preferences),
      notifications_(notifications),
      loginItem_(std::move(loginItem)),
      installed_(installed),
      launchedAtLogin_(launchedAtLogin) {
  if (notifications_)
    connect(notifications_, &NotificationCenter::activated, this,
            [this] { show(QStringLiteral("watch")); });
}

bool WatchContext::launchedAtLogin(const QStringList& arguments) {
  return arguments.mid(1).contains(LoginItem::kAutostartArgument);
}

void WatchContext::show(const QString& sceneId) {
  if (openWindow_) openWindow_(sceneId);
}

std::optional<QString> WatchContext::syncLoginItem(bool active) {
  if (!installed_) return std::nullopt;
  return loginItem_.sync(active);
}

void WatchContext::notifyFailure(const WatchFolder&, const QUrl& clip, const QString& message) {
  if (!installed_ || !notifications_ || !preferences_.notifyFailures()) return;
  // The message is an argument, never part of the format: a '%' in it stays.
  notifications_->post(
      kestrune::tr(QStringLiteral("watch.notification_title")),
      kestrune::tr(QStringLiteral("watch.notification_body"), clip.fileName(), message));
}

}  // namespace kestrune
