#include "KestruneApp/models/AppInfo.h"

#include "KestruneApp/platform/EngineLocator.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

std::optional<QString> AppInfo::licensesFolder() const {
  if (resourcesDir.isEmpty()) return std::nullopt;
  const QString name = ProductConfig::current().kind == ProductKind::vantoc
                           ? QStringLiteral("marlet-licenses")
                           : QStringLiteral("engine-licenses");
  const QString path = resourcesDir + u'/' + name;
  if (!QFileInfo::exists(path)) return std::nullopt;
  return path;
}

QString AppInfo::versionText() const {
  if (buildNumber) return tr(QStringLiteral("about.version_build"), version(), *buildNumber);
  return tr(QStringLiteral("about.version"), version());
}

AppInfo AppInfo::current() {
  AppInfo info;
#ifdef KESTRUNE_APP_VERSION
  info.shortVersion = QStringLiteral(KESTRUNE_APP_VERSION);
#endif
#ifdef KESTRUNE_APP_BUILD
  info.buildNumber = QStringLiteral(KESTRUNE_APP_BUILD);
#endif
  // An installed copy keeps its documents in ../share/kestrune, whether or
  // not its engine is there; a build tree (the engine beside the program)
  // has no bundle.
  const QStringList dirs = EngineLocator::searchDirectories();
  const bool buildTree =
      !dirs.isEmpty() &&
      EngineLocator::locate(ProductConfig::current().compressExecutable, {dirs.first()});
  if (!buildTree)
    info.resourcesDir =
        QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/kestrune"))
            .absoluteFilePath();
  return info;
}

}  // namespace kestrune
