// How a leftover of a writer that died is told from the file of a live one
// (the engine's temporaries, the preview work folders' lock files) and
// removed. The engine and the application both remove such leftovers, across
// a process boundary: both include this header, so that the rule is written
// once. Standard library, POSIX and flock.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/file_identity.hpp"

namespace kestrune {

enum class Leftover {
  absent,   // nothing by that name
  removed,  // a leftover, and it is gone
  held,     // a live writer holds it
  kept,     // no writer's file, or not ours to remove
};

// Removes `name` in `folder` when it is a leftover: a regular file with one
// name whose exclusive lock is free, unlinked under our lock while the name
// still holds it. `spare`, when given, is a file that is never removed.
// `output`, when given, is the name of the output the temporary is for: a
// temporary that is its output's second name (a writer that published by a
// hard link was killed before it unlinked the old name) goes too, since the
// output keeps the data. Closing the descriptor at the end drops the lock.
inline Leftover remove_leftover(int folder, const char* name, const struct stat* spare = nullptr,
                                const char* output = nullptr) {
  struct stat listed {};
  if (::fstatat(folder, name, &listed, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Leftover::absent : Leftover::kept;
  const bool output_name =
      output != nullptr && S_ISREG(listed.st_mode) && listed.st_nlink == 2 && still_named(folder, output, listed);
  struct stat opened {};
  // Open for writing: on a network share flock is a byte-range lock, and an
  // exclusive one needs it. Nothing is written.
  const Descriptor file(output_name ? ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                    : open_single_file(folder, name, O_WRONLY, opened));
  if (!file) return errno == ENOENT ? Leftover::absent : Leftover::kept;
  if (output_name && (::fstat(file.get(), &opened) != 0 || !same_file(opened, listed))) return Leftover::kept;
  if (spare != nullptr && same_file(opened, *spare)) return Leftover::kept;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Leftover::held : Leftover::kept;
  // Under the lock: still the output's second name, and the output still it.
  if (output_name && !still_named(folder, output, opened)) return Leftover::kept;
  return unlink_if_still_named(folder, name, opened) ? Leftover::removed : Leftover::kept;
}

// What freeing a temporary's name for a new run found there.
enum class LeftoverName {
  absent,   // nothing by that name
  removed,  // the name is gone; what it named is as it was
  held,     // a live writer holds the file
  folder,   // a folder, which stays
  spared,   // the file to spare, which stays
  unknown,  // a file of another user that cannot be opened to look for a writer
  failed,   // a look, lock or unlink failed: `error`
};

struct NameSwept {
  LeftoverName found = LeftoverName::absent;
  int error = 0;
};

// Frees `name` in `folder` for a writer that makes its temporary anew there
// and never opens an old one: whatever the name holds loses it, unless it is
// a folder, `spare` (when given), or a file a live writer holds. Only the name
// goes: the data behind a second name, or behind a link, stays as it was.
// A writer only ever makes a regular file, so nothing else is opened (a FIFO
// would wake whoever waits on its other end). A regular file is opened,
// never truncated nor written, to try its lock: for writing, which an
// exclusive flock on a network share needs; else for reading, where a shared
// lock tells a live writer's exclusive one just the same. A file that cannot
// be opened at all is a writer's only if another user made it (a writer can
// always open its own file). A busy lock is waited for as lock_briefly says,
// `stop` ending the wait.
inline NameSwept remove_leftover_name(int folder, const char* name, const struct stat* spare = nullptr,
                                      const std::function<bool()>& stop = {}) {
  const auto failed = [](int err) { return NameSwept{LeftoverName::failed, err}; };
  // Each turn starts again from a look: the name may change hands meanwhile.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat listed {};
    if (::fstatat(folder, name, &listed, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? NameSwept{} : failed(errno);
    if (S_ISDIR(listed.st_mode)) return {LeftoverName::folder};
    if (spare != nullptr && same_file(listed, *spare)) return {LeftoverName::spared};
    if (!S_ISREG(listed.st_mode)) {
      if (!still_named(folder, name, listed)) continue;
      if (::unlinkat(folder, name, 0) == 0) return {LeftoverName::removed};
      if (errno == ENOENT) continue;
      return failed(errno);
    }
    constexpr int kLook = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int operation = LOCK_EX;
    Descriptor file(::openat(folder, name, O_WRONLY | kLook));
    if (!file) {
      // Gone, or something else put there: look again.
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
      operation = LOCK_SH;
      file.reset(::openat(folder, name, O_RDONLY | kLook));
    }
    if (!file) {
      const int err = errno;
      if (err == ENOENT || err == ELOOP || err == ENXIO) continue;
      if (err != EACCES && err != EPERM) return failed(err);
      if (listed.st_uid != ::geteuid()) return {LeftoverName::unknown, err};
      if (!still_named(folder, name, listed)) continue;
      if (::unlinkat(folder, name, 0) == 0) return {LeftoverName::removed};
      if (errno == ENOENT) continue;
      return failed(errno);
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return failed(errno);
    if (!same_file(opened, listed)) continue;
    if (const int err = lock_briefly(file.get(), operation, stop); err != 0)
      return err == EWOULDBLOCK ? NameSwept{LeftoverName::held} : failed(err);
    // Under the lock, and only while the name still holds this file.
    if (!still_named(folder, name, opened)) continue;
    if (::unlinkat(folder, name, 0) == 0) return {LeftoverName::removed};
    if (errno == ENOENT) continue;
    return failed(errno);
  }
  // The name changed hands at every look: other writers are at work on it.
  return {LeftoverName::held};
}

}  // namespace kestrune
