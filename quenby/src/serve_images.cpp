// Raw image files in the client's work directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/file_identity.hpp"
#include "quenby/src/events.hpp"
#include "quenby/src/serve_images.hpp"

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
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the error a deferred write may show only here.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The directory `out_dir` names, spelled without "." and ".." (taken by
// name) or repeated separators: "/w/link/." and "/w/link/x/.." both name
// /w/link, so a link there is refused however it is written.
std::string lexical_directory(std::string_view out_dir) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= out_dir.size()) {
    std::size_t end = out_dir.find('/', start);
    if (end == std::string_view::npos) end = out_dir.size();
    const std::string_view part = out_dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string directory;
  for (const std::string_view part : parts) {
    directory.push_back('/');
    directory.append(part);
  }
  return directory.empty() ? "/" : directory;
}

using kestrune::same_file;

// Removes `name` only while it is still the file `made` describes.
void remove_if_same(int dir_fd, const std::string& name, const struct stat& made) {
  struct stat named {};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, made))
    ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

ImageFiles::~ImageFiles() {
  for (const Made& file : unanswered_) ::close(file.dir_fd);
}

marlet::Result<std::string> ImageFiles::write(const std::string& out_dir, std::string_view name,
                                              std::span<const std::uint8_t> bytes) {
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
  // The final component is opened without following a link (a trailing
  // slash or "/." would make the kernel follow it), and the spelling given
  // must lead to the same directory: a ".." after a link leads elsewhere.
  const std::string directory = lexical_directory(out_dir);
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return refuse_errno(errno);
  struct stat opened_dir {
  }, given_dir{};
  if (::fstat(dir.get(), &opened_dir) != 0) return refuse_errno(errno);
  if (::stat(out_dir.c_str(), &given_dir) != 0) return refuse_errno(errno);
  if (!same_file(opened_dir, given_dir)) return refuse("out_dir 經過符號連結後指向別的目錄");

  const std::string file_name(name);
  FileDescriptor file(-1);
  struct stat made {};
  {
    // Created and listed as unfinished in one step, so that no file of an
    // abandoned request escapes the list.
    std::lock_guard lock(mutex_);
    // The name always gets a file this write makes, so that a failure can
    // remove it without touching anything else: a second link to a file
    // outside the directory keeps that file as it was, and a link, FIFO or
    // directory under the name is refused, never opened.
    struct stat existing {};
    if (::fstatat(dir.get(), file_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(existing.st_mode)) return refuse("不是一般檔案");
      if (::unlinkat(dir.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) return refuse_errno(errno);
    } else if (errno != ENOENT) {
      return refuse_errno(errno);
    }
    file.reset(::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return refuse_errno(errno);
    if (::fstat(file.get(), &made) != 0) return refuse_errno(errno);
    unfinished_.push_back({dir.get(), file_name, made});
  }
  // Off the list however the write ends, while the folder is still open; a
  // write that did not finish takes its part-written file with it.
  struct Unlist {
    ImageFiles& files;
    const int dir_fd;
    const std::string& name;
    const struct stat& made;
    bool done = false;
    ~Unlist() {
      if (done) return;
      std::lock_guard lock(files.mutex_);
      remove_if_same(dir_fd, name, made);
      std::erase_if(files.unfinished_, [&](const Made& m) { return m.dir_fd == dir_fd; });
    }
  } unlist{*this, dir.get(), file_name, made};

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
  {
    // One step: the folder's descriptor may pass to the request's record.
    std::lock_guard lock(mutex_);
    std::erase_if(unfinished_, [&](const Made& m) { return m.dir_fd == dir.get(); });
    if (tracking_) unanswered_.push_back({dir.release(), file_name, made});
    unlist.done = true;
  }
  return shown;
}

void ImageFiles::track_request() {
  std::lock_guard lock(mutex_);
  for (const Made& file : unanswered_) ::close(file.dir_fd);
  unanswered_.clear();
  tracking_ = true;
}

void ImageFiles::keep_request() {
  std::lock_guard lock(mutex_);
  for (const Made& file : unanswered_) ::close(file.dir_fd);
  unanswered_.clear();
  tracking_ = false;
}

void ImageFiles::abandon(const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  for (const Made& file : unfinished_) remove_if_same(file.dir_fd, file.name, file.made);
  unfinished_.clear();
  for (const Made& file : unanswered_) {
    remove_if_same(file.dir_fd, file.name, file.made);
    ::close(file.dir_fd);
  }
  unanswered_.clear();
  then();
}

}  // namespace serve
