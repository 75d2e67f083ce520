// File-URL path pieces with the usual path-extension rules: the extension is
// what follows the last dot of the last component, unless that dot starts the
// name or ends it (".hidden" and "name." have none).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QUrl>

namespace kestrune::filepath {

// Of a bare file name.
QString nameExtension(QStringView fileName);
QString nameWithoutExtension(QStringView fileName);

// The last component of a file URL's path ("" for the root).
QString lastPathComponent(const QUrl& url);
QString pathExtension(const QUrl& url);
// The folder holding the URL's last component.
QUrl deletingLastPathComponent(const QUrl& url);
// folder / name, as a file URL.
QUrl appending(const QUrl& folder, const QString& name);
// The local path with no trailing slash (except for the root itself).
QString path(const QUrl& url);

// Linux file names are bytes: two paths name the same file when their bytes
// are equal, without case folding or Unicode normalisation.
QByteArray pathKey(const QUrl& url);
// Anything at the path, a dangling link included, takes the name.
bool entryExists(const QUrl& url);

}  // namespace kestrune::filepath
