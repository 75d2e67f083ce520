/*
 * Shows a local item in the desktop's file manager. When the session bus is connected and enabled,
 * it sends an asynchronous ShowItems call with the item's absolute file URL and an empty startup
 * id. If that call errors, or the bus is off or not connected, it opens the containing folder
 * through a replaceable opener. `failed` runs when that is not possible either. The opener and the
 * bus flag are function-local statics shared by every call and changed only through the two
 * setters.
 */
#include "KestruneApp/platform/FileManager.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>

namespace kestrune::FileManager {
namespace {

// Built on first use. setFolderOpener assigns through this reference, so the replacement applies
// to every later call.
Opener& opener() {
  static Opener instance = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return instance;
}

bool& useBus() {
  static bool use = true;
  return use;
}

// An invalid folder (the root) counts as a failure, so `failed` runs without the opener being
// asked.
void openContainingFolder(const QUrl& item, const std::function<void()>& failed) {
  const QUrl folder = containingFolder(item);
  if (folder.isValid() && opener()(folder)) return;
  if (failed) failed();
}

}  // namespace

QUrl containingFolder(const QUrl& item) {
  if (!item.isLocalFile()) return {};
  QString path = QFileInfo(item.toLocalFile()).absoluteFilePath();
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (path == u"/") return {};  // the root has no containing folder
  // For "/A.CRM" the parent is "/", which is opened.
  return QUrl::fromLocalFile(QFileInfo(path).absolutePath());
}

void setFolderOpener(Opener newOpener) { opener() = std::move(newOpener); }

void setUseSessionBus(bool use) { useBus() = use; }

void showItem(const QUrl& item, std::function<void()> failed) {
  // Non-local URLs do nothing at all, and `failed` is not run.
  if (!item.isLocalFile()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!useBus() || !bus.isConnected()) return openContainingFolder(item, failed);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(QFileInfo(item.toLocalFile()).absoluteFilePath())
                          .toString(QUrl::FullyEncoded)}
       << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [item, failed = std::move(failed)](QDBusPendingCallWatcher* w) {
                     if (w->isError()) openContainingFolder(item, failed);
                     // deleteLater, because the watcher is still emitting finished.
                     w->deleteLater();
                   });
}

}  // namespace kestrune::FileManager
