// Identity and locks of the files the commands write beside an output.
#pragma once

#include <sys/stat.h>

#include <functional>

namespace marlet {

// Whether two stats are of one file (through whatever names).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes an exclusive flock on `fd`, which must be open for writing: on a
// network share flock is a byte-range lock, and an exclusive one needs that.
// A busy lock is tried again for about half a second, since its holder may
// only be looking whether the file has a live writer. Returns 0, or the errno
// (EWOULDBLOCK when it stayed busy); ECANCELED as soon as `stop` says so
// while it waits, since a run that was told to stop must not hold on.
int lock_exclusive_briefly(int fd, const std::function<bool()>& stop = {});

}  // namespace marlet
