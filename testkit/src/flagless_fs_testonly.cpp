// Preloaded into the engine by tests (LD_PRELOAD), it makes any disk behave
// like a mount the engine must publish on without flagged renames. Which one
// is chosen by FLAGLESS_FS_AS:
// - unset or "exfat": as exfat-fuse answers, renameat2 with flags fails with
//   EINVAL and hard links fail with EPERM;
// - "sshfs": renameat2 with flags fails with EINVAL; hard links are made,
//   but a name a link made shows a number of its own, and every file one
//   link, as sshfs (and CIFS without server inode numbers) show them;
// - "bindfs": renameat2 with flags fails with EINVAL; a file held by O_PATH
//   only (bindfs and fuse2fs never hear of such a descriptor) that loses its
//   last name frees its number, which the file made in its place takes, a
//   link included. A file ever opened for real keeps its number (the shim never
//   forgets such an open: enough for a run that holds it to the end).
// Each refusal is noted in the file named by FLAGLESS_FS_LOG, so that a test
// can tell that the fallbacks were taken. A plain rename goes through.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

enum class As { exfat, sshfs, bindfs };

As mount_kind() {
  const char* as = ::getenv("FLAGLESS_FS_AS");
  if (as != nullptr && ::strcmp(as, "sshfs") == 0) return As::sshfs;
  if (as != nullptr && ::strcmp(as, "bindfs") == 0) return As::bindfs;
  return As::exfat;
}

void note(const char* what) {
  const char* log = ::getenv("FLAGLESS_FS_LOG");
  if (log == nullptr) return;
  const int saved = errno;
  const int fd =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd >= 0) {
    (void)!::write(fd, what, ::strlen(what));
    ::close(fd);
  }
  errno = saved;
}

int refuse(const char* what, int err) {
  note(what);
  errno = err;
  return -1;
}

int result(long value) { return static_cast<int>(value); }

int real_fstatat(int dir, const char* path, struct stat* st, int flags) {
  return result(::syscall(SYS_newfstatat, dir, path, st, flags));
}

bool same(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// sshfs: a name made by a link is a file of its own to look at.

// The path of `name` in `dir` with its folder resolved, as the kernel names
// an open file: the same name gives the same path however it was spelled.
bool full_path(int dir, const char* name, char (&out)[PATH_MAX]) {
  char joined[PATH_MAX];
  if (name[0] == '/') {
    ::snprintf(joined, sizeof joined, "%s", name);
  } else {
    char folder[PATH_MAX];
    if (dir == AT_FDCWD) {
      if (::getcwd(folder, sizeof folder) == nullptr) return false;
    } else {
      char link[64];
      ::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
      const ssize_t n = ::readlink(link, folder, sizeof folder - 1);
      if (n < 0) return false;
      folder[n] = '\0';
    }
    if (::snprintf(joined, sizeof joined, "%s/%s", folder, name) >= static_cast<int>(sizeof joined)) return false;
  }
  char* slash = ::strrchr(joined, '/');
  if (slash == nullptr || slash == joined) return false;
  *slash = '\0';
  char folder[PATH_MAX];
  if (::realpath(joined, folder) == nullptr) return false;
  return ::snprintf(out, sizeof out, "%s/%s", folder, slash + 1) < static_cast<int>(sizeof out);
}

// The names links made, each shown with a number of its own.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
char linked[16][PATH_MAX];
int linked_count = 0;

void remember_link(int dir, const char* name) {
  pthread_mutex_lock(&lock);
  if (linked_count < 16 && full_path(dir, name, linked[linked_count])) ++linked_count;
  pthread_mutex_unlock(&lock);
}

void number_by_name(struct stat& st, const char* path) {
  if (!S_ISREG(st.st_mode)) return;
  st.st_nlink = 1;
  if (path == nullptr) return;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < linked_count; ++i)
    if (::strcmp(linked[i], path) == 0) st.st_ino ^= 1ul << 40;
  pthread_mutex_unlock(&lock);
}

// bindfs: numbers held by O_PATH only are freed with the file's last name.

struct Held {
  int fd;  // the O_PATH descriptor; -1 for a real open, -2 once given away
  dev_t dev;
  ino_t ino;
  char path[PATH_MAX];  // where an O_PATH descriptor was opened
};
struct Given {
  dev_t dev;
  ino_t ino;    // the file's own number
  ino_t shown;  // the freed one it took
};
Held held[256];
int held_count = 0;
Given given[64];
int given_count = 0;

void remember_open(int dir, const char* path, int fd, int flags) {
  struct stat st {};
  if (::syscall(SYS_fstat, fd, &st) != 0) return;
  pthread_mutex_lock(&lock);
  if (held_count < 256) {
    Held& entry = held[held_count];
    entry = Held{(flags & O_PATH) != 0 ? fd : -1, st.st_dev, st.st_ino, {}};
    if (entry.fd < 0 || full_path(dir, path, entry.path)) ++held_count;
  }
  pthread_mutex_unlock(&lock);
}

bool opened_for_real(dev_t dev, ino_t ino) {
  for (int i = 0; i < held_count; ++i)
    if (held[i].fd == -1 && held[i].dev == dev && held[i].ino == ino) return true;
  return false;
}

// The file made at `path` (not through a link there) after the file held
// there by O_PATH only lost its last name takes that file's number.
void reuse_freed_number(int dir, const char* path, int flags, struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < given_count; ++i)
    if (same(st, given[i].dev, given[i].ino)) {
      st.st_ino = given[i].shown;
      pthread_mutex_unlock(&lock);
      return;
    }
  char full[PATH_MAX];
  struct stat named {};
  const bool at_path = full_path(dir, path, full) &&
                       ((flags & AT_SYMLINK_NOFOLLOW) != 0 ||
                        (real_fstatat(dir, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(named.st_mode)));
  for (int i = 0; at_path && i < held_count && given_count < 64; ++i) {
    struct stat freed {};
    if (held[i].fd < 0 || ::strcmp(held[i].path, full) != 0 || ::syscall(SYS_fstat, held[i].fd, &freed) != 0) continue;
    if (!same(freed, held[i].dev, held[i].ino) || same(st, held[i].dev, held[i].ino) || freed.st_nlink != 0 ||
        opened_for_real(held[i].dev, held[i].ino))
      continue;
    given[given_count++] = Given{st.st_dev, st.st_ino, held[i].ino};
    held[i].fd = -2;
    st.st_ino = freed.st_ino;
    break;
  }
  pthread_mutex_unlock(&lock);
}

int shown_stat(int dir, const char* path, struct stat* st, int flags) {
  const int done = real_fstatat(dir, path, st, flags);
  if (done != 0) return done;
  const As as = mount_kind();
  if (as == As::sshfs) {
    char full[PATH_MAX];
    if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0') return fstat(dir, st);
    number_by_name(*st, full_path(dir, path, full) ? full : nullptr);
  }
  if (as == As::bindfs) reuse_freed_number(dir, path, flags, *st);
  return 0;
}

int opened(int dir, const char* path, int flags, mode_t mode) {
  const int fd = result(::syscall(SYS_openat, dir, path, flags, mode));
  if (fd >= 0 && mount_kind() == As::bindfs) remember_open(dir, path, fd, flags);
  return fd;
}

mode_t mode_of(int flags, va_list& rest) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(rest, int)) : 0;
}

}  // namespace

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (flags != 0) return refuse("renameat2 with flags\n", EINVAL);
  return result(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const As as = mount_kind();
  if (as == As::exfat)
    return refuse(from_dir == AT_FDCWD && to_dir == AT_FDCWD && flags == 0 ? "link\n" : "linkat\n", EPERM);
  const int done = result(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
  if (done == 0 && as == As::sshfs) remember_link(to_dir, to);
  return done;
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int stat(const char* path, struct stat* st) { return shown_stat(AT_FDCWD, path, st, 0); }

int lstat(const char* path, struct stat* st) { return shown_stat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }

int fstatat(int dir, const char* path, struct stat* st, int flags) { return shown_stat(dir, path, st, flags); }

int fstat(int fd, struct stat* st) {
  const int done = result(::syscall(SYS_fstat, fd, st));
  if (done != 0 || mount_kind() != As::sshfs) return done;
  // The number of the name the file was opened by.
  char link[64], path[PATH_MAX];
  ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  path[n < 0 ? 0 : n] = '\0';
  number_by_name(*st, n > 0 ? path : nullptr);
  return 0;
}

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  return opened(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  return opened(dir, path, flags, mode);
}
}
