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

}  // namespace kestrune
