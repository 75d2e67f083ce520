#include "KestruneApp/platform/EngineLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "KestruneCore/preview/PelliskHelper.h"
#include "KestruneCore/preview/PreviewEngine.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune::EngineLocator {

QStringList searchDirectories() { return ProductConfig::bundleExecutableDirectories(); }

std::optional<QUrl> locate(const QString& name, const QStringList& directories) {
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == u"." || name == u"..") {
    return std::nullopt;
  }
  for (const QString& directory : directories) {
    // Only absolute folders: a relative one would depend on the current directory.
    if (!QDir::isAbsolutePath(directory)) continue;
    const QFileInfo candidate(QDir(directory).filePath(name));
    if (candidate.isFile() && candidate.isExecutable()) {
      return QUrl::fromLocalFile(candidate.absoluteFilePath());
    }
  }
  return std::nullopt;
}

std::optional<QUrl> locate(const QString& name) { return locate(name, searchDirectories()); }

std::shared_ptr<PreviewEngine> previewEngine(const QStringList& directories) {
  const ProductConfig config = ProductConfig::current();
  const std::optional<QUrl> preview = locate(config.previewExecutable, directories);
  if (!preview) return nullptr;
  auto raw = std::make_shared<PelliskHelper>(preview->toLocalFile(), config.previewArguments);
  if (!config.developExecutable) return raw;
  const std::optional<QUrl> develop = locate(*config.developExecutable, directories);
  if (!develop || *develop == *preview) return raw;
  auto developHelper =
      std::make_shared<PelliskHelper>(develop->toLocalFile(), QStringList{QStringLiteral("serve")});
  return std::make_shared<CompositePreviewEngine>(raw, developHelper);
}

std::shared_ptr<PreviewEngine> previewEngine() { return previewEngine(searchDirectories()); }

bool runsInstalled() {
  const QStringList dirs = searchDirectories();
  if (dirs.size() < 2) return false;
  const QString name = ProductConfig::current().compressExecutable;
  return !locate(name, {dirs[0]}) && locate(name, {dirs[1]}).has_value();
}

}  // namespace kestrune::EngineLocator
