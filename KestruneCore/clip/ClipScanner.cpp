#include "KestruneCore/clip/ClipScanner.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune::ClipScanner {
namespace {

const QString kCompressedPrefix = QStringLiteral("Compressed ");

void walk(const QString& folder, QList<QUrl>& found) {
  // Without QDir::Hidden the listing leaves out dot entries, so hidden
  // folders are never entered.
  const QDir dir(folder);
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    const QString path = entry.filePath();
    // A link is judged as a file, so the walk never loops through links.
    const bool isFolder = entry.isDir() && !entry.isSymLink();
    if (isFolder) {
      if (!entry.fileName().startsWith(kCompressedPrefix)) walk(path, found);
      continue;
    }
    const QUrl url = QUrl::fromLocalFile(path);
    if (isClip(url)) found.append(url);
  }
}

}  // namespace

bool isClip(const QUrl& url) {
  const QString extension = filepath::pathExtension(url).toLower();
  return !extension.isEmpty() && ProductConfig::current().fileExtensions.contains(extension);
}

QList<QUrl> clips(const QList<QUrl>& urls) {
  QList<QUrl> found;
  for (const QUrl& url : urls) {
    const QString path = filepath::path(url);
    const QFileInfo info(path);
    if (!info.exists()) continue;  // follows links
    if (info.isDir()) {
      walk(path, found);
    } else if (isClip(url)) {
      found.append(QUrl::fromLocalFile(path));
    }
  }
  // Compare by code point of the composed form, never by locale or numbers.
  QList<std::pair<QList<uint>, QUrl>> keyed;
  keyed.reserve(found.size());
  for (const QUrl& url : found) {
    keyed.append({filepath::path(url).normalized(QString::NormalizationForm_C).toUcs4(), url});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  QList<QUrl> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, url] : keyed) sorted.append(std::move(url));
  return sorted;
}

}  // namespace kestrune::ClipScanner
