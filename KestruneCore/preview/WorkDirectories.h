// The preview helpers' work directories ("kestrune-preview-<UUID>", one per
// helper object) and how a dead instance's are told from a live one's.
//
// While a helper object lives it holds an exclusive flock on the file "lock"
// inside its directory, as the engine holds its temporaries. The file is
// opened for writing (NFS emulates flock with byte-range locks, and an
// exclusive one needs a writable descriptor) and close-on-exec (a helper
// child must not keep it locked after we die). A directory whose lock is free,
// or that has no lock file (an older version's, or one killed before it
// locked), belongs to nobody and is removed at the next start.
#pragma once

#include <expected>

#include <QString>
#include <QStringView>

namespace kestrune::WorkDirectories {

inline constexpr char kLockName[] = "lock";

// "kestrune-preview-" and an upper-case UUID, as PelliskHelper names them.
bool isWorkDirectoryName(QStringView name);

class Lock {
 public:
  Lock() = default;
  ~Lock() { release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  enum class Taken { held, directoryReplaced };
  // Creates and locks the lock file in `directory` (a private directory of
  // ours), then checks that both are still there under their names: a sweep
  // of another instance may have taken the new directory for a dead one
  // before the lock (directoryReplaced: make it again and retry). A lock
  // that a sweep holds for a moment is waited for, about half a second.
  std::expected<Taken, QString> take(const QString& directory);
  // Whether the lock is held and its file is still the one in `directory`.
  bool holds(const QString& directory) const;
  void release();

 private:
  int fd_ = -1;
};

// Removes the work directories under `parent` that no live instance holds:
// only real directories of ours with a matching name, never through a link,
// and inside them only the files a helper writes (the images and their
// temporaries) and the lock file. A directory holding anything else stays.
// Returns how many were removed.
int removeUnheld(const QString& parent);

}  // namespace kestrune::WorkDirectories
