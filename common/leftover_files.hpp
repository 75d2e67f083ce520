// How a leftover of a writer that died is told from the file of a live one
// (the engine's temporaries, the preview work folders' lock files) and
// removed. The engine and the application both remove such leftovers, across
// a process boundary: both include this header, so that the rule is written
// once. Standard library and POSIX only.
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
// Closing the descriptor at the end drops the lock.
inline Leftover remove_leftover(int folder, const char* name, const struct stat* spare = nullptr) {
  struct stat opened {};
  // Open for writing: on a network share flock is a byte-range lock, and an
  // exclusive one needs it. Nothing is written.
  const Descriptor file(open_single_file(folder, name, O_WRONLY, opened));
  if (!file) return errno == ENOENT ? Leftover::absent : Leftover::kept;
  if (spare != nullptr && same_file(opened, *spare)) return Leftover::kept;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Leftover::held : Leftover::kept;
  return unlink_if_still_named(folder, name, opened) ? Leftover::removed : Leftover::kept;
}

}  // namespace kestrune
