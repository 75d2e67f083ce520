#include "KestruneCore/queue/OutputTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>

#include "KestruneCore/platform/FilePath.h"

namespace kestrune::OutputTemporaries {
namespace {

constexpr char kPartialSuffix[] = ".partial";
constexpr char kVideoSuffix[] = ".tolvane.tmp";
constexpr char kAudioSuffix[] = ".audio.tmp";
// The engine's tags: six of these letters between the output's name and the suffix.
constexpr char kTagLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr qsizetype kTagLength = 6;

// The output's folder, opened once so that every name below is looked up in
// the same folder even if a path component is replaced meanwhile.
class Folder {
 public:
  explicit Folder(const QUrl& output)
      : fd_(::open(QFile::encodeName(filepath::path(filepath::deletingLastPathComponent(output)))
                       .constData(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

// The fixed names: a compress's partial file and an export's untagged ones.
QByteArrayList fixedNames(const QByteArray& base) {
  return {base + kPartialSuffix, base + kVideoSuffix, base + kAudioSuffix};
}

bool isTag(QByteArrayView tag) {
  if (tag.size() != kTagLength) return false;
  for (const char c : tag) {
    if (!QByteArrayView(kTagLetters).contains(c)) return false;
  }
  return true;
}

// "<base>.<tag>.tolvane.tmp" and "<base>.<tag>.audio.tmp" in the folder.
QByteArrayList taggedNames(int folder, const QByteArray& base) {
  QByteArrayList names;
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return names;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArrayView name(entry->d_name);
    if (!name.startsWith(base) || name.size() <= base.size() || name[base.size()] != '.') continue;
    const QByteArrayView rest = name.sliced(base.size() + 1);
    for (const QByteArrayView suffix :
         {QByteArrayView(kVideoSuffix), QByteArrayView(kAudioSuffix)}) {
      if (rest.endsWith(suffix) && isTag(rest.first(rest.size() - suffix.size()))) {
        names.append(name.toByteArray());
      }
    }
  }
  ::closedir(dir);
  return names;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Found { nothing, removed, held, other };

// Opens the name without following a link and without blocking on a FIFO;
// -1 and `found` set when there is nothing an engine could have written.
int openEngineFile(int folder, const QByteArray& name, struct stat& opened, Found& found) {
  const int fd = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    found = errno == ENOENT ? Found::nothing : Found::other;
    return -1;
  }
  // The engine writes a regular file with one name; anything else is not its.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    ::close(fd);
    found = Found::other;
    return -1;
  }
  return fd;
}

Found removeIfUnheld(int folder, const QByteArray& name) {
  struct stat opened {};
  Found found = Found::other;
  const int fd = openEngineFile(folder, name, opened, found);
  if (fd < 0) return found;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    found = errno == EWOULDBLOCK ? Found::held : Found::other;
  } else {
    // Unlinked under our lock, and only if the name still is the file we
    // locked: a writer that opened it meanwhile finds it gone and starts
    // afresh, as the engine does.
    struct stat named {};
    if (::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named) && ::unlinkat(folder, name.constData(), 0) == 0) {
      found = Found::removed;
    }
  }
  ::close(fd);  // drops the lock
  return found;
}

bool isHeld(int folder, const QByteArray& name) {
  struct stat opened {};
  Found found = Found::other;
  const int fd = openEngineFile(folder, name, opened, found);
  if (fd < 0) return false;
  // Shared: two looks of ours never stand in each other's way.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

Sweep removeUnheld(const QUrl& output) {
  Sweep sweep;
  const QByteArray base = QFile::encodeName(filepath::lastPathComponent(output));
  if (base.isEmpty()) return sweep;
  const Folder folder(output);
  if (folder.fd() < 0) return sweep;
  for (const QByteArray& name : fixedNames(base)) {
    const Found found = removeIfUnheld(folder.fd(), name);
    sweep.anotherWriter = sweep.anotherWriter || found == Found::held;
    sweep.removed += found == Found::removed;
  }
  // Another export's tagged files are its own and never stand in our way.
  for (const QByteArray& name : taggedNames(folder.fd(), base)) {
    sweep.removed += removeIfUnheld(folder.fd(), name) == Found::removed;
  }
  return sweep;
}

bool beingWritten(const QUrl& output) {
  const QByteArray base = QFile::encodeName(filepath::lastPathComponent(output));
  if (base.isEmpty()) return false;
  const Folder folder(output);
  if (folder.fd() < 0) return false;
  for (const QByteArray& name : fixedNames(base)) {
    if (isHeld(folder.fd(), name)) return true;
  }
  return false;
}

}  // namespace kestrune::OutputTemporaries
