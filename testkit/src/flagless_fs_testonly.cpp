// Preloaded into the engine by tests (LD_PRELOAD), it makes any disk behave
// like exFAT through FUSE: renameat2 with flags fails with EINVAL and hard
// links fail with EPERM, as exfat-fuse answers. Each refusal is noted in the
// file named by FLAGLESS_FS_LOG, so that a test can tell that the fallbacks
// were taken. A plain rename goes through.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

void note(const char* what) {
  const char* log = ::getenv("FLAGLESS_FS_LOG");
  if (log == nullptr) return;
  const int saved = errno;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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

}  // namespace

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (flags != 0) return refuse("renameat2 with flags\n", EINVAL);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

int link(const char*, const char*) { return refuse("link\n", EPERM); }

int linkat(int, const char*, int, const char*, int) { return refuse("linkat\n", EPERM); }
}
