// Raw image files in the client's work directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quenby/src/events.hpp"
#include "quenby/src/serve.hpp"

namespace serve {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the error a deferred write may show only here.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> write(const std::string& out_dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  std::string path = out_dir;
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  const std::string shown = quenby::lossy_utf8(path);
  auto refuse = [&](std::string_view reason) { return marlet::fail("無法寫入 {}：{}", shown, reason); };
  auto refuse_errno = [&](int err) { return refuse(marlet::system_error_text(err)); };

  // The client names a directory it made for us; never create one, never
  // follow a link to somewhere else, never let an embedded NUL shorten the path.
  if (out_dir.find('\0') != std::string::npos || name.find('\0') != std::string_view::npos)
    return refuse("路徑含有 NUL 字元");
  if (!out_dir.starts_with('/')) return refuse("out_dir 必須是既有目錄的絕對路徑");
  std::string directory = out_dir;
  // A trailing slash would make the kernel follow a final symbolic link.
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();

  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return refuse_errno(errno);
  const std::string file_name(name);
  // Non-blocking so that a FIFO planted under the name cannot hang us; the
  // file is truncated only once it is known to be a regular file.
  FileDescriptor file(
      ::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (file.get() < 0) return refuse_errno(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return refuse_errno(errno);
  if (!S_ISREG(status.st_mode)) return refuse("不是一般檔案");
  // A second link may name a file outside the directory: the name is given
  // a new file of its own, and the other file is left as it was.
  if (status.st_nlink > 1) {
    file.reset(-1);
    if (::unlinkat(dir.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) return refuse_errno(errno);
    file.reset(::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return refuse_errno(errno);
  }
  if (::ftruncate(file.get(), 0) != 0) return refuse_errno(errno);

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return refuse_errno(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (file.close() != 0) return refuse_errno(errno);
  return shown;
}

}  // namespace serve
