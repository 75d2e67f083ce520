// Raw image files in the client's work directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/file_identity.hpp"
#include "common/preview_image_names.hpp"
#include "quenby/src/events.hpp"
#include "quenby/src/serve_images.hpp"

namespace serve {

namespace {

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

using kestrune::Descriptor;
using kestrune::still_named;
using kestrune::unlink_if_still_named;
namespace image_names = kestrune::preview_image_names;

// How many fresh temporary names a write tries before it gives up, and how
// often a publish tries again when the name comes and goes under it.
constexpr int kNameAttempts = 64;
constexpr int kPublishAttempts = 8;

bool is_regular_or_missing(int folder, const char* name, int& error) {
  struct stat existing {};
  if (::fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    error = 0;
    return S_ISREG(existing.st_mode);
  }
  error = errno;
  return errno == ENOENT;
}

}  // namespace

ImageFiles::ImageFiles() : random_(std::random_device{}()) {}

ImageFiles::~ImageFiles() {
  for (const Image& image : staged_) remove_temporary(image);
  for (Image& image : published_) drop_earlier(image);
}

void ImageFiles::set_write_fault_testonly(std::function<int(std::string_view name)> fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

marlet::Result<std::string> ImageFiles::write(const std::string& out_dir, std::string_view name,
                                              std::span<const std::uint8_t> bytes) {
  std::string path = out_dir;
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  std::string shown = quenby::lossy_utf8(path);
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
  Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return refuse_errno(errno);
  struct stat opened_dir {
  }, given_dir{};
  if (::fstat(folder.get(), &opened_dir) != 0) return refuse_errno(errno);
  if (::stat(out_dir.c_str(), &given_dir) != 0) return refuse_errno(errno);
  if (!kestrune::same_file(opened_dir, given_dir)) return refuse("out_dir 經過符號連結後指向別的目錄");

  // A link, FIFO or directory under the name is refused before any work:
  // the publish would only fail there.
  const std::string file_name(name);
  if (int error = 0; !is_regular_or_missing(folder.get(), file_name.c_str(), error))
    return error != 0 ? refuse_errno(error) : refuse("不是一般檔案");

  Descriptor file;
  std::string temporary;
  struct stat made {};
  int fault = 0;
  {
    // Made and listed as unfinished in one step, so that no file of an
    // abandoned request escapes the list.
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
      temporary = image_names::temporary_name(name, image_names::random_tag(random_));
      file.reset(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file && errno != EEXIST) return refuse_errno(errno);
    }
    if (!file) return refuse_errno(EEXIST);
    if (::fstat(file.get(), &made) != 0) {
      const int err = errno;
      ::unlinkat(folder.get(), temporary.c_str(), 0);
      return refuse_errno(err);
    }
    unfinished_.push_back({folder.get(), temporary, made});
    if (fault_) fault = fault_(name);
  }
  // Off the list however the write ends, while the folder is still open; a
  // write that did not finish takes its part-written file with it.
  struct Unlist {
    ImageFiles& files;
    const int folder;
    const std::string& temporary;
    const struct stat& made;
    bool done = false;
    void off_list() {
      std::erase_if(files.unfinished_,
                    [&](const Unfinished& u) { return u.folder == folder && u.temporary == temporary; });
    }
    ~Unlist() {
      if (done) return;
      std::lock_guard lock(files.mutex_);
      unlink_if_still_named(folder, temporary.c_str(), made);
      off_list();
    }
  } unlist{*this, folder.get(), temporary, made};

  // The test seam's failure comes half way, as a full disk's would.
  const std::size_t until = fault != 0 ? bytes.size() / 2 : bytes.size();
  std::size_t done = 0;
  while (done < until) {
    const ssize_t wrote = ::write(file.get(), bytes.data() + done, until - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return refuse_errno(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (fault != 0) return refuse_errno(fault);
  // A deferred write error may show only at the close. No sync: a preview
  // image is of no use after a crash, and the rename alone keeps a reader
  // from seeing it half written.
  if (::close(file.release()) != 0) return refuse_errno(errno);
  {
    // One step with leaving the unfinished list: an abandon sees it in one
    // list or the other.
    std::lock_guard lock(mutex_);
    staged_.reserve(staged_.size() + 1);  // the folder moves only where it stays
    Image image;
    image.name = file_name;
    image.temporary = temporary;
    image.shown = shown;
    image.made = made;
    image.folder = std::move(folder);
    staged_.push_back(std::move(image));
    unlist.off_list();
    unlist.done = true;
  }
  return shown;
}

marlet::Status ImageFiles::publish_one(Image& image) {
  auto refuse = [&](std::string_view reason) { return marlet::fail("無法寫入 {}：{}", image.shown, reason); };
  const int folder = image.folder.get();
  const char* name = image.name.c_str();
  const char* temporary = image.temporary.c_str();
  if (!still_named(folder, temporary, image.made)) return refuse("寫好的暫存檔不見了");
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    if (int error = 0; !is_regular_or_missing(folder, name, error))
      return error != 0 ? refuse(marlet::system_error_text(error)) : refuse("不是一般檔案");
    // Swapped rather than renamed over, so that the earlier image can come
    // back while the request may still fail.
    if (::renameat2(folder, temporary, folder, name, RENAME_EXCHANGE) == 0) {
      image.replaced = ::fstatat(folder, temporary, &image.earlier, AT_SYMLINK_NOFOLLOW) == 0;
      return {};
    }
    if (errno == ENOENT) {
      if (::renameat2(folder, temporary, folder, name, RENAME_NOREPLACE) == 0) return {};
      if (errno == EEXIST) continue;  // an image came meanwhile: swap with it
    }
    if (errno != EINVAL) return refuse(marlet::system_error_text(errno));
    // A file system that cannot swap: the earlier image goes at once.
    if (::renameat(folder, temporary, folder, name) == 0) return {};
    return refuse(marlet::system_error_text(errno));
  }
  return refuse(marlet::system_error_text(EEXIST));
}

void ImageFiles::undo(Image& image) {
  const int folder = image.folder.get();
  const char* name = image.name.c_str();
  const char* temporary = image.temporary.c_str();
  if (!still_named(folder, name, image.made)) {
    // Not ours any more: whatever is there stays, and so does nothing of ours.
    drop_earlier(image);
    return;
  }
  // The earlier image back over ours in one step, else ours removed.
  if (image.replaced && still_named(folder, temporary, image.earlier) &&
      ::renameat(folder, temporary, folder, name) == 0) {
    image.replaced = false;
    return;
  }
  unlink_if_still_named(folder, name, image.made);
  drop_earlier(image);
}

void ImageFiles::drop_earlier(Image& image) {
  if (image.replaced) unlink_if_still_named(image.folder.get(), image.temporary.c_str(), image.earlier);
  image.replaced = false;
}

void ImageFiles::remove_temporary(const Image& image) {
  unlink_if_still_named(image.folder.get(), image.temporary.c_str(), image.made);
}

marlet::Status ImageFiles::publish() {
  std::lock_guard lock(mutex_);
  std::vector<Image> batch = std::move(staged_);
  staged_.clear();
  published_.reserve(published_.size() + batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (marlet::Status put = publish_one(batch[i]); !put) {
      for (std::size_t j = i; j-- > 0;) undo(batch[j]);
      for (std::size_t j = i; j < batch.size(); ++j) remove_temporary(batch[j]);
      return put;
    }
  }
  for (Image& image : batch) {
    if (tracking_)
      published_.push_back(std::move(image));
    else
      drop_earlier(image);
  }
  return {};
}

void ImageFiles::discard() {
  std::lock_guard lock(mutex_);
  for (const Image& image : staged_) remove_temporary(image);
  staged_.clear();
}

void ImageFiles::track_request() {
  std::lock_guard lock(mutex_);
  for (Image& image : published_) drop_earlier(image);
  published_.clear();
  tracking_ = true;
}

void ImageFiles::keep_request() {
  std::lock_guard lock(mutex_);
  for (Image& image : published_) drop_earlier(image);
  published_.clear();
  tracking_ = false;
}

void ImageFiles::abandon(const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  for (const Unfinished& file : unfinished_) unlink_if_still_named(file.folder, file.temporary.c_str(), file.made);
  unfinished_.clear();
  for (const Image& image : staged_) remove_temporary(image);
  staged_.clear();
  // The last published first: two images of one name come back in order.
  for (std::size_t i = published_.size(); i-- > 0;) undo(published_[i]);
  published_.clear();
  then();
}

}  // namespace serve
