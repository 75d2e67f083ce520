// Which file a name holds, opening a writer's file without following links,
// and the exclusive flock a writer holds on its file for as long as it lives.
// The engine and the application both use them on the same files. Standard
// library, POSIX and flock.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

// Owns an open descriptor (or -1) and closes it.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Whether two stats are of one file (through whatever names). The kind is
// compared too: some FUSE mounts give a freed number to the next file made,
// a link included, and a file is never taken for a link nor a link for a file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Whether two times are one.
inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `named`, what a name holds (its lstat), is the file whose stat
// through a descriptor of its own is `opened`, as far as looks can tell:
// where numbers cannot tell (sshfs numbers files by path, so that a file
// moved onto the name shows the number of the one it replaced) the two
// looks must also agree on the size and the modification time. Taken one
// right after the other, while nothing of ours writes the file.
inline bool shows_file(const struct stat& named, const struct stat& opened) {
  return same_file(named, opened) && named.st_size == opened.st_size && same_time(named.st_mtim, opened.st_mtim);
}

// A file a run made: its descriptor, and what its name showed right after it
// was made (`made`), when the name surely held it. Every later look compares
// the name with this record as well as with the descriptor: bindfs answers
// a descriptor's fstat with whatever its name holds now, so the descriptor
// alone would always agree with the name.
struct OwnFile {
  int fd = -1;
  struct stat made {};
};

// Records the file just made as `name` in `folder` and open as `fd`: its
// name's look, which must show the descriptor's file. Fails with the errno
// of a failed look, EEXIST when the name holds another file already.
inline std::expected<OwnFile, int> record_own_file(int folder, const char* name, int fd) {
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0 || ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno);
  if (!S_ISREG(named.st_mode) || !same_file(named, opened)) return std::unexpected(EEXIST);
  return OwnFile{fd, named};
}

// The text of the link `name` in `folder`, or the errno of the failure.
inline std::expected<std::string, int> link_text(int folder, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name, text.data(), text.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Whether `name` in `folder` (not followed if it is a link) is still the
// file whose stat is `opened`.
inline bool still_named(int folder, const char* name, const struct stat& opened) {
  struct stat named {};
  return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named);
}

// The same for the file open as `fd`.
inline bool still_named(int folder, const char* name, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && still_named(folder, name, opened);
}

// Calls `each` with every entry name of the open folder, "." and ".."
// included; the folder's own descriptor stays open and unmoved.
inline void for_each_entry(int folder, const std::function<void(const char* name)>& each) {
  // A copy of the descriptor: the listing owns and closes it.
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) each(entry->d_name);
  ::closedir(dir);
}

// Opens `name` in `folder` as a file that a writer of ours can have made:
// never through a link, never blocking on a FIFO, and only a regular file
// with one name (a second name makes it somebody's file). Without O_CREAT in
// `flags` what is not a regular file is not even opened: opening a FIFO would
// wake whoever waits on its other end. With O_CREAT a missing file is made
// with mode 0600. Returns the descriptor with its stat in `opened`, else -1
// with errno ENOENT when nothing is there, EPERM when something else is.
inline int open_single_file(int folder, const char* name, int flags, struct stat& opened) {
  if ((flags & O_CREAT) == 0) {
    struct stat listed {};
    if (::fstatat(folder, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(listed.st_mode)) {
      errno = EPERM;
      return -1;
    }
  }
  const int fd = ::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Unlinks `name` in `folder` only while it still is the file whose stat is
// `opened` (locked by the caller): a writer that opened it meanwhile finds it
// gone and starts afresh.
inline bool unlink_if_still_named(int folder, const char* name, const struct stat& opened) {
  return still_named(folder, name, opened) && ::unlinkat(folder, name, 0) == 0;
}

// Sleeps until `deadline`, asking `stop` (when given) every few
// milliseconds on the way: false as soon as it says yes.
inline bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop = {}) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStopPoll = std::chrono::milliseconds(5);
  if (!stop) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  while (Clock::now() < deadline) {
    std::this_thread::sleep_until(std::min(Clock::now() + kStopPoll, deadline));
    if (stop()) return false;
  }
  return true;
}

// Takes a flock (`operation`: LOCK_EX or LOCK_SH) on `fd`; an exclusive one
// needs `fd` open for writing (see above). A busy lock is tried again for
// about half a second, since its holder may only be looking whether the file
// has a live writer, or sweeping a leftover. Returns 0 or the errno:
// EWOULDBLOCK when it stayed busy, ECANCELED as soon as `stop` says so during
// the wait.
inline int lock_briefly(int fd, int operation, const std::function<bool()>& stop = {}) {
  // A look for a live writer holds its lock for a moment only; a writer holds
  // its own for the whole run.
  constexpr auto kBusyWait = std::chrono::milliseconds(500);
  constexpr auto kBusyPoll = std::chrono::milliseconds(25);
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kBusyWait;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return err;
    // Judged by the time of the try, not of the look at `stop` after it.
    const auto now = Clock::now();
    if (stop && stop()) return ECANCELED;
    if (now >= until) return err;
    if (!wait_until(std::min(now + kBusyPoll, until), stop)) return ECANCELED;
  }
}

// The exclusive lock a writer holds on its file.
inline int lock_exclusive_briefly(int fd, const std::function<bool()>& stop = {}) {
  return lock_briefly(fd, LOCK_EX, stop);
}

}  // namespace kestrune
