#include "KestruneCore/queue/OutputTemporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <QByteArray>
#include <QFile>

#include "KestruneCore/platform/FilePath.h"
#include "marlet/src/temporary_names.hpp"

namespace kestrune::OutputTemporaries {
namespace {

namespace names = marlet::temporary_names;
using filepath::sameFile;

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

struct Candidate {
  QByteArray name;
  // A compress's partial file or an export's untagged name: only one
  // writer of the output can hold it.
  bool fixed = false;
};

// The engine's temporaries of the output named `base` in the folder.
std::vector<Candidate> candidates(int folder, const QByteArray& base) {
  std::vector<Candidate> found;
  const std::string_view output(base.constData(), static_cast<std::size_t>(base.size()));
  filepath::forEachEntry(folder, [&](const char* name) {
    if (const auto parsed = names::parse(name, output))
      found.push_back({QByteArray(name), !parsed->tagged()});
  });
  return found;
}

// On a network share flock is a byte-range lock, and closing any descriptor
// of a file drops every such lock the process holds on it: one look of ours
// must not close a descriptor while another holds its lock.
std::mutex& lookMutex() {
  static std::mutex mutex;
  return mutex;
}

enum class Found { nothing, removed, held, other };

// Opens the name without following a link, and only if it is a regular file
// with one name: anything else is not the engine's, and opening a FIFO would
// wake whoever waits on its other end. -1 and `found` set when there is
// nothing an engine could have written.
int openEngineFile(int folder, const QByteArray& name, int mode, struct stat& opened,
                   Found& found) {
  struct stat listed {};
  if (::fstatat(folder, name.constData(), &listed, AT_SYMLINK_NOFOLLOW) != 0) {
    found = errno == ENOENT ? Found::nothing : Found::other;
    return -1;
  }
  found = Found::other;
  if (!S_ISREG(listed.st_mode)) return -1;
  const int fd = ::openat(folder, name.constData(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) found = Found::nothing;
    return -1;
  }
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Found removeIfUnheld(int folder, const QByteArray& name) {
  struct stat opened {};
  Found found = Found::other;
  // Open for writing: on a network share an exclusive lock needs it. Nothing
  // is written.
  const int fd = openEngineFile(folder, name, O_WRONLY, opened, found);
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
  // A shared lock: it never stands in the way of another look, and a reading
  // descriptor is all it needs, on a share too. A writer that starts in this
  // moment tries its lock again a little later.
  const int fd = openEngineFile(folder, name, O_RDONLY, opened, found);
  if (fd < 0) return false;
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
  const std::lock_guard lock(lookMutex());
  for (const Candidate& candidate : candidates(folder.fd(), base)) {
    const Found found = removeIfUnheld(folder.fd(), candidate.name);
    // Another export's tagged files are its own and never stand in our way.
    sweep.anotherWriter = sweep.anotherWriter || (candidate.fixed && found == Found::held);
    sweep.removed += found == Found::removed;
  }
  return sweep;
}

bool beingWritten(const QUrl& output) {
  const QByteArray base = QFile::encodeName(filepath::lastPathComponent(output));
  if (base.isEmpty()) return false;
  const Folder folder(output);
  if (folder.fd() < 0) return false;
  const std::lock_guard lock(lookMutex());
  for (const Candidate& candidate : candidates(folder.fd(), base)) {
    if (isHeld(folder.fd(), candidate.name)) return true;
  }
  return false;
}

}  // namespace kestrune::OutputTemporaries
