// Raw image files in the client's work directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "marlet/src/files.hpp"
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

using marlet::same_file;

// The files that writes have begun and not finished, so that a request
// abandoned half way leaves no half image behind.
struct Unfinished {
  int dir_fd;
  std::string name;
  struct stat opened;
};

struct ImageWrites {
  std::mutex mutex;
  std::vector<Unfinished> unfinished;
  // Between track_request_images() and keep_request_images(): the files
  // written whole for the request in hand, each with a directory descriptor
  // of its own, as the request can still be abandoned until its reply is out.
  bool tracking = false;
  std::vector<Unfinished> unanswered;
};

// Removes the file only while its name is still the file the write made.
void remove_written(const Unfinished& file) {
  struct stat named {};
  if (::fstatat(file.dir_fd, file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file.opened))
    ::unlinkat(file.dir_fd, file.name.c_str(), 0);
}

void close_unanswered(ImageWrites& state) {
  for (const Unfinished& file : state.unanswered) ::close(file.dir_fd);
  state.unanswered.clear();
}

// Never destroyed: a write may be under way while the process ends.
ImageWrites& writes() {
  static ImageWrites* const state = new ImageWrites;
  return *state;
}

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
  ImageWrites& state = writes();
  struct stat status {};
  {
    // Created and listed as unfinished in one step, so that no file of an
    // abandoned request escapes the list.
    std::lock_guard lock(state.mutex);
    // Non-blocking so that a FIFO planted under the name cannot hang us; the
    // file is truncated only once it is known to be a regular file.
    file.reset(::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (file.get() < 0) return refuse_errno(errno);
    if (::fstat(file.get(), &status) != 0) return refuse_errno(errno);
    if (!S_ISREG(status.st_mode)) return refuse("不是一般檔案");
    // A second link may name a file outside the directory: the name is given
    // a new file of its own, and the other file is left as it was.
    if (status.st_nlink > 1) {
      file.reset(-1);
      if (::unlinkat(dir.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) return refuse_errno(errno);
      file.reset(::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.get() < 0) return refuse_errno(errno);
      if (::fstat(file.get(), &status) != 0) return refuse_errno(errno);
    }
    if (::ftruncate(file.get(), 0) != 0) return refuse_errno(errno);
    state.unfinished.push_back({dir.get(), file_name, status});
  }
  // Off the list however the write ends, while the folder is still open.
  struct Finished {
    ImageWrites& state;
    int dir_fd;
    ~Finished() {
      std::lock_guard lock(state.mutex);
      std::erase_if(state.unfinished, [&](const Unfinished& u) { return u.dir_fd == dir_fd; });
    }
  } finished{state, dir.get()};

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
    std::lock_guard lock(state.mutex);
    if (state.tracking) state.unanswered.push_back({dir.release(), file_name, status});
  }
  return shown;
}

void track_request_images() {
  ImageWrites& state = writes();
  std::lock_guard lock(state.mutex);
  close_unanswered(state);
  state.tracking = true;
}

void keep_request_images() {
  ImageWrites& state = writes();
  std::lock_guard lock(state.mutex);
  close_unanswered(state);
  state.tracking = false;
}

void abandon_writes(const std::function<void()>& then) {
  ImageWrites& state = writes();
  std::lock_guard lock(state.mutex);
  for (const Unfinished& file : state.unfinished) remove_written(file);
  state.unfinished.clear();
  for (const Unfinished& file : state.unanswered) remove_written(file);
  close_unanswered(state);
  then();
}

}  // namespace serve
