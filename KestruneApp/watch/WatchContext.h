// What the watch-folder feature needs beyond its windows: reaching a window
// from anywhere (tray, notification click, menus), keeping the login item in
// step, knowing whether this launch came from login, and telling the user
// about failed watched clips. One instance, owned by the application object
// and handed down.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "KestruneApp/platform/LoginItem.h"
#include "KestruneCore/watch/WatchManager.h"

namespace kestrune {

class AppPreferences;
class NotificationCenter;
class WatchManager;
struct WatchFolder;

class WatchContext : public QObject {
  Q_OBJECT

 public:
  using Opener = std::function<void(const QString& sceneId)>;

  // `installed`: the program runs from an installed prefix; only then are
  // notifications posted and the login item touched.
  WatchContext(AppPreferences& preferences, NotificationCenter* notifications, LoginItem loginItem,
               bool installed, bool launchedAtLogin, QObject* parent = nullptr);

  // "--autostart" among the program's arguments: started by the session at login.
  static bool launchedAtLogin(const QStringList& arguments);

  WatchManager* manager() const { return manager_; }
  void setManager(WatchManager* manager) { manager_ = manager; }

  // The last installed opener wins.
  void setOpenWindow(Opener opener) { openWindow_ = std::move(opener); }
  bool hasOpener() const { return bool(openWindow_); }

  // Opens (or raises) the window of a scene id: "main", "watch", "feedback"...
  void show(const QString& sceneId);
  std::optional<QString> syncLoginItem(bool active);
  bool launchedAtLogin() const { return launchedAtLogin_; }
  bool installed() const { return installed_; }
  void notifyFailure(const WatchFolder& folder, const QUrl& clip, const QString& message);

 private:
  AppPreferences& preferences_;
  QPointer<NotificationCenter> notifications_;
  LoginItem loginItem_;
  const bool installed_;
  const bool launchedAtLogin_;
  QPointer<WatchManager> manager_;
  Opener openWindow_;
};

}  // namespace kestrune
