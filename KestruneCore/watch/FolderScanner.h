// One picture of a watched folder: every file below it with its size and
// modification time, and the clips among them. Two equal pictures taken some
// seconds apart mean the folder has stayed quiet.
#pragma once

#include <limits>
#include <optional>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

namespace kestrune {

namespace FolderScanner {

struct Snapshot {
  struct Entry {
    qint64 size = 0;  // 0 when unknown
    // Nanoseconds since the epoch; the distant past when unknown.
    qint64 modifiedNanoseconds = distantPast;

    static constexpr qint64 distantPast = std::numeric_limits<qint64>::min();

    QDateTime modified() const;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Every non-directory item, keyed by the watched folder's path followed by
  // the item's relative path.
  QHash<QString, Entry> files;
  // The items whose extension marks a clip of the current edition, sorted by
  // path.
  QList<QUrl> clips;

  static Snapshot empty() { return {}; }

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Walks `folder` recursively. Hidden entries (names beginning with a dot) are
// left out and hidden folders not entered; links are recorded as themselves
// and never followed. Folders whose names begin with "Compressed " or
// "Developed", and the `excluding` folder, are not entered. A missing or
// unreadable folder gives the empty snapshot. Blocks while it walks: call it
// off the main thread.
Snapshot scan(const QUrl& folder, const std::optional<QUrl>& excluding = std::nullopt);

}  // namespace FolderScanner

}  // namespace kestrune
