/*
 * Takes a recursive picture of a folder tree with POSIX directory calls. A stack of pending folder
 * paths is walked, and each entry is stat'ed without following links. Folders are pushed unless
 * they are hidden, excluded or output folders. Every other entry is recorded with its size and
 * nanosecond modification time, and entries whose lowercased extension is in the current product's
 * list also go into clips. Clips are sorted by local path at the end, so the readdir order does
 * not change the result.
 */
#include "KestruneCore/watch/FolderScanner.h"

#include <algorithm>
#include <vector>

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune::FolderScanner {
namespace {

// The beginnings of the output sub-folders that jobs write into.
bool isOutputFolderName(const QString& name) {
  return name.startsWith(QLatin1String("Compressed ")) ||
         name.startsWith(QLatin1String("Developed"));
}

QString joined(const QString& folder, const QString& name) {
  // Avoids a doubled slash when the folder path already ends with one, as a cleaned root "/" does.
  return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// Deleter for unique_ptr, so each directory stream is closed on every way out of the loop
// iteration, the early return included.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

QDateTime Snapshot::Entry::modified() const {
  // The sentinel for an unknown time maps to 1 January of year 1 UTC instead of being divided like
  // a real time.
  if (modifiedNanoseconds == distantPast) {
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
  }
  // Integer division truncates toward zero, so a time before the epoch is moved toward it by less
  // than a millisecond.
  return QDateTime::fromMSecsSinceEpoch(modifiedNanoseconds / 1000000, Qt::UTC);
}

Snapshot scan(const QUrl& folder, const std::optional<QUrl>& excluding) {
  const QString root = QDir::cleanPath(folder.toLocalFile());
  // A URL with no local path cleans to an empty string and gives the empty snapshot.
  if (root.isEmpty()) return Snapshot::empty();
  const std::optional<QString> excluded =
      excluding ? std::optional(QDir::cleanPath(excluding->toLocalFile())) : std::nullopt;
  const QStringList extensions = ProductConfig::current().fileExtensions;

  Snapshot snapshot;
  // Depth-first through a stack. The order does not matter, because files are keyed by path and
  // clips are sorted afterwards.
  std::vector<QString> pending{root};  // folders still to walk, as paths
  bool first = true;
  while (!pending.empty()) {
    const QString dirPath = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(QFile::encodeName(dirPath).constData()));
    if (!dir) {
      // Only the first opendir is for the root, so only a failure there empties the whole result.
      if (first) return Snapshot::empty();  // the watched folder itself is gone
      continue;                             // an unreadable sub-folder is passed over
    }
    first = false;
    // fstatat resolves each name relative to this open directory, so the joined path is not needed
    // for the stat.
    const int fd = ::dirfd(dir.get());
    while (const dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
      const QString name = QFile::decodeName(e->d_name);
      const QString path = joined(dirPath, name);
      struct stat st {};
      // Links are taken as themselves: a linked folder is not entered.
      const bool known = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (known && S_ISDIR(st.st_mode)) {
        // The excluded path was cleaned once, and path is built from the cleaned root plus plain
        // names, so a caller's "x/../out/" still matches.
        if ((excluded && QDir::cleanPath(path) == *excluded) || isOutputFolderName(name)) continue;
        pending.push_back(path);
        continue;
      }
      Snapshot::Entry entry;
      if (known) {
        entry.size = st.st_size;
        qint64 ns = 0;
        // A tv_sec beyond about 9.22e9 seconds overflows the nanosecond product. A negative
        // overflow clamps to one above distantPast, so it is not read as unknown; a positive one
        // clamps to the maximum.
        if (__builtin_mul_overflow(qint64(st.st_mtim.tv_sec), qint64(1000000000), &ns) ||
            __builtin_add_overflow(ns, qint64(st.st_mtim.tv_nsec), &ns)) {
          ns = st.st_mtim.tv_sec < 0 ? Snapshot::Entry::distantPast + 1
                                     : std::numeric_limits<qint64>::max();
        }
        entry.modifiedNanoseconds = ns;
      }
      // An entry whose stat failed is still recorded, with size 0 and the distant past, so its
      // appearance or disappearance changes the snapshot.
      snapshot.files.insert(path, entry);
      if (extensions.contains(filepath::nameExtension(name).toLower())) {
        snapshot.clips.append(QUrl::fromLocalFile(path));
      }
    }
  }
  // Plain QString comparison by code unit, so "A/b.crm" sorts before "a/c.CRM".
  std::sort(snapshot.clips.begin(), snapshot.clips.end(),
            [](const QUrl& a, const QUrl& b) { return a.toLocalFile() < b.toLocalFile(); });
  return snapshot;
}

}  // namespace kestrune::FolderScanner
