#include "KestruneCore/preview/WorkDirectories.h"

#include <cerrno>
#include <utility>

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/platform/SystemError.h"

namespace kestrune::WorkDirectories {
namespace {

using filepath::sameFile;

constexpr QStringView kPrefix = u"kestrune-preview-";

// What `quenby serve` writes into a request's out_dir.
constexpr const char* kHelperFiles[] = {"before.rgba", "after.rgba", "sigma.f32", "thumbnail.rgba",
                                        "developed.rgba"};

bool isUpperHex(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A directory of ours that nobody else may enter: what PelliskHelper makes.
bool isPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The lock file, opened without following a link and without blocking on a
// FIFO planted under its name; -1 when it is not a plain file of one name.
int openLockFile(int directory, int flags) {
  const int fd =
      ::openat(directory, kLockName, flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool stillNamed(int directory, const char* name, int fd) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named);
}

QByteArrayList matchingNames(int parent) {
  QByteArrayList names;
  filepath::forEachEntry(parent, [&](const char* name) {
    if (isWorkDirectoryName(QFile::decodeName(name))) names.append(name);
  });
  return names;
}

bool removeIfUnheld(int parent, const QByteArray& name) {
  // O_NOFOLLOW: a link named like ours is not ours, wherever it points.
  const Descriptor directory(
      ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (directory.get() < 0 || ::fstat(directory.get(), &opened) != 0 ||
      !isPrivateDirectory(opened)) {
    return false;
  }
  const Descriptor lock(openLockFile(directory.get(), 0));
  if (lock.get() < 0) {
    // No lock file at all: an older version's, or one killed before it
    // locked. Anything else in the way of the lock file: not ours to judge.
    if (errno != ENOENT) return false;
  } else if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return false;  // a live instance
  }
  for (const char* file : kHelperFiles) {
    struct stat st {};
    if (::fstatat(directory.get(), file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(directory.get(), file, 0);
    }
  }
  // The lock file goes last and only while we hold it; an instance that
  // opened it meanwhile finds it gone when it checks, and starts again.
  if (lock.get() >= 0 && stillNamed(directory.get(), kLockName, lock.get())) {
    ::unlinkat(directory.get(), kLockName, 0);
  }
  // Only the directory we looked into, and only when empty: one that holds
  // anything else (a lock file made meanwhile included) stays.
  return stillNamed(parent, name.constData(), directory.get()) &&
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
  if (folder.get() < 0) {
    if (errno == ENOENT) return Taken::directoryReplaced;
    return std::unexpected(systemError(errno));
  }
  Descriptor lock(openLockFile(folder.get(), O_CREAT));
  if (lock.get() < 0) {
    // Creating in a directory removed meanwhile fails with ENOENT.
    if (errno == ENOENT) return Taken::directoryReplaced;
    return std::unexpected(systemError(errno));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Held only by a sweep that is removing the directory.
    if (errno == EWOULDBLOCK) return Taken::directoryReplaced;
    return std::unexpected(systemError(errno));
  }
  struct stat opened {
  }, named{};
  if (!stillNamed(folder.get(), kLockName, lock.get()) || ::fstat(folder.get(), &opened) != 0 ||
      ::lstat(path.constData(), &named) != 0 || !sameFile(opened, named)) {
    return Taken::directoryReplaced;
  }
  fd_ = lock.take();
  return Taken::held;
}

bool Lock::holds(const QString& directory) const {
  if (fd_ < 0) return false;
  const Descriptor folder(::open(QFile::encodeName(directory).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder.get() >= 0 && stillNamed(folder.get(), kLockName, fd_);
}

void Lock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int removeUnheld(const QString& parent) {
  const Descriptor folder(
      ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return 0;
  int removed = 0;
  for (const QByteArray& name : matchingNames(folder.get())) {
    removed += removeIfUnheld(folder.get(), name);
  }
  return removed;
}

}  // namespace kestrune::WorkDirectories
