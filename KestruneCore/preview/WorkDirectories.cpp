#include "KestruneCore/preview/WorkDirectories.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KestruneCore/platform/SystemError.h"
#include "common/leftover_files.hpp"
#include "common/preview_image_names.hpp"

namespace kestrune::WorkDirectories {
namespace {

using kestrune::Descriptor;

constexpr QStringView kPrefix = u"kestrune-preview-";

bool isUpperHex(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// A directory of ours that nobody else may enter: what PelliskHelper makes.
bool isPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The lock file, opened for writing without following a link and without
// blocking on a FIFO planted under its name; -1 when it is not a plain file
// of one name.
int openLockFile(int directory, int flags, struct stat& opened) {
  return kestrune::open_single_file(directory, kLockName, flags | O_WRONLY, opened);
}

QByteArrayList matchingNames(int parent) {
  QByteArrayList names;
  kestrune::for_each_entry(parent, [&](const char* name) {
    if (isWorkDirectoryName(QFile::decodeName(name))) names.append(name);
  });
  return names;
}

bool removeIfUnheld(int parent, const QByteArray& name) {
  // O_NOFOLLOW: a link named like ours is not ours, wherever it points.
  const Descriptor directory(
      ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!directory || ::fstat(directory.get(), &opened) != 0 || !isPrivateDirectory(opened)) {
    return false;
  }
  struct stat locked {};
  const Descriptor lock(openLockFile(directory.get(), 0, locked));
  if (!lock) {
    // No lock file at all: an older version's, or one killed before it
    // locked. Anything else in the way of the lock file: not ours to judge.
    if (errno != ENOENT) return false;
  } else if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return false;  // a live instance
  }
  // The images, and the temporaries of those the helper was writing or had
  // just replaced when it died.
  std::vector<std::string> files(kestrune::preview_image_names::kAll.begin(),
                                 kestrune::preview_image_names::kAll.end());
  kestrune::for_each_entry(directory.get(), [&](const char* entry) {
    if (kestrune::preview_image_names::is_temporary(entry)) files.emplace_back(entry);
  });
  for (const std::string& file : files) {
    struct stat st {};
    if (::fstatat(directory.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      ::unlinkat(directory.get(), file.c_str(), 0);
    }
  }
  // The lock file goes last and only while we hold it; an instance that
  // opened it meanwhile finds it gone when it checks, and starts again.
  if (lock) kestrune::unlink_if_still_named(directory.get(), kLockName, locked);
  // Only the directory we looked into, and only when empty: one that holds
  // anything else (a lock file made meanwhile included) stays.
  return kestrune::still_named(parent, name.constData(), opened) &&
         ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
}

}  // namespace

bool isWorkDirectoryName(QStringView name) {
  if (!name.startsWith(kPrefix)) return false;
  const QStringView uuid = name.sliced(kPrefix.size());
  if (uuid.size() != 36) return false;
  for (qsizetype i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != u'-' : !isUpperHex(uuid[i])) return false;
  }
  return true;
}

std::expected<Lock::Taken, QString> Lock::take(const QString& directory) {
  release();
  const QByteArray path = QFile::encodeName(directory);
  const Descriptor folder(
      ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return Taken::directoryReplaced;
    return std::unexpected(systemError(errno));
  }
  struct stat locked {};
  Descriptor lock(openLockFile(folder.get(), O_CREAT, locked));
  if (!lock) {
    // Creating in a directory removed meanwhile fails with ENOENT.
    if (errno == ENOENT) return Taken::directoryReplaced;
    return std::unexpected(systemError(errno));
  }
  // Held only by a sweep of another instance, for a moment: waited for, as
  // the engine waits for its own locks. One that outlasts the wait is taken
  // for a sweep that is removing the directory.
  if (const int error = kestrune::lock_exclusive_briefly(lock.get()); error != 0) {
    if (error == EWOULDBLOCK) return Taken::directoryReplaced;
    return std::unexpected(systemError(error));
  }
  // A sweep that held the lock may have removed the file, or the directory.
  struct stat opened {
  }, named{};
  if (!kestrune::still_named(folder.get(), kLockName, locked) ||
      ::fstat(folder.get(), &opened) != 0 || ::lstat(path.constData(), &named) != 0 ||
      !kestrune::same_file(opened, named)) {
    return Taken::directoryReplaced;
  }
  fd_ = lock.release();
  return Taken::held;
}

bool Lock::holds(const QString& directory) const {
  if (fd_ < 0) return false;
  const Descriptor folder(::open(QFile::encodeName(directory).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder && kestrune::still_named(folder.get(), kLockName, fd_);
}

void Lock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int removeUnheld(const QString& parent) {
  const Descriptor folder(
      ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return 0;
  int removed = 0;
  for (const QByteArray& name : matchingNames(folder.get())) {
    removed += removeIfUnheld(folder.get(), name);
  }
  return removed;
}

}  // namespace kestrune::WorkDirectories
