/*
 * Splits and joins the paths of file URLs. path() gives the local path without trailing slashes,
 * and the other helpers build on it to take the last component, the extension or the parent
 * folder, or to append a name. extensionDot applies the dot rule to a bare name.
 */
#include "KestruneCore/platform/FilePath.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>

namespace kestrune::filepath {
namespace {

// Gives -1 for no dot, a leading dot or a trailing dot; otherwise the index, e.g. "a.tar.gz" gives
// 5.
qsizetype extensionDot(QStringView name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot <= 0 || dot == name.size() - 1) return -1;
  return dot;
}

}  // namespace

QString nameExtension(QStringView fileName) {
  const qsizetype dot = extensionDot(fileName);
  return dot < 0 ? QString() : fileName.mid(dot + 1).toString();
}

QString nameWithoutExtension(QStringView fileName) {
  const qsizetype dot = extensionDot(fileName);
  return dot < 0 ? fileName.toString() : fileName.left(dot).toString();
}

QString path(const QUrl& url) {
  // Non-file URLs fall back to the URL's path; "/a/b//" becomes "/a/b", but "/" stays.
  QString p = url.isLocalFile() ? url.toLocalFile() : url.path();
  while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  return p;
}

QString lastPathComponent(const QUrl& url) {
  const QString p = path(url);
  if (p == QStringLiteral("/")) return {};
  return p.mid(p.lastIndexOf(u'/') + 1);
}

QString pathExtension(const QUrl& url) { return nameExtension(lastPathComponent(url)); }

QUrl deletingLastPathComponent(const QUrl& url) {
  const QString p = path(url);
  const qsizetype slash = p.lastIndexOf(u'/');
  if (slash < 0) return QUrl::fromLocalFile(QStringLiteral("."));
  return QUrl::fromLocalFile(slash == 0 ? QStringLiteral("/") : p.left(slash));
}

QUrl appending(const QUrl& folder, const QString& name) {
  const QString p = path(folder);
  return QUrl::fromLocalFile(p.endsWith(u'/') ? p + name : p + u'/' + name);
}

QByteArray pathKey(const QUrl& url) { return QFile::encodeName(path(url)); }

bool entryExists(const QUrl& url) {
  struct stat st;
  return ::lstat(pathKey(url).constData(), &st) == 0;
}

}  // namespace kestrune::filepath
