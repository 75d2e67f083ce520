// Turns what the user dropped (files and folders mixed) into the sorted list
// of clip files to add.
#pragma once

#include <QList>
#include <QUrl>

namespace kestrune {

namespace ClipScanner {

// Whether the file's extension, lower-cased, is a clip extension of the
// edition in force ("crm" matches "CRM" and "Crm", never "crm2").
bool isClip(const QUrl& url);

// Files are taken when they are clips (also hidden ones given directly).
// Folders are walked: hidden entries and their contents are skipped, folders
// named "Compressed …" below the top are not entered, symbolic links are not
// followed into folders. Missing paths are skipped. The result is sorted by
// path (by code point of the composed form); a file reached twice appears
// twice. Blocks on the file system: run it off the main thread.
QList<QUrl> clips(const QList<QUrl>& urls);

}  // namespace ClipScanner

}  // namespace kestrune
